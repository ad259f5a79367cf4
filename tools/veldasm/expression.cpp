/*
 * Turns tokens into expression trees by recursive descent and computes their values later, as
 * often as the caller asks. ParseExpression runs a TParser from the loosest binary level down to
 * unary operators and single operands, advancing the caller's position as it goes. Evaluate and
 * EvaluateNode call each other down the tree and hand names to the caller's resolver, which may
 * evaluate further trees in turn. The depth counter is shared by all evaluations on a thread, so
 * it also bounds such chains of names.
 */
#include "tools/veldasm/expression.h"

#include <array>

namespace veldasm {
namespace {

// Bounds on the trees, so that neither evaluating nor freeing one can exhaust the stack: nodes in
// one expression, and evaluation depth, which counts through names defined by other names.
constexpr int MAX_NODES = 2000;
constexpr int MAX_EVALUATION_DEPTH = 2000;
// Kept outside the calls because TResolve has no depth parameter. If a resolver evaluates
// definitions recursively, two names defined by each other end in an error here and not in endless
// recursion.
thread_local int evaluation_depth = 0;

// State of one parse, holding references into the caller's data. Depth is not restored on failure,
// so a parser serves for one expression only.
struct TParser {
  const std::vector<TToken>& Tokens;
  size_t& Pos;
  const std::string& Scope;
  std::string& Error;
  int Depth = 0;
  int Nodes = 0;

  // Counts operators only; the operands need no count, as they exceed the binary operators by at
  // most one.
  bool Count() {
    if (++Nodes <= MAX_NODES) return true;
    Error = "expression too long";
    return false;
  }

  // False past the last token, so callers need no bounds check of their own.
  bool IsPunct(const char* op) const {
    return Pos < Tokens.size() && Tokens[Pos].Kind == TTokenKind::PUNCT && Tokens[Pos].Text == op;
  }

  // Binary levels from loosest to tightest.
  static constexpr std::array<std::array<const char*, 3>, 6> LEVELS = {{
      {"|", nullptr, nullptr},
      {"^", nullptr, nullptr},
      {"&", nullptr, nullptr},
      {"<<", ">>", nullptr},
      {"+", "-", nullptr},
      {"*", "/", "%"},
  }};

  // Parses one precedence level; the operands come from the next tighter one. In 2+3*4 the right
  // side of + is read at the * level and takes 3*4, giving 14. The loop makes operators group to
  // the left: 10-4-3 is (10-4)-3 = 3.
  bool Binary(size_t level, PExpr& out) {
    if (level == LEVELS.size()) return Unary(out);
    if (!Binary(level + 1, out)) return false;
    for (;;) {
      const char* op = nullptr;
      for (const char* candidate : LEVELS[level]) {
        if (candidate != nullptr && IsPunct(candidate)) op = candidate;
      }
      if (op == nullptr) return true;
      ++Pos;
      PExpr right;
      if (!Count() || !Binary(level + 1, right)) return false;
      out = std::make_shared<TExpr>(TExpr(TExpr::TKind::BINARY, 0, op, out, right));
    }
  }

  bool Unary(PExpr& out) {
    if (IsPunct("-") || IsPunct("~") || IsPunct("+")) {
      const std::string op = Tokens[Pos++].Text;
      if (!Count()) return false;
      // Unary operators and parentheses share this limit because both recurse; one parenthesis
      // alone costs nine nested calls. Binary chains loop instead and are bounded by Count.
      if (++Depth > 200) {
        Error = "expression nested too deeply";
        return false;
      }
      PExpr operand;
      if (!Unary(operand)) return false;
      --Depth;
      out = std::make_shared<TExpr>(TExpr(TExpr::TKind::UNARY, 0, op, operand, nullptr));
      return true;
    }
    return Primary(out);
  }

