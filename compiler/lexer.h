// Source text as tokens: the off-side rule turns leading spaces into INDENT and DEDENT, each
// logical line ends with NEWLINE, and a line ending in an operator, comma, semicolon, :=, IS,
// FROM or FOR continues on the next.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/diagnostics.h"

namespace veldocc {

enum class TTok : uint8_t {
  NAME,
  KEYWORD,
  NUMBER,
  BYTE_LIT,
  STRING,
  SYMBOL,
  NEWLINE,
  INDENT,
  DEDENT,
  END
};

struct TToken {
  TTok Kind;
  std::string Text;   // NAME, KEYWORD, SYMBOL: as written; STRING: the bytes after escapes
  int64_t Value = 0;  // NUMBER, BYTE_LIT
  TPos Pos;
};

// Splits one source file; errors go to diags and the token stream stays well formed.
std::vector<TToken> Lex(const std::string& text, int file, TDiagnostics& diags);

bool IsKeyword(const std::string& word);

}  // namespace veldocc
