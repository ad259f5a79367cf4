// The post-mortem: what every processor of a network was doing when it was asked, as text for a
// person. For each processor: running, ready, waiting (on which channel or link, and what is at
// the other end; which timer), halted or waiting to boot; the error flag and HaltOnError; Iptr
// with the instruction there, Wptr, A, B and C; the run queues and the timer queues. With
// symbols, addresses are also given as label+offset.
#pragma once

#include <string>

#include "transputer/network.h"
#include "transputer/symbols.h"

namespace transputer {

std::string PostMortem(const TNetwork& network, const TSymbolTable* symbols);

}  // namespace transputer
