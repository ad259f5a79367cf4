/*
 * Turns assembly source into a byte image for a processor whose instruction bytes carry four
 * operand bits each, so larger operands need prefix bytes. Assemble makes one TAssembler and calls
 * its Run, which parses the source and its includes into a flat item list and a symbol table, lays
 * the items out until instruction lengths stop growing, emits the bytes, and builds the listing
 * and symbol lists if nothing failed. The stages share items_, symbols_ and errors_, and an error
 * in one keeps the next from running. Expressions stay as trees, evaluated against the current
 * layout, so emitting needs settled addresses.
 */
#include "tools/veldasm/assembler.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <span>
#include <sstream>

#include "tools/veldasm/expression.h"
#include "tools/veldasm/lexer.h"
#include "transputer/opcodes.h"

namespace veldasm {
namespace {

// A function code fills the high four bits of an instruction byte, and the low four hold operand
// bits.
constexpr uint8_t FUNCTION_J = 0x0;
constexpr uint8_t FUNCTION_PFIX = 0x2;
constexpr uint8_t FUNCTION_NFIX = 0x6;
constexpr uint8_t FUNCTION_CALL = 0x9;
constexpr uint8_t FUNCTION_CJ = 0xA;
constexpr uint8_t FUNCTION_OPR = 0xF;
// The main source is at depth 0, so the deepest file that can be included is at depth 15.
constexpr int MAX_INCLUDE_DEPTH = 16;
constexpr int MAX_PASSES = 100;
constexpr int64_t MAX_BLOCK_BYTES = 16 << 20;
// Held in 64 bits so that a sum beyond the 32-bit range can be compared with the limit before it
// wraps.
constexpr int64_t ADDRESS_LIMIT = int64_t{1} << 32;
// Reserved space counts too, since Emit allocates the whole laid-out range before trimming it.
constexpr int64_t MAX_PROGRAM_BYTES = 64 << 20;

enum class TItemKind : uint8_t { LABEL, CONSTANT, INSTRUCTION, DATA, ALIGN, SPACE, BYTES, STACK };

// One label or statement, in source order. The parser fills in what the kind uses; Address and
// Size belong to LayoutPass, which rewrites them as it walks the items.
struct TItem {
  explicit TItem(TItemKind kind) : Kind(kind) {}
  TItemKind Kind;
  int File = 0;
  int Line = 0;
  std::string Name;  // LABEL, CONSTANT
  uint8_t Function = 0;
  bool Relative = false;  // the operand is a target address, encoded as its distance from next
  uint32_t Length = 1;    // INSTRUCTION: bytes, prefixes included; grows only
  PExpr Value;            // operand, alignment, block size, constant's value, stack size
  PExpr Fill;             // ALIGN, SPACE: the fill byte; SPACE without one is reserved
  int Width = 0;          // DATA: bytes per value
  std::vector<PExpr> Values;
  std::vector<uint8_t> Bytes;  // BYTES
  int64_t Address = 0;
  int64_t Size = 0;
};

// FirstItem to EndItem is the half-open range of items_ the line added, empty for a blank line.
// They are indices because items_ may reallocate as it grows.
struct TSourceLine {
  int File;
  int Line;
  std::string Text;
  size_t FirstItem, EndItem;
};

// A label keeps its address in Value, refreshed by the layout passes. A constant leaves Value
// unused and is evaluated afresh from its item at each lookup. A predefined symbol has a fixed
// Value and no item.
struct TSymbol {
  bool IsLabel = false;
  int64_t Value = 0;
  size_t Item = 0;  // the defining item (its address is '.' in a constant)
  bool Predefined = false;
  bool Busy = false;
  int Pass = -1;  // LABEL: the layout pass that last set Value
  int File = 0, Line = 0;
};

// Counts the bytes EncodeInto produces, one per four bits, so the two must follow the same rules.
// 123 hex takes 3 bytes. A negative value is complemented first, because nfix complements the
// operand built so far: for -1, ~(-1) >> 4 is 0, so it takes 2.
size_t EncodedLength(int64_t v) {
  if (v >= 0 && v < 16) return 1;
  return 1 + EncodedLength(v >= 16 ? v >> 4 : (~v) >> 4);
}

// The recursion puts the high digits out first. With function 4, 123 hex gives 21 22 43, and -1
// gives 60 4F: an nfix carrying 0, then the low four bits, 15.
void EncodeInto(uint8_t function, int64_t v, std::vector<uint8_t>& out) {
  if (v >= 16) {
    EncodeInto(FUNCTION_PFIX, v >> 4, out);
  } else if (v < 0) {
    EncodeInto(FUNCTION_NFIX, (~v) >> 4, out);
  }
  out.push_back(static_cast<uint8_t>(function << 4 | (v & 15)));
}

// Holds the state of one assembly. Run moves result_ out and does not reset the tables, so an
// object serves for one Run.
class TAssembler {
 public:
  explicit TAssembler(const TAssemblerOptions& options) : options_(options) {
    if (!options_.ReadFile) {
      options_.ReadFile = [](const std::string& path) -> std::optional<std::string> {
        std::error_code ec;
        // On some systems a directory can be opened as a stream, so only regular files go on. An
        // empty result lets FindFile try its next candidate.
        if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      };
    }
  }

