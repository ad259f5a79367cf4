// Arbitrary bytes as a script, and as a reply to decode: neither may crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/veldpeer/protocol.h"
#include "tools/veldpeer/script.h"

namespace {

// Walks both branches of nested statements, so a send inside any block is built too. The recursion
// is bounded because ParseScript refuses blocks nested deeper than 64. A refused request is as
// good an outcome as a packet, so the result is dropped.
void BuildAll(const std::vector<veldpeer::TStatement>& statements,
              const veldpeer::TVariables& variables) {
  std::string data, error;
  for (const veldpeer::TStatement& statement : statements) {
    if (statement.Op == veldpeer::TOp::Send)
      veldpeer::BuildRequest(statement, variables, data, error);
    BuildAll(statement.Body, variables);
    BuildAll(statement.ElseBody, variables);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  veldpeer::TParseError error;
  // One number and one text, under the names given to ParseScript; 300 is too wide for a byte.
  const veldpeer::TVariables variables{{"v", veldpeer::TValue::OfNumber(300)},
                                       {"s", veldpeer::TValue::OfBytes("x")}};
  if (const std::optional<veldpeer::TScript> script =
          veldpeer::ParseScript(text, {"v", "s"}, error)) {
    BuildAll(script->Statements, variables);
  }
  // Empty input has no tag byte to read.
  if (size > 0) {
    const veldpeer::TCommandInfo* command = veldpeer::FindCommandByTag(bytes[0]);
    (void)veldpeer::DescribeReply(command, text.substr(1));
  }
  return 0;
}
