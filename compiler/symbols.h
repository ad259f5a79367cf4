// What a name stands for once the checks have found its declaration, and where the code
// generator keeps it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compiler/ast.h"

namespace veldocc {

enum class TSymKind : uint8_t {
  VARIABLE,   // storage of its own (also channels and arrays of them)
  CONSTANT,   // a folded VAL: Value, or Bytes for a constant array
  VALUE,      // a VAL abbreviation or VAL formal computed at run time
  REFERENCE,  // an abbreviation or reference formal: the address of its storage
  TIMER,
  PROC,
  FUNCTION,
  PROTOCOL,
  REPLICATOR
};

struct TFrame;

struct TSymbol {
  TSymKind Kind;
  std::string Name;
  TPos Pos;
  TType Type;
  bool ReadOnly = false;                // VAL, replicator index
  int64_t Value = 0;                    // CONSTANT scalar
  std::string Bytes;                    // CONSTANT array, its components as stored
  TDecl* Decl = nullptr;                // PROC, FUNCTION
  std::shared_ptr<TProtocol> Protocol;  // PROTOCOL
  int Depth = 0;        // how many processes enclose its declaration (for the parallel usage rules)
  bool Nested = false;  // PROC, FUNCTION declared inside another: takes a static link
  bool Hidden = false;  // abbreviated: usable only through the new name while that is in scope
  bool IsFormal = false;
  // Code generation:
  TFrame* Frame = nullptr;
  std::string Slot;                    // word offset in Frame
  std::vector<std::string> SizeSlots;  // a run-time size per open dimension
  bool Indirect = false;               // Slot holds the address of the storage
  std::string Label;                   // PROC, FUNCTION entry; CONSTANT array data
  int ArgWords = 0;                    // PROC, FUNCTION: words of arguments with hidden ones
  int64_t Need = 0;                    // PROC, FUNCTION: workspace words below the caller's W
};

}  // namespace veldocc
