// Expressions over numbers, names and the current address, as trees evaluated on demand (a name
// may be defined after its use, and labels move while prefix lengths settle).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/veldasm/lexer.h"

namespace veldasm {

struct TExpr;
using PExpr = std::shared_ptr<const TExpr>;

struct TExpr {
  enum class TKind : uint8_t { NUMBER, NAME, HERE, UNARY, BINARY };
  explicit TExpr(TKind kind, int64_t value = 0, std::string name = {}, PExpr left = nullptr,
                 PExpr right = nullptr)
      : Kind(kind), Value(value), Name(std::move(name)), Left(left), Right(right) {}
  TKind Kind;
  int64_t Value = 0;
  std::string Name;  // NAME: the (qualified) name; UNARY, BINARY: the operator
  PExpr Left, Right;
};

// Looks a name up: true with its value, or false with error set.
using TResolve = std::function<bool(const std::string& name, int64_t& value, std::string& error)>;

// Parses an expression from tokens[pos...]; pos ends after it. Local names (".loop") are
// qualified with scope ("scope.loop"). C precedence: unary - ~ +, then * / %, + -, << >>, &, ^, |.
bool ParseExpression(const std::vector<TToken>& tokens, size_t& pos, const std::string& scope,
                     PExpr& expr, std::string& error);

// Evaluates with 64-bit arithmetic; here is the value of '.'. Division by zero and shifts
// outside 0..63 are errors.
bool Evaluate(const TExpr& expr, int64_t here, const TResolve& resolve, int64_t& value,
              std::string& error);

}  // namespace veldasm
