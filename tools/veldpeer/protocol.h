// The network's side of the link: the request tags, each command's request and reply layout,
// the protocol's named values, and the framing of packets.
//
// A packet on the link:
//
//   offset  size  field
//   0       2     N, the count of data bytes that follow, unsigned little-endian
//   2       N     data: a request's tag and fields, or a reply's result byte and fields
//
// Fields follow one another with no gaps: byte (1), integer (2, signed), long integer (4,
// signed), link string (a signed 16-bit count, then that many bytes). The server pads every
// reply to an even N of at least 6; the filler means nothing.
//
// The peer keeps its own copy of the tags and layouts rather than the server's command table: it
// plays the network, which knows the protocol only as the wire shows it, and a peer built from the
// server's own table would agree with any mistake in it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veldpeer {

inline constexpr size_t MAX_PACKET_SIZE = 512;
inline constexpr size_t MAX_FRAMED_COUNT = 0xFFFF;  // what the 16-bit count can say at all
inline constexpr size_t MIN_REPLY_SIZE = 6;

enum class TFieldKind : uint8_t { Byte, Int, LongInt, LinkString, Raw };

struct TFieldLayout {
  TFieldKind Kind;
  std::string_view Name;
};

struct TCommandInfo {
  std::string_view Name;
  uint8_t Tag;
  std::span<const TFieldLayout> Request;
  std::span<const TFieldLayout> Reply;  // after the result byte
  bool Answered;                        // false: the server ends instead of replying
};

const TCommandInfo* FindCommand(std::string_view name);
const TCommandInfo* FindCommandByTag(uint8_t tag);

// SPR_OK, SPM_INPUT, SPS_SUCCESS ...: the protocol's named values, usable as numbers in scripts.
std::optional<int64_t> FindConstant(std::string_view name);
// The name of a result code, or an empty view for a value without one.
std::string_view ResultName(uint8_t result);

std::string_view KindName(TFieldKind kind);
// "a byte", "an integer" ...: the kind inside a sentence.
std::string KindPhrase(TFieldKind kind);
size_t KindWidth(TFieldKind kind);  // 1, 2 or 4; 0 for the variable-length kinds
// Whether a number can be written in a field of this kind, signed or unsigned.
bool NumberFits(TFieldKind kind, int64_t value);

void AppendNumber(std::string& out, TFieldKind kind, int64_t value);
// False when the bytes do not fit in the 16-bit count.
bool AppendLinkString(std::string& out, std::string_view bytes);
// The 2-byte count and the data; false when the data is longer than the count can say.
bool FramePacket(std::string_view data, std::string& packet);

// One field taken out of a reply, by kind. Present is false when the reply ends before the
// field, or when a link string's count is negative or runs past the reply's end.
struct TDecodedField {
  TFieldKind Kind = TFieldKind::Byte;
  std::string_view Name;
  bool Present = false;
  int64_t Number = 0;  // numeric kinds, sign-extended as the kind says (bytes unsigned)
  std::string Bytes;   // link strings and raw bytes; for numbers, their bytes as they came
};

// Decodes the fields of the given kinds in order from the start of data.
std::vector<TDecodedField> DecodeFields(std::string_view data,
                                        std::span<const TFieldLayout> layout);

// The layout of a reply: the result byte, then the command's reply fields (none when unknown).
std::vector<TFieldLayout> ReplyLayout(const TCommandInfo* command);

// "abc\r\n" with \r \n \t \e \\ \" \xHH for what is not printable.
std::string QuoteBytes(std::string_view bytes);
// "00 0a ff"
std::string HexBytes(std::string_view bytes, size_t limit = 64);
// One line: "SP_OPEN reply: result 0 (SPR_OK), stream id 3  [00 03 00 00 00 00]".
std::string DescribeReply(const TCommandInfo* command, std::string_view data);

}  // namespace veldpeer
