// Packets and link strings for the server tests while the link module has no sources of its own
// in this tree; built only when no linkinterface library exists. Pushes and pops keep to the
// packet's 512 data bytes and end the program otherwise, as the module's interface says.

#include <algorithm>
#include <cstring>

#include "linkinterface/linkinte.h"

namespace {

// Ends the program unless the width bytes from start lie within the data area. Reaching the end
// exactly is allowed: with the limit of 512, start 510 and width 2 pass, while start 510 and width
// 4 do not. The limit is the size of the data area, not PacketSize, for pops as well as pushes.
void NeedInside(uint32_t start, uint32_t width, const char* what) {
  if (start + width > MAX_PACKET_SIZE) ErrorExit(std::string(what) + " outside the packet");
}

}  // namespace

[[noreturn]] void ErrorExit(const std::string& msg) {
  Halt(MESSAGE_EXIT_ERROR, msg.substr(0, MAX_STRING_LENGTH));
}

void ResetPacket(PLinkPacket packet) { packet->PacketSize = 0; }

// Appends the low width bytes of value, least significant first, so 0x1234 with width 2 is stored
// as 34 12. PacketSize is both the place to write and the count, and moves only after the check
// and the copy.
static void PushBytes(PLinkPacket packet, uint32_t value, uint32_t width) {
  NeedInside(packet->PacketSize, width, "push");
  for (uint32_t i = 0; i < width; ++i)
    packet->PacketData[packet->PacketSize + i] = (value >> (8 * i)) & 0xFF;
  packet->PacketSize = static_cast<uint16_t>(packet->PacketSize + width);
}

// Reverses PushBytes: reads from index and moves the caller's index past the value, so successive
// pops must follow the order of the pushes.
static uint32_t PopBytes(PLinkPacket packet, uint16_t& index, uint32_t width) {
  NeedInside(index, width, "pop");
  uint32_t value = 0;
  for (uint32_t i = 0; i < width; ++i) value |= uint32_t{packet->PacketData[index + i]} << (8 * i);
  index = static_cast<uint16_t>(index + width);
  return value;
}

void PushByte(PLinkPacket packet, uint8_t value) { PushBytes(packet, value, 1); }
void PushInt(PLinkPacket packet, int16_t value) {
  PushBytes(packet, static_cast<uint16_t>(value), 2);
}
void PushLongInt(PLinkPacket packet, int32_t value) {
  PushBytes(packet, static_cast<uint32_t>(value), 4);
}
void PushNullLinkString(PLinkPacket packet) { PushInt(packet, 0); }

void PushLinkString(PLinkPacket packet, const TLinkString& link_string) {
  // The sign is checked first because a size of -1 would make the width below 1, pass the range
  // check and reach memcpy as a huge count.
  if (link_string.Size < 0) ErrorExit("negative link string");
  // Length word and data are checked together, so a string that does not fit ends the program
  // before its length is written. At PacketSize 500, 11 bytes need 13 and are refused.
  NeedInside(packet->PacketSize, 2 + link_string.Size, "push");
  PushInt(packet, link_string.Size);
  std::memcpy(packet->PacketData + packet->PacketSize, link_string.Data, link_string.Size);
  packet->PacketSize = static_cast<uint16_t>(packet->PacketSize + link_string.Size);
}

void PopByte(PLinkPacket packet, uint16_t& index, uint8_t& value) {
  value = static_cast<uint8_t>(PopBytes(packet, index, 1));
}
void PopInt(PLinkPacket packet, uint16_t& index, int16_t& value) {
  value = static_cast<int16_t>(PopBytes(packet, index, 2));
}
void PopLongInt(PLinkPacket packet, uint16_t& index, int32_t& value) {
  value = static_cast<int32_t>(PopBytes(packet, index, 4));
}

void PopLinkString(PLinkPacket packet, uint16_t& index, TLinkString& link_string) {
  int16_t size = 0;
  PopInt(packet, index, size);
  // A negative size turned unsigned could wrap round in NeedInside and pass, so it is refused
  // here.
  if (size < 0) ErrorExit("negative link string");
  NeedInside(index, size, "pop");
  link_string.Size = size;
  std::memcpy(link_string.Data, packet->PacketData + index, size);
  index = static_cast<uint16_t>(index + size);
}

std::string LinkStringToString(const TLinkString& link_string) {
  // A negative size gives an empty string and one that is too large is cut. The copy goes by
  // length, so zero bytes inside the text are kept.
  size_t size = std::clamp<int>(link_string.Size, 0, MAX_STRING_LENGTH);
  return std::string(reinterpret_cast<const char*>(link_string.Data), size);
}

void StringToLinkString(const std::string& s, TLinkString& link_string) {
  // Longer text is cut without an error, which also keeps the size within the array being filled.
  size_t size = std::min(s.size(), MAX_STRING_LENGTH);
  std::memcpy(link_string.Data, s.data(), size);
  link_string.Size = static_cast<int16_t>(size);
}

TLinkInterface::TLinkInterface(TBoard& board) : board_(board) {}
// Both transfers halt at once, so a test must fill and read the TRequest packet itself instead of
// going through the link.
void TLinkInterface::GetPacket(PLinkPacket) { Halt(LINK_INPUT_SLOW_ERROR); }
void TLinkInterface::SendPacket(PLinkPacket) { Halt(LINK_OUTPUT_SLOW_ERROR); }
