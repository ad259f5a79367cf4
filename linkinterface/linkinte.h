// The link adapter module: the board's port driver, packets and link strings, and the fatal-error
// exit reporting.
#pragma once

#include <cstdint>
#include <string>

#include "platform/board/board.h"
#include "platform/runtime/runtime.h"

// ---- Exit codes ------------------------------------------------------------------------------

inline constexpr int B008_BOARD_ERROR = 1;
inline constexpr int LINK_PROTOCOL_ERROR = 2;
inline constexpr int LINK_OUTPUT_SLOW_ERROR = 3;
inline constexpr int LINK_INPUT_SLOW_ERROR = 4;
inline constexpr int BAD_CMD_LINE_ERROR = 5;
inline constexpr int BOOT_FILE_ERROR = 6;
// The network ended the run with SP_EXIT and the status SPS_FAILURE: no box, the network has said
// what failed itself.
inline constexpr int NETWORK_FAILURE_ERROR = 7;
// No process of the network can ever run again, and it did not end the run.
inline constexpr int NETWORK_STOPPED_ERROR = 8;
inline constexpr int MESSAGE_EXIT_ERROR = 9999;

// ---- Packets and link strings ----------------------------------------------------------------

inline constexpr uint16_t MAX_PACKET_SIZE = 512;
inline constexpr int MAX_LINK_STRING_DATA = 513;

// Laid out as it travels: the 16-bit little-endian count, then the data bytes.
struct TLinkPacket {
  uint16_t PacketSize = 0;
  uint8_t PacketData[MAX_PACKET_SIZE] = {};
};
using PLinkPacket = TLinkPacket*;

// A counted byte string inside packets; no terminator, any byte is data.
struct TLinkString {
  int16_t Size = 0;
  uint8_t Data[MAX_LINK_STRING_DATA] = {};
};

// Pushes append at PacketSize; pops read at a cursor the caller owns. A push or pop that would
// touch a byte outside PacketData (or a link string's Data) ends the program through ErrorExit
// with a message that names the fault.
void ResetPacket(PLinkPacket packet);
void PushByte(PLinkPacket packet, uint8_t value);
void PushInt(PLinkPacket packet, int16_t value);
void PushLongInt(PLinkPacket packet, int32_t value);
void PushLinkString(PLinkPacket packet, const TLinkString& link_string);
void PushNullLinkString(PLinkPacket packet);
void PopByte(PLinkPacket packet, uint16_t& index, uint8_t& value);
void PopInt(PLinkPacket packet, uint16_t& index, int16_t& value);
void PopLongInt(PLinkPacket packet, uint16_t& index, int32_t& value);
void PopLinkString(PLinkPacket packet, uint16_t& index, TLinkString& link_string);

// Strings inside the program hold at most 255 characters.
inline constexpr size_t MAX_STRING_LENGTH = 255;
std::string LinkStringToString(const TLinkString& link_string);
void StringToLinkString(const std::string& s, TLinkString& link_string);

// ---- Exit reporting --------------------------------------------------------------------------

// Stores msg (cut to 255 characters) for the exit report and ends the program with exit code
// MESSAGE_EXIT_ERROR, with reason (when given) for after the box (see THalt). Never returns.
[[noreturn]] void ErrorExit(const std::string& msg, std::string reason = {});

// The exit procedure: one message box for the ending, none for code 0 or a run-time fault.
void LinkExit(const TProgramEnd& end);

// ---- The port driver ---------------------------------------------------------------------------

inline constexpr int MAX_RETRIES = 1000;
inline constexpr uint16_t DEFAULT_PORT_BASE = 0x150;

class TLinkInterface {
 public:
  // The module's start-up: the addresses for the default base, the initial register writes, and
  // the installation of LinkExit as the program's exit procedure.
  explicit TLinkInterface(TBoard& board);

  void SetPortAddresses(uint16_t base);
  bool LinkInputReady();
  bool LinkError();
  void SendBlock(const void* block, uint16_t count);
  void GetBlock(void* block, uint16_t count);
  void ResetB008Board(bool analyse);

  void SendPacket(PLinkPacket packet);
  void GetPacket(PLinkPacket packet);

  TBoard& Board() { return board_; }
  // The board's control lines beside the link; nullptr for a board that has none.
  TBoardControlLines* ControlLines() { return control_lines_; }
  // The network said that it can never run again (false on a board without control lines).
  bool NetworkStopped() { return control_lines_ != nullptr && control_lines_->NetworkStopped(); }

 private:
  bool LinkOutputReady();
  void Delay();

  TBoard& board_;
  TBoardBlockMoves* block_moves_;  // the board's block moves; nullptr when it has none
  TBoardControlLines* control_lines_;
  uint16_t LinkPortBaseAddr = 0;
  uint16_t LinkInPortAddr = 0;
  uint16_t LinkOutPortAddr = 0;
  uint16_t LinkInStatusPortAddr = 0;
  uint16_t LinkOutStatusPortAddr = 0;
  uint16_t LinkResetErrorPortAddr = 0;
  uint16_t LinkAnalysePortAddr = 0;
  uint16_t LinkDmaRequestPortAddr = 0;
  uint16_t LinkInterruptEnablePortAddr = 0;
  uint16_t LinkInterruptChanSelectPortAddr = 0;
};