  TAssembly Run(const std::string& path) {
    result_.Origin = options_.Origin;
    // Defines enter the table before parsing, so Define reports a source definition of the same
    // name instead of letting it replace the given value.
    for (const auto& [name, value] : options_.Defines) {
      TSymbol symbol;
      symbol.Value = value;
      symbol.Predefined = true;
      symbols_[name] = symbol;
    }
    const std::optional<std::string> text = options_.ReadFile(path);
    if (!text) {
      result_.Errors.push_back(path + ": cannot read the source file");
      return std::move(result_);
    }
    files_.push_back(path);
    // The main file counts as already read, so an include that leads back to it adds nothing.
    included_.insert(Canonical(path));
    ParseFile(0, *text, 0);
    if (errors_.empty()) Layout();
    if (errors_.empty()) Emit();
    // Files compare by the index they got when read, which groups errors by file. The stable sort
    // keeps errors on one line in the order they were found.
    std::stable_sort(errors_.begin(), errors_.end(), [](const TError& a, const TError& b) {
      return a.File != b.File ? a.File < b.File : a.Line < b.Line;
    });
    for (const TError& e : errors_) {
      // errors_ can hold one entry more than MAX_ERRORS. That extra entry brings the loop here,
      // and this notice takes the place of its message.
      if (result_.Errors.size() == MAX_ERRORS) {
        result_.Errors.push_back(files_[e.File] + ":" + std::to_string(e.Line) +
                                 ": too many errors, the rest are not shown");
        break;
      }
      result_.Errors.push_back(files_[e.File] + ":" + std::to_string(e.Line) + ": " + e.Message);
    }
    result_.Ok = result_.Errors.empty();
    if (!result_.Ok) {
      result_.Image.clear();
      result_.ReservedBytes = 0;
    }
    if (result_.Ok && options_.Listing) MakeListing();
    if (result_.Ok) {
      // Labels go out in the order they were defined, which the item index gives; symbols_ itself
      // is in name order.
      std::vector<std::pair<size_t, std::string>> labels;
      for (const auto& [name, symbol] : symbols_) {
        if (symbol.Predefined) continue;
        result_.Symbols[name] = SymbolValue(name);
        if (symbol.IsLabel) labels.emplace_back(symbol.Item, name);
      }
      std::sort(labels.begin(), labels.end());
      for (const auto& [item, name] : labels) result_.Labels.emplace_back(name, SymbolValue(name));
    }
    return std::move(result_);
  }

 private:
  struct TError {
    int File, Line;
    std::string Message;
  };

  // Keeps one error beyond MAX_ERRORS, so that Run and ParseFile can tell a full list from an
  // overflowing one, and drops the rest.
  void Error(int file, int line, const std::string& message) {
    if (errors_.size() <= MAX_ERRORS) errors_.push_back({file, line, message});
  }

  // Gives one spelling to a file reached through different relative paths or links, so that
  // included_ recognises it. A path that cannot be resolved is used as given.
  static std::string Canonical(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : p.string();
  }

  // Finds an included file: beside the including file, then in each include folder.
  std::optional<std::string> FindFile(int from_file, const std::string& name, std::string& found) {
    std::vector<std::string> candidates;
    if (!name.empty() && name[0] == '/') {
      candidates.push_back(name);
    } else {
      candidates.push_back(
          (std::filesystem::path(files_[from_file]).parent_path() / name).lexically_normal());
      for (const std::string& dir : options_.IncludeDirs) {
        candidates.push_back((std::filesystem::path(dir) / name).lexically_normal());
      }
    }
    for (const std::string& candidate : candidates) {
      if (std::optional<std::string> text = options_.ReadFile(candidate)) {
        found = candidate;
        return text;
      }
    }
    return std::nullopt;
  }

  // Parses the text line by line, and is entered again through ParseLine when a line is an
  // include. The scope, which is the last non-local label, belongs to this call, so an included
  // file neither sees nor changes the scope of the file that includes it.
  void ParseFile(int file, const std::string& text, int depth) {
    int line_number = 0;
    std::string scope;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      start = end + 1;
      ++line_number;
      const size_t first = items_.size();
      ParseLine(file, line_number, line, scope, depth);
      lines_.push_back({file, line_number, line, first, items_.size()});
      if (errors_.size() > MAX_ERRORS) return;
    }
  }

  // The reference holds only until the next item is added, since items_ may reallocate, so callers
  // fill the item in at once.
  TItem& Add(TItemKind kind, int file, int line) {
    items_.push_back(TItem(kind));
    items_.back().File = file;
    items_.back().Line = line;
    return items_.back();
  }

  // Records the index the next item will get, so after success the caller must add the defining
  // item straight away. On a duplicate the first definition stays and the caller adds nothing.
  bool Define(const std::string& name, bool is_label, int file, int line) {
    auto it = symbols_.find(name);
    if (it != symbols_.end()) {
      if (it->second.Predefined) {
        Error(file, line, "'" + name + "' is already defined on the command line");
      } else {
        Error(file, line,
              "'" + name + "' is already defined at " + files_[it->second.File] + ":" +
                  std::to_string(it->second.Line));
      }
      return false;
    }
    TSymbol symbol;
    symbol.IsLabel = is_label;
    symbol.Item = items_.size();
    symbol.File = file;
    symbol.Line = line;
    symbols_[name] = symbol;
    return true;
  }

