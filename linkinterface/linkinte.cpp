#include "linkinterface/linkinte.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/runtime/ticks.h"
#include "platform/window/messagebox.h"

// ---- Exit reporting --------------------------------------------------------------------------

void ErrorExit(const std::string& msg, std::string reason) {
  Halt(MESSAGE_EXIT_ERROR, msg.substr(0, MAX_STRING_LENGTH), std::move(reason));
}

namespace {

void ShowErrorBox(const std::string& text, const char* caption) {
  MessageBox(nullptr, text.c_str(), caption, MB_ICONHAND);
}

}  // namespace

void LinkExit(const TProgramEnd& end) {
  if (end.RunTimeFault) return;
  switch (end.ExitCode) {
    case MESSAGE_EXIT_ERROR: ShowErrorBox(end.ExitErrorMsg, "Error"); return;
    case 0:
    case NETWORK_FAILURE_ERROR: return;
    case NETWORK_STOPPED_ERROR:
      ShowErrorBox("Network Stopped: no process on the network can run", "Error");
      return;
    case B008_BOARD_ERROR: ShowErrorBox("B008 Board Error", "Error"); return;
    case LINK_PROTOCOL_ERROR: ShowErrorBox("Link Protocol Error", "Error"); return;
    case LINK_INPUT_SLOW_ERROR: ShowErrorBox("Slow Input Link Error", "Error"); return;
    case LINK_OUTPUT_SLOW_ERROR: ShowErrorBox("Slow Output Link Error", "Error"); return;
    case BAD_CMD_LINE_ERROR: ShowErrorBox("Bad Command Line Option", "Error"); return;
    case BOOT_FILE_ERROR: ShowErrorBox("Error with boot file", "Error"); return;
    default:
      ShowErrorBox("Unknown Error : " + std::to_string(end.ExitCode), "Unknown Error");
      return;
  }
}

// ---- Packets and link strings ----------------------------------------------------------------

namespace {

// A link string's count starts at position 509 at the latest, even for an empty string.
constexpr unsigned LAST_LINK_STRING_START = MAX_PACKET_SIZE - 3;

[[noreturn]] void FieldOutOfRange(const char* what, const char* direction, unsigned position) {
  ErrorExit(std::string("Link packet field out of range: ") + what + " " + direction +
            " at position " + std::to_string(position) + ".");
}

[[noreturn]] void NegativeLinkString(const char* direction, int size) {
  ErrorExit(std::string("Link string with a negative size ") + direction + ": " +
            std::to_string(size) + ".");
}

const char* FieldName(unsigned width_bytes) {
  switch (width_bytes) {
    case 1: return "a byte";
    case 2: return "an integer";
    default: return "a long integer";
  }
}

// Pushes and pops of fixed-width fields: the field must start inside the area and end inside it.
void CheckField(unsigned position, unsigned width_bytes, const char* direction) {
  if (position + width_bytes > MAX_PACKET_SIZE)
    FieldOutOfRange(FieldName(width_bytes), direction, position);
}

void PushLittleEndian(PLinkPacket packet, uint32_t value, unsigned width_bytes) {
  CheckField(packet->PacketSize, width_bytes, "pushed");
  for (unsigned i = 0; i < width_bytes; ++i)
    packet->PacketData[packet->PacketSize + i] = static_cast<uint8_t>(value >> (8 * i));
  packet->PacketSize = static_cast<uint16_t>(packet->PacketSize + width_bytes);
}

uint32_t PopLittleEndian(PLinkPacket packet, uint16_t& index, unsigned width_bytes) {
  CheckField(index, width_bytes, "popped");
  uint32_t value = 0;
  for (unsigned i = 0; i < width_bytes; ++i)
    value |= static_cast<uint32_t>(packet->PacketData[index + i]) << (8 * i);
  index = static_cast<uint16_t>(index + width_bytes);
  return value;
}

void CheckLinkString(unsigned position, int size, const char* direction) {
  if (position > LAST_LINK_STRING_START) FieldOutOfRange("a link string", direction, position);
  if (size < 0) NegativeLinkString(direction, size);
  if (position + 2 + static_cast<unsigned>(size) > MAX_PACKET_SIZE)
    FieldOutOfRange(("a link string of " + std::to_string(size) + " bytes").c_str(), direction,
                    position);
}

}  // namespace

void ResetPacket(PLinkPacket packet) { packet->PacketSize = 0; }

void PushByte(PLinkPacket packet, uint8_t value) { PushLittleEndian(packet, value, 1); }

