// The checks: every name to its declaration, every expression to its type (constants folded,
// with overflow an error), the processes' operands, and the rules on parallel usage.
#pragma once

#include <memory>
#include <vector>

#include "compiler/ast.h"
#include "compiler/symbols.h"

namespace veldocc {

struct TCheckedProgram {
  std::vector<std::unique_ptr<TSymbol>> Symbols;  // every symbol of the program
  TSymbol* Main = nullptr;                        // the outermost PROC, the last one
};

void Check(TProgram& program, TDiagnostics& diags, TCheckedProgram& out);

// A value's fit in a type's range (BYTE 0..255, INT16 16 bits, INT and INT32 32, INT64 64).
bool Fits(TBase base, __int128 v);

}  // namespace veldocc
