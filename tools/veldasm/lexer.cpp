/*
 * Splits a source line into tokens in one pass from left to right. Tokenize chooses the kind of
 * token from the next character or two, and ReadDigits and ReadChar advance the same index i past
 * what they accept, or set error and stop everything. The order of the tests matters: comments
 * come before operators, and dotted names before the lone dot. Nothing is kept between calls, so
 * no string can continue on another line.
 */
#include "tools/veldasm/lexer.h"

#include <cctype>

namespace veldasm {
namespace {

// The cast is needed because isalpha is undefined for negative char values other than EOF.
bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
// A dot is not a name character, so "start.loop" gives two tokens, "start" and ".loop".
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Above every base in use, so the test d >= base rejects it.
  return 99;
}

// Reads the digits of base at line[i...]; at least one digit.
bool ReadDigits(std::string_view line, size_t& i, int base, int64_t& value, std::string& error) {
  const size_t start = i;
  uint64_t v = 0;
  // Takes letters too, so that "12ab" is a bad digit and not a number followed by a name.
  while (i < line.size() && (IsNameChar(line[i]))) {
    const int d = DigitValue(line[i]);
    if (d >= base) {
      error = "bad digit '" + std::string(1, line[i]) + "' in a number";
      return false;
    }
    v = v * base + d;
    // Tested after each digit: v stays below 2^40, so the next multiplication by at most 16 cannot
    // overflow 64 bits.
    if (v > 0xFFFFFFFFFFull) {
      error = "number too large";
      return false;
    }
    ++i;
  }
  if (i == start) {
    error = "number without digits";
    return false;
  }
  value = static_cast<int64_t>(v);
  return true;
}

// One character of a string or character literal at line[i], escapes decoded.
bool ReadChar(std::string_view line, size_t& i, char& c, std::string& error) {
  // The caller must make sure that i is inside the line.
  if (line[i] != '\\') {
    c = line[i++];
    return true;
  }
  if (++i >= line.size()) {
    error = "escape at the end of the line";
    return false;
  }
  switch (line[i++]) {
    case 'n': c = '\n'; return true;
    case 'r': c = '\r'; return true;
    case 't': c = '\t'; return true;
    case 'e': c = '\x1b'; return true;
    case '0': c = '\0'; return true;
    case '\\': c = '\\'; return true;
    case '\'': c = '\''; return true;
    case '"': c = '"'; return true;
    case 'x': {
      // The length test comes first and keeps both reads inside the line. For \x41 the result is 4
      // * 16 + 1 = 65.
      if (i + 2 > line.size() || DigitValue(line[i]) > 15 || DigitValue(line[i + 1]) > 15) {
        error = "\\x needs two hexadecimal digits";
        return false;
      }
      c = static_cast<char>(DigitValue(line[i]) * 16 + DigitValue(line[i + 1]));
      i += 2;
      return true;
    }
    default: error = "unknown escape \\" + std::string(1, line[i - 1]); return false;
  }
}

}  // namespace

bool Tokenize(std::string_view line, std::vector<TToken>& tokens, std::string& error) {
  tokens.clear();
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      // A carriage return counts as blank, so lines ending in CR LF work.
      ++i;
    } else if (c == ';' || (c == '-' && i + 1 < line.size() && line[i + 1] == '-')) {
      // This goes before the operators, so "a--b" ends after a; a double minus needs a blank
      // between.
      break;
    } else if (IsNameStart(c) || (c == '.' && i + 1 < line.size() && IsNameStart(line[i + 1]))) {
      const size_t start = i++;
      while (i < line.size() && IsNameChar(line[i])) ++i;
      tokens.push_back({TTokenKind::NAME, std::string(line.substr(start, i - start))});
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '#') {
      // A leading 0 alone does not change the base: 010 is ten. A bare "#" or "0x" fails in
      // ReadDigits for want of digits.
      int base = 10;
      if (c == '#') {
        base = 16;
        ++i;
      } else if (c == '0' && i + 1 < line.size() && (line[i + 1] == 'x' || line[i + 1] == 'X')) {
        base = 16;
        i += 2;
      } else if (c == '0' && i + 1 < line.size() && (line[i + 1] == 'b' || line[i + 1] == 'B')) {
        base = 2;
        i += 2;
      }
      int64_t value = 0;
      if (!ReadDigits(line, i, base, value, error)) return false;
      tokens.push_back({TTokenKind::NUMBER, "", value});
    } else if (c == '\'') {
      ++i;
      char ch = 0;
      if (i >= line.size() || line[i] == '\'') {
        error = "empty character literal";
        return false;
      }
      if (!ReadChar(line, i, ch, error)) return false;
      if (i >= line.size() || line[i] != '\'') {
        error = "character literal without its closing quote";
        return false;
      }
      ++i;
      // Through unsigned char, so '\xFF' is 255 and not -1.
      tokens.push_back({TTokenKind::NUMBER, "", static_cast<unsigned char>(ch)});
    } else if (c == '"') {
      ++i;
      std::string text;
      for (;;) {
        if (i >= line.size()) {
          error = "string without its closing quote";
          return false;
        }
        // Only a bare quote gets here, as ReadChar consumes an escaped one whole.
        if (line[i] == '"') break;
        char ch = 0;
        if (!ReadChar(line, i, ch, error)) return false;
        text.push_back(ch);
      }
      ++i;
      tokens.push_back({TTokenKind::STRING, text});
    } else if ((c == '<' || c == '>') && i + 1 < line.size() && line[i + 1] == c) {
      // Only the doubled forms are operators; a single < or > is not in the list below and is
      // reported as unexpected.
      tokens.push_back({TTokenKind::PUNCT, std::string(2, c)});
      i += 2;
    } else if (std::string_view("+-*/%&|^~(),:=.").find(c) != std::string_view::npos) {
      tokens.push_back({TTokenKind::PUNCT, std::string(1, c)});
      ++i;
    } else {
      // Bytes outside printable ASCII are reported by number. They are accepted inside strings and
      // comments.
      const unsigned char u = static_cast<unsigned char>(c);
      error = u >= 32 && u < 127 ? "unexpected character '" + std::string(1, c) + "'"
                                 : "unexpected byte " + std::to_string(u);
      return false;
    }
  }
  return true;
}

}  // namespace veldasm