  // A position past the end counts as no match, so callers can look ahead without checking the
  // length.
  static bool IsPunct(const std::vector<TToken>& tokens, size_t pos, const char* op) {
    return pos < tokens.size() && tokens[pos].Kind == TTokenKind::PUNCT && tokens[pos].Text == op;
  }

  // Parses "expr" or "expr, expr"; the second is optional when allow_second.
  bool ParseOneOrTwo(const std::vector<TToken>& tokens, size_t& pos, const std::string& scope,
                     PExpr& first, PExpr& second, std::string& error) {
    if (!ParseExpression(tokens, pos, scope, first, error)) return false;
    if (IsPunct(tokens, pos, ",")) {
      ++pos;
      if (!ParseExpression(tokens, pos, scope, second, error)) return false;
    }
    return true;
  }

  // Reads any labels, then at most one statement. The order of tests matters: a name followed by
  // ':' or '=' is a definition whatever its first character, so .size = 4 defines a local constant
  // and is not looked up as a directive.
  void ParseLine(int file, int line, const std::string& text, std::string& scope, int depth) {
    std::vector<TToken> tokens;
    std::string error;
    if (!Tokenize(text, tokens, error)) {
      Error(file, line, error);
      return;
    }
    size_t pos = 0;
    while (pos + 1 < tokens.size() && tokens[pos].Kind == TTokenKind::NAME &&
           IsPunct(tokens, pos + 1, ":")) {
      std::string name = tokens[pos].Text;
      // A name with a leading dot is local: after main:, the label .loop is stored as main.loop,
      // so .loop can be used again under another label.
      if (name[0] == '.') {
        name = scope + name;
      } else {
        scope = name;
      }
      if (Define(name, true, file, line)) Add(TItemKind::LABEL, file, line).Name = name;
      pos += 2;
    }
    if (pos == tokens.size()) return;
    const TToken& head = tokens[pos];
    if (head.Kind != TTokenKind::NAME) {
      Error(file, line, "instruction, directive or label expected");
      return;
    }
    if (IsPunct(tokens, pos + 1, "=")) {
      pos += 2;
      ParseConstant(file, line, head.Text, tokens, pos, scope);
      return;
    }
    ++pos;
    if (head.Text[0] == '.') {
      ParseDirective(file, line, head.Text, tokens, pos, scope, depth);
    } else {
      ParseInstruction(file, line, head.Text, tokens, pos, scope);
    }
  }

  // Rejects leftover tokens. Callers run it before they add the statement's item or define its
  // name, so a statement that is wrong at its end leaves nothing behind.
  bool ExpectEnd(int file, int line, const std::vector<TToken>& tokens, size_t pos) {
    if (pos == tokens.size()) return true;
    const TToken& t = tokens[pos];
    Error(file, line,
          "unexpected " +
              (t.Kind == TTokenKind::STRING   ? std::string("string")
               : t.Kind == TTokenKind::NUMBER ? std::string("number")
                                              : "'" + t.Text + "'") +
              " after the statement");
    return false;
  }

  // Serves both the '=' form and .equ. The value is parsed but not evaluated, so it may use names
  // defined further on.
  void ParseConstant(int file, int line, std::string name, const std::vector<TToken>& tokens,
                     size_t& pos, const std::string& scope) {
    if (name[0] == '.') name = scope + name;
    PExpr value;
    std::string error;
    if (!ParseExpression(tokens, pos, scope, value, error)) {
      Error(file, line, error);
      return;
    }
    if (!ExpectEnd(file, line, tokens, pos)) return;
    if (!Define(name, false, file, line)) return;
    TItem& item = Add(TItemKind::CONSTANT, file, line);
    item.Name = name;
    item.Value = value;
  }

  // An operation takes no operand in the source and becomes opr with its code as the operand. The
  // other instructions take exactly one expression.
  void ParseInstruction(int file, int line, const std::string& mnemonic,
                        const std::vector<TToken>& tokens, size_t& pos, const std::string& scope) {
    const transputer::TOpInfo* op = transputer::FindOp(mnemonic);
    if (op == nullptr) {
      Error(file, line, "unknown instruction '" + mnemonic + "'");
      return;
    }
    std::string error;
    if (op->Kind == transputer::TOpKind::OPERATION) {
      if (!ExpectEnd(file, line, tokens, pos)) return;
      TItem& item = Add(TItemKind::INSTRUCTION, file, line);
      item.Function = FUNCTION_OPR;
      item.Value = std::make_shared<TExpr>(TExpr(TExpr::TKind::NUMBER, op->Code));
      // The operand is already known, so this length is final: ldpi, code 1B hex, takes 2 bytes,
      // 21 FB.
      item.Length = static_cast<uint32_t>(EncodedLength(op->Code));
      return;
    }
    if (pos == tokens.size()) {
      Error(file, line, "'" + std::string(op->Mnemonic) + "' needs an operand");
      return;
    }
    PExpr value;
    if (!ParseExpression(tokens, pos, scope, value, error)) {
      Error(file, line, error);
      return;
    }
    if (!ExpectEnd(file, line, tokens, pos)) return;
    // Length stays at its initial 1, because the operand may name a label that has no address yet.
    // LayoutPass lengthens it as needed.
    TItem& item = Add(TItemKind::INSTRUCTION, file, line);
    item.Function = static_cast<uint8_t>(op->Code);
    item.Relative = op->Code == FUNCTION_J || op->Code == FUNCTION_CJ || op->Code == FUNCTION_CALL;
    item.Value = value;
  }

