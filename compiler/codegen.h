// Workspace allocation and code: the checked program to assembler source, with the start-up
// stub and the run-time routines that carry the program's keyboard, screen and error channels
// to the host server.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "compiler/checker.h"
#include "transputer/network.h"

namespace veldocc {

struct TGenerateOptions {
  // The network the program's PROCESSORs and placements must fit, or none.
  const transputer::TNetworkConfig* Network = nullptr;
  // Assembles the source of one processor's program into a boot file; false with error set.
  std::function<bool(const std::string& source, std::vector<uint8_t>& boot, std::string& error)>
      Build;
};

// Whether the program's PROCESSORs and placed channels fit the network (none: a single
// processor with nothing on its links); what does not fit goes to diags.
bool CheckNetwork(TCheckedProgram& checked, TDiagnostics& diags,
                  const transputer::TNetworkConfig* network);

// Returns the assembler source of processor 0's program, which boots the others through the
// links; errors (constructs the generator does not handle, a placement the network does not
// have) go to diags.
std::string Generate(TProgram& program, TCheckedProgram& checked, TDiagnostics& diags,
                     const TGenerateOptions& options);

}  // namespace veldocc
