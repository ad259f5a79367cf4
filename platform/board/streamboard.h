// An emulated B008 board whose link is a byte stream: a pipe pair to a network program that the
// board starts itself, or a connected socket to a network or emulator that waits for us.
//
// The registers (offsets from the base given by UseBase, 0x150 until then; see board.h):
//   0x00  input data     read: the next received byte (0 when none is waiting)
//   0x01  output data    write: one byte for the link, kept in the output buffer
//   0x02  input status   read: bit 0 set while a received byte is waiting
//   0x03  output status  read: bit 0 set while the output buffer has room and the link is intact
//   0x10  reset / error  read: bit 0 clear once the link has broken and every byte received
//                        before the break has been read; write: 1 then 0 is the reset pulse
//   0x11, 0x13, 0x14     written values are kept; they change nothing
// Other offsets read as 0 and ignore writes.
//
// Timing. A status read that finds the link not ready first waits up to about 1 ms for it, and a
// reset/error read on an intact link waits up to about 1 ms for it to break: so the driver's
// 1002 failing reads last about a second, as the network expects of a slow link, and a main loop
// that only polls sleeps instead of spinning. The one exception: for 100 microseconds after
// output has gone out, an input status read looks for the answer without sleeping, since a
// network in lock step answers within that time and waking from a sleep would cost more. Reads
// and writes that the buffers can serve make no system call.
//
// Output is buffered and written to the stream when the buffer fills, when the driver has handed
// over a whole packet, whenever the input status or the reset/error register is read, at a reset
// and at Close: one write per packet, not per byte.
//
// A network started by the board ("exec") runs under /bin/sh -c COMMAND in its own process
// group: its standard input receives what goes down the link, its standard output is what comes
// up, its standard error is ours. It is started at each reset pulse (the release of reset) or, if
// the link is used before any reset, at that first use; asserting reset ends the one before.
// Ending a network ends its process group: what is left of it a moment after the end of its input
// (the network itself, or what it started in the background) gets SIGTERM, then SIGKILL.
// A socket link stays connected across resets.
//
// The control lines of a started network. Beside its link the network gets one end of a socket
// pair as descriptor 3, named by VELDHOST_CONTROL_FD=3 in its environment: ASCII lines ending in
// LF, a word and its arguments separated by single spaces. The board sends "reset" when reset is
// released (after starting the fresh network), "analyse" instead when reset is pulsed while the
// analyse register is 1 (the running network is then kept: it stops its processors, answers
// "analysed" and takes the next bytes on its link as after a reset), "post-mortem" to ask for a
// report and "symbols PATH" for the boot file's symbols. The network may send "error" (the error
// line: the reset/error register then reads bit 0 clear until the next reset), "stopped" (none
// of its processes can run again), "post-mortem N" followed by N bytes of report, and
// "analysed". A line it does not know is ignored; a line longer than 4096 bytes, or a channel
// that breaks, ends the control channel alone. A network that never uses descriptor 3 is served
// exactly as one that does not know of it. A socket link has no control channel.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/board/board.h"
#include "platform/runtime/filedescriptor.h"

class TStreamBoard : public TBoard, public TBoardBlockMoves, public TBoardControlLines {
 public:
  // A link over a connected stream socket (or one end of a socket pair).
  explicit TStreamBoard(TFileDescriptor socket);
  // A link to a network program that the board starts with /bin/sh -c command.
  static std::unique_ptr<TStreamBoard> ForCommand(std::string command);
  ~TStreamBoard() override;
  TStreamBoard(const TStreamBoard&) = delete;
  TStreamBoard& operator=(const TStreamBoard&) = delete;

  // ^TBoard
  uint8_t In(uint16_t port) override;
  void Out(uint16_t port, uint8_t value) override;
  void UseBase(uint16_t base) override { base_ = base; }
  void Close() override;
  bool LinkEnded() override;
  size_t WakeDescriptors(pollfd* fds, bool link_input) override;

  // ^TBoardControlLines
  bool NetworkStopped() override;
  void NetworkSymbols(const std::string& path) override;
  bool PostMortem(std::string& text, int wait_ms) override;
  void AskPostMortem() override;

  // ^TBoardBlockMoves
  size_t TakeReadyInput(uint8_t* bytes, size_t count) override;
  size_t PutReadyOutput(const uint8_t* bytes, size_t count) override;
  void PacketSent() override;

 private:
  TStreamBoard() = default;

  bool LinkUp();
  void StartNetwork();
  void EndNetwork();
  void CloseDescriptors();

  uint8_t InputStatus();
  uint8_t OutputStatus();
  uint8_t ResetErrorStatus();
  uint8_t ReadInputData();
  void WriteOutputData(uint8_t value);
  void WriteResetRegister(uint8_t value);

  bool InputWaiting() const { return in_pos_ < in_end_; }
  bool OutputPending() const { return out_begin_ < out_end_; }
  void FillInput();
  void Flush();
  void FlushWithin(int wait_ms);
  void WaitForHangUp(int wait_ms);

  void ReadControl();
  void TakeControlLine(const std::string& line);
  void SendControl(const std::string& line);
  void EndControl();
  void ClearControlState();

  std::string command_;  // empty for a socket link
  // Where the link's bytes come up; for a socket, where they go down as well.
  TFileDescriptor in_fd_;
  TFileDescriptor out_fd_;  // where they go down to a started network; empty for a socket
  int OutFd() const { return out_fd_.Valid() ? out_fd_.Get() : in_fd_.Get(); }
  bool is_socket_ = false;
  pid_t network_pid_ = 0;
  bool started_once_ = false;
  bool broken_ = false;
  bool closed_ = false;

  uint16_t base_ = 0x150;
  bool reset_asserted_ = false;
  bool analyse_reset_ = false;  // the reset now asserted keeps the network (analyse mode)
  uint8_t analyse_ = 0;
  uint8_t interrupt_enable_ = 0;
  uint8_t interrupt_channel_select_ = 0;

  std::vector<uint8_t> in_buf_;
  size_t in_pos_ = 0;
  size_t in_end_ = 0;
  std::vector<uint8_t> out_buf_;  // bytes out_begin_ to out_end_ are still to be written
  size_t out_begin_ = 0;
  size_t out_end_ = 0;
  std::chrono::steady_clock::time_point answer_expected_until_{};

  // The control channel of a started network; empty for a socket link or once it has ended.
  TFileDescriptor control_fd_;
  std::string control_in_;     // received bytes not yet taken as a line
  size_t report_missing_ = 0;  // bytes of a post-mortem still to come after its line
  std::string report_coming_;  // the post-mortem being received
  std::string report_;         // the last whole post-mortem since the reset
  bool have_report_ = false;
  bool report_asked_ = false;  // a fresh report was asked for and has not come yet
  bool error_raised_ = false;
  bool stopped_ = false;
};