  // Parses one directive, with pos at the token after its name. A directive that fails records an
  // error and adds no item of its own.
  void ParseDirective(int file, int line, const std::string& directive,
                      const std::vector<TToken>& tokens, size_t& pos, const std::string& scope,
                      int depth) {
    std::string error;
    auto fail = [&](const std::string& message) { Error(file, line, message); };
    if (directive == ".byte" || directive == ".half" || directive == ".word") {
      // Built apart from items_ and moved in once the whole list has parsed, so an error halfway
      // adds nothing.
      TItem item(TItemKind::DATA);
      item.File = file;
      item.Line = line;
      item.Width = directive == ".byte" ? 1 : directive == ".half" ? 2 : 4;
      for (;;) {
        if (pos < tokens.size() && tokens[pos].Kind == TTokenKind::STRING) {
          if (item.Width != 1) return fail("strings are allowed in .byte only");
          // A string becomes one value per character, so strings and expressions can be mixed in
          // one .byte.
          for (unsigned char c : tokens[pos].Text) {
            item.Values.push_back(std::make_shared<TExpr>(TExpr(TExpr::TKind::NUMBER, c)));
          }
          ++pos;
        } else {
          PExpr value;
          if (!ParseExpression(tokens, pos, scope, value, error)) return fail(error);
          item.Values.push_back(value);
        }
        if (!IsPunct(tokens, pos, ",")) break;
        ++pos;
      }
      if (!ExpectEnd(file, line, tokens, pos)) return;
      items_.push_back(std::move(item));
    } else if (directive == ".ascii" || directive == ".asciz") {
      TItem item(TItemKind::BYTES);
      item.File = file;
      item.Line = line;
      for (;;) {
        if (pos >= tokens.size() || tokens[pos].Kind != TTokenKind::STRING) {
          return fail(directive + " needs a string");
        }
        item.Bytes.insert(item.Bytes.end(), tokens[pos].Text.begin(), tokens[pos].Text.end());
        // Each string in the list gets its own terminating zero, not just the last one.
        if (directive == ".asciz") item.Bytes.push_back(0);
        ++pos;
        if (!IsPunct(tokens, pos, ",")) break;
        ++pos;
      }
      if (!ExpectEnd(file, line, tokens, pos)) return;
      items_.push_back(std::move(item));
    } else if (directive == ".align" || directive == ".space") {
      PExpr value, fill;
      if (!ParseOneOrTwo(tokens, pos, scope, value, fill, error)) return fail(error);
      if (!ExpectEnd(file, line, tokens, pos)) return;
      TItem& item = Add(directive == ".align" ? TItemKind::ALIGN : TItemKind::SPACE, file, line);
      item.Value = value;
      item.Fill = fill;
    } else if (directive == ".stack") {
      PExpr value;
      if (!ParseExpression(tokens, pos, scope, value, error)) return fail(error);
      if (!ExpectEnd(file, line, tokens, pos)) return;
      if (stack_item_ >= 0) {
        return fail(".stack is already given at " + files_[items_[stack_item_].File] + ":" +
                    std::to_string(items_[stack_item_].Line));
      }
      stack_item_ = static_cast<int>(items_.size());
      Add(TItemKind::STACK, file, line).Value = value;
    } else if (directive == ".equ") {
      if (pos >= tokens.size() || tokens[pos].Kind != TTokenKind::NAME ||
          !IsPunct(tokens, pos + 1, ",")) {
        return fail(".equ needs a name, a comma and a value");
      }
      const std::string name = tokens[pos].Text;
      pos += 2;
      ParseConstant(file, line, name, tokens, pos, scope);
    } else if (directive == ".include" || directive == ".incbin") {
      if (pos >= tokens.size() || tokens[pos].Kind != TTokenKind::STRING) {
        return fail(directive + " needs a file name in quotes");
      }
      const std::string name = tokens[pos++].Text;
      if (!ExpectEnd(file, line, tokens, pos)) return;
      std::string found;
      std::optional<std::string> text = FindFile(file, name, found);
      if (!text) return fail("cannot read '" + name + "'");
      if (directive == ".incbin") {
        TItem& item = Add(TItemKind::BYTES, file, line);
        item.Bytes.assign(text->begin(), text->end());
        return;
      }
      // This test comes before the one for files already read, so at the limit even a repeated
      // include is an error.
      if (depth + 1 >= MAX_INCLUDE_DEPTH) return fail("includes nested too deeply");
      // A file is read once however often it is included, so libraries may include each other.
      if (!included_.insert(Canonical(found)).second) return;
      files_.push_back(found);
      ParseFile(static_cast<int>(files_.size() - 1), *text, depth + 1);
    } else {
      fail("unknown directive '" + directive + "'");
    }
  }