void PushInt(PLinkPacket packet, int16_t value) {
  PushLittleEndian(packet, static_cast<uint16_t>(value), 2);
}

void PushLongInt(PLinkPacket packet, int32_t value) {
  PushLittleEndian(packet, static_cast<uint32_t>(value), 4);
}

void PushLinkString(PLinkPacket packet, const TLinkString& link_string) {
  CheckLinkString(packet->PacketSize, link_string.Size, "pushed");
  uint8_t* field = packet->PacketData + packet->PacketSize;
  field[0] = static_cast<uint8_t>(link_string.Size);
  field[1] = static_cast<uint8_t>(static_cast<uint16_t>(link_string.Size) >> 8);
  std::memcpy(field + 2, link_string.Data, static_cast<size_t>(link_string.Size));
  packet->PacketSize = static_cast<uint16_t>(packet->PacketSize + 2 + link_string.Size);
}

// The same two bytes as an integer 0, but placed under the limits of a link string, so that the
// far end could pop it as one.
void PushNullLinkString(PLinkPacket packet) {
  CheckLinkString(packet->PacketSize, 0, "pushed");
  PushInt(packet, 0);
}

void PopByte(PLinkPacket packet, uint16_t& index, uint8_t& value) {
  value = static_cast<uint8_t>(PopLittleEndian(packet, index, 1));
}

void PopInt(PLinkPacket packet, uint16_t& index, int16_t& value) {
  value = static_cast<int16_t>(PopLittleEndian(packet, index, 2));
}

void PopLongInt(PLinkPacket packet, uint16_t& index, int32_t& value) {
  value = static_cast<int32_t>(PopLittleEndian(packet, index, 4));
}

void PopLinkString(PLinkPacket packet, uint16_t& index, TLinkString& link_string) {
  if (index > LAST_LINK_STRING_START) FieldOutOfRange("a link string", "popped", index);
  const uint8_t* field = packet->PacketData + index;
  const int16_t size = static_cast<int16_t>(field[0] | (field[1] << 8));
  CheckLinkString(index, size, "popped");
  link_string.Size = size;
  std::memcpy(link_string.Data, field + 2, static_cast<size_t>(size));
  index = static_cast<uint16_t>(index + 2 + size);
}

std::string LinkStringToString(const TLinkString& link_string) {
  if (link_string.Size < 0) NegativeLinkString("converted", link_string.Size);
  const size_t length = std::min<size_t>(static_cast<size_t>(link_string.Size), MAX_STRING_LENGTH);
  return std::string(reinterpret_cast<const char*>(link_string.Data), length);
}

// Strings of the program hold at most 255 characters; a longer one is cut like any string that
// is assigned to such a string.
void StringToLinkString(const std::string& s, TLinkString& link_string) {
  const size_t length = std::min(s.size(), MAX_STRING_LENGTH);
  link_string.Size = static_cast<int16_t>(length);
  std::memcpy(link_string.Data, s.data(), length);
}

// ---- The port driver ---------------------------------------------------------------------------

TLinkInterface::TLinkInterface(TBoard& board)
    : board_(board),
      block_moves_(dynamic_cast<TBoardBlockMoves*>(&board)),
      control_lines_(dynamic_cast<TBoardControlLines*>(&board)) {
  SetPortAddresses(DEFAULT_PORT_BASE);
  board_.Out(LinkInterruptEnablePortAddr, 0);
  board_.Out(LinkInStatusPortAddr, 0);
  board_.Out(LinkOutStatusPortAddr, 0);
  board_.Out(LinkInterruptChanSelectPortAddr, 8);
  board_.Out(LinkAnalysePortAddr, 0);
  board_.Out(LinkResetErrorPortAddr, 0);
  InstallExitProc(LinkExit);
}

void TLinkInterface::SetPortAddresses(uint16_t base) {
  LinkPortBaseAddr = base;
  LinkInPortAddr = static_cast<uint16_t>(base + B008_INPUT_DATA);
  LinkOutPortAddr = static_cast<uint16_t>(base + B008_OUTPUT_DATA);
  LinkInStatusPortAddr = static_cast<uint16_t>(base + B008_INPUT_STATUS);
  LinkOutStatusPortAddr = static_cast<uint16_t>(base + B008_OUTPUT_STATUS);
  LinkResetErrorPortAddr = static_cast<uint16_t>(base + B008_RESET_ERROR);
  LinkAnalysePortAddr = static_cast<uint16_t>(base + B008_ANALYSE);
  LinkDmaRequestPortAddr = static_cast<uint16_t>(base + B008_DMA_REQUEST);
  LinkInterruptEnablePortAddr = static_cast<uint16_t>(base + B008_INTERRUPT_ENABLE);
  LinkInterruptChanSelectPortAddr = static_cast<uint16_t>(base + B008_INTERRUPT_CHANNEL_SELECT);
  board_.UseBase(base);
}

