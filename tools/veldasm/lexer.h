// Source lines as tokens: names, numbers, strings and operators.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veldasm {

enum class TTokenKind : uint8_t { NAME, NUMBER, STRING, PUNCT };

struct TToken {
  TTokenKind Kind;
  std::string Text;   // NAME: the name; STRING: the bytes, escapes decoded; PUNCT: the operator
  int64_t Value = 0;  // NUMBER (character literals included)
};

// Splits one line into tokens. A comment runs from ';' or "--" to the end of the line.
// Numbers: decimal, #hex or 0x hex, 0b binary, 'c' character literals. Strings in double quotes.
// Escapes in both: \n \r \t \e (Esc) \0 \\ \' \" \xHH. A name starting with '.' followed by a
// letter is one token (a directive or a local label); '.' alone is the current address.
// Returns false with error set for a malformed token.
bool Tokenize(std::string_view line, std::vector<TToken>& tokens, std::string& error);

}  // namespace veldasm