  // Drops the error and gives 0 when the name cannot be resolved. Run and MakeListing call it only
  // after Emit has evaluated the constants without an error.
  int64_t SymbolValue(const std::string& name) {
    int64_t value = 0;
    std::string error;
    Resolve(name, value, error);
    return value;
  }

  // Looks up a name for the expression evaluator. A constant is evaluated at the address of its
  // own item and not where it is used, so '.' means the place of the definition. Its value may
  // name other constants, which come back here through EvaluateAt.
  bool Resolve(const std::string& name, int64_t& value, std::string& error) {
    auto it = symbols_.find(name);
    if (it == symbols_.end()) {
      error = "'" + name + "' is not defined";
      return false;
    }
    TSymbol& symbol = it->second;
    if (symbol.IsLabel) {
      // A label further on still has last pass's address: moved by as much as this pass has
      // moved things so far, it is where it will be unless something between grows again.
      value = symbol.Value + (symbol.Pass == pass_ ? 0 : shift_);
      return true;
    }
    if (symbol.Predefined) {
      value = symbol.Value;
      return true;
    }
    // Meeting a constant that is still being evaluated means a cycle, such as a = b with b = a.
    // Without this test the recursion would not end.
    if (symbol.Busy) {
      error = "'" + name + "' is defined in terms of itself";
      return false;
    }
    symbol.Busy = true;
    const TItem& item = items_[symbol.Item];
    const bool ok = EvaluateAt(*item.Value, item.Address, value, error);
    // Cleared after a failure too, so a later lookup meets the real error again and not a false
    // cycle.
    symbol.Busy = false;
    return ok;
  }

  bool EvaluateAt(const TExpr& expr, int64_t here, int64_t& value, std::string& error) {
    const TResolve resolve = [this](const std::string& name, int64_t& v, std::string& e) {
      return Resolve(name, v, e);
    };
    return Evaluate(expr, here, resolve, value, error);
  }

  // One pass over the items: addresses, label values and (with grow) instruction lengths.
  // Returns whether anything moved. With report, errors are recorded.
  bool LayoutPass(bool report, bool grow = true) {
    bool moved = false;
    // A new pass number marks the labels as not yet placed, until this pass reaches their own
    // items.
    ++pass_;
    int64_t address = options_.Origin;
    for (TItem& item : items_) {
      // item.Address still holds the previous pass's address, so the difference must be taken
      // before the next statement overwrites it. The first pass has no earlier addresses to
      // compare with, so its shift is 0.
      shift_ = grow ? address - item.Address : 0;
      item.Address = address;
      std::string error;
      int64_t v = 0;
      switch (item.Kind) {
        case TItemKind::LABEL: {
          TSymbol& symbol = symbols_[item.Name];
          if (symbol.Value != address) moved = true;
          symbol.Value = address;
          symbol.Pass = pass_;
          item.Size = 0;
          break;
        }
        case TItemKind::CONSTANT:
        case TItemKind::STACK: item.Size = 0; break;
        case TItemKind::INSTRUCTION: {
          // The first pass places instructions at their starting lengths, so that labels have
          // addresses before any operand is measured.
          if (!grow) {
            item.Size = item.Length;
            break;
          }
          if (!EvaluateAt(*item.Value, address, v, error)) {
            if (report) Error(item.File, item.Line, error);
            // The item still needs a length, so an operand that cannot be evaluated is measured as
            // 0.
            v = 0;
          }
          uint32_t length = item.Length;
          // The distance runs from the end of the instruction, so it changes as the instruction
          // lengthens. A j at 100 to 118 is 17 away when 1 byte long, which needs 2 bytes; when 2
          // bytes long it is 16 away, which still needs 2, so the loop stops.
          if (item.Relative) {
            while (EncodedLength(v - (address + length)) > length) ++length;
          } else {
            // The operand is wrapped to a signed 32-bit value before it is measured: FFFFFFFF hex
            // counts as -1 and needs 2 bytes, where the unwrapped value would need 8. Emit wraps
            // it the same way, and the two must agree.
            length = std::max<uint32_t>(
                length, static_cast<uint32_t>(
                            EncodedLength(static_cast<int32_t>(static_cast<uint32_t>(v)))));
          }
          if (length != item.Length) moved = true;
          item.Length = length;
          item.Size = length;
          break;
        }
        case TItemKind::DATA:
          item.Size = item.Width * static_cast<int64_t>(item.Values.size());
          break;
        case TItemKind::BYTES: item.Size = static_cast<int64_t>(item.Bytes.size()); break;
        case TItemKind::ALIGN: {
          item.Size = 0;
          if (!EvaluateAt(*item.Value, address, v, error)) {
            if (report) Error(item.File, item.Line, error);
          } else if (v < 1 || v > 65536 || (v & (v - 1)) != 0) {
            if (report) Error(item.File, item.Line, "alignment must be a power of two up to 65536");
          } else {
            // The outer remainder turns a full step into none. With v = 4, address 1001 hex needs
            // 3 bytes, while 1004 gives (4 - 0) % 4 = 0.
            item.Size = (v - (address % v)) % v;
          }
          break;
        }
        case TItemKind::SPACE: {
          item.Size = 0;
          if (!EvaluateAt(*item.Value, address, v, error)) {
            if (report) Error(item.File, item.Line, error);
          } else if (v < 0 || v > MAX_BLOCK_BYTES) {
            if (report) {
              Error(item.File, item.Line,
                    "block size " + std::to_string(v) + " outside 0 to " +
                        std::to_string(MAX_BLOCK_BYTES));
            }
          } else {
            item.Size = v;
          }
          break;
        }
      }
      address += item.Size;
      // Returning false also ends the loop in Layout, which reports nothing itself. The reporting
      // pass in Emit then meets the limit and records the error.
      if (address >= ADDRESS_LIMIT) {
        if (report) Error(item.File, item.Line, "the program runs past the end of memory");
        return false;
      }
      if (address - options_.Origin > MAX_PROGRAM_BYTES) {
        if (report) Error(item.File, item.Line, "the program is larger than 64 MiB");
        return false;
      }
    }
    end_ = address;
    return moved;
  }