bool TLinkInterface::LinkInputReady() {
  return (board_.In(LinkInStatusPortAddr) & B008_STATUS_READY) != 0;
}

bool TLinkInterface::LinkOutputReady() {
  return (board_.In(LinkOutStatusPortAddr) & B008_STATUS_READY) != 0;
}

bool TLinkInterface::LinkError() {
  return (board_.In(LinkResetErrorPortAddr) & B008_NO_ERROR) == 0;
}

// The time-out is counted in status reads: RETRIES climbs from 0 to 1001 over the first 1001
// failing reads, and the 1002nd gives the byte up. A link that has reported its end is no slow
// link: it ends the run as a board error at once, in the middle of a packet as anywhere. Bytes that
// the board holds ready move as one run between the polled bytes, as they would have after a first
// status read found them ready.
void TLinkInterface::SendBlock(const void* block, uint16_t count) {
  const auto* bytes = static_cast<const uint8_t*>(block);
  size_t index = 0;
  while (index < count) {
    if (const size_t moved =
            block_moves_ ? block_moves_->PutReadyOutput(bytes + index, count - index) : 0) {
      index += moved;
      continue;
    }
    int retries = 0;
    while (!LinkOutputReady()) {
      if (board_.LinkEnded()) Halt(B008_BOARD_ERROR);
      if (retries > MAX_RETRIES) Halt(LINK_OUTPUT_SLOW_ERROR);
      ++retries;
    }
    board_.Out(LinkOutPortAddr, bytes[index++]);
  }
}

void TLinkInterface::GetBlock(void* block, uint16_t count) {
  auto* bytes = static_cast<uint8_t*>(block);
  size_t index = 0;
  while (index < count) {
    if (const size_t moved =
            block_moves_ ? block_moves_->TakeReadyInput(bytes + index, count - index) : 0) {
      index += moved;
      continue;
    }
    int retries = 0;
    while (!LinkInputReady()) {
      if (board_.LinkEnded()) Halt(B008_BOARD_ERROR);
      if (retries > MAX_RETRIES) Halt(LINK_INPUT_SLOW_ERROR);
      ++retries;
    }
    bytes[index++] = board_.In(LinkInPortAddr);
  }
}

void TLinkInterface::ResetB008Board(bool analyse) {
  if (analyse) {
    board_.Out(LinkAnalysePortAddr, 1);
    board_.Out(LinkResetErrorPortAddr, 0);
    Delay();
  }
  board_.Out(LinkResetErrorPortAddr, 1);
  Delay();
  board_.Out(LinkResetErrorPortAddr, 0);
  Delay();
  if (analyse) {
    board_.Out(LinkAnalysePortAddr, 0);
    Delay();
  }
}

void TLinkInterface::Delay() {
  const uint32_t start_time = GetTickCount();
  // What the program left for a wait (the window's start) is done within it.
  RunDelayWork();
  while (static_cast<int32_t>(GetTickCount() - start_time) <= 100) {
  }
}

// Packets travel as a little-endian 16-bit count and that many data bytes. A reply goes out at
// least 6 bytes long and even; the filler is whatever the area holds there.
void TLinkInterface::SendPacket(PLinkPacket packet) {
  if (packet->PacketSize > MAX_PACKET_SIZE)
    ErrorExit("Link packet too large to send: " + std::to_string(packet->PacketSize) + " bytes.");
  if (packet->PacketSize < 6) packet->PacketSize = 6;
  if (packet->PacketSize % 2 != 0) ++packet->PacketSize;
  const uint8_t size_bytes[2] = {static_cast<uint8_t>(packet->PacketSize),
                                 static_cast<uint8_t>(packet->PacketSize >> 8)};
  SendBlock(size_bytes, sizeof size_bytes);
  SendBlock(packet->PacketData, packet->PacketSize);
  if (block_moves_) block_moves_->PacketSent();
}

void TLinkInterface::GetPacket(PLinkPacket packet) {
  uint8_t size_bytes[2];
  GetBlock(size_bytes, sizeof size_bytes);
  packet->PacketSize = static_cast<uint16_t>(size_bytes[0] | (size_bytes[1] << 8));
  if (packet->PacketSize > MAX_PACKET_SIZE) ErrorExit("Packet from link is too large.");
  GetBlock(packet->PacketData, packet->PacketSize);
}
