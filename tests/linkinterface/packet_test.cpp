/*
 * Checks how link packets and link strings are built, read, sent and received, on a simulated
 * board that records output and serves prepared input. Pushes append at PacketSize, while pops
 * read at an index the caller owns and move it past the field. On the link a packet is a two-byte
 * count, low byte first, followed by that many bytes of the 512-byte area. Input or fields that
 * break a limit end the program through a halt, which HaltOf catches so that the exit code and
 * message can be compared.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "linkinterface/linkinte.h"
#include "tests/support/halt.h"
#include "tests/support/simboard.h"

namespace {

using TBytes = std::vector<uint8_t>;

// Fills the string with letters from first on, starting over after 26. Size keeps the requested
// value even when it exceeds Data, while the filling stops at the end of Data, so a test can claim
// more bytes than there are.
TLinkString MakeLinkString(size_t size, uint8_t first = 'a') {
  TLinkString s;
  s.Size = static_cast<int16_t>(size);
  for (size_t i = 0; i < size && i < sizeof s.Data; ++i)
    s.Data[i] = static_cast<uint8_t>(first + i % 26);
  return s;
}

// The bytes from position from up to PacketSize; from must not lie beyond PacketSize, or the range
// is invalid.
TBytes PushedBytes(const TLinkPacket& packet, uint16_t from) {
  return TBytes(packet.PacketData + from, packet.PacketData + packet.PacketSize);
}

// Negative values go out in two's complement: -32768 is 0x8000 and gives 00 80, -2 as a long is
// 0xFFFFFFFE and gives FE FF FF FF. A link string is a two-byte count and then its bytes, without
// a terminator.
TEST(Packets, PushesAppendLittleEndianFields) {
  struct TRow {
    const char* Name;
    std::function<void(PLinkPacket)> Push;
    TBytes Expected;
  };
  const TLinkString abc = MakeLinkString(3);
  const TRow rows[] = {
      {"byte", [](PLinkPacket p) { PushByte(p, 0xAB); }, {0xAB}},
      {"int 1", [](PLinkPacket p) { PushInt(p, 1); }, {0x01, 0x00}},
      {"int -32768", [](PLinkPacket p) { PushInt(p, -32768); }, {0x00, 0x80}},
      {"long -2", [](PLinkPacket p) { PushLongInt(p, -2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"long 0x12345678",
       [](PLinkPacket p) { PushLongInt(p, 0x12345678); },
       {0x78, 0x56, 0x34, 0x12}},
      {"null link string", [](PLinkPacket p) { PushNullLinkString(p); }, {0x00, 0x00}},
      {"link string", [&](PLinkPacket p) { PushLinkString(p, abc); }, {0x03, 0x00, 'a', 'b', 'c'}},
  };
  for (const TRow& row : rows) {
    TLinkPacket packet;
    PushByte(&packet, 0x99);  // fields follow one another with no gap
    row.Push(&packet);
    // Starts at 1 to leave out the 0x99 and to see the field at an odd position, where alignment
    // padding would show.
    EXPECT_EQ(PushedBytes(packet, 1), row.Expected) << row.Name;
  }
}

TEST(Packets, PopsReadSignedLittleEndianFieldsAndAdvance) {
  struct TRow {
    const char* Name;
    TBytes Bytes;
    char Kind;      // b, i, l, s
    int64_t Value;  // for s: the size
    uint16_t Advance;
  };
  const TRow rows[] = {
      {"byte", {0xFE}, 'b', 0xFE, 1},
      {"int FF 7F", {0xFF, 0x7F}, 'i', 32767, 2},
      {"int 00 80", {0x00, 0x80}, 'i', -32768, 2},
      {"long FE FF FF FF", {0xFE, 0xFF, 0xFF, 0xFF}, 'l', -2, 4},
      {"long 78 56 34 12", {0x78, 0x56, 0x34, 0x12}, 'l', 0x12345678, 4},
      {"null link string", {0x00, 0x00}, 's', 0, 2},
      {"link string with a zero byte", {0x03, 0x00, 'x', 0, 'y'}, 's', 3, 5},
  };
  for (const TRow& row : rows) {
    TLinkPacket packet;
    std::copy(row.Bytes.begin(), row.Bytes.end(), packet.PacketData + 1);
    packet.PacketSize = static_cast<uint16_t>(1 + row.Bytes.size());
    uint16_t index = 1;
    // Wide enough to tell an unsigned byte 0xFE, 254, from a sign-extended -2 and to hold a long
    // unchanged.
    int64_t value = 0;
    TLinkString s;
    switch (row.Kind) {
      case 'b': {
        uint8_t v;
        PopByte(&packet, index, v);
        value = v;
        break;
      }
      case 'i': {
        int16_t v;
        PopInt(&packet, index, v);
        value = v;
        break;
      }
      case 'l': {
        int32_t v;
        PopLongInt(&packet, index, v);
        value = v;
        break;
      }
      default:
        PopLinkString(&packet, index, s);
        value = s.Size;
        // The expected bytes start behind the two count bytes. The zero between 'x' and 'y' is
        // data and must not end the string.
        EXPECT_EQ(TBytes(s.Data, s.Data + s.Size), TBytes(row.Bytes.begin() + 2, row.Bytes.end()))
            << row.Name;
    }
    EXPECT_EQ(value, row.Value) << row.Name;
    EXPECT_EQ(index, 1 + row.Advance) << row.Name;
  }
}

// Pops are limited by the 512-byte area and not by PacketSize: with a size of 2, positions 100 and
// 101 still give 0x1234. Code that pops must itself mind how much was received.
TEST(Packets, PopPastTheReceivedBytesReadsStaleArea) {
  TLinkPacket packet;
  packet.PacketData[100] = 0x34;
  packet.PacketData[101] = 0x12;
  packet.PacketSize = 2;
  uint16_t index = 100;
  int16_t value = 0;
  PopInt(&packet, index, value);
  EXPECT_EQ(value, 0x1234);
  EXPECT_EQ(index, 102);
}

// SendPacket raises a size below 6 to 6 and an odd size to the next even one, so 1 becomes 6, 7
// becomes 8 and 511 becomes 512, which still fits the area.
TEST(Packets, SentPacketIsAtLeastSixAndEven) {
  struct TRow {
    uint16_t Size;
    uint16_t Sent;
  };
  const TRow rows[] = {{0, 6}, {1, 6}, {5, 6}, {6, 6}, {7, 8}, {8, 8}, {511, 512}, {512, 512}};
  for (const TRow& row : rows) {
    TSimBoard board;
    TLinkInterface link(board);
    TLinkPacket packet;
    for (size_t i = 0; i < MAX_PACKET_SIZE; ++i) packet.PacketData[i] = static_cast<uint8_t>(i * 7);
    ResetPacket(&packet);
    for (uint16_t i = 0; i < row.Size; ++i) PushByte(&packet, static_cast<uint8_t>(i * 7));
    link.SendPacket(&packet);
    // The padded size stays in the caller's packet, so pushing again without a reset would
    // continue behind the padding.
    EXPECT_EQ(packet.PacketSize, row.Sent) << "size " << row.Size << ": written back";
    TBytes expected = {static_cast<uint8_t>(row.Sent), static_cast<uint8_t>(row.Sent >> 8)};
    expected.insert(expected.end(), packet.PacketData, packet.PacketData + row.Sent);
    EXPECT_EQ(board.Sent(), expected) << "size " << row.Size;
  }
}

TEST(Packets, ReceivedPacketOfAnySizeUpTo512) {
  struct TRow {
    uint16_t Size;
  };
  const TRow rows[] = {{0}, {1}, {7}, {512}};
  for (const TRow& row : rows) {
    TSimBoard board;
    TLinkInterface link(board);
    TBytes stream = {static_cast<uint8_t>(row.Size), static_cast<uint8_t>(row.Size >> 8)};
    for (uint16_t i = 0; i < row.Size; ++i) stream.push_back(static_cast<uint8_t>(i + 1));
    stream.push_back(0xEE);  // the start of the next packet stays on the link
    board.AddInput(stream);
    TLinkPacket packet;
    // A filler that shows which bytes GetPacket writes: those from the packet's size to the end of
    // the area must still be 0xCC.
    std::fill(std::begin(packet.PacketData), std::end(packet.PacketData), 0xCC);
    link.GetPacket(&packet);
    EXPECT_EQ(packet.PacketSize, row.Size);
    TBytes expected(stream.begin() + 2, stream.end() - 1);
    expected.resize(MAX_PACKET_SIZE, 0xCC);
    EXPECT_EQ(TBytes(packet.PacketData, packet.PacketData + MAX_PACKET_SIZE), expected)
        << "size " << row.Size;
    EXPECT_EQ(board.PendingInput(), 1u) << "size " << row.Size;
  }
}

// The count is checked before a byte of the packet is read: 0x01, 0x02 is 0x0201 = 513, one over
// the limit, and the three bytes behind it stay on the board.
TEST(Packets, OversizedPacketFromTheLinkEndsTheProgramUnread) {
  TSimBoard board;
  TLinkInterface link(board);
  const uint8_t stream[] = {0x01, 0x02, 1, 2, 3};  // 513
  board.AddInput(stream);
  TLinkPacket packet;
  auto halt = HaltOf([&] { link.GetPacket(&packet); });
  ASSERT_TRUE(halt);
  EXPECT_EQ(halt->ExitCode, MESSAGE_EXIT_ERROR);
  EXPECT_EQ(halt->ExitErrorMsg, "Packet from link is too large.");
  EXPECT_EQ(board.PendingInput(), 3u);
}

// Fields at the very edge of the area are served; one byte further ends the server with a
// message naming the fault, before any byte outside the area is touched.
TEST(Packets, FieldsOutsideTheAreaEndTheProgram) {
  struct TRow {
    const char* Name;
    uint16_t Start;  // PacketSize for a push, the index for a pop
    std::function<void(PLinkPacket, uint16_t&)> Field;
    const char* Message;  // nullptr: served
  };
  const TLinkString empty = MakeLinkString(0);
  TLinkString minus_one;
  minus_one.Size = -1;
  // With its two count bytes this fills the area exactly, 2 + 510 = 512; the next one needs 513.
  const TLinkString long_string = MakeLinkString(510);
  const TLinkString too_long = MakeLinkString(511);
  auto push_byte = [](PLinkPacket p, uint16_t&) { PushByte(p, 1); };
  auto push_int = [](PLinkPacket p, uint16_t&) { PushInt(p, 1); };
  auto push_long = [](PLinkPacket p, uint16_t&) { PushLongInt(p, 1); };
  auto push_null = [](PLinkPacket p, uint16_t&) { PushNullLinkString(p); };
  // The returned function refers to the caller's string and does not copy it, so the string must
  // outlive the table; a temporary would dangle.
  auto push_string = [](const TLinkString& s) {
    return [&s](PLinkPacket p, uint16_t&) { PushLinkString(p, s); };
  };
  auto pop_byte = [](PLinkPacket p, uint16_t& i) {
    uint8_t v;
    PopByte(p, i, v);
  };
  auto pop_int = [](PLinkPacket p, uint16_t& i) {
    int16_t v;
    PopInt(p, i, v);
  };
  auto pop_long = [](PLinkPacket p, uint16_t& i) {
    int32_t v;
    PopLongInt(p, i, v);
  };
  auto pop_string = [](PLinkPacket p, uint16_t& i) {
    TLinkString s;
    PopLinkString(p, i, s);
  };
  // Bytes, integers and longs may end exactly at 512: a long fits at 508, as 508 + 4 = 512, and
  // not at 509. A link string must start at 509 or lower even when empty, although its two count
  // bytes would fit at 510. Position 65535 is the largest index, where adding a field size in 16
  // bits would wrap to a small number.
  const TRow rows[] = {
      {"byte pushed at 511", 511, push_byte, nullptr},
      {"byte pushed at 512", 512, push_byte,
       "Link packet field out of range: a byte pushed at position 512."},
      {"int pushed at 510", 510, push_int, nullptr},
      {"int pushed at 511", 511, push_int,
       "Link packet field out of range: an integer pushed at position 511."},
      {"long pushed at 508", 508, push_long, nullptr},
      {"long pushed at 509", 509, push_long,
       "Link packet field out of range: a long integer pushed at position 509."},
      {"long pushed at 511", 511, push_long,
       "Link packet field out of range: a long integer pushed at position 511."},
      {"empty string pushed at 509", 509, push_string(empty), nullptr},
      {"empty string pushed at 510", 510, push_string(empty),
       "Link packet field out of range: a link string pushed at position 510."},
      {"null string pushed at 510", 510, push_null,
       "Link packet field out of range: a link string pushed at position 510."},
      {"null string pushed at 511", 511, push_null,
       "Link packet field out of range: a link string pushed at position 511."},
      {"negative string pushed", 0, push_string(minus_one),
       "Link string with a negative size pushed: -1."},
      {"510-byte string pushed at 0", 0, push_string(long_string), nullptr},
      {"511-byte string pushed at 0", 0, push_string(too_long),
       "Link packet field out of range: a link string of 511 bytes pushed at position 0."},
      {"byte popped at 511", 511, pop_byte, nullptr},
      {"byte popped at 512", 512, pop_byte,
       "Link packet field out of range: a byte popped at position 512."},
      {"byte popped at 65535", 65535, pop_byte,
       "Link packet field out of range: a byte popped at position 65535."},
      {"int popped at 511", 511, pop_int,
       "Link packet field out of range: an integer popped at position 511."},
      {"long popped at 508", 508, pop_long, nullptr},
      {"long popped at 510", 510, pop_long,
       "Link packet field out of range: a long integer popped at position 510."},
      {"string popped at 509", 509, pop_string, nullptr},
      {"string popped at 510", 510, pop_string,
       "Link packet field out of range: a link string popped at position 510."},
  };
  for (const TRow& row : rows) {
    TLinkPacket packet;  // all zero: every count popped is 0
    packet.PacketSize = row.Start;
    uint16_t index = row.Start;
    auto halt = HaltOf([&] { row.Field(&packet, index); });
    if (!row.Message) {
      EXPECT_FALSE(halt) << row.Name << ": " << halt->ExitErrorMsg;
      continue;
    }
    ASSERT_TRUE(halt) << row.Name;
    EXPECT_EQ(halt->ExitCode, MESSAGE_EXIT_ERROR) << row.Name;
    EXPECT_EQ(halt->ExitErrorMsg, row.Message) << row.Name;
  }
}

// The count of a popped string comes from the link.
TEST(Packets, LinkStringCountFromTheLinkIsChecked) {
  struct TRow {
    const char* Name;
    uint16_t Index;
    uint8_t CountLow, CountHigh;
    const char* Message;
  };
  // 0x01F4 is 500: the bytes begin at 10 + 2 = 12 and end at 511. The count is signed, so FF FF is
  // -1 and 00 80 is -32768; unsigned they would be 65535 and 32768.
  const TRow rows[] = {
      {"up to the last byte", 10, 0xF4, 0x01, nullptr},  // 500 bytes: 12..511
      {"one byte past", 10, 0xF5, 0x01,
       "Link packet field out of range: a link string of 501 bytes popped at position 10."},
      {"negative", 0, 0xFF, 0xFF, "Link string with a negative size popped: -1."},
      {"most negative", 0, 0x00, 0x80, "Link string with a negative size popped: -32768."},
  };
  for (const TRow& row : rows) {
    TLinkPacket packet;
    packet.PacketData[row.Index] = row.CountLow;
    packet.PacketData[row.Index + 1] = row.CountHigh;
    packet.PacketData[511] = 'z';
    uint16_t index = row.Index;
    TLinkString s;
    auto halt = HaltOf([&] { PopLinkString(&packet, index, s); });
    if (!row.Message) {
      ASSERT_FALSE(halt) << row.Name;
      EXPECT_EQ(index, 512) << row.Name;
      EXPECT_EQ(s.Data[s.Size - 1], 'z') << row.Name;
      continue;
    }
    ASSERT_TRUE(halt) << row.Name;
    EXPECT_EQ(halt->ExitErrorMsg, row.Message) << row.Name;
  }
}

TEST(Packets, SendingAnOverfullPacketEndsTheProgramUnsent) {
  TSimBoard board;
  TLinkInterface link(board);
  TLinkPacket packet;
  // Set directly, as pushes halt before PacketSize can pass 512.
  packet.PacketSize = 600;
  auto halt = HaltOf([&] { link.SendPacket(&packet); });
  ASSERT_TRUE(halt);
  EXPECT_EQ(halt->ExitErrorMsg, "Link packet too large to send: 600 bytes.");
  EXPECT_TRUE(board.Sent().empty());
}

// Both directions drop what lies beyond 255 characters, without a halt: 256 and 300 alike keep the
// first 255.
TEST(LinkStrings, ConversionsKeepAtMost255Characters) {
  struct TRow {
    size_t Size;
    size_t Kept;
  };
  const TRow rows[] = {{0, 0}, {1, 1}, {255, 255}, {256, 255}, {300, 255}, {513, 255}};
  for (const TRow& row : rows) {
    const TLinkString s = MakeLinkString(row.Size);
    EXPECT_EQ(LinkStringToString(s), std::string(reinterpret_cast<const char*>(s.Data), row.Kept))
        << "size " << row.Size;
    TLinkString back;
    StringToLinkString(std::string(row.Size, 'q'), back);
    EXPECT_EQ(back.Size, static_cast<int16_t>(row.Kept)) << "size " << row.Size;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.Data), back.Size),
              std::string(row.Kept, 'q'));
  }
  TLinkString bytes;
  // The explicit length keeps the zero inside the string; from the literal alone std::string would
  // stop at 'a'.
  StringToLinkString(std::string("a\0b", 3), bytes);
  EXPECT_EQ(LinkStringToString(bytes), std::string("a\0b", 3));

  TLinkString negative;
  negative.Size = -3;
  // A negative size halts the conversion, since taken as an unsigned length -3 would be huge.
  auto halt = HaltOf([&] { LinkStringToString(negative); });
  ASSERT_TRUE(halt);
  EXPECT_EQ(halt->ExitErrorMsg, "Link string with a negative size converted: -3.");
}

}  // namespace
