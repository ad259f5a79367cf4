// The checks: every name to its declaration, every expression to its type (constants folded,
// with overflow an error), the processes' operands, and the rules on parallel usage.
#pragma once

#include <memory>
#include <vector>

#include "compiler/ast.h"
#include "compiler/symbols.h"

namespace veldocc {

// A channel placed on a link: its processor and the AT value (0..3 outputs, 4..7 inputs, 8 the
// event).
struct TPlacement {
  int64_t Processor = 0;
  int64_t At = 0;
  TPos Pos;
};

struct TCheckedProgram {
  std::vector<TPlacement> Placements;
  std::vector<std::pair<int64_t, TProcess*>> Processors;  // PROCESSOR n, in the source's order
  std::vector<std::unique_ptr<TSymbol>> Symbols;          // every symbol of the program
  TSymbol* Main = nullptr;                                // the outermost PROC, the last one
};

void Check(TProgram& program, TDiagnostics& diags, TCheckedProgram& out);

// A value's fit in a type's range (BYTE 0..255, INT16 16 bits, INT and INT32 32, INT64 64).
bool Fits(TBase base, __int128 v);

}  // namespace veldocc
