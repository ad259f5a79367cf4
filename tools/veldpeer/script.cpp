/*
 * Turns script text into a tree of statements, and later evaluates the values in those statements
 * for the runner. The text is cut into numbered lines of words, then TParser reads the lines
 * recursively, one ParseBlock call for each list of statements. As much as possible is refused at
 * parse time with a line number; what depends on a variable's value is checked again by
 * ExpandText, EvaluateNumber, EvaluateBytes and BuildRequest during the run. Number syntax is
 * shared: ParseNumber reads both the words of a script and the bytes held in variables.
 */
#include "tools/veldpeer/script.h"

#include <charconv>
#include <cstdio>

namespace veldpeer {
namespace {

// ParseBlock and ParseBody call each other for nested blocks, and the runner recurses the same
// way, so this limit also bounds the stack depth of both.
constexpr int MAX_NESTING = 64;  // if and repeat blocks inside one another

// Number counts from 1 and includes blank and comment lines, so that messages point at the right
// place in the script file.
struct TLine {
  int Number = 0;
  std::vector<std::string> Tokens;
};

bool IsSpace(char c) { return c == ' ' || c == '\t'; }
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits one line into words; a word may hold a quoted part ("..." with backslash escapes kept
// as written), and a # at the start of a word begins a comment.
bool SplitLine(std::string_view line, std::vector<std::string>& tokens, std::string& error) {
  size_t i = 0;
  while (true) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    // A # counts as a comment only where a word could begin, so a#b stays one word.
    if (i >= line.size() || line[i] == '#') return true;
    std::string token;
    while (i < line.size() && !IsSpace(line[i])) {
      // A literal may open a word or follow a kind prefix. In b:' ' the token is b: when the quote
      // comes, so the space after the quote is taken into the word instead of ending it.
      if (line[i] == '\'' && (token.empty() || (token.size() == 2 && token[1] == ':'))) {
        // A character literal is one word even when the character is a space.
        token.push_back(line[i++]);
        // The backslash and the character after it are taken together, and further characters up
        // to the closing quote follow, so '\x41' stays one word.
        if (i < line.size() && line[i] == '\\') token.push_back(line[i++]);
        if (i < line.size()) token.push_back(line[i++]);
        while (i < line.size() && line[i] != '\'' && !IsSpace(line[i])) token.push_back(line[i++]);
        if (i < line.size() && line[i] == '\'') token.push_back(line[i++]);
      } else if (line[i] == '"') {
        token.push_back(line[i++]);
        bool closed = false;
        while (i < line.size()) {
          const char c = line[i++];
          token.push_back(c);
          if (c == '\\' && i < line.size()) {
            // An escaped character is copied without being looked at, so \" does not close the
            // string. Decoding is left to ParseQuotedText.
            token.push_back(line[i++]);
          } else if (c == '"') {
            closed = true;
            break;
          }
        }
        if (!closed) {
          error = "unterminated string";
          return false;
        }
      } else {
        token.push_back(line[i++]);
      }
    }
    // Text directly before or after a quoted part joins the same word; ParseTextToken decides
    // whether such a word is acceptable.
    tokens.push_back(std::move(token));
  }
}

// $name, ${name}, ${name:c}, ${name:x}, ${name:d} at text[i] (which is the '$').
bool ParseReference(std::string_view text, size_t& i, TTextPiece& piece, std::string& error) {
  // On success i ends up just past the reference, so the caller carries on with the next
  // character.
  ++i;
  if (i < text.size() && text[i] == '{') {
    const size_t close = text.find('}', i);
    if (close == std::string_view::npos) {
      error = "unclosed ${";
      return false;
    }
    std::string_view inside = text.substr(i + 1, close - i - 1);
    // The braced form without a colon has the same meaning as :d, which inserts the value as text.
    char format = 'd';
    if (const size_t colon = inside.find(':'); colon != std::string_view::npos) {
      const std::string_view f = inside.substr(colon + 1);
      if (f != "c" && f != "d" && f != "x") {
        error = "unknown format :" + std::string(f) + " (use :c, :d or :x)";
        return false;
      }
      format = f[0];
      inside = inside.substr(0, colon);
    }
    if (inside.empty() || !IsNameStart(inside[0])) {
      error = "bad variable name in ${...}";
      return false;
    }
    for (char c : inside) {
      if (!IsNameChar(c)) {
        error = "bad variable name in ${...}";
        return false;
      }
    }
    piece.Variable = std::string(inside);
    piece.Format = format;
    i = close + 1;
    return true;
  }
  if (i >= text.size() || !IsNameStart(text[i])) {
    error = "a $ must begin a variable name (write \\$ for the character)";
    return false;
  }
  // The bare form takes the longest run of name characters: $ab.c names ab. To put a letter or
  // digit right after a variable, braces are needed, as in ${a}b.
  const size_t start = i;
  while (i < text.size() && IsNameChar(text[i])) ++i;
  piece.Variable = std::string(text.substr(start, i - start));
  return true;
}

// Keeps a piece either literal or a reference, never both, which ExpandText relies on. Characters
// gather in the last literal piece, and a reference before them forces a new one.
void AddLiteral(TText& text, char c) {
  if (text.empty() || !text.back().Variable.empty()) text.push_back({});
  text.back().Literal.push_back(c);
}

// The inside of a quoted string: escapes and references.
bool ParseQuotedText(std::string_view body, TText& text, std::string& error) {
  for (size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c == '$') {
      TTextPiece piece;
      if (!ParseReference(body, i, piece, error)) return false;
      text.push_back(std::move(piece));
      continue;
    }
    if (c != '\\') {
      AddLiteral(text, c);
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) {
      error = "a string ends in a lone backslash";
      return false;
    }
    const char e = body[i + 1];
    // Both characters of the escape are passed before the switch, so in the x case i already
    // stands on the first hex digit.
    i += 2;
    switch (e) {
      case 'r': AddLiteral(text, '\r'); break;
      case 'n': AddLiteral(text, '\n'); break;
      case 't': AddLiteral(text, '\t'); break;
      case 'e': AddLiteral(text, '\x1b'); break;
      case 'a': AddLiteral(text, '\x07'); break;
      case '0': AddLiteral(text, '\0'); break;
      case '\\':
      case '"':
      case '$': AddLiteral(text, e); break;
      case 'x': {
        // Exactly two digits are read, and a missing one counts as -1. \x41B is therefore the byte
        // 0x41 followed by the letter B.
        const int high = i < body.size() ? HexDigit(body[i]) : -1;
        const int low = i + 1 < body.size() ? HexDigit(body[i + 1]) : -1;
        if (high < 0 || low < 0) {
          error = "\\x needs two hex digits";
          return false;
        }
        AddLiteral(text, static_cast<char>(high * 16 + low));
        i += 2;
        break;
      }
      default: error = std::string("unknown escape \\") + e; return false;
    }
  }
  return true;
}

// A bare word used as text (a path): $ references, no escapes.
bool ParseWordText(std::string_view word, TText& text, std::string& error) {
  for (size_t i = 0; i < word.size();) {
    if (word[i] == '$') {
      TTextPiece piece;
      if (!ParseReference(word, i, piece, error)) return false;
      text.push_back(std::move(piece));
    } else {
      // A backslash is an ordinary character here, so a path such as C:\dir needs no doubling.
      AddLiteral(text, word[i++]);
    }
  }
  return true;
}

bool ParseTextToken(std::string_view token, TText& text, std::string& error) {
  if (token.starts_with('"')) {
    // The word begins with a quote but does not end with one, as in "a"b, where text was glued on
    // after the string.
    if (token.size() < 2 || !token.ends_with('"')) {
      error = "text after a closing quote: " + std::string(token);
      return false;
    }
    return ParseQuotedText(token.substr(1, token.size() - 2), text, error);
  }
  return ParseWordText(token, text, error);
}

// Appends to out, so several words can be gathered into one byte string. 0aff adds the bytes 0a
// and ff. On failure the pairs already converted stay in out, so the caller must not go on to use
// it.
bool ParseHex(std::string_view digits, std::string& out) {
  if (digits.empty() || digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    const int high = HexDigit(digits[i]);
    const int low = HexDigit(digits[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

// Tries a character literal, then a named constant, then decimal or 0x digits with an optional
// sign. An empty result means that the word is not a number, and the caller words the message.
std::optional<int64_t> ParseNumber(std::string_view word) {
  if (word.size() >= 3 && word.front() == '\'' && word.back() == '\'') {
    TText text;
    std::string error;
    const std::string_view inside = word.substr(1, word.size() - 2);
    // Any dollar sign rules the literal out: a number has to be known from the word alone, without
    // variables.
    if (inside.find('$') != std::string_view::npos || !ParseQuotedText(inside, text, error))
      return std::nullopt;
    if (text.size() != 1 || text[0].Literal.size() != 1) return std::nullopt;
    // Going through unsigned char keeps high bytes positive, so '\xff' is 255 and not -1.
    return static_cast<unsigned char>(text[0].Literal[0]);
  }
  if (const std::optional<int64_t> constant = FindConstant(word)) return constant;
  bool negative = false;
  std::string_view digits = word;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  if (digits.empty() || digits.size() > 16) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // The whole word must be used up, so 12ab is no number. The limit of 2 to the 40th leaves ample
  // room in int64_t, so the negation below cannot overflow.
  if (ec != std::errc() || end != digits.data() + digits.size() || value > (uint64_t{1} << 40))
    return std::nullopt;
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

// A whole-word variable reference: $name or ${name}.
bool ParseVariableWord(std::string_view word, std::string& name) {
  if (!word.starts_with('$')) return false;
  TTextPiece piece;
  std::string error;
  size_t i = 0;
  // The reference must fill the word and carry no other format: $a.txt and ${a:x} both give false.
  // The message is dropped because the caller goes on to try other readings of the word.
  if (!ParseReference(word, i, piece, error) || i != word.size() || piece.Format != 'd')
    return false;
  name = piece.Variable;
  return true;
}

// Parses one script. Methods return false after Fail has filled in the caller's error, and callers
// pass that false straight up, so the first fault found is the one reported.
class TParser {
 public:
  TParser(const std::set<std::string, std::less<>>& known, TParseError& error)
      : known_(known), error_(error) {}

  bool Parse(std::string_view text, TScript& script) {
    if (!SplitLines(text)) return false;
    size_t at = 0;
    std::string closer;
    if (!ParseBlock(at, script.Statements, closer)) return false;
    // A closer that comes back to the top level belongs to no open block. ParseBlock has already
    // stepped past its line, hence at - 1.
    if (!closer.empty())
      return Fail(lines_[at - 1].Number, "'" + closer + "' without its opening line");
    // Names are checked after the whole script is read, so a line in a repeat may use a variable
    // that is captured further down. Whether it is set when the line runs is found only at run
    // time. The map is sorted by name, so with several unknown names the first in that order is
    // reported.
    for (const auto& [name, line] : used_) {
      if (!known_.contains(name) && !defined_.contains(name)) {
        return Fail(line,
                    "unknown variable $" + name + " (not given as NAME=VALUE, captured or set)");
      }
    }
    return true;
  }

 private:
  bool Fail(int line, std::string message) {
    error_.Line = line;
    error_.Message = std::move(message);
    return false;
  }

  bool SplitLines(std::string_view text) {
    int number = 0;
    size_t start = 0;
    // The test includes the end of the text, so a last line without a line break, or an empty
    // text, still goes through the loop once.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      // Scripts with CRLF line ends give the same words as those with LF alone.
      if (line.ends_with('\r')) line.remove_suffix(1);
      ++number;
      TLine parsed;
      parsed.Number = number;
      std::string error;
      if (!SplitLine(line, parsed.Tokens, error)) return Fail(number, error);
      // Lines without words are dropped, so each stored line has a Tokens[0] to look at.
      if (!parsed.Tokens.empty()) lines_.push_back(std::move(parsed));
      if (end == text.size()) break;
      start = end + 1;
    }
    return true;
  }

  void Use(const TText& text, int line) {
    for (const TTextPiece& piece : text) {
      // emplace leaves an existing entry alone, so the line kept for a name is that of its first
      // use.
      if (!piece.Variable.empty()) used_.emplace(piece.Variable, line);
    }
  }

  // Reads statements until the end or a block closer (else, endif, endrepeat), which is left
  // in closer and consumed.
  bool ParseBlock(size_t& at, std::vector<TStatement>& out, std::string& closer) {
    closer.clear();
    while (at < lines_.size()) {
      // The reference stays valid through the nested calls because lines_ no longer grows once
      // SplitLines is done.
      const TLine& line = lines_[at++];
      const std::string& word = line.Tokens[0];
      if (word == "else" || word == "endif" || word == "endrepeat") {
        if (line.Tokens.size() != 1)
          return Fail(line.Number, "'" + word + "' takes nothing after it");
        closer = word;
        return true;
      }
      TStatement statement;
      statement.Line = line.Number;
      if (!ParseStatement(line, statement)) return false;
      if (statement.Op == TOp::If || statement.Op == TOp::Repeat) {
        if (!ParseBody(at, line.Number, statement)) return false;
      }
      out.push_back(std::move(statement));
    }
    // The lines ran out and closer is empty. That is right for the top level; ParseBody turns it
    // into an error for an open block.
    return true;
  }

  // Reads the body of an if or repeat whose opening line has just been parsed, and consumes the
  // line that closes it.
  bool ParseBody(size_t& at, int opened_at, TStatement& statement) {
    if (++depth_ > MAX_NESTING)
      return Fail(opened_at, "blocks nest deeper than " + std::to_string(MAX_NESTING));
    std::string closer;
    if (!ParseBlock(at, statement.Body, closer)) return false;
    const std::string want = statement.Op == TOp::If ? "endif" : "endrepeat";
    if (statement.Op == TOp::If && closer == "else") {
      // The second call overwrites closer, so another else in the same if ends up as a closer
      // other than endif and is refused below.
      if (!ParseBlock(at, statement.ElseBody, closer)) return false;
    }
    if (closer != want) {
      // A missing closer is blamed on the line that opened the block, a wrong one on the line
      // where it stands: a repeat closed by endif names the endif line.
      return Fail(closer.empty() ? opened_at : lines_[at - 1].Number,
                  closer.empty() ? "no '" + want + "' for this line"
                                 : "'" + closer + "' where '" + want + "' belongs");
    }
    --depth_;
    return true;
  }

  // A value in a send, expect, set or comparison; expect allows * and ->name.
  bool ParseValue(const TLine& line, std::string_view word, bool in_expect, TScriptValue& value) {
    using S = TScriptValue::TSource;
    if (word.size() > 2 && word[1] == ':') {
      switch (word[0]) {
        case 'b': value.Kind = TFieldKind::Byte; break;
        case 'i': value.Kind = TFieldKind::Int; break;
        case 'l': value.Kind = TFieldKind::LongInt; break;
        case 's': value.Kind = TFieldKind::LinkString; break;
        case 'x': value.Kind = TFieldKind::Raw; break;
        default:
          return Fail(line.Number, "unknown field kind " + std::string(word.substr(0, 2)) +
                                       " (use b: i: l: s: x:)");
      }
      // What is left is read as if it stood alone, with value.Kind steering the choice: b:5 goes
      // on to be a number, while x:0aff goes on to the hex branch.
      word.remove_prefix(2);
    }
    std::string error;
    if (in_expect && word == "*") {
      value.Source = S::Any;
      return true;
    }
    if (in_expect && word.starts_with("->")) {
      const std::string_view name = word.substr(2);
      if (name.empty() || !IsNameStart(name[0]))
        return Fail(line.Number, "bad capture " + std::string(word));
      for (char c : name) {
        if (!IsNameChar(c)) return Fail(line.Number, "bad capture " + std::string(word));
      }
      value.Source = S::Capture;
      value.Name = std::string(name);
      // Recorded as defined wherever it appears, since the check in Parse asks only whether some
      // line could set the name.
      defined_.insert(value.Name);
      return true;
    }
    // A variable is accepted for any kind, because its value is not known yet; BuildRequest and
    // the runner check it when it is used.
    if (ParseVariableWord(word, value.Name)) {
      value.Source = S::Variable;
      used_.emplace(value.Name, line.Number);
      return true;
    }
    // False also when no kind is written, so quoted text without a prefix is accepted here and
    // compared with the layout later.
    const bool numeric = value.Kind && KindWidth(*value.Kind) != 0;
    if (word.starts_with('"') && !numeric) {
      value.Source = S::Text;
      if (!ParseTextToken(word, value.Text, error)) return Fail(line.Number, error);
      Use(value.Text, line.Number);
      return true;
    }
    // After s: or x: an unquoted word is hex, so s:4142 is the link string AB and not the number
    // 4142.
    if (value.Kind && !numeric) {
      value.Source = S::Hex;
      if (!ParseHex(word, value.HexBytes)) {
        return Fail(line.Number,
                    "not hex bytes: " + std::string(word) + " (two digits a byte, no spaces)");
      }
      return true;
    }
    if (const std::optional<int64_t> number = ParseNumber(word)) {
      value.Source = S::Number;
      value.Number = *number;
      // Without a written kind the range cannot be judged here. CheckSendValues does it for a
      // send, and the runner for an expect.
      if (value.Kind && !NumberFits(*value.Kind, *number)) {
        return Fail(line.Number, std::string(word) + " does not fit in " + KindPhrase(*value.Kind));
      }
      return true;
    }
    return Fail(line.Number, "not a value: " + std::string(word));
  }

  // A count or a time: a number or a variable.
  bool ParseCount(const TLine& line, std::string_view word, TScriptValue& value) {
    if (!ParseValue(line, word, false, value)) return false;
    // A kind prefix is refused even on a number, since a count is not a field of a packet: repeat
    // b:5 is an error.
    if (value.Kind || (value.Source != TScriptValue::TSource::Number &&
                       value.Source != TScriptValue::TSource::Variable)) {
      return Fail(line.Number, "expected a number, not " + std::string(word));
    }
    if (value.Source == TScriptValue::TSource::Number && value.Number < 0) {
      return Fail(line.Number, "expected a number of 0 or more, not " + std::string(word));
    }
    return true;
  }

  // Words are joined without regard to the spacing, so 01 00 07 and 010007 give the same three
  // bytes.
  bool ParseHexArgs(const TLine& line, size_t from, std::string& bytes) {
    for (size_t i = from; i < line.Tokens.size(); ++i) {
      if (!ParseHex(line.Tokens[i], bytes)) {
        return Fail(line.Number, "not hex bytes: " + line.Tokens[i] + " (two digits a byte)");
      }
    }
    if (bytes.empty()) return Fail(line.Number, "'" + line.Tokens[0] + "' needs at least one byte");
    return true;
  }

  bool WantArgs(const TLine& line, size_t low, size_t high) {
    // The command word itself is one of the tokens and is not counted as an argument.
    const size_t n = line.Tokens.size() - 1;
    if (n >= low && n <= high) return true;
    if (low == high) {
      return Fail(line.Number,
                  "'" + line.Tokens[0] + "' takes " +
                      (low == 0 ? std::string("nothing")
                                : std::to_string(low) + " argument" + (low == 1 ? "" : "s")));
    }
    return Fail(line.Number, "'" + line.Tokens[0] + "' takes " + std::to_string(low) + " to " +
                                 std::to_string(high) + " arguments");
  }

  // Finds at parse time the mismatches that BuildRequest would otherwise meet in the middle of a
  // run. Fewer values than the layout has are let through, so a script can send a shortened
  // request.
  bool CheckSendValues(const TLine& line, TStatement& statement) {
    const std::span<const TFieldLayout> layout =
        statement.Command != nullptr ? statement.Command->Request : std::span<const TFieldLayout>{};
    for (size_t i = 0; i < statement.Values.size(); ++i) {
      const TScriptValue& value = statement.Values[i];
      const std::string where = "field " + std::to_string(i + 1);
      if (!value.Kind && i >= layout.size()) {
        return Fail(line.Number,
                    where + " is beyond the request's layout: give its kind (b: i: l: s: x:)");
      }
      const TFieldKind kind = value.Kind ? *value.Kind : layout[i].Kind;
      // ParseValue makes a number only of a word with a numeric kind or none at all. The kind here
      // therefore came from the layout, and layout[i] exists for the message.
      if (value.Source == TScriptValue::TSource::Number && KindWidth(kind) == 0 &&
          kind != TFieldKind::Raw) {
        return Fail(line.Number, where + " (" + std::string(layout[i].Name) +
                                     ") is a link string, not a number");
      }
      // Quoted text is not converted to a number even when it holds digits, so "5" is refused
      // where the layout has an integer.
      if (value.Source == TScriptValue::TSource::Text && KindWidth(kind) != 0) {
        return Fail(line.Number, where + " (" + std::string(value.Kind ? "" : layout[i].Name) +
                                     ") is " + KindPhrase(kind) + ", not a string");
      }
      // A written kind was already checked in ParseValue; this covers the kinds taken from the
      // layout, such as 300 given for a byte field.
      if (value.Source == TScriptValue::TSource::Number && value.Kind == std::nullopt &&
          !NumberFits(kind, value.Number)) {
        return Fail(line.Number, where + " (" + std::string(layout[i].Name) +
                                     "): " + std::to_string(value.Number) + " does not fit in " +
                                     KindPhrase(kind));
      }
    }
    return true;
  }

  // Fills in one statement from its line. For if and repeat just the opening line is read here;
  // ParseBlock then has ParseBody collect the lists of statements inside.
  bool ParseStatement(const TLine& line, TStatement& statement) {
    const std::string& word = line.Tokens[0];
    const std::vector<std::string>& t = line.Tokens;
    if (word == "boot") {
      statement.Op = TOp::Boot;
      if (!WantArgs(line, 1, 1)) return false;
      statement.Values.resize(1);
      return ParseCount(line, t[1], statement.Values[0]);
    }
    if (word == "boot-file") {
      statement.Op = TOp::BootFile;
      if (!WantArgs(line, 1, 1)) return false;
      std::string error;
      if (!ParseTextToken(t[1], statement.Text, error)) return Fail(line.Number, error);
      Use(statement.Text, line.Number);
      return true;
    }
    if (word == "send") {
      statement.Op = TOp::Send;
      if (t.size() < 2) return Fail(line.Number, "'send' needs a command name or tag");
      statement.Command = FindCommand(t[1]);
      if (statement.Command != nullptr) {
        statement.Tag = statement.Command->Tag;
      } else {
        const std::optional<int64_t> tag = ParseNumber(t[1]);
        // ParseNumber also accepts the protocol's named constants, so without the SP test a name
        // such as SPR_OK would pass as a tag.
        if (!tag || *tag < 0 || *tag > 255 || t[1].starts_with("SP")) {
          return Fail(line.Number,
                      "unknown command " + t[1] + " (a name such as SP_OPEN, or a tag 0 to 255)");
        }
        statement.Tag = static_cast<uint8_t>(*tag);
        // A tag that belongs to a command gets that command's layout, just as if the name had been
        // written. For an unknown tag Command stays null, and each value needs a kind of its own.
        statement.Command = FindCommandByTag(statement.Tag);
      }
      for (size_t i = 2; i < t.size(); ++i) {
        statement.Values.emplace_back();
        if (!ParseValue(line, t[i], false, statement.Values.back())) return false;
      }
      return CheckSendValues(line, statement);
    }
    if (word == "send-raw") {
      statement.Op = TOp::SendRaw;
      return ParseHexArgs(line, 1, statement.HexBytes);
    }
    if (word == "expect") {
      statement.Op = TOp::Expect;
      if (t.size() < 2) return Fail(line.Number, "'expect' needs at least the result");
      for (size_t i = 1; i < t.size(); ++i) {
        statement.Values.emplace_back();
        // The values are not compared with a layout here, because which command the reply belongs
        // to depends on what was sent before and is known only in the run.
        if (!ParseValue(line, t[i], true, statement.Values.back())) return false;
      }
      return true;
    }
    if (word == "expect-hex") {
      statement.Op = TOp::ExpectHex;
      return ParseHexArgs(line, 1, statement.HexBytes);
    }
    if (word == "expect-size") {
      statement.Op = TOp::ExpectSize;
      if (!WantArgs(line, 1, 1)) return false;
      statement.Values.resize(1);
      return ParseCount(line, t[1], statement.Values[0]);
    }
    if (word == "expect-eof" || word == "expect-quiet" || word == "sleep" || word == "timeout") {
      statement.Op = word == "expect-eof"     ? TOp::ExpectEof
                     : word == "expect-quiet" ? TOp::ExpectQuiet
                     : word == "sleep"        ? TOp::Sleep
                                              : TOp::Timeout;
      if (!WantArgs(line, statement.Op == TOp::ExpectEof ? 0 : 1, 1)) return false;
      // Leaves Values empty for expect-eof, and the runner then uses its default wait.
      if (t.size() == 1) return true;
      statement.Values.resize(1);
      return ParseCount(line, t[1], statement.Values[0]);
    }
    if (word == "recv" || word == "print-reply" || word == "close" || word == "end") {
      statement.Op = word == "recv"          ? TOp::Recv
                     : word == "print-reply" ? TOp::PrintReply
                     : word == "close"       ? TOp::Close
                                             : TOp::End;
      return WantArgs(line, 0, 0);
    }
    if (word == "framing") {
      statement.Op = TOp::Framing;
      if (!WantArgs(line, 1, 1)) return false;
      if (t[1] != "strict" && t[1] != "lax")
        return Fail(line.Number, "'framing' takes strict or lax");
      statement.Name = t[1];
      return true;
    }
    if (word == "echo") {
      statement.Op = TOp::Echo;
      std::string error;
      for (size_t i = 1; i < t.size(); ++i) {
        // Words are joined by one space however far apart they stand, while spaces inside quotes
        // are kept: echo "a  b"   c gives a, two spaces, b, one space, c.
        if (i > 1) AddLiteral(statement.Text, ' ');
        TText piece;
        if (!ParseTextToken(t[i], piece, error)) return Fail(line.Number, error);
        statement.Text.insert(statement.Text.end(), piece.begin(), piece.end());
      }
      Use(statement.Text, line.Number);
      return true;
    }
    if (word == "set") {
      statement.Op = TOp::Set;
      if (!WantArgs(line, 2, 2)) return false;
      // The name is written without a dollar sign; with one, it fails the test for a first
      // character.
      const std::string& name = t[1];
      if (!IsNameStart(name[0])) return Fail(line.Number, "bad variable name " + name);
      for (char c : name) {
        if (!IsNameChar(c)) return Fail(line.Number, "bad variable name " + name);
      }
      statement.Name = name;
      defined_.insert(name);
      statement.Values.resize(1);
      if (!ParseValue(line, t[2], false, statement.Values[0])) return false;
      // A variable holds either a number or bytes and has no field width, so a kind would have
      // nothing to act on.
      if (statement.Values[0].Kind)
        return Fail(line.Number, "'set' takes a plain number, string or variable");
      return true;
    }
    if (word == "if") {
      statement.Op = TOp::If;
      if (!WantArgs(line, 3, 3)) return false;
      // The runner compares with these same strings and takes whatever it does not recognise as
      // >=, so an operator added here must be added there too.
      static constexpr std::string_view OPS[] = {"==", "!=", "<", "<=", ">", ">="};
      bool known_op = false;
      for (std::string_view op : OPS) known_op = known_op || op == t[2];
      if (!known_op)
        return Fail(line.Number, "unknown comparison " + t[2] + " (use == != < <= > >=)");
      statement.Name = t[2];
      statement.Values.resize(2);
      if (!ParseValue(line, t[1], false, statement.Values[0]) ||
          !ParseValue(line, t[3], false, statement.Values[1])) {
        return false;
      }
      if (statement.Values[0].Kind || statement.Values[1].Kind)
        return Fail(line.Number, "'if' compares plain values");
      return true;
    }
    if (word == "repeat") {
      statement.Op = TOp::Repeat;
      if (!WantArgs(line, 1, 1)) return false;
      statement.Values.resize(1);
      return ParseCount(line, t[1], statement.Values[0]);
    }
    return Fail(line.Number, "unknown command '" + word + "'");
  }

  const std::set<std::string, std::less<>>& known_;
  TParseError& error_;
  std::vector<TLine> lines_;
  std::map<std::string, int> used_;  // first line each name is used on
  // Names that a capture or a set can define anywhere in the script, gathered regardless of
  // whether that line will run.
  std::set<std::string, std::less<>> defined_;
  // Counts the blocks open at the moment. It is not wound back on an error, which ends the parse
  // anyway.
  int depth_ = 0;
};

// Bytes in a variable count as a number when ParseNumber accepts them, so a captured string 42 can
// serve as a count, and so can the name of a constant.
bool NumberOf(const TValue& value, int64_t& number) {
  if (value.IsNumber) {
    number = value.Number;
    return true;
  }
  const std::optional<int64_t> parsed = ParseNumber(value.Bytes);
  if (!parsed) return false;
  number = *parsed;
  return true;
}

}  // namespace

// The error is filled in only when nothing is returned; a script that comes back is complete, with
// no partial result on failure.
std::optional<TScript> ParseScript(std::string_view text,
                                   const std::set<std::string, std::less<>>& known_variables,
                                   TParseError& error) {
  TScript script;
  TParser parser(known_variables, error);
  if (!parser.Parse(text, script)) return std::nullopt;
  return script;
}

bool ExpandText(const TText& text, const TVariables& variables, std::string& out,
                std::string& error) {
  // out is replaced, not added to. After a failure it holds the pieces expanded so far and is not
  // meant to be used.
  out.clear();
  for (const TTextPiece& piece : text) {
    if (piece.Variable.empty()) {
      out += piece.Literal;
      continue;
    }
    const auto found = variables.find(piece.Variable);
    if (found == variables.end()) {
      error = "$" + piece.Variable + " is not set yet";
      return false;
    }
    const TValue& value = found->second;
    int64_t number = 0;
    // The d format takes any value as its text; c and x stand for a single byte and so need 0 to
    // 255. With n at 27, $n gives 27, ${n:x} gives 1b and ${n:c} gives the one byte 0x1b.
    if (piece.Format == 'd') {
      out += value.Text();
    } else if (!NumberOf(value, number) || number < 0 || number > 255) {
      error = "${" + piece.Variable + ":" + piece.Format + "} needs a number 0 to 255, $" +
              piece.Variable + " is " + QuoteBytes(value.Text());
      return false;
    } else if (piece.Format == 'c') {
      out.push_back(static_cast<char>(number));
    } else {
      // Two digits and the closing zero are enough, because the range check above has kept the
      // number to 255 at most.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(number));
      out += hex;
    }
  }
  return true;
}

bool EvaluateNumber(const TScriptValue& value, const TVariables& variables, int64_t& number,
                    std::string& error) {
  if (value.Source == TScriptValue::TSource::Number) {
    number = value.Number;
    return true;
  }
  // Text is refused here even when it holds digits, whereas the same digits in a variable are
  // accepted through NumberOf.
  if (value.Source != TScriptValue::TSource::Variable) {
    error = "expected a number";
    return false;
  }
  const auto found = variables.find(value.Name);
  if (found == variables.end()) {
    error = "$" + value.Name + " is not set yet";
    return false;
  }
  if (!NumberOf(found->second, number)) {
    error = "$" + value.Name + " is " + QuoteBytes(found->second.Bytes) + ", not a number";
    return false;
  }
  return true;
}

bool EvaluateBytes(const TScriptValue& value, const TVariables& variables, std::string& bytes,
                   std::string& error) {
  switch (value.Source) {
    case TScriptValue::TSource::Text: return ExpandText(value.Text, variables, bytes, error);
    case TScriptValue::TSource::Hex: bytes = value.HexBytes; return true;
    case TScriptValue::TSource::Variable: {
      const auto found = variables.find(value.Name);
      if (found == variables.end()) {
        error = "$" + value.Name + " is not set yet";
        return false;
      }
      // A variable holding a number is usable as a string and gives its text, while a number
      // written directly in the script ends in the default case.
      bytes = found->second.Text();
      return true;
    }
    default: error = "expected a string"; return false;
  }
}

// Writes the tag and then the fields in order, without the packet count, which FramePacket adds.
// Tag 5 with the value i:3 gives 05 03 00. Variables are read now, so each call can give different
// bytes.
bool BuildRequest(const TStatement& statement, const TVariables& variables, std::string& data,
                  std::string& error) {
  data.clear();
  data.push_back(static_cast<char>(statement.Tag));
  const std::span<const TFieldLayout> layout =
      statement.Command != nullptr ? statement.Command->Request : std::span<const TFieldLayout>{};
  std::string bytes;
  for (size_t i = 0; i < statement.Values.size(); ++i) {
    const TScriptValue& value = statement.Values[i];
    const auto where = [i] { return "field " + std::to_string(i + 1) + ": "; };
    if (!value.Kind && i >= layout.size()) {
      error = where() + "beyond the request's layout and of no given kind";
      return false;
    }
    const TFieldKind kind = value.Kind ? *value.Kind : layout[i].Kind;
    if (KindWidth(kind) != 0) {
      int64_t number = 0;
      if (!EvaluateNumber(value, variables, number, error)) {
        error = where() + error;
        return false;
      }
      // Literals passed this test when the script was parsed; it is repeated for variables, whose
      // values can change between passes of a repeat.
      if (!NumberFits(kind, number)) {
        error = where() + std::to_string(number) + " does not fit in " + KindPhrase(kind);
        return false;
      }
      AppendNumber(data, kind, number);
    } else {
      if (!EvaluateBytes(value, variables, bytes, error)) {
        error = where() + error;
        return false;
      }
      // Raw bytes go in as they are, while a link string gets its 16-bit count in front. A script
      // can thus use x: to write a count that does not match its bytes.
      if (kind == TFieldKind::Raw) {
        data += bytes;
      } else if (!AppendLinkString(data, bytes)) {
        error = where() + "a link string of " + std::to_string(bytes.size()) +
                " bytes is longer than its count can say";
        return false;
      }
    }
  }
  // Only the limit of the 16-bit count applies. A request above MAX_PACKET_SIZE is still built, so
  // a script can send one that is larger than the protocol's usual packet.
  if (data.size() > MAX_FRAMED_COUNT) {
    error = "a request of " + std::to_string(data.size()) +
            " bytes is longer than the packet count can say";
    return false;
  }
  return true;
}

}  // namespace veldpeer