  void Layout() {
    // Every chain starts as short as it can be, forward labels at their nearest, and grows
    // until the distances no longer change: a fixed point that never shrinks, so it ends.
    LayoutPass(false, false);
    // Errors met in these passes go unrecorded, since Emit runs the pass once more with reporting
    // on. Recording them here would repeat them for each pass.
    for (int pass = 0; pass < MAX_PASSES; ++pass) {
      if (!LayoutPass(false)) return;
    }
    const TItem& last = items_.empty() ? TItem(TItemKind::LABEL) : items_.back();
    Error(last.File, last.Line, "label addresses do not settle (a block size depends on them)");
  }

  // The value of a byte, half or word, checked against its width.
  bool CheckWidth(const TItem& item, int64_t v, int width, const char* what) {
    // Signed and unsigned values are both accepted: a byte may be -128 to 255, a half -32768 to
    // 65535.
    const int64_t low = -(int64_t{1} << (8 * width - 1)), high = (int64_t{1} << (8 * width)) - 1;
    if (v < low || v > high) {
      Error(item.File, item.Line,
            std::string(what) + " " + std::to_string(v) + " does not fit in " +
                std::to_string(width * 8) + " bits");
      return false;
    }
    return true;
  }

  // Repeats the layout once with errors recorded and stops if there are any, because end_ and the
  // sizes could not be relied on and the loop below would report the same errors again. Then it
  // writes each item at its address less the origin.
  void Emit() {
    LayoutPass(true);
    if (!errors_.empty()) return;
    std::vector<uint8_t>& image = result_.Image;
    image.assign(static_cast<size_t>(end_ - options_.Origin), 0);
    // The end of the last item that must be in the image. A .space without a fill does not move
    // it, so only reserved space at the very end is cut off: 10 bytes of code and then .space 100
    // give a 10-byte image and 100 reserved bytes, but one more .byte after them gives 111 and 0.
    int64_t initialised_end = options_.Origin;
    for (const TItem& item : items_) {
      uint8_t* out = image.data() + (item.Address - options_.Origin);
      std::string error;
      int64_t v = 0;
      switch (item.Kind) {
        case TItemKind::INSTRUCTION: {
          if (!EvaluateAt(*item.Value, item.Address, v, error)) {
            Error(item.File, item.Line, error);
            break;
          }
          // From here v is the distance from the next instruction and must fit as a signed value.
          // A plain operand may also be an unsigned 32-bit value.
          if (item.Relative) v -= item.Address + item.Length;
          if (item.Relative ? (v < INT32_MIN || v > INT32_MAX)
                            : (v < INT32_MIN || v > UINT32_MAX)) {
            Error(item.File, item.Line,
                  "operand " + std::to_string(v) + " does not fit in 32 bits");
            break;
          }
          std::vector<uint8_t> bytes;
          EncodeInto(item.Function, static_cast<int32_t>(static_cast<uint32_t>(v)), bytes);
          // A chain shorter than the room it was given is padded in front with pfix 0, which
          // leaves the operand register at 0.
          std::fill(out, out + (item.Length - bytes.size()), FUNCTION_PFIX << 4);
          // A j at 100 to 117 needs the padding: at 1 byte the distance 16 needs 2 bytes, but at 2
          // bytes it is 15, which encodes as 0F alone, so the output is 20 0F. The chain must not
          // be longer than item.Length, or the padding count would wrap.
          std::copy(bytes.begin(), bytes.end(), out + (item.Length - bytes.size()));
          break;
        }
        case TItemKind::DATA: {
          // In each value '.' is the address of the whole statement, not of that value.
          for (const PExpr& value : item.Values) {
            if (!EvaluateAt(*value, item.Address, v, error)) {
              Error(item.File, item.Line, error);
              break;
            }
            if (!CheckWidth(item, v, item.Width, "value")) break;
            // The low byte goes first: the half 1234 hex is stored as 34 12.
            for (int i = 0; i < item.Width; ++i) *out++ = static_cast<uint8_t>(v >> (8 * i));
          }
          break;
        }
        case TItemKind::BYTES: std::copy(item.Bytes.begin(), item.Bytes.end(), out); break;
        case TItemKind::ALIGN:
        case TItemKind::SPACE: {
          // Without a fill the bytes keep the zeros the image was created with.
          if (item.Fill == nullptr) break;
          if (!EvaluateAt(*item.Fill, item.Address, v, error)) {
            Error(item.File, item.Line, error);
            break;
          }
          if (CheckWidth(item, v, 1, "fill byte")) std::fill(out, out + item.Size, uint8_t(v));
          break;
        }
        case TItemKind::CONSTANT: {
          // The result is not stored. Evaluating it reports a bad constant even when nothing uses
          // it.
          if (!EvaluateAt(*item.Value, item.Address, v, error)) Error(item.File, item.Line, error);
          break;
        }
        case TItemKind::STACK: {
          if (!EvaluateAt(*item.Value, item.Address, v, error)) {
            Error(item.File, item.Line, error);
          } else if (v < 64 || v > MAX_BLOCK_BYTES) {
            Error(item.File, item.Line,
                  "stack size " + std::to_string(v) + " outside 64 to " +
                      std::to_string(MAX_BLOCK_BYTES));
          } else {
            result_.StackBytes = static_cast<uint32_t>(v);
          }
          break;
        }
        case TItemKind::LABEL: break;
      }
      const bool reserved = (item.Kind == TItemKind::SPACE && item.Fill == nullptr);
      if (item.Size > 0 && !reserved) initialised_end = item.Address + item.Size;
    }
    result_.ReservedBytes = static_cast<uint32_t>(end_ - initialised_end);
    image.resize(static_cast<size_t>(initialised_end - options_.Origin));
  }

