// The symbol file that goes beside a boot file: one label a line, "HHHHHHHH NAME" (eight
// upper-case hexadecimal digits of its address once booted, a space, the name), sorted by
// address (of labels at one address, the one defined last first: a reader names the address
// after the first), after a comment line.
#pragma once

#include <string>

#include "tools/veldasm/assembler.h"

namespace veldasm {

// The labels of an assembly (not its constants) as symbol file text.
std::string SymbolText(const TAssembly& assembly);

}  // namespace veldasm
