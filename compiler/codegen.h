// Workspace allocation and code: the checked program to assembler source, with the start-up
// stub and the run-time routines that carry the program's keyboard, screen and error channels
// to the host server.
#pragma once

#include <string>

#include "compiler/checker.h"

namespace veldocc {

// Returns the assembler source; errors (constructs the generator does not handle) go to diags.
std::string Generate(TProgram& program, TCheckedProgram& checked, TDiagnostics& diags);

}  // namespace veldocc