  static std::string HexByte(uint8_t b) {
    char s[4];
    std::snprintf(s, sizeof s, "%02X ", b);
    return s;
  }

  // True when the expression names a label.
  bool NamesLabel(const TExpr& expr) const {
    if (expr.Kind == TExpr::TKind::NAME) {
      // A constant does not count, even when its own value comes from a label.
      auto it = symbols_.find(expr.Name);
      return it != symbols_.end() && it->second.IsLabel;
    }
    return (expr.Left != nullptr && NamesLabel(*expr.Left)) ||
           (expr.Right != nullptr && NamesLabel(*expr.Right));
  }

  // True when the expression is an address: a label, or a label plus or minus what names no
  // label.
  bool IsLabelAddress(const TExpr& expr) const {
    // buffer+4 passes but end-start does not, since the difference of two labels is a distance.
    // 4+buffer does not pass either, because the left side must be the address.
    if (expr.Kind == TExpr::TKind::NAME) return NamesLabel(expr);
    return expr.Kind == TExpr::TKind::BINARY && (expr.Name == "+" || expr.Name == "-") &&
           IsLabelAddress(*expr.Left) && !NamesLabel(*expr.Right);
  }

  // " (800001C4 sp_puts+#4)": an address an instruction leads to, with the nearest label at or
  // below it.
  std::string Target(int64_t address, const std::map<int64_t, std::string>& labels) const {
    char text[48];
    std::snprintf(text, sizeof text, " (%08X", static_cast<uint32_t>(address));
    std::string target = text;
    // upper_bound finds the first label above the address, so the one before it is the nearest at
    // or below. With no such label the address stands alone.
    auto it = labels.upper_bound(address);
    if (it != labels.begin()) {
      --it;
      target += " " + it->second;
      if (address != it->first) {
        std::snprintf(text, sizeof text, "+#%X", static_cast<uint32_t>(address - it->first));
        target += text;
      }
    }
    return target + ")";
  }

  // Where a j, cj or call goes, what an ldc of a label loads, and what the ldc before an ldpi
  // makes it point at; empty for other instructions.
  std::string TargetOf(size_t index, const std::map<int64_t, std::string>& labels) {
    const TItem& item = items_[index];
    int64_t v = 0;
    std::string error;
    if (item.Relative || (item.Function == 0x4 && IsLabelAddress(*item.Value))) {
      if (!EvaluateAt(*item.Value, item.Address, v, error)) return "";
      return Target(v, labels);
    }
    constexpr int64_t LDPI = 0x1B;
    if (item.Function != FUNCTION_OPR || item.Value->Kind != TExpr::TKind::NUMBER ||
        item.Value->Value != LDPI || index == 0) {
      return "";
    }
    // Labels between the two instructions add no code, so the search steps back over them.
    size_t previous = index - 1;
    while (previous > 0 && items_[previous].Kind == TItemKind::LABEL) --previous;
    const TItem& before = items_[previous];
    if (before.Kind != TItemKind::INSTRUCTION || before.Function != 0x4 ||
        !EvaluateAt(*before.Value, before.Address, v, error)) {
      return "";
    }
    // ldpi adds its operand to the address of the instruction after it: ldc 8, then a 2-byte ldpi
    // at 1000 hex, points at 100A.
    return Target(item.Address + item.Length + static_cast<int32_t>(v), labels);
  }