  bool Primary(PExpr& out) {
    if (Pos >= Tokens.size()) {
      Error = "expression expected";
      return false;
    }
    const TToken& token = Tokens[Pos];
    if (token.Kind == TTokenKind::NUMBER) {
      ++Pos;
      out = std::make_shared<TExpr>(TExpr(TExpr::TKind::NUMBER, token.Value));
      return true;
    }
    if (token.Kind == TTokenKind::NAME) {
      ++Pos;
      std::string name = token.Text;
      // The scope is fixed while parsing, so a later evaluation need not know which label the
      // expression stood under.
      if (name[0] == '.') name = Scope + name;
      out = std::make_shared<TExpr>(TExpr(TExpr::TKind::NAME, 0, name));
      return true;
    }
    if (IsPunct(".")) {
      ++Pos;
      out = std::make_shared<TExpr>(TExpr(TExpr::TKind::HERE));
      return true;
    }
    if (IsPunct("(")) {
      ++Pos;
      if (++Depth > 200) {
        Error = "expression nested too deeply";
        return false;
      }
      // Parentheses leave no node; the inner tree is passed up as it is.
      if (!Binary(0, out)) return false;
      --Depth;
      if (!IsPunct(")")) {
        Error = "')' expected";
        return false;
      }
      ++Pos;
      return true;
    }
    if (token.Kind == TTokenKind::STRING) {
      Error = "a string is not a number here";
    } else {
      Error = "expression expected before '" + token.Text + "'";
    }
    return false;
  }
};

}  // namespace

// Stops without an error at the first token that cannot continue the expression, such as a comma.
// The caller must check what follows.
bool ParseExpression(const std::vector<TToken>& tokens, size_t& pos, const std::string& scope,
                     PExpr& expr, std::string& error) {
  TParser parser{tokens, pos, scope, error};
  return parser.Binary(0, expr);
}

static bool EvaluateNode(const TExpr& expr, int64_t here, const TResolve& resolve, int64_t& value,
                         std::string& error);

bool Evaluate(const TExpr& expr, int64_t here, const TResolve& resolve, int64_t& value,
              std::string& error) {
  if (evaluation_depth >= MAX_EVALUATION_DEPTH) {
    error = "names defined through too many others";
    return false;
  }
  ++evaluation_depth;
  const bool ok = EvaluateNode(expr, here, resolve, value, error);
  --evaluation_depth;
  return ok;
}

static bool EvaluateNode(const TExpr& expr, int64_t here, const TResolve& resolve, int64_t& value,
                         std::string& error) {
  switch (expr.Kind) {
    case TExpr::TKind::NUMBER: value = expr.Value; return true;
    case TExpr::TKind::HERE: value = here; return true;
    case TExpr::TKind::NAME: return resolve(expr.Name, value, error);
    case TExpr::TKind::UNARY: {
      int64_t v = 0;
      if (!Evaluate(*expr.Left, here, resolve, v, error)) return false;
      const uint64_t u = static_cast<uint64_t>(v);
      // Negating as unsigned lets the lowest int64_t wrap to itself, where signed negation would
      // be undefined.
      value = expr.Name == "-" ? static_cast<int64_t>(0 - u) : expr.Name == "~" ? ~v : v;
      return true;
    }
    case TExpr::TKind::BINARY: {
      int64_t a = 0, b = 0;
      if (!Evaluate(*expr.Left, here, resolve, a, error)) return false;
      if (!Evaluate(*expr.Right, here, resolve, b, error)) return false;
      // Sums, differences and products are formed unsigned for the same reason: they wrap modulo
      // 2^64.
      const uint64_t ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
      const std::string& op = expr.Name;
      if (op == "+")
        value = static_cast<int64_t>(ua + ub);
      else if (op == "-")
        value = static_cast<int64_t>(ua - ub);
      else if (op == "*")
        value = static_cast<int64_t>(ua * ub);
      else if (op == "&")
        value = a & b;
      else if (op == "|")
        value = a | b;
      else if (op == "^")
        value = a ^ b;
      else if (op == "/" || op == "%") {
        if (b == 0) {
          error = "division by zero";
          return false;
        }
        // The lowest int64_t divided by -1 does not fit and would be undefined for / and % alike,
        // so -1 is handled without dividing.
        if (b == -1) {
          value = op == "/" ? static_cast<int64_t>(0 - ua) : 0;
        } else {
          // Rounds toward zero: -7 / 2 is -3 and -7 % 2 is -1.
          value = op == "/" ? a / b : a % b;
        }
      } else {
        if (b < 0 || b > 63) {
          error = "shift count " + std::to_string(b) + " outside 0 to 63";
          return false;
        }
        // The right shift works on the signed value and keeps its sign: -8 >> 1 is -4.
        value = op == "<<" ? static_cast<int64_t>(ua << b) : a >> b;
      }
      return true;
    }
  }
  return false;
}

}  // namespace veldasm
