// The program as a tree: processes, expressions and declarations, with the types and symbols
// the checks attach to them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compiler/diagnostics.h"

namespace veldocc {

enum class TBase : uint8_t { NONE, INT, BYTE, BOOL, INT16, INT32, INT64, CHAN, TIMER, ERROR };

struct TProtocol;
struct TExpr;

// A data, channel or timer type: dims (outermost first, -1 for an open dimension) over a base.
struct TType {
  TBase Base = TBase::NONE;
  std::vector<int64_t> Dims;
  std::vector<std::shared_ptr<TExpr>> Bounds;  // as written, folded into Dims by the checks
  std::shared_ptr<TProtocol> Protocol;         // CHAN: what it carries
  bool IsArray() const { return !Dims.empty(); }
  bool IsError() const { return Base == TBase::ERROR; }
  TType Element() const {
    TType t = *this;
    t.Dims.erase(t.Dims.begin());
    if (!t.Bounds.empty()) t.Bounds.erase(t.Bounds.begin());
    return t;
  }
};

bool SameType(const TType& a, const TType& b);
std::string TypeName(const TType& t);

// A name or text made of a prefix and a number ("L12", "[4"). Built by appending: GCC 12's
// optimiser takes "L" + std::to_string(12) for an overlapping copy and warns.
template <typename TNumber>
std::string Numbered(const char* prefix, TNumber number) {
  std::string text(prefix);
  text += std::to_string(number);
  return text;
}
bool IsInteger(TBase b);   // INT INT16 INT32 INT64 BYTE
int ScalarBytes(TBase b);  // bytes of one component in an array

// One variant of a variant protocol: its tag (sent as one byte, its index) and its items.
struct TVariant {
  std::string Tag;
  TPos Pos;
  std::vector<TType> Items;
  std::vector<TBase> CountOf;
};

struct TProtocol {
  std::string Name;
  bool IsVariant = false;
  std::vector<TVariant> Variants;
  std::vector<TType> Items;  // a simple protocol has one
  // For a counted array item (COUNT::[]T, its type []T in Items): the count's type; NONE for
  // the others.
  std::vector<TBase> CountOf;
};

struct TExpr;
struct TProcess;
struct TSymbol;
struct TFrame;
using PExpr = std::unique_ptr<TExpr>;
using PProcess = std::unique_ptr<TProcess>;

enum class TExprKind : uint8_t {
  NUMBER,
  BOOLEAN,
  STRING,
  TABLE,
  NAME,
  SUBSCRIPT,
  SEGMENT,
  MONADIC,
  DYADIC,
  CONVERSION,
  MOSTPOS,
  MOSTNEG,
  SIZE,
  CALL
};

struct TExpr {
  TExprKind Kind;
  TPos Pos;
  std::string Op;    // MONADIC, DYADIC: the operator; NAME, CALL: the name
  std::string Text;  // STRING: the bytes
  int64_t Value = 0;
  TType Decorated;          // NUMBER with (TYPE); CONVERSION, MOSTPOS, MOSTNEG: the type named
  std::vector<PExpr> Args;  // operands, subscript base and index, segment base FROM FOR, ...
  // Set by the checks:
  TType Type;
  TSymbol* Symbol = nullptr;
  bool Constant = false;  // Value (and Type) are the folded constant
};

enum class TDeclKind : uint8_t { VARIABLE, VAL_ABBREV, ABBREV, PROC, FUNCTION, PROTOCOL, PLACE };

struct TFormal {
  std::string Name;
  TPos Pos;
  TType Type;
  bool Val = false;
  TSymbol* Symbol = nullptr;
};

struct TDecl {
  TDeclKind Kind;
  TPos Pos;
  TType Type;  // variables, abbreviations (NONE: take the expression's)
  std::vector<std::string> Names;
  std::vector<TPos> NamePos;
  PExpr Value;  // abbreviations: what is named; PLACE: the address
  std::vector<TFormal> Formals;
  std::vector<TType> Results;      // FUNCTION
  std::vector<PExpr> ResultExprs;  // FUNCTION: IS list, or the VALOF's RESULT list
  PProcess Body;                   // PROC, FUNCTION with VALOF
  bool InferResults = false;       // a VALOF operand: Results are its RESULT's types
  std::vector<TType> ProtocolItems;
  std::vector<TBase> CountOf;      // PROTOCOL: per item, as in TProtocol
  std::vector<TVariant> Variants;  // a variant PROTOCOL
  // Set by the checks:
  std::vector<TSymbol*> Symbols;
};

enum class TProcKind : uint8_t {
  SKIP,
  STOP,
  ASSIGN,
  OUTPUT,
  INPUT,
  TIMER_READ,
  TIMER_AFTER,
  CALL,
  SEQ,
  PAR,
  PRI_PAR,
  IF,
  ALT,
  PRI_ALT,
  WHILE,
  CASE,
  CHOICE,
  GUARD,
  OPTION,
  PLACED_PAR,
  PROCESSOR,
  CASE_INPUT
};

struct TReplicator {
  std::string Name;
  TPos Pos;
  PExpr Base, Count;
  TSymbol* Symbol = nullptr;
};

struct TProcess {
  TProcKind Kind;
  TPos Pos;
  std::vector<std::unique_ptr<TDecl>> Decls;  // the declarations that qualify this process
  std::string Name;                           // CALL: the procedure
  std::vector<PExpr> Lhs, Rhs;  // ASSIGN targets / values; INPUT/OUTPUT: channel in Lhs[0]
  std::vector<PExpr> Items;     // INPUT targets, OUTPUT values, CALL actuals, OPTION values
  PExpr Cond;                   // WHILE, CHOICE condition, GUARD boolean, CASE selector
  std::unique_ptr<TReplicator> Repl;
  std::vector<PProcess> Body;  // components, choices, options; WHILE/CHOICE/OPTION: one
  PProcess Input;              // GUARD: its input (nullptr: SKIP)
  bool Else = false;           // OPTION: ELSE
  // Set by the checks:
  TSymbol* Symbol = nullptr;  // CALL
};

struct TProgram {
  std::vector<std::unique_ptr<TDecl>> Decls;  // everything at the outermost level, in order
};

}  // namespace veldocc