  // Writes a row for each source line with address, bytes, disassembly and text, then the symbols
  // by name. It reads the finished image and settled addresses, so it must run after Emit has
  // succeeded.
  void MakeListing() {
    // Of labels at one address, the one defined last (nearest the code there) names it.
    std::map<int64_t, std::pair<size_t, std::string>> defined;
    for (const auto& [name, symbol] : symbols_) {
      if (!symbol.IsLabel || symbol.Predefined) continue;
      auto& slot = defined[SymbolValue(name)];
      if (slot.second.empty() || symbol.Item > slot.first) slot = {symbol.Item, name};
    }
    std::map<int64_t, std::string> labels;
    for (const auto& [address, label] : defined) labels.emplace(address, label.second);
    std::ostringstream out;
    int file = -1;
    for (const TSourceLine& line : lines_) {
      if (line.File != file) {
        file = line.File;
        out << "                                             ; " << files_[file] << "\n";
      }
      // A line without items shows the address of the item that follows, or the end of the program
      // when none does.
      int64_t address = line.FirstItem < line.EndItem    ? items_[line.FirstItem].Address
                        : line.FirstItem < items_.size() ? items_[line.FirstItem].Address
                                                         : end_;
      std::vector<uint8_t> bytes;
      std::string code;
      for (size_t i = line.FirstItem; i < line.EndItem; ++i) {
        const TItem& item = items_[i];
        const int64_t from = item.Address - options_.Origin;
        const int64_t available = static_cast<int64_t>(result_.Image.size()) - from;
        const int64_t count = std::clamp<int64_t>(item.Size, 0, std::max<int64_t>(available, 0));
        bytes.insert(bytes.end(), result_.Image.begin() + from,
                     result_.Image.begin() + from + count);
        if (item.Kind == TItemKind::INSTRUCTION) {
          std::span<const uint8_t> rest(result_.Image.data() + from, item.Length);
          uint32_t at = static_cast<uint32_t>(item.Address);
          while (!rest.empty()) {
            const transputer::TDisassembly d = transputer::Disassemble(rest, at);
            if (!code.empty()) code += "; ";
            code += d.Text;
            rest = rest.subspan(std::min(d.Length, rest.size()));
            at += static_cast<uint32_t>(d.Length);
          }
          code += TargetOf(i, labels);
        } else if (item.Kind == TItemKind::SPACE && item.Size > 0) {
          code = "(";
          code += std::to_string(item.Size);
          code += item.Fill == nullptr ? " bytes reserved)" : " bytes)";
          // A filled block shows just its first 8 bytes, so a large one takes a single row.
          bytes.resize(std::min<size_t>(bytes.size(), 8));
        }
      }
      char head[16];
      std::snprintf(head, sizeof head, "%08X  ", static_cast<uint32_t>(address));
      std::string hex;
      for (size_t i = 0; i < std::min<size_t>(bytes.size(), 8); ++i) hex += HexByte(bytes[i]);
      // Eight bytes of three characters each take 24 columns, and one more separates them from the
      // code.
      hex.resize(25, ' ');
      code.resize(std::max<size_t>(code.size(), 18), ' ');
      out << head << hex << code << " " << line.Text << "\n";
      // Bytes past the first 8 get rows of their own: 20 bytes add rows at address + 8 and address
      // + 16.
      for (size_t i = 8; i < bytes.size(); i += 8) {
        std::snprintf(head, sizeof head, "%08X  ", static_cast<uint32_t>(address + i));
        out << head;
        for (size_t j = i; j < std::min(bytes.size(), i + 8); ++j) out << HexByte(bytes[j]);
        out << "\n";
      }
    }
    out << "\nsymbols\n";
    for (const auto& [name, symbol] : symbols_) {
      if (symbol.Predefined) continue;
      char value[16];
      // Cut to 32 bits for display, so a constant of -1 prints as FFFFFFFF.
      std::snprintf(value, sizeof value, "%08X", static_cast<uint32_t>(SymbolValue(name)));
      out << value << "  " << name << "\n";
    }
    result_.Listing = out.str();
  }

  TAssemblerOptions options_;
  TAssembly result_;
  std::vector<std::string> files_;
  std::set<std::string> included_;
  std::vector<TItem> items_;
  std::vector<TSourceLine> lines_;
  std::map<std::string, TSymbol> symbols_;
  std::vector<TError> errors_;
  // Index in items_ of the .stack item, or -1 while none has been given.
  int stack_item_ = -1;
  // The address after the last item, set only when a layout pass gets through them all.
  int64_t end_ = 0;
  int pass_ = 0;
  int64_t shift_ = 0;  // how far this layout pass has moved the current item
};

}  // namespace

// Gives the bare chain for one instruction, without the padding Emit may put in front.
std::vector<uint8_t> EncodeDirect(uint8_t function, int32_t operand) {
  std::vector<uint8_t> out;
  EncodeInto(function, operand, out);
  return out;
}

// Each call gets an assembler of its own, so no symbols, errors or include records carry over.
TAssembly Assemble(const std::string& path, const TAssemblerOptions& options) {
  return TAssembler(options).Run(path);
}

}  // namespace veldasm
