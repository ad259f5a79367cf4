/*
 * Turns source text into tokens, expressing the indentation as INDENT, DEDENT and NEWLINE tokens
 * so that the parser need not count spaces. Run takes the text line by line, compares each new
 * statement's indentation with a stack of open levels, and has LexRest read the tokens. FinishLine
 * then decides from the last token whether the statement goes on. A bracketed VALOF opens a level
 * of its own in the middle of a line, so LexRest and FinishLine change the same stack as Run.
 * After an error lexing mostly carries on, so that one run can report several.
 */
#include "compiler/lexer.h"

#include <set>

namespace veldocc {

namespace {

// Matching is by exact case: SEQ is a keyword, seq an ordinary name.
const std::set<std::string>& Keywords() {
  static const std::set<std::string> words = {
      "AFTER",    "ALT",     "AND",     "ANY",     "AT",        "BITAND",   "BITNOT", "BITOR",
      "BOOL",     "BYTE",    "CASE",    "CHAN",    "ELSE",      "FALSE",    "FOR",    "FROM",
      "FUNCTION", "IF",      "INT",     "INT16",   "INT32",     "INT64",    "IS",     "MINUS",
      "MOSTNEG",  "MOSTPOS", "NOT",     "OF",      "OR",        "PAR",      "PLACE",  "PLACED",
      "PLUS",     "PORT",    "PRI",     "PROC",    "PROCESSOR", "PROTOCOL", "REAL32", "REAL64",
      "REM",      "RESULT",  "RETYPES", "ROUND",   "SEQ",       "SIZE",     "SKIP",   "STOP",
      "TIMER",    "TIMES",   "TRUE",    "TRUNC",   "VAL",       "VALOF",    "WHILE",  "DATA",
      "TYPE",     "RECORD",  "PACKED",  "BYTESIN", "OFFSETOF",  "RESHAPES", "INLINE"};
  return words;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Tokens after which a line goes on on the next one.
bool Continues(const TToken& t) {
  // The kind is tested along with the text, so a string holding "+" does not continue its line. An
  // open bracket is not in the list: a line ending in "(" ends there.
  static const std::set<std::string> symbols = {"+",   "-",  "*",  "/",  "\\", "=",  "<",
                                                ">",   "<>", "<=", ">=", "<<", ">>", "/\\",
                                                "\\/", "><", ",",  ";",  ":=", "&",  "::"};
  static const std::set<std::string> words = {"IS",    "FROM",  "FOR",    "AND", "OR",
                                              "PLUS",  "MINUS", "TIMES",  "REM", "BITAND",
                                              "BITOR", "AFTER", "RETYPES"};
  if (t.Kind == TTok::SYMBOL) return symbols.count(t.Text) != 0;
  if (t.Kind == TTok::KEYWORD) return words.count(t.Text) != 0;
  return false;
}

// Good for one Run, which moves the tokens out. The text is held by reference and must outlive the
// lexer.
class TLexer {
 public:
  TLexer(const std::string& text, int file, TDiagnostics& diags)
      : text_(text), file_(file), diags_(diags) {}

  std::vector<TToken> Run() {
    // The 0 at the bottom is never popped, since no indentation is below it, so back() is always
    // valid.
    std::vector<int> indents = {0};
    indents_ = &indents;
    bool continuing = false;
    int statement_indent = 0;
    int line_no = 0;
    size_t pos = 0;
    std::string pending_string;  // a string broken with * at the end of a line
    bool in_string = false;
    TPos string_pos;
    while (pos <= text_.size()) {
      size_t end = text_.find('\n', pos);
      if (end == std::string::npos) end = text_.size();
      std::string line = text_.substr(pos, end - pos);
      // Lines ending in CR LF read the same as lines ending in LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      ++line_no;
      const bool last = end == text_.size();
      pos = end + 1;
      size_t i = 0;
      while (i < line.size() && line[i] == ' ') ++i;
      // A tab is reported once: the line then takes the nearest level its indentation allows,
      // so that the tab leaves no indentation error behind it.
      bool tabbed = false;
      if (i < line.size() && line[i] == '\t') {
        tabbed = true;
        Error({file_, line_no, static_cast<int>(i) + 1},
              "a tab in the indentation; indent with spaces, two a level");
        while (i < line.size() && (line[i] == '\t' || line[i] == ' ')) ++i;
      }
      const int indent = static_cast<int>(i);
      // A string broken over lines goes on after the indentation and a '*': "ab* on one line and
      // *cd" on the next give abcd. Such lines are not measured against the open levels. Without
      // the '*' the string is dropped and the line is read as an ordinary one.
      if (in_string) {
        if (i >= line.size() || line[i] != '*') {
          Error({file_, line_no, indent + 1}, "a continued string must go on with '*'");
          in_string = false;
        } else {
          ++i;
          if (!LexString(line, line_no, i, pending_string, in_string)) continue;
          if (in_string) {
            if (last) break;
            continue;
          }
          // The token carries the position of the opening quote, which may be several lines up.
          Push(TTok::STRING, pending_string, 0, string_pos);
          continuing = false;
          LexRest(line, line_no, i, pending_string, in_string, string_pos);
          if (in_string) continue;
          FinishLine(continuing, statement_indent, indent);
          if (last) break;
          continue;
        }
      }
      if (i >= line.size() || (line.compare(i, 2, "--") == 0)) {
        if (last) break;
        continue;  // blank and comment lines leave the structure alone
      }
      // A continuation line gives no INDENT or DEDENT, however deep it is; only its tokens join
      // the statement.
      if (continuing) {
        if (indent < statement_indent) {
          Error({file_, line_no, indent + 1},
                "a continuation line must be indented at least as far as its statement");
        }
      } else {
        if (indent > indents.back()) {
          if (!tabbed && indent != indents.back() + 2) {
            Error({file_, line_no, indent + 1}, "indentation must grow by two spaces a level");
          }
          // The real indentation is kept even when it is wrong: after a jump from 0 to 4, the
          // following lines at 4 match and the error is reported once.
          indents.push_back(tabbed ? indents.back() + 2 : indent);
          Push(TTok::INDENT, "", 0, {file_, line_no, indent + 1});
        } else {
          // One line can close several levels: with 0, 2 and 4 open, a line at 0 gives two
          // DEDENTs.
          while (indent < indents.back()) {
            // A VALOF's own level was never indented to; the VALOF ended before its bracket.
            const bool valof = !valofs_.empty() && indents.size() - 1 == valofs_.back().Levels;
            indents.pop_back();
            if (valof)
              valofs_.pop_back();
            else
              Push(TTok::DEDENT, "", 0, {file_, line_no, indent + 1});
          }
          if (indent != indents.back() && !tabbed) {
            Error({file_, line_no, indent + 1}, "indentation does not match an outer level");
            indents.push_back(indent);
          }
        }
        statement_indent = tabbed ? indents.back() : indent;
      }
      size_t before = tokens_.size();
      LexRest(line, line_no, i, pending_string, in_string, string_pos);
      // The string goes on, so the statement is not finished: no NEWLINE may be put in the middle
      // of it.
      if (in_string) {
        if (last) break;
        continue;
      }
      (void)before;
      FinishLine(continuing, statement_indent, indent);
      if (last) break;
      if (diags_.Full()) break;
    }
    if (in_string) Error(string_pos, "the string is not closed");
    // A last line that ends in an operator was left waiting for more; the NEWLINE closes it.
    if (!tokens_.empty() && tokens_.back().Kind != TTok::NEWLINE &&
        tokens_.back().Kind != TTok::DEDENT)
      Push(TTok::NEWLINE, "", 0, {file_, line_no, 1});
    // Levels still open at the end of the text are closed here, so that END comes at the outermost
    // one.
    while (indents.size() > 1) {
      indents.pop_back();
      Push(TTok::DEDENT, "", 0, {file_, line_no + 1, 1});
    }
    Push(TTok::END, "", 0, {file_, line_no + 1, 1});
    return std::move(tokens_);
  }

 private:
  void Error(const TPos& p, const std::string& m) { diags_.Error(p, m); }
  void Push(TTok kind, const std::string& text, int64_t value, const TPos& p) {
    tokens_.push_back({kind, text, value, p});
  }

  void FinishLine(bool& continuing, int& statement_indent, int indent) {
    (void)indent;
    (void)statement_indent;
    // The last token decides, not the last character, so a comment after an operator does not stop
    // the continuation.
    if (!tokens_.empty() && Continues(tokens_.back())) {
      continuing = true;
    } else {
      continuing = false;
      if (!tokens_.empty() && tokens_.back().Kind != TTok::NEWLINE)
        Push(TTok::NEWLINE, "", 0, line_end_);
      // "(VALOF" ends its line: the VALOF's process is indented from the VALOF itself, and
      // the block closes with the bracket.
      const size_t n = tokens_.size();
      // The NEWLINE has just been pushed, so VALOF is the last token but one. In "x := (VALOF" the
      // VALOF is at column 7, so its level is 6 and its process must be indented by 8. No INDENT
      // is given for level 6 itself; the process's first line gives one for level 8.
      if (n >= 3 && tokens_[n - 2].Kind == TTok::KEYWORD && tokens_[n - 2].Text == "VALOF" &&
          tokens_[n - 3].Kind == TTok::SYMBOL && tokens_[n - 3].Text == "(") {
        valofs_.push_back({parens_ - 1, indents_->size()});
        indents_->push_back(tokens_[n - 2].Pos.Col - 1);
      }
    }
  }

  // One escape after '*' at line[i]; returns the byte or -1.
  int Escape(const std::string& line, int line_no, size_t& i) {
    // Only a '*' at the very end of the line gives -1.
    if (i >= line.size()) return -1;
    const char c = line[i++];
    switch (c) {
      case 'c':
      case 'C': return 13;
      case 'n':
      case 'N': return 10;
      case 't':
      case 'T': return 9;
      case 's':
      case 'S': return 32;
      case '\'': return '\'';
      case '"': return '"';
      case '*': return '*';
      case '#': {
        // Both digits must be on the line: *#41 gives 4 * 16 + 1 = 65. On an error i stays after
        // the '#', and what follows is read as ordinary characters.
        if (i + 1 < line.size() + 1 && i + 2 <= line.size()) {
          const int h = HexValue(line[i]), l = HexValue(line[i + 1]);
          if (h >= 0 && l >= 0) {
            i += 2;
            return h * 16 + l;
          }
        }
        Error({file_, line_no, static_cast<int>(i)}, "*# needs two hexadecimal digits");
        return 0;
      }
      default:
        Error({file_, line_no, static_cast<int>(i) - 1}, std::string("unknown escape *") + c);
        return c;
    }
  }

  // Reads string bytes from line[i] up to the closing quote, or to a '*' that ends the line.
  // Returns false when the line was malformed.
  bool LexString(const std::string& line, int line_no, size_t& i, std::string& out,
                 bool& in_string) {
    // Bytes are added to out without clearing it, which is how the pieces of a broken string join
    // up. A true result has two meanings, told apart by in_string: false when the closing quote
    // was read, true when the string goes on the next line.
    while (i < line.size()) {
      const char c = line[i];
      if (c == '"') {
        ++i;
        in_string = false;
        return true;
      }
      if (c == '*') {
        if (i + 1 == line.size()) {
          in_string = true;
          i = line.size();
          return true;
        }
        ++i;
        const int b = Escape(line, line_no, i);
        if (b >= 0) out += static_cast<char>(b);
        continue;
      }
      out += c;
      ++i;
    }
    Error({file_, line_no, static_cast<int>(i) + 1}, "the string is not closed on its line");
    in_string = false;
    return false;
  }

  void LexRest(const std::string& line, int line_no, size_t& i, std::string& pending,
               bool& in_string, TPos& string_pos) {
    // The end of a line is reported just after its last token, where what is missing would go.
    line_end_ = {file_, line_no, static_cast<int>(i) + 1};
    size_t count = tokens_.size();
    while (i < line.size()) {
      // Checked before the next token is read, while i is still just past the previous one, so
      // trailing spaces and comments do not move the line's end.
      if (tokens_.size() != count) {
        count = tokens_.size();
        line_end_ = {file_, line_no, static_cast<int>(i) + 1};
      }
      const char c = line[i];
      const TPos p{file_, line_no, static_cast<int>(i) + 1};
      if (c == ' ') {
        ++i;
        continue;
      }
      if (c == '\t') {
        Error(p, "a tab; use spaces");
        ++i;
        continue;
      }
      // Tested before the symbols, so "--" starts a comment and is never two minus signs.
      if (line.compare(i, 2, "--") == 0) break;
      if (IsLetter(c)) {
        size_t j = i;
        while (j < line.size() && (IsLetter(line[j]) || IsDigit(line[j]) || line[j] == '.')) ++j;
        // Dots and digits belong to a word after its first letter, so out.string is a single name.
        std::string word = line.substr(i, j - i);
        i = j;
        Push(Keywords().count(word) ? TTok::KEYWORD : TTok::NAME, word, 0, p);
        continue;
      }
      // Recognised only as the first thing on a line. #INCLUDE gives the same token as #USE, so
      // the parser sees one directive.
      if (c == '#' && i == static_cast<size_t>(LineIndent(line)) &&
          (line.compare(i, 4, "#USE") == 0 || line.compare(i, 8, "#INCLUDE") == 0)) {
        const size_t n = line.compare(i, 4, "#USE") == 0 ? 4 : 8;
        Push(TTok::KEYWORD, "#USE", 0, p);
        i += n;
        continue;
      }
      if (IsDigit(c) || (c == '#' && i + 1 < line.size() && HexValue(line[i + 1]) >= 0)) {
        const bool hex = c == '#';
        size_t j = hex ? i + 1 : i;
        uint64_t v = 0;
        bool big = false;
        while (j < line.size() && (hex ? HexValue(line[j]) >= 0 : IsDigit(line[j]))) {
          const uint64_t d =
              hex ? static_cast<uint64_t>(HexValue(line[j])) : static_cast<uint64_t>(line[j] - '0');
          // Tests v * base + d against the 64-bit limit without computing it, as the product could
          // wrap. For 18446744073709551616, v is 1844674407370955161 at the last digit and the
          // bound is 1844674407370955160, so it is too large.
          if (v > (UINT64_MAX - d) / (hex ? 16 : 10)) big = true;
          v = v * (hex ? 16 : 10) + d;
          ++j;
        }
        if (j < line.size() && line[j] == '.' && !hex && j + 1 < line.size() &&
            IsDigit(line[j + 1])) {
          // The whole real number is passed over, such as 1.5E+3, where a sign counts only right
          // after the E. A 0 stands in for it, so that the parser still finds an operand.
          while (j < line.size() && (IsDigit(line[j]) || line[j] == '.' || line[j] == 'E' ||
                                     ((line[j] == '+' || line[j] == '-') && line[j - 1] == 'E')))
            ++j;
          Error(p, "real numbers are not supported: this processor has no floating-point unit");
          i = j;
          Push(TTok::NUMBER, "0", 0, p);
          continue;
        }
        if (j < line.size() && (IsLetter(line[j]))) {
          Error(p, "malformed number");
          while (j < line.size() && (IsLetter(line[j]) || IsDigit(line[j]))) ++j;
        }
        if (big) Error(p, "number too large");
        // The limit is the unsigned one, so #FFFFFFFFFFFFFFFF is accepted and becomes -1 here.
        Push(TTok::NUMBER, line.substr(i, j - i), static_cast<int64_t>(v), p);
        i = j;
        continue;
      }
      if (c == '\'') {
        size_t j = i + 1;
        int b = 0;
        if (j < line.size() && line[j] == '*') {
          ++j;
          b = Escape(line, line_no, j);
        } else if (j < line.size()) {
          // Read as unsigned, so that bytes above 127 do not turn negative.
          b = static_cast<unsigned char>(line[j++]);
        }
        if (j >= line.size() || line[j] != '\'') {
          Error(p, "a byte literal is one character or escape between single quotes");
          while (j < line.size() && line[j] != '\'') ++j;
        }
        i = j + 1;
        // A token is pushed even for a malformed literal, so that the parser still finds an
        // operand.
        Push(TTok::BYTE_LIT, "", b < 0 ? 0 : b, p);
        continue;
      }
      if (c == '"') {
        ++i;
        pending.clear();
        string_pos = p;
        // On a malformed string i is already at the line's end, so the loop stops and no STRING is
        // pushed.
        if (!LexString(line, line_no, i, pending, in_string)) continue;
        if (in_string) return;
        Push(TTok::STRING, pending, 0, p);
        continue;
      }
      // Pairs are tried before single characters; otherwise ":=" would come out as ":" and "=".
      static const char* const two[] = {
          ":=", "::", "<>", "<=", ">=", "<<", ">>", "/\\", "\\/", "><"};
      bool done = false;
      for (const char* t : two) {
        if (line.compare(i, 2, t) == 0) {
          Push(TTok::SYMBOL, t, 0, p);
          i += 2;
          done = true;
          break;
        }
      }
      if (done) continue;
      if (std::string("+-*/\\=<>()[],;:!?&~").find(c) != std::string::npos) {
        if (c == '(') ++parens_;
        if (c == ')') {
          // A stray ")" leaves the count at 0, as the VALOF levels are matched by comparing it.
          if (parens_ > 0) --parens_;
          // Parens is the count outside the VALOF's bracket, so brackets inside the VALOF do not
          // match. For "x := (VALOF" at the outer level the stack is 0, 6, 8 by the RESULT: the
          // ")" pops 8 with a DEDENT, then drops 6 without one, as it never had an INDENT.
          if (!valofs_.empty() && valofs_.back().Parens == parens_) {
            // The bracket closes a VALOF: its block ends here, on the RESULT's line.
            while (indents_->size() > valofs_.back().Levels + 1) {
              indents_->pop_back();
              Push(TTok::DEDENT, "", 0, p);
            }
            if (indents_->size() > valofs_.back().Levels) indents_->resize(valofs_.back().Levels);
            valofs_.pop_back();
          }
        }
        Push(TTok::SYMBOL, std::string(1, c), 0, p);
        ++i;
        continue;
      }
      // A byte outside printable ASCII is shown as '?', so that the message itself stays
      // printable.
      Error(p, std::string("unexpected character '") +
                   (c >= 32 && c < 127 ? std::string(1, c) : std::string("?")) + "'");
      ++i;
    }
    if (tokens_.size() != count) line_end_ = {file_, line_no, static_cast<int>(i) + 1};
  }

  static int LineIndent(const std::string& line) {
    size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    return static_cast<int>(i);
  }

  const std::string& text_;
  int file_;
  TDiagnostics& diags_;
  std::vector<TToken> tokens_;
  TPos line_end_;  // just after the last token of the line being read
  // Points at Run's local stack, so it is valid only while Run is working.
  std::vector<int>* indents_ = nullptr;
  int parens_ = 0;  // brackets open
  // A "(VALOF" whose bracket is open: the brackets open outside it and the levels before its own.
  struct TValof {
    int Parens;
    size_t Levels;
  };
  std::vector<TValof> valofs_;
};

}  // namespace

// The "#USE" token has the keyword kind but is not in this set, so it gives false here.
bool IsKeyword(const std::string& word) { return Keywords().count(word) != 0; }

// The result always ends with an END token, even for empty text; errors show only in diags.
std::vector<TToken> Lex(const std::string& text, int file, TDiagnostics& diags) {
  return TLexer(text, file, diags).Run();
}

}  // namespace veldocc
