/*
 * Describes the link's commands as tables of field layouts and turns packets into bytes and back
 * by walking them. Numbers travel low byte first, and a link string is a 16-bit count followed by
 * its bytes. For a reply, ReplyLayout puts the result byte before the command's own fields,
 * DecodeFields cuts the data up by that layout, and DescribeReply prints the outcome for a report.
 * The tables are constant and the functions keep no state, so they can be called in any order.
 */
#include "tools/veldpeer/protocol.h"

#include <array>
#include <cstdio>

namespace veldpeer {
namespace {

using K = TFieldKind;

constexpr TFieldLayout NONE[] = {{K::Byte, ""}};  // a stand-in: spans below take 0 of it
constexpr TFieldLayout OPEN_REQ[] = {{K::LinkString, "name"}, {K::Byte, "type"}, {K::Byte, "mode"}};
constexpr TFieldLayout ID[] = {{K::LongInt, "stream id"}};
constexpr TFieldLayout ID_COUNT[] = {{K::LongInt, "stream id"}, {K::Int, "count"}};
constexpr TFieldLayout ID_DATA[] = {{K::LongInt, "stream id"}, {K::LinkString, "data"}};
constexpr TFieldLayout ID_MAX[] = {{K::LongInt, "stream id"}, {K::Int, "maximum length"}};
constexpr TFieldLayout ID_LINE[] = {{K::LongInt, "stream id"}, {K::LinkString, "line"}};
constexpr TFieldLayout SEEK_REQ[] = {
    {K::LongInt, "stream id"}, {K::LongInt, "offset"}, {K::LongInt, "origin"}};
constexpr TFieldLayout NAME[] = {{K::LinkString, "name"}};
constexpr TFieldLayout RENAME_REQ[] = {{K::LinkString, "old name"}, {K::LinkString, "new name"}};
constexpr TFieldLayout COMMAND[] = {{K::LinkString, "command"}};
constexpr TFieldLayout STATUS[] = {{K::LongInt, "status"}};
constexpr TFieldLayout SELECTOR[] = {{K::Byte, "selector"}};

constexpr TFieldLayout DATA_REP[] = {{K::LinkString, "data"}};
constexpr TFieldLayout WRITTEN_REP[] = {{K::Int, "count written"}};
constexpr TFieldLayout LINE_REP[] = {{K::LinkString, "line"}};
constexpr TFieldLayout POSITION_REP[] = {{K::LongInt, "position"}};
constexpr TFieldLayout ERROR_REP[] = {{K::LongInt, "error number"}, {K::LinkString, "message"}};
constexpr TFieldLayout KEY_REP[] = {{K::Byte, "key"}};
constexpr TFieldLayout VALUE_REP[] = {{K::LinkString, "value"}};
constexpr TFieldLayout TIME_REP[] = {{K::LongInt, "time"}, {K::LongInt, "time"}};
constexpr TFieldLayout CMDLINE_REP[] = {{K::LinkString, "command line"}};

// Takes the length from the array type, so a layout can grow without a count to keep in step. The
// span only points at the array, which must therefore have static lifetime, as those above do.
template <size_t N>
constexpr std::span<const TFieldLayout> F(const TFieldLayout (&fields)[N]) {
  return {fields, N};
}
constexpr std::span<const TFieldLayout> EMPTY{NONE, 0};

//  name           tag  request          reply              answered
constexpr TCommandInfo COMMANDS[] = {
    {"SP_OPEN", 10, F(OPEN_REQ), F(ID), true},
    {"SP_CLOSE", 11, F(ID), EMPTY, true},
    {"SP_READ", 12, F(ID_COUNT), F(DATA_REP), true},
    {"SP_WRITE", 13, F(ID_DATA), F(WRITTEN_REP), true},
    {"SP_GETS", 14, F(ID_MAX), F(LINE_REP), true},
    {"SP_PUTS", 15, F(ID_LINE), F(WRITTEN_REP), true},
    {"SP_FLUSH", 16, F(ID), EMPTY, true},
    {"SP_SEEK", 17, F(SEEK_REQ), EMPTY, true},
    {"SP_TELL", 18, F(ID), F(POSITION_REP), true},
    {"SP_EOF", 19, F(ID), EMPTY, true},
    {"SP_ERROR", 20, F(ID), F(ERROR_REP), true},
    {"SP_REMOVE", 21, F(NAME), EMPTY, true},
    {"SP_RENAME", 22, F(RENAME_REQ), EMPTY, true},
    {"SP_GETKEY", 30, EMPTY, F(KEY_REP), true},
    {"SP_POLLKEY", 31, EMPTY, F(KEY_REP), true},
    {"SP_GETENV", 32, F(NAME), F(VALUE_REP), true},
    {"SP_TIME", 33, EMPTY, F(TIME_REP), true},
    {"SP_SYSTEM", 34, F(COMMAND), F(STATUS), true},
    {"SP_EXIT", 35, F(STATUS), EMPTY, true},
    {"SP_CMDLINE", 40, F(SELECTOR), F(CMDLINE_REP), true},
    {"SP_CORE", 41, EMPTY, EMPTY, false},
    {"SP_VERSION", 42, EMPTY, EMPTY, false},
};

struct TConstant {
  std::string_view Name;
  int64_t Value;
};

// Values repeat between the groups: 1 is SPR_NOT_IMPLEMENTED, SPM_INPUT, SPT_BINARY and more.
// Looking up by name is unambiguous, but looking up by value has to keep to one prefix.
constexpr TConstant CONSTANTS[] = {
    {"SPR_OK", 0},
    {"SPR_NOT_IMPLEMENTED", 1},
    {"SPR_BAD_NAME", 2},
    {"SPR_BAD_TYPE", 3},
    {"SPR_BAD_MODE", 4},
    {"SPR_INVALID_STREAM_ID", 5},
    {"SPR_BAD_STREAM_USE", 6},
    {"SPR_BUFFER_OVERFLOW", 7},
    {"SPR_BAD_PACKET_SIZE", 8},
    {"SPR_BAD_ORIGIN", 9},
    {"SPR_NOTOK", 127},
    {"SPR_OPERATION_FAILED", 128},
    {"SPR_ERROR", 129},
    {"SPM_INPUT", 1},
    {"SPM_OUTPUT", 2},
    {"SPM_APPEND", 3},
    {"SPM_EXISTING_UPDATE", 4},
    {"SPM_NEW_UPDATE", 5},
    {"SPM_APPEND_UPDATE", 6},
    {"SPT_BINARY", 1},
    {"SPT_TEXT", 2},
    {"SPO_START", 1},
    {"SPO_CURRENT", 2},
    {"SPO_END", 3},
    {"SPID_STDIN", 0},
    {"SPID_STDOUT", 1},
    {"SPID_STDERR", 2},
    {"SP_SHORT_COMMANDLINE", 0},
    {"SP_WHOLE_COMMANDLINE", 1},
    {"SPS_SUCCESS", 999999999},
    {"SPS_FAILURE", -999999999},
    {"NUL_STREAM_ID", -1},
};

}  // namespace

// Matches the exact spelling, case included. The pointer leads into the constant table, so it
// stays valid and must not be freed; an unknown name gives null.
const TCommandInfo* FindCommand(std::string_view name) {
  for (const TCommandInfo& command : COMMANDS) {
    if (command.Name == name) return &command;
  }
  return nullptr;
}

const TCommandInfo* FindCommandByTag(uint8_t tag) {
  for (const TCommandInfo& command : COMMANDS) {
    if (command.Tag == tag) return &command;
  }
  return nullptr;
}

// Command names work as constants too and stand for their tags, so "SP_OPEN" gives 10. An unknown
// name needs its own answer, since 0 and -1 are both real values.
std::optional<int64_t> FindConstant(std::string_view name) {
  for (const TConstant& constant : CONSTANTS) {
    if (constant.Name == name) return constant.Value;
  }
  if (const TCommandInfo* command = FindCommand(name)) return command->Tag;
  return std::nullopt;
}

std::string_view ResultName(uint8_t result) {
  for (const TConstant& constant : CONSTANTS) {
    // The prefix test makes result 1 come out as SPR_NOT_IMPLEMENTED whatever the order of the
    // table. A result without a name, such as 50, gives an empty view.
    if (constant.Name.starts_with("SPR_") && constant.Value == result) return constant.Name;
  }
  return {};
}

std::string_view KindName(TFieldKind kind) {
  switch (kind) {
    case K::Byte: return "byte";
    case K::Int: return "integer";
    case K::LongInt: return "long integer";
    case K::LinkString: return "link string";
    case K::Raw: return "raw bytes";
  }
  return "?";
}

std::string KindPhrase(TFieldKind kind) {
  if (kind == K::Raw) return "raw bytes";
  return std::string(kind == K::Int ? "an " : "a ") + std::string(KindName(kind));
}

// Zero marks the kinds without a fixed width, link strings and raw bytes; NumberFits and
// DecodeFields both rely on that.
size_t KindWidth(TFieldKind kind) {
  switch (kind) {
    case K::Byte: return 1;
    case K::Int: return 2;
    case K::LongInt: return 4;
    default: return 0;
  }
}

// Accepts the signed and the unsigned range together: -128 to 255 for a byte, -32768 to 65535 for
// an integer. Thus -1 and 65535 both fit an integer and give the same two bytes, FF FF.
bool NumberFits(TFieldKind kind, int64_t value) {
  const size_t width = KindWidth(kind);
  if (width == 0) return false;
  const int64_t bits = static_cast<int64_t>(width) * 8;
  const int64_t low = -(int64_t{1} << (bits - 1));
  const int64_t high = (int64_t{1} << bits) - 1;
  return value >= low && value <= high;
}

// 300 as an integer is 0x012C and goes out as 2C 01. Higher bits are dropped without notice, so a
// value that may be too large needs NumberFits first. A kind of width 0 appends nothing.
void AppendNumber(std::string& out, TFieldKind kind, int64_t value) {
  const auto bits = static_cast<uint64_t>(value);
  for (size_t i = 0; i < KindWidth(kind); ++i)
    out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

bool AppendLinkString(std::string& out, std::string_view bytes) {
  // The count is read back as a signed 16-bit number, so anything above 0x7FFF would come out
  // negative. Refusing before the count is written leaves out unchanged.
  if (bytes.size() > 0x7FFF) return false;
  AppendNumber(out, K::Int, static_cast<int64_t>(bytes.size()));
  out.append(bytes);
  return true;
}

// Replaces what packet held, or leaves it alone when data is too long. data must not be a view
// into packet, which is cleared before the copy.
bool FramePacket(std::string_view data, std::string& packet) {
  if (data.size() > MAX_FRAMED_COUNT) return false;
  packet.clear();
  packet.reserve(2 + data.size());
  AppendNumber(packet, K::Int, static_cast<int64_t>(data.size()));
  packet.append(data);
  return true;
}

// Returns one entry per layout item, including those the data was too short for, so positions in
// the result match positions in the layout. Bytes behind the last field are not reported.
std::vector<TDecodedField> DecodeFields(std::string_view data,
                                        std::span<const TFieldLayout> layout) {
  std::vector<TDecodedField> fields;
  fields.reserve(layout.size());
  size_t at = 0;
  bool broken = false;  // after a field that is missing, nothing behind it can be placed
  for (const TFieldLayout& item : layout) {
    TDecodedField field;
    field.Kind = item.Kind;
    field.Name = item.Name;
    const size_t width = KindWidth(item.Kind);
    if (broken) {
    } else if (width != 0) {
      if (at + width <= data.size()) {
        uint64_t bits = 0;
        for (size_t i = 0; i < width; ++i)
          bits |= uint64_t{static_cast<uint8_t>(data[at + i])} << (8 * i);
        // The same bits read differently by kind: a byte stays unsigned, so FF is 255, while the
        // wider kinds carry a sign, so FF FF as an integer is -1.
        if (item.Kind == K::Byte) {
          field.Number = static_cast<int64_t>(bits);
        } else if (item.Kind == K::Int) {
          field.Number = static_cast<int16_t>(bits);
        } else {
          field.Number = static_cast<int32_t>(bits);
        }
        field.Bytes.assign(data.substr(at, width));
        field.Present = true;
        at += width;
      }
    } else if (item.Kind == K::LinkString) {
      if (at + 2 <= data.size()) {
        const auto count = static_cast<int16_t>(static_cast<uint8_t>(data[at]) |
                                                (static_cast<uint8_t>(data[at + 1]) << 8));
        // Kept even when the string turns out not to fit, so that DescribeReply can show the bad
        // count.
        field.Number = count;
        // The sign is tested first, because a negative count turned into size_t would become huge.
        // A count of 5 with 3 bytes left fails the second test.
        if (count >= 0 && at + 2 + static_cast<size_t>(count) <= data.size()) {
          field.Bytes.assign(data.substr(at + 2, static_cast<size_t>(count)));
          field.Present = true;
          at += 2 + static_cast<size_t>(count);
        }
      }
    } else {
      // Raw bytes in a reply: all that is left, filler included.
      field.Bytes.assign(data.substr(at));
      field.Present = true;
      at = data.size();
    }
    broken = !field.Present;
    fields.push_back(std::move(field));
  }
  return fields;
}

// With no command known, only the result byte can be placed. For SP_READ the layout is result,
// then data.
std::vector<TFieldLayout> ReplyLayout(const TCommandInfo* command) {
  std::vector<TFieldLayout> layout{{K::Byte, "result"}};
  if (command != nullptr) layout.insert(layout.end(), command->Reply.begin(), command->Reply.end());
  return layout;
}

std::string QuoteBytes(std::string_view bytes) {
  std::string out = "\"";
  for (char c : bytes) {
    // char may be signed, and bytes from 0x80 up would then be negative and pass for control
    // characters.
    const auto u = static_cast<unsigned char>(c);
    switch (u) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case 0x1B: out += "\\e"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        // Bytes outside printable ASCII become two hex digits, so 41 0A 80 prints as "A\n\x80" and
        // the text stays on one line.
        if (u < 0x20 || u >= 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", u);
          out += hex;
        } else {
          out.push_back(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string HexBytes(std::string_view bytes, size_t limit) {
  std::string out;
  char hex[4];
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(bytes[i]));
    if (!out.empty()) out.push_back(' ');
    out += hex;
  }
  // Marks a dump that was cut short; exactly limit bytes print without it.
  if (bytes.size() > limit) out += " ...";
  return out;
}

// For SP_READ and the bytes 00 02 00 68 69 the text is: SP_READ reply: result 0 (SPR_OK), data
// "hi"  [00 02 00 68 69].
std::string DescribeReply(const TCommandInfo* command, std::string_view data) {
  std::string out =
      command != nullptr ? std::string(command->Name) + " reply:" : std::string("reply:");
  const std::vector<TFieldLayout> layout = ReplyLayout(command);
  const std::vector<TDecodedField> fields = DecodeFields(data, layout);
  bool first = true;
  for (const TDecodedField& field : fields) {
    out += first ? " " : ", ";
    first = false;
    out += field.Name;
    out += ' ';
    if (!field.Present) {
      // A count of 0 always fits, so a string that is absent with Number 0 lacks the count itself
      // and is called missing. Output stops here, as later fields have no known place.
      out += field.Kind == K::LinkString && field.Number != 0
                 ? "(bad count " + std::to_string(field.Number) + ")"
                 : std::string("(missing)");
      break;
    }
    if (field.Kind == K::LinkString) {
      out += QuoteBytes(field.Bytes);
    } else {
      out += std::to_string(field.Number);
      // Only the first field is the result; a later byte, such as a key, may have the same value
      // but must not get a result's name.
      if (&field == &fields.front()) {
        const std::string_view name = ResultName(static_cast<uint8_t>(field.Number));
        if (!name.empty()) out += " (" + std::string(name) + ")";
      }
    }
  }
  out += "  [" + HexBytes(data) + "]";
  return out;
}

}  // namespace veldpeer
