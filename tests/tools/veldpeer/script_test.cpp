// The script language and the packets it makes: requests encoded from send lines, the faults
// a script can have, and replies decoded by their command's layout.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tools/veldpeer/protocol.h"
#include "tools/veldpeer/script.h"

namespace veldpeer {
namespace {

// Turns spaced hex into bytes: "0c 00" gives 0x0c and 0x00. Spaces may fall anywhere, so rows can
// group digits by field. A digit left without a partner is ignored, and std::stoi throws on a pair
// that does not begin with a hex digit.
std::string Hex(std::string_view hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  // Comparing i + 1 with the size, rather than i with size() - 1, keeps an empty string from
  // wrapping around.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// One send line and the exact packet it must produce.
struct TEncodeCase {
  const char* Name;
  const char* Line;
  const char* Packet;  // framed, in hex
};

// Takes each line through parsing, building and framing, so a row fails at the stage that broke
// and not just at the final comparison.
TEST(PeerScript, SendLinesEncodeTheirPackets) {
  // In the first row 0c 00 is the length, low byte first: tag 0a (1 byte), string count 0700 (2),
  // the text (7), then 02 and 01 make 12. The length does not count its own two bytes.
  const TEncodeCase cases[] = {
      {"open by name, layout kinds", R"(send SP_OPEN "out.txt" 2 1)",
       "0c 00 0a 0700 6f75742e747874 02 01"},
      {"named values", R"(send SP_OPEN "a" SPT_TEXT SPM_APPEND_UPDATE)", "06 00 0a 0100 61 02 06"},
      {"long integer, negative", "send SP_CLOSE -2", "05 00 0b feffffff"},
      {"integer", "send SP_READ 3 300", "07 00 0c 03000000 2c01"},
      {"hex number and status constant", "send SP_EXIT SPS_FAILURE", "05 00 23 013665c4"},
      {"escapes", R"(send SP_WRITE 1 "\e[2J\r\n\t\a\x00\xff\"\\\$")",
       "14 00 0d 01000000 0d00 1b5b324a 0d0a 09 07 00 ff 22 5c 24"},
      {"variables in a string", R"(send SP_WRITE 1 "${key:c}=$key ${key:x} $name")",
       "11 00 0d 01000000 0a00 413d3635203431206a6f"},
      {"variable as a field", "send SP_CLOSE $id", "05 00 0b 07000000"},
      {"a text variable read as a number", "send SP_CLOSE $textual", "05 00 0b 0c000000"},
      {"link string in hex", "send SP_GETENV s:484f4d45", "07 00 20 0400 484f4d45"},
      {"empty link string", R"(send SP_REMOVE "")", "03 00 15 0000"},
      {"char literal", "send SP_CMDLINE 'A'", "02 00 28 41"},
      {"char literals of a space and an escape", "send 7 b:' ' b:'\\n'", "03 00 07 20 0a"},
      {"a byte written unsigned or signed", "send 200 b:255 b:-1", "03 00 c8 ff ff"},
      {"unknown tag with typed fields", R"(send 99 b:1 i:-1 l:0x01020304 x:dead s:"z")",
       "0d 00 63 01 ffff 04030201 dead 0100 7a"},
      {"kind overrides the layout", "send SP_CLOSE b:3", "02 00 0b 03"},
      {"a request cut short", R"(send SP_OPEN "x")", "04 00 0a 0100 78"},
      {"no fields", "send SP_GETKEY", "01 00 1e"},
      {"numeric tag with a known layout", "send 18 5", "05 00 12 05000000"},
  };
  // With key 65, "${key:c}=$key ${key:x} $name" becomes "A=65 41 jo", 10 bytes, hence the count
  // 0a00 in that row. The text "12" is there to show that digits in a text variable can fill a
  // number field.
  TVariables variables{{"key", TValue::OfNumber(65)},
                       {"id", TValue::OfNumber(7)},
                       {"name", TValue::OfBytes("jo")},
                       {"textual", TValue::OfBytes("12")}};
  // The parser needs just the names, to tell an unknown variable from a known one; the values come
  // in at BuildRequest. Both lists must hold the same names.
  const std::set<std::string, std::less<>> known{"key", "id", "name", "textual"};
  for (const TEncodeCase& row : cases) {
    TParseError error;
    const std::optional<TScript> script = ParseScript(row.Line, known, error);
    // An assertion, since the script is dereferenced next.
    ASSERT_TRUE(script) << row.Name << ": line " << error.Line << ": " << error.Message;
    ASSERT_EQ(script->Statements.size(), 1u) << row.Name;
    std::string data, packet, build_error;
    ASSERT_TRUE(BuildRequest(script->Statements[0], variables, data, build_error))
        << row.Name << ": " << build_error;
    ASSERT_TRUE(FramePacket(data, packet)) << row.Name;
    // Both sides pass through HexBytes, so a mismatch shows up as hex rather than as raw control
    // bytes.
    EXPECT_EQ(HexBytes(packet, 1000), HexBytes(Hex(row.Packet), 1000)) << row.Name;
  }
}

// These lines are well formed and must parse; the fault lies in the value a variable has when the
// request is built, so BuildRequest has to report it.
TEST(PeerScript, RunTimeValuesThatCannotBeEncodedAreRefused) {
  const struct {
    const char* Name;
    const char* Line;
    const char* Error;
  } cases[] = {
      {"text where a number goes", "send SP_CLOSE $name", "not a number"},
      {"number too wide for a byte", "send SP_CMDLINE $big", "does not fit in a byte"},
      {"variable set later", "send SP_CLOSE $later\nset later 1", "not set yet"},
      {"char format of a wide number", R"(send SP_WRITE 1 "${big:c}")", "needs a number 0 to 255"},
  };
  // 256 is the first number too wide for a byte. The name "later" is left out on purpose: the
  // script's second line makes it known to the parser, but building statement 0 finds no value for
  // it.
  const TVariables variables{{"name", TValue::OfBytes("jo")}, {"big", TValue::OfNumber(256)}};
  for (const auto& row : cases) {
    TParseError error;
    const std::optional<TScript> script = ParseScript(row.Line, {"name", "big"}, error);
    ASSERT_TRUE(script) << row.Name << ": " << error.Message;
    std::string data, build_error;
    EXPECT_FALSE(BuildRequest(script->Statements[0], variables, data, build_error)) << row.Name;
    // Looks for a fragment, so the wording around it may change without breaking the test.
    EXPECT_NE(build_error.find(row.Error), std::string::npos) << row.Name << ": " << build_error;
  }
}

// One script and what ParseScript must say of it.
struct TParseCase {
  const char* Name;
  const char* Script;
  int Line;             // 0: the script is good
  const char* Message;  // a part of the message
};

// Checks the reported line as well as the message, since the line is what leads a script's writer
// to the fault.
TEST(PeerScript, BadScriptsAreReportedWithTheirLine) {
  const TParseCase cases[] = {
      {"comments, blank lines and CR LF", "# a comment\r\n\r\nboot 4   # the boot bytes\r\nend\r\n",
       0, ""},
      {"blocks nest", "repeat 2\n if 1 == 1\n  sleep 0\n else\n  sleep 1\n endif\nendrepeat\n", 0,
       ""},
      {"captured names may be used", "send SP_OPEN \"f\" 1 1\nexpect 0 ->id\nsend SP_CLOSE $id\n",
       0, ""},
      {"unknown command", "boot 4\nbogus 1\n", 2, "unknown command 'bogus'"},
      {"unknown request name", "send SP_OPN \"x\" 1 1", 1, "unknown command SP_OPN"},
      {"tag out of range", "send 256", 1, "unknown command 256"},
      {"a string for a number field", "send SP_CLOSE \"3\"", 1, "is a long integer, not a string"},
      {"a number for a string field", "send SP_OPEN 5 1 1", 1, "is a link string, not a number"},
      {"a field beyond the layout", "send SP_CLOSE 1 2", 1, "beyond the request's layout"},
      {"a byte out of range", "send SP_CMDLINE 256", 1, "does not fit in a byte"},
      {"an explicit kind out of range", "send 99 i:70000", 1, "does not fit in an integer"},
      {"unterminated string", "send SP_REMOVE \"abc", 1, "unterminated string"},
      {"unknown escape", "send SP_REMOVE \"a\\qb\"", 1, "unknown escape \\q"},
      {"short \\x", "send SP_REMOVE \"\\x4\"", 1, "two hex digits"},
      {"a lone dollar", "send SP_REMOVE \"5 $\"", 1, "a $ must begin a variable name"},
      {"unknown format", "echo \"${x:z}\"\nset x 1", 1, "unknown format :z"},
      {"unknown variable", "boot 4\nsend SP_CLOSE $nope\n", 2, "unknown variable $nope"},
      {"unknown field kind", "send 99 q:1", 1, "unknown field kind q:"},
      {"odd hex digits", "send-raw 123", 1, "not hex bytes: 123"},
      {"not hex", "expect-hex 0g", 1, "not hex bytes: 0g"},
      {"send-raw of nothing", "send-raw", 1, "needs at least one byte"},
      {"expect of nothing", "expect", 1, "needs at least the result"},
      {"a negative count", "boot -1", 1, "0 or more"},
      {"a string for a count", "sleep \"x\"", 1, "expected a number"},
      {"too many arguments", "close now", 1, "takes nothing"},
      {"framing word", "framing sloppy", 1, "strict or lax"},
      {"unknown comparison", "if 1 ~ 2\nendif", 1, "unknown comparison ~"},
      {"if without endif", "boot 1\nif 1 == 1\nsleep 0\n", 2, "no 'endif'"},
      {"endif alone", "boot 1\nendif\n", 2, "without its opening line"},
      {"else in a repeat", "repeat 2\nelse\nendrepeat\n", 2, "'else' where 'endrepeat' belongs"},
      {"a bad capture", "expect 0 ->9x", 1, "bad capture ->9x"},
      {"text after a quote", "send SP_REMOVE \"a\"b", 1, "text after a closing quote"},
      {"not a value", "send SP_CLOSE three", 1, "not a value: three"},
  };
  // No names are passed in, so the variables a good row uses must come from its own captures.
  for (const TParseCase& row : cases) {
    TParseError error;
    const std::optional<TScript> script = ParseScript(row.Script, {}, error);
    if (row.Line == 0) {
      EXPECT_TRUE(script) << row.Name << ": line " << error.Line << ": " << error.Message;
      // A good row has no fault to compare, and the assertion below would fail it.
      continue;
    }
    ASSERT_FALSE(script) << row.Name;
    EXPECT_EQ(error.Line, row.Line) << row.Name << ": " << error.Message;
    EXPECT_NE(error.Message.find(row.Message), std::string::npos)
        << row.Name << ": " << error.Message;
  }
}

// Pins the limit from both sides: 64 open blocks parse and 65 do not.
TEST(PeerScript, NestingIsBounded) {
  // Puts one opening per line, so the line number of an opening equals its depth.
  const auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "repeat 1\n";
    for (int i = 0; i < depth; ++i) text += "endrepeat\n";
    return text;
  };
  TParseError error;
  EXPECT_TRUE(ParseScript(nested(64), {}, error)) << error.Message;
  EXPECT_FALSE(ParseScript(nested(65), {}, error));
  // The 65th opening is itself refused, before its closing lines are reached; a check made at the
  // end would give a later line.
  EXPECT_EQ(error.Line, 65);
  EXPECT_NE(error.Message.find("nest deeper than 64"), std::string::npos) << error.Message;
}

// Parses with no names supplied, so the demo must set or capture each variable it uses.
TEST(PeerScript, TheShippedDemoParses) {
  // Binary mode hands the parser the line ends as they are stored.
  std::ifstream file(std::string(VELDHOST_SOURCE_DIR) + "/examples/demo.peer", std::ios::binary);
  // Without this a missing file would be read as empty text and tested in place of the demo.
  ASSERT_TRUE(file);
  // The extra parentheses round the first iterator matter: without them the line would declare a
  // function named text.
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  TParseError error;
  EXPECT_TRUE(ParseScript(text, {}, error)) << "line " << error.Line << ": " << error.Message;
}

// A reply starts with its result byte, followed by the fields of the command's layout. In the read
// row 0300 is a count of 3, low byte first, and 61620d is the data, shown as "ab\r" with the
// control byte escaped. Damaged replies must still be described up to the field that fails.
TEST(PeerProtocol, RepliesDecodeByTheirCommandsLayout) {
  const struct {
    const char* Name;
    const char* Command;  // empty: a reply to an unknown request
    const char* Reply;
    const char* Described;
  } cases[] = {
      {"open", "SP_OPEN", "00 03000000 00", "SP_OPEN reply: result 0 (SPR_OK), stream id 3"},
      {"failed open", "SP_OPEN", "81 ffffffff 00", "result 129 (SPR_ERROR), stream id -1"},
      {"read with data", "SP_READ", "00 0300 61620d 00",
       "SP_READ reply: result 0 (SPR_OK), data \"ab\\r\""},
      {"error", "SP_ERROR", "00 02000000 0200 6f6b 00 00", "error number 2, message \"ok\""},
      {"time", "SP_TIME", "81 00000000 00000000 00", "result 129 (SPR_ERROR), time 0, time 0"},
      {"a count that runs past the end", "SP_GETS", "00 0900 6162 00", "line (bad count 9)"},
      {"a negative count", "SP_GETENV", "00 ffff 0000 00", "value (bad count -1)"},
      {"a reply that ends early", "SP_TELL", "00 0100", "position (missing)"},
      {"signed integer", "SP_WRITE", "00 00 80 000000", "count written -32768"},
      {"unknown request", "", "7f 00 00 00 00 00", "reply: result 127 (SPR_NOTOK)  [7f 00"},
  };
  for (const auto& row : cases) {
    // The unknown request row passes a null command, which DescribeReply accepts by showing the
    // result and then the raw bytes.
    const TCommandInfo* command = *row.Command != '\0' ? FindCommand(row.Command) : nullptr;
    const std::string described = DescribeReply(command, Hex(row.Reply));
    EXPECT_NE(described.find(row.Described), std::string::npos) << row.Name << ": " << described;
  }
}

// Tests the values on the edge of each width. The packet length is an unsigned 16-bit prefix, so
// 0xFFFF bytes still fit and 0x10000 do not.
TEST(PeerProtocol, FramingLimits) {
  std::string packet;
  EXPECT_TRUE(FramePacket(std::string(0xFFFF, 'a'), packet));
  EXPECT_EQ(packet.substr(0, 2), Hex("ffff"));
  EXPECT_FALSE(FramePacket(std::string(0x10000, 'a'), packet));
  std::string out;
  // A link string's count is read as signed, as the bad count -1 above shows, so 0x8000 bytes are
  // one more than it can express.
  EXPECT_FALSE(AppendLinkString(out, std::string(0x8000, 'a')));
  // An Int field takes the signed and the unsigned reading of 16 bits, so its range runs from
  // -32768 to 65535.
  EXPECT_TRUE(NumberFits(TFieldKind::Int, 65535));
  EXPECT_TRUE(NumberFits(TFieldKind::Int, -32768));
  EXPECT_FALSE(NumberFits(TFieldKind::Int, -32769));
  // One past the largest unsigned 32-bit value.
  EXPECT_FALSE(NumberFits(TFieldKind::LongInt, int64_t{1} << 32));
}

}  // namespace
}  // namespace veldpeer
