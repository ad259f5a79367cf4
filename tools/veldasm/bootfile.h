// Boot files: the control byte, a primary bootstrap for MemStart, then the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/veldasm/assembler.h"

namespace veldasm {

// The program starts at its origin as a low-priority process with W on the first word above its
// stack (which lies above the program and its reserved blocks), and finds there:
//   W@0  the address of the boot link's input channel word (its output channel is 16 bytes lower)
//   W@1  the size in bytes of the program's image, as loaded at its origin
//   W@2  the size in bytes of the primary bootstrap, still at MemStart
// so that it can answer on its boot link and send itself on to further processors. Before it
// starts, both run queues are empty, the link and event channel words and both timer queue heads
// hold NotProcess.p, the clocks run from 0, and Error and HaltOnError are clear.
//
// Returns false with error set when the program cannot be booted this way.
bool MakeBootFile(const TAssembly& program, std::vector<uint8_t>& boot, std::string& error);

// The file beside path with another extension ("prog.btl" for "prog.s" and ".btl"): the extension
// of its last component replaced, or added where it has none.
std::string ReplaceExtension(const std::string& path, const std::string& extension);

}  // namespace veldasm
