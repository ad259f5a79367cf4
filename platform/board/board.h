// A link adapter board as the port driver sees it: byte-wide registers in the I/O port space.
//
// The driver computes every register address from a base; the registers it uses, by offset:
//
//   offset  name                     read                         write
//   0x00    input data               one byte from the link       -
//   0x01    output data              -                            one byte down the link
//   0x02    input status             bit 0: a byte is waiting     0 at start-up
//   0x03    output status            bit 0: the link takes a byte 0 at start-up
//   0x10    reset / error            bit 0 clear: error flag      1 asserts reset, 0 releases it
//   0x11    analyse                  -                            1 asserts analyse, 0 releases it
//   0x12    DMA request              (never accessed)
//   0x13    interrupt enable         -                            0 at start-up
//   0x14    interrupt channel select -                            8 at start-up
//
// Boards: the real ISA board (port I/O), an emulated board whose link is a byte stream to a child
// process or a socket, and a simulated board for tests. MakeBoard, on the --link= value, is the
// one place that knows which is live. A board that holds the link's bytes in buffers may also
// offer block moves (TBoardBlockMoves), which the driver looks for once, when it is made.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

inline constexpr uint16_t B008_INPUT_DATA = 0x00;
inline constexpr uint16_t B008_OUTPUT_DATA = 0x01;
inline constexpr uint16_t B008_INPUT_STATUS = 0x02;
inline constexpr uint16_t B008_OUTPUT_STATUS = 0x03;
inline constexpr uint16_t B008_RESET_ERROR = 0x10;
inline constexpr uint16_t B008_ANALYSE = 0x11;
inline constexpr uint16_t B008_DMA_REQUEST = 0x12;
inline constexpr uint16_t B008_INTERRUPT_ENABLE = 0x13;
inline constexpr uint16_t B008_INTERRUPT_CHANNEL_SELECT = 0x14;
inline constexpr uint16_t B008_PORT_COUNT = 0x20;  // the block of ports a board decodes

inline constexpr uint8_t B008_STATUS_READY = 0x01;  // bit 0 of either status register
inline constexpr uint8_t B008_NO_ERROR = 0x01;      // bit 0 of the reset/error register

class TBoard {
 public:
  virtual ~TBoard() = default;

  // ^TBoard
  virtual uint8_t In(uint16_t port) = 0;
  virtual void Out(uint16_t port, uint8_t value) = 0;
  // The base the driver's addresses now derive from: our stand-in for the address jumpers of a
  // board, for the boards that need to know where they sit. Touches no register.
  virtual void UseBase(uint16_t /*base*/) {}
  // The end of the run: output still buffered goes out, the link is closed, and a network the
  // board started is ended, with what it started, if it is still running a moment later.
  virtual void Close() {}
  // The link has reported its end (end of file, a reset connection, a broken pipe, a network that
  // could not be started) and every byte received before it has been read: nothing will ever come
  // or go again. Touches no register. A board that cannot tell says false.
  virtual bool LinkEnded() { return false; }
  // The descriptors whose readiness ends a wait for this board: the link's input (with
  // link_input) or only its hang-up, and the control channel. Returns how many it wrote to fds
  // (at most MAX_WAKE_DESCRIPTORS); 0 for a board that cannot tell, which its user polls, and
  // while the board already holds what a wait would be for (input it has taken in, a raised
  // error line, a stopped network), which its user then finds at once.
  static constexpr size_t MAX_WAKE_DESCRIPTORS = 3;
  virtual size_t WakeDescriptors(pollfd* /*fds*/, bool /*link_input*/) { return 0; }
};

// The control lines of a board beside its link, where it has them (the emulated board over a
// network program that it starts): the network's report of its state, its symbols, and whether
// it can ever run again. The error line itself is the reset/error register's.
class TBoardControlLines {
 public:
  // The network said that none of its processes can ever run again; a reset clears it.
  virtual bool NetworkStopped() = 0;
  // Hands the network the symbol file beside the boot file just sent (an absolute path).
  virtual void NetworkSymbols(const std::string& path) = 0;
  // The network's post-mortem report: the one it sent last since the reset, or, when it sent
  // none, one asked for now and waited for up to wait_ms. False when there is none.
  virtual bool PostMortem(std::string& text, int wait_ms) = 0;
  // Asks the network for a fresh report; PostMortem then waits for that one.
  virtual void AskPostMortem() = 0;

 protected:
  ~TBoardControlLines() = default;
};

// Block moves for a board that holds the bytes already, beside its registers.
class TBoardBlockMoves {
 public:
  // Each byte taken or put here is one that the driver's per-byte loop would have moved after its
  // first status read found the link ready, with no other effect on the board. They return how
  // many bytes moved; 0 leaves the next byte to that loop.
  virtual size_t TakeReadyInput(uint8_t* bytes, size_t count) = 0;
  virtual size_t PutReadyOutput(const uint8_t* bytes, size_t count) = 0;
  // The driver has handed over the last byte of a packet: a board that holds output back may let
  // it go now. Touches no register.
  virtual void PacketSent() = 0;

 protected:
  ~TBoardBlockMoves() = default;
};

inline constexpr int DEFAULT_LISTEN_WAIT_MS = 60000;

// The board a --link= value names: "isa", "exec:COMMAND", "unix:PATH", "tcp:HOST:PORT", or a
// link that waits for its network to connect: "listen-unix:PATH", "listen-tcp:[HOST:]PORT".
// Returns nullptr and sets error to one line saying what was wrong for a value it does not know
// or a malformed one, or for a link that could not be made (the address and the system's reason);
// link_down, when given, tells the last case from the others.
//
// A listening link says on standard error where it waits, then waits up to listen_wait_ms for
// one connection and serves it as the unix: and tcp: links serve theirs; a wait that ends with
// no network is a link that could not be made. TCP listens on 127.0.0.1 unless HOST is given;
// PORT 0 takes any free port (the message names it). A Unix socket is made with the user's
// permissions only (none for group or others, whatever the umask), a stale one left by a server
// that is gone is replaced, and the name is removed when the wait ends: nobody else can connect
// to it then, and nothing is left behind. It is removed through its directory, held open, and
// only while the name still refers to the socket made; a path with a directory that another user
// may change (one not owned by the server's user or root, or one that others may write in
// without the sticky bit) is refused.
//
// A listening TCP link on a loopback address serves only a network of the server's own user, as
// the kernel's socket diagnostics tell; a connection of another user is closed and the wait goes
// on. An address beyond this machine is refused. listen_any_user lifts both.
//
// link_chosen false: the value is the default, not one the person gave; a board without port
// access then says that the emulated network is --link=exec:veldnet.
std::unique_ptr<TBoard> MakeBoard(std::string_view link_value, std::string& error,
                                  bool* link_down = nullptr,
                                  int listen_wait_ms = DEFAULT_LISTEN_WAIT_MS,
                                  bool listen_any_user = false, bool link_chosen = true);
