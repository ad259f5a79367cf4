// The peer's script: a line-based language read whole before anything touches the link, so a
// bad script is reported (exit status 2) without a byte sent. The language is described in
// tools/veldpeer/README.md.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/veldpeer/protocol.h"

namespace veldpeer {

// A value a script can hold: a number (a captured result, key or stream id) or bytes (a captured
// link string, a VAR=VALUE argument, a set text).
struct TValue {
  bool IsNumber = false;
  int64_t Number = 0;
  std::string Bytes;

  static TValue OfNumber(int64_t n) { return {true, n, {}}; }
  static TValue OfBytes(std::string b) { return {false, 0, std::move(b)}; }
  std::string Text() const { return IsNumber ? std::to_string(Number) : Bytes; }
};

using TVariables = std::map<std::string, TValue, std::less<>>;

// A piece of a text with $name or ${name:f} in it: literal bytes, or a variable to format.
struct TTextPiece {
  std::string Literal;
  std::string Variable;  // empty for a literal
  char Format =
      'd';  // 'd' decimal (or the bytes of a text), 'c' the byte itself, 'x' two hex digits
};
using TText = std::vector<TTextPiece>;

// One value written in a script line.
struct TScriptValue {
  enum class TSource : uint8_t { Number, Text, Hex, Variable, Any, Capture };
  TSource Source = TSource::Number;
  std::optional<TFieldKind> Kind;  // given with b: i: l: s: x:
  int64_t Number = 0;
  std::string HexBytes;  // decoded
  TText Text;
  std::string Name;  // variable or capture
};

enum class TOp : uint8_t {
  Boot,        // N
  BootFile,    // path
  Send,        // command (or tag), values
  SendRaw,     // hex
  Expect,      // values
  ExpectHex,   // hex
  ExpectSize,  // N
  Recv,
  PrintReply,
  ExpectEof,    // [ms]
  ExpectQuiet,  // ms
  Sleep,        // ms
  Timeout,      // ms
  Framing,      // strict | lax
  Close,
  End,
  Echo,    // text
  Set,     // name value
  If,      // left op right; Body, ElseBody
  Repeat,  // N; Body
};

struct TStatement {
  TOp Op = TOp::End;
  int Line = 0;
  const TCommandInfo* Command = nullptr;  // Send: the command named or whose tag was given
  uint8_t Tag = 0;
  std::vector<TScriptValue> Values;
  std::string HexBytes;  // SendRaw, ExpectHex
  TText Text;            // BootFile path, Echo text
  std::string Name;      // Set: the variable; If: the comparison; Framing: strict or lax
  std::vector<TStatement> Body;
  std::vector<TStatement> ElseBody;
};

struct TScript {
  std::vector<TStatement> Statements;
};

struct TParseError {
  int Line = 0;
  std::string Message;
};

// Parses the whole text. known_variables are the names given on the command line; a name the
// script uses must be one of them, or be captured or set somewhere in the script.
std::optional<TScript> ParseScript(std::string_view text,
                                   const std::set<std::string, std::less<>>& known_variables,
                                   TParseError& error);

// Expands a text with the variables in force; false (with error set) for a variable not yet set.
bool ExpandText(const TText& text, const TVariables& variables, std::string& out,
                std::string& error);

// A value as a number (a variable's text is read as a number) or as bytes (a number variable
// gives its decimal text); false with error set when it cannot be.
bool EvaluateNumber(const TScriptValue& value, const TVariables& variables, int64_t& number,
                    std::string& error);
bool EvaluateBytes(const TScriptValue& value, const TVariables& variables, std::string& bytes,
                   std::string& error);

// The bytes of a request's data (tag and fields, no count) for a Send statement.
bool BuildRequest(const TStatement& statement, const TVariables& variables, std::string& data,
                  std::string& error);

}  // namespace veldpeer
