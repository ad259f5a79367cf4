#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
#include <sys/io.h>
#endif

#include "linkinterface/linkinte.h"
#include "platform/board/isaboard.h"
#include "platform/board/streamboard.h"
#include "tests/support/halt.h"
#include "tests/support/loopback.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using TBytes = std::vector<uint8_t>;

long MillisecondsSince(TClock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count());
}

// A directory of its own for the test, removed at the end.
class TTempDir {
 public:
  TTempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "veldhost-link-XXXXXX").string();
    Path = mkdtemp(pattern.data());
  }
  ~TTempDir() { std::filesystem::remove_all(Path); }
  std::filesystem::path Path;
};

TEST(MakeBoard, NamesTheBoardOrSaysWhatIsWrong) {
  struct TRow {
    const char* LinkValue;
    const char* ErrorPart;  // nullptr: a board
    bool LinkDown = false;  // a good value whose link could not be made
  };
  const std::string long_path = "unix:/" + std::string(120, 'p');
  const TRow rows[] = {
      {"isa", nullptr},
      {"exec:cat", nullptr},
      {"exec:echo a:b", nullptr},
      {"", "unknown link"},
      {"ISA", "unknown link"},
      {"serial:/dev/ttyS0", "unknown link"},
      {"exec", "missing ':'"},
      {"exec:", "the command is empty"},
      {"exec:  \t", "the command is empty"},
      {"unix", "missing ':'"},
      {"unix:", "the socket path is empty"},
      {long_path.c_str(), "the socket path is longer than"},
      {"unix:/nonexistent-veldhost-dir/link", "cannot connect: No such file or directory", true},
      {"tcp", "missing ':'"},
      {"tcp:", "missing ':PORT'"},
      {"tcp:localhost", "missing ':PORT'"},
      {"tcp:localhost:", "bad port ''"},
      {"tcp:localhost:http", "bad port 'http'"},
      {"tcp:localhost:0", "bad port '0'"},
      {"tcp:localhost:65536", "bad port '65536'"},
      {"tcp:localhost:-1", "bad port '-1'"},
      {"tcp::5000", "the host is empty"},
      {"listen-unix", "missing ':'"},
      {"listen-unix:", "the socket path is empty"},
      {"listen-unix:/nonexistent-veldhost-dir/link", "cannot listen: No such file", true},
      {"listen-tcp", "missing ':'"},
      {"listen-tcp:", "the port is empty"},
      {"listen-tcp:65536", "bad port '65536'"},
      {"listen-tcp:127.0.0.1:x", "bad port 'x'"},
      {"listen-tcp::5000", "the host is empty"},
      {"listen-tcp:192.0.2.1:5000", "'192.0.2.1' is not a loopback address"},
  };
  for (const TRow& row : rows) {
    std::string error = "stale";
    bool link_down = !row.LinkDown;
    auto board = MakeBoard(row.LinkValue, error, &link_down);
    EXPECT_EQ(link_down, row.LinkDown) << row.LinkValue;
    if (!row.ErrorPart) {
      EXPECT_NE(board, nullptr) << row.LinkValue << ": " << error;
      EXPECT_EQ(error, "") << row.LinkValue;
      continue;
    }
    EXPECT_EQ(board, nullptr) << row.LinkValue;
    EXPECT_NE(error.find(row.ErrorPart), std::string::npos) << row.LinkValue << ": " << error;
    EXPECT_EQ(error.rfind("--link=", 0), 0u) << row.LinkValue << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << row.LinkValue;
  }
}

bool PortAccessGrantedHere() {
#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
  if (ioperm(0x150, B008_PORT_COUNT, 1) != 0) return false;
  ioperm(0x150, B008_PORT_COUNT, 0);
  return true;
#else
  return false;
#endif
}

TEST(IsaBoard, WithoutPortAccessTheBoardIsAbsentAndSaysWhyOnce) {
  if (PortAccessGrantedHere())
    GTEST_SKIP() << "this process may drive real ports; not touching them";
  TIsaBoardSetup setup;
  setup.PortDevice = "/nonexistent-veldhost-dir/port";
  TIsaBoard board(setup);
  testing::internal::CaptureStderr();
  TLinkInterface link(board);
  EXPECT_FALSE(link.LinkInputReady());
  EXPECT_TRUE(link.LinkError());
  const uint8_t byte = 0;
  auto halt = HaltOf([&] { link.SendBlock(&byte, 1); });
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(halt);
  EXPECT_EQ(halt->ExitCode, LINK_OUTPUT_SLOW_ERROR);
  EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
  EXPECT_NE(said.find("0x150-0x16F: "), std::string::npos) << said;
  EXPECT_NE(said.find("/nonexistent-veldhost-dir/port: No such file"), std::string::npos) << said;
}

// A board the person did not choose (no --link) says, after why it has no access, what to use.
TEST(IsaBoard, WithoutPortAccessTheAdviceFollowsTheReason) {
  TIsaBoardSetup setup;
  setup.UseIoperm = false;  // never the real ports
  setup.PortDevice = "/nonexistent-veldhost-dir/port";
  setup.NoAccessAdvice = "the emulated network is --link=exec:veldnet";
  TIsaBoard board(setup);
  testing::internal::CaptureStderr();
  TLinkInterface link(board);
  EXPECT_TRUE(link.LinkError());
  const std::string said = testing::internal::GetCapturedStderr();
  const size_t second = said.find('\n') + 1;
  EXPECT_EQ(said.substr(second), "veldhost: the emulated network is --link=exec:veldnet\n") << said;
}

// Without ioperm the ports are bytes of /dev/port at the port's offset; here a plain file stands
// in for it. The ids are given up at the network's first reset and never again: not at the
// driver's start-up writes (the configuration may still move the base), nor at later resets.
TEST(IsaBoard, PortDeviceWhereIopermIsNotAvailable) {
  TTempDir dir;
  const std::string device = (dir.Path / "port").string();
  {
    std::string bytes(0x400, '\0');
    bytes[0x150] = 0x5A;
    bytes[0x300] = 0x77;  // input data at a base the configuration gives
    std::ofstream(device, std::ios::binary) << bytes;
  }
  int given_up = 0;
  TIsaBoardSetup setup;
  setup.UseIoperm = false;
  setup.PortDevice = device;
  setup.AfterPortsGranted = [&] { ++given_up; };
  TIsaBoard board(setup);
  TLinkInterface link(board);
  EXPECT_EQ(given_up, 0) << "the start-up writes are no reset";
  EXPECT_FALSE(link.LinkInputReady()) << "the start-up write cleared the input status";
  board.Out(0x152, 0x01);  // as a board with a byte waiting would show
  EXPECT_TRUE(link.LinkInputReady());
  uint8_t got = 0;
  link.GetBlock(&got, 1);
  EXPECT_EQ(got, 0x5A);
  board.Out(0x151, 0x42);
  link.ResetB008Board(false);
  EXPECT_EQ(given_up, 1);
  link.ResetB008Board(true);
  EXPECT_EQ(given_up, 1);

  link.SetPortAddresses(0x300);
  EXPECT_EQ(board.In(0x300), 0x77);
  board.Out(0x301, 0x33);
  EXPECT_EQ(board.In(0x150), 0) << "a port outside the block in use is absent";

  std::ifstream in(device, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 0x400u);
  EXPECT_EQ(bytes[0x151], 0x42);
  EXPECT_EQ(bytes[0x160], 0x00) << "reset released last";
  EXPECT_EQ(bytes[0x301], 0x33);
  EXPECT_EQ(bytes[0x164], 8) << "the start-up write of the interrupt channel select";
  EXPECT_EQ(bytes[0x314], 0) << "the start-up writes are not made again at a new base";
}

// ---- the emulated board over a program ---------------------------------------------------------

std::unique_ptr<TBoard> Exec(const std::string& command) {
  std::string error;
  auto board = MakeBoard("exec:" + command, error);
  EXPECT_NE(board, nullptr) << error;
  return board;
}

TBytes Received(TLinkInterface& link, size_t count) {
  TBytes bytes(count);
  link.GetBlock(bytes.data(), static_cast<uint16_t>(count));
  return bytes;
}

std::string ReceivedLine(TLinkInterface& link) {
  std::string line;
  for (uint8_t c = 0; (c = Received(link, 1)[0]) != '\n';) line += static_cast<char>(c);
  return line;
}

void ExpectPacketEchoed(TLinkInterface& link) {
  TLinkPacket packet;
  PushByte(&packet, 42);
  PushLongInt(&packet, -2);
  TLinkString s;
  StringToLinkString("echo", s);
  PushLinkString(&packet, s);
  link.SendPacket(&packet);
  TLinkPacket back;
  link.GetPacket(&back);
  ASSERT_EQ(back.PacketSize, packet.PacketSize);
  EXPECT_EQ(TBytes(back.PacketData, back.PacketData + back.PacketSize),
            TBytes(packet.PacketData, packet.PacketData + packet.PacketSize));
}

TEST(ExecBoard, EchoingNetworkStartedAtResetOrAtFirstUse) {
  for (bool reset : {true, false}) {
    auto board = Exec("cat");
    TLinkInterface link(*board);
    if (reset) link.ResetB008Board(false);
    ExpectPacketEchoed(link);
    EXPECT_FALSE(link.LinkError());
    board->Close();
  }
}

TEST(ExecBoard, EachResetEndsTheNetworkAndStartsAFreshOne) {
  auto board = Exec("echo $$; exec cat");
  TLinkInterface link(*board);
  link.ResetB008Board(false);
  const pid_t first = std::atoi(ReceivedLine(link).c_str());
  link.ResetB008Board(false);
  const pid_t second = std::atoi(ReceivedLine(link).c_str());
  EXPECT_GT(first, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(kill(first, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the first network is ended and reaped";
  ExpectPacketEchoed(link);
}

TEST(ExecBoard, NetworkThatEndsRaisesTheErrorFlagAfterItsLastBytes) {
  auto board = Exec("printf ab");
  TLinkInterface link(*board);
  link.ResetB008Board(false);
  for (int i = 0; i < 300; ++i)  // long after the end: its bytes are still to be read
    ASSERT_FALSE(link.LinkError()) << "read " << i;
  EXPECT_EQ(Received(link, 2), (TBytes{'a', 'b'}));
  bool raised = false;
  for (int i = 0; i < 3000 && !raised; ++i) {
    raised = link.LinkError();
    if (!raised) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(raised);
  EXPECT_FALSE(link.LinkInputReady());
}

TEST(ExecBoard, NetworkThatNeverReadsStallsOutputIntoSlowOutputError) {
  auto board = Exec("exec sleep 30");
  TLinkInterface link(*board);
  std::vector<uint8_t> block(32768, 0x55);
  const auto start = TClock::now();
  TClock::time_point stalled{};
  auto halt = HaltOf([&] {
    for (int i = 0; i < 1000; ++i) {
      stalled = TClock::now();
      link.SendBlock(block.data(), static_cast<uint16_t>(block.size()));
    }
  });
  ASSERT_TRUE(halt);
  EXPECT_EQ(halt->ExitCode, LINK_OUTPUT_SLOW_ERROR);
  EXPECT_GE(MillisecondsSince(stalled), 900) << "1002 reads of about 1 ms each";
  EXPECT_LT(MillisecondsSince(start), 10000);
  const auto closing = TClock::now();
  board->Close();  // the network ignores the end of its input: it is terminated
  EXPECT_LT(MillisecondsSince(closing), 2000);
}

TEST(ExecBoard, CloseDeliversBufferedOutputAndEndsAStubbornNetwork) {
  TTempDir dir;
  const auto file = dir.Path / "down";
  auto board =
      Exec("trap '' TERM; echo $$; cat > '" + file.string() + "'; while :; do sleep 1; done");
  TLinkInterface link(*board);
  const pid_t pid = std::atoi(ReceivedLine(link).c_str());
  const std::string text = "last words";
  link.SendBlock(text.data(), static_cast<uint16_t>(text.size()));  // still in the buffer
  const auto closing = TClock::now();
  board->Close();
  EXPECT_LT(MillisecondsSince(closing), 2000);
  EXPECT_EQ(kill(pid, 0), -1) << "killed and reaped";
  std::ifstream written(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), text);
}

// Running, not ended: a process that has ended but that its parent has not reaped yet is not.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text(std::istreambuf_iterator<char>(stat), {});
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= text.size()) return false;
  const char state = text[name_end + 2];
  return state != 'Z' && state != 'X';
}

// What the network started in the background (the shell's '&') is part of it: the end of the run
// and a reset end its whole process group, whether the network itself is still running or not.
TEST(ExecBoard, CloseAndResetEndTheNetworksWholeProcessGroup) {
  struct TRow {
    const char* Name;
    const char* Command;
    bool ByReset;
  };
  const TRow rows[] = {
      {"network running, close", "sleep 31 & echo $!; exec cat", false},
      {"network running, reset", "sleep 31 & echo $!; exec cat", true},
      {"network ended, close", "sleep 31 & echo $!", false},
      {"network ended, reset", "sleep 31 & echo $!", true},
      {"stubborn, close", "trap '' TERM; sleep 31 & echo $!; exec cat", false},
  };
  for (const TRow& row : rows) {
    auto board = Exec(row.Command);
    TLinkInterface link(*board);
    link.ResetB008Board(false);
    const pid_t background = std::atoi(ReceivedLine(link).c_str());
    ASSERT_GT(background, 0) << row.Name;
    ASSERT_TRUE(Running(background)) << row.Name;
    const auto ending = TClock::now();
    if (row.ByReset) {
      link.ResetB008Board(false);
      const pid_t next = std::atoi(ReceivedLine(link).c_str());
      EXPECT_TRUE(Running(next)) << row.Name << ": the fresh network's own";
      board->Close();
      EXPECT_FALSE(Running(next)) << row.Name << ": ended at the close";
    } else {
      board->Close();
    }
    EXPECT_FALSE(Running(background)) << row.Name;
    EXPECT_LT(MillisecondsSince(ending), 3000) << row.Name;
  }
}

// An input status read waits about 1 ms (the driver's time-out counts them); the error flag's
// read does not wait: an idle server waits on the board's descriptors instead.
TEST(ExecBoard, IdleLinkWaitsInsteadOfSpinning) {
  auto board = Exec("exec cat");
  TLinkInterface link(*board);
  const auto start = TClock::now();
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(link.LinkInputReady());
    ASSERT_FALSE(link.LinkError());
  }
  EXPECT_GE(MillisecondsSince(start), 90) << "each input status read waits about 1 ms";
  pollfd wake[TBoard::MAX_WAKE_DESCRIPTORS];
  const size_t count = board->WakeDescriptors(wake, true);
  ASSERT_GE(count, 1u) << "the board can say when its link is ready";
  EXPECT_EQ(poll(wake, count, 50), 0) << "an idle network wakes nobody";
  const uint8_t byte = 'x';
  link.SendBlock(&byte, 1);
  dynamic_cast<TBoardBlockMoves&>(*board).PacketSent();  // the byte goes; cat echoes it
  EXPECT_EQ(poll(wake, board->WakeDescriptors(wake, true), 2000), 1) << "the echo wakes it";

  // Bytes a status read took in are the board's already and wake no descriptor: while any is
  // unread the board offers none, so that its user looks again instead of sleeping through them.
  const uint8_t more[] = {'y', 'z'};
  link.SendBlock(more, 2);
  dynamic_cast<TBoardBlockMoves&>(*board).PacketSent();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // cat echoes them behind 'x'
  ASSERT_TRUE(link.LinkInputReady());
  EXPECT_EQ(board->In(0x150 + B008_INPUT_DATA), 'x');
  EXPECT_EQ(board->WakeDescriptors(wake, true), 0u) << "'y' and 'z' are held";
  EXPECT_EQ(board->In(0x150 + B008_INPUT_DATA), 'y');
  EXPECT_EQ(board->In(0x150 + B008_INPUT_DATA), 'z');
  EXPECT_GE(board->WakeDescriptors(wake, true), 1u) << "nothing held: the link is waited on";
}

// ---- the control lines of a started network ---------------------------------------------------

// A reset in analyse mode keeps the running network and tells it; a plain reset starts a fresh
// one and tells that one. The network here echoes its control lines up its link.
TEST(ExecBoard, AnalyseResetKeepsTheNetworkAPlainResetStartsAFreshOne) {
  auto board = Exec("echo $$; while read -r line <&3; do echo \"$line\"; done");
  TLinkInterface link(*board);
  link.ResetB008Board(false);
  const std::string first = ReceivedLine(link);
  EXPECT_EQ(ReceivedLine(link), "reset");
  link.ResetB008Board(true);
  EXPECT_EQ(ReceivedLine(link), "analyse") << "the same network, told";
  link.ResetB008Board(false);
  const std::string second = ReceivedLine(link);
  EXPECT_NE(second, first);
  EXPECT_EQ(ReceivedLine(link), "reset");
}

// What the network says on its channel: the error line, its stop, its report; what it says
// wrongly ends the channel alone, and the link goes on as before.
TEST(ExecBoard, ControlLinesFromTheNetwork) {
  struct TRow {
    const char* Name;
    std::string Said;  // printf's format, written to descriptor 3
    bool Error;
    bool Stopped;
    const char* Report;  // nullptr: none
  };
  const std::string too_long(5000, 'x');
  const TRow rows[] = {
      {"error", "error\\n", true, false, nullptr},
      {"stopped with a report", "stopped\\npost-mortem 3\\nab\\n", false, true, "ab\n"},
      {"a report split across reads", "post-mortem 5\\nab", false, false, nullptr},
      {"unknown lines are ignored", "later-kind 1 2\\n\\nerror\\n", true, false, nullptr},
      {"a line too long ends the channel", too_long + "\\nerror\\n", false, false, nullptr},
      {"a bad report size ends the channel", "post-mortem x1\\nerror\\n", false, false, nullptr},
      {"an empty report", "post-mortem 0\\n", false, false, ""},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TTempDir dir;  // the network of the second reset says nothing
    const std::string once = (dir.Path / "said").string();
    auto board = Exec("[ -e '" + once + "' ] || { : > '" + once + "'; printf '" + row.Said +
                      "' >&3; }; exec cat");
    TLinkInterface link(*board);
    link.ResetB008Board(false);
    ExpectPacketEchoed(link);  // by now the network has said its lines
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(link.LinkError(), row.Error);
    EXPECT_EQ(link.NetworkStopped(), row.Stopped);
    std::string report;
    const bool reported = link.ControlLines()->PostMortem(report, 100);
    EXPECT_EQ(reported, row.Report != nullptr);
    if (row.Report != nullptr) {
      EXPECT_EQ(report, row.Report);
    }
    ExpectPacketEchoed(link);
    link.ResetB008Board(false);
    EXPECT_FALSE(link.LinkError()) << "a reset clears the error line";
    EXPECT_FALSE(link.NetworkStopped());
  }
}

// A network run with no control channel (a socket link) or one that never answers: the
// report's wait ends on time.
TEST(ExecBoard, PostMortemThatNeverComesEndsItsWait) {
  auto board = Exec("exec cat");
  TLinkInterface link(*board);
  link.ResetB008Board(false);
  std::string report;
  const auto start = TClock::now();
  EXPECT_FALSE(link.ControlLines()->PostMortem(report, 200));
  EXPECT_GE(MillisecondsSince(start), 150);
  EXPECT_LT(MillisecondsSince(start), 2000);
}

// ---- the emulated board over a socket ----------------------------------------------------------

TBytes PeerRead(int fd, size_t count) {
  TBytes bytes(count);
  size_t got = 0;
  while (got < count) {
    ssize_t n = read(fd, bytes.data() + got, count - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Server and peer trade one packet each way; then the peer hangs up.
void ExpectExchangeThenHangUp(TBoard& board, int peer) {
  TLinkInterface link(board);
  link.ResetB008Board(false);  // a socket link stays connected across a reset
  TLinkPacket reply;
  PushInt(&reply, 0x1234);
  link.SendPacket(&reply);
  EXPECT_FALSE(link.LinkInputReady());  // and this flushes the reply
  EXPECT_EQ(PeerRead(peer, 8), (TBytes{6, 0, 0x34, 0x12, 0, 0, 0, 0}));

  const uint8_t request[] = {3, 0, 'a', 'b', 'c'};
  ASSERT_EQ(write(peer, request, sizeof request), static_cast<ssize_t>(sizeof request));
  TLinkPacket got;
  link.GetPacket(&got);
  EXPECT_EQ(TBytes(got.PacketData, got.PacketData + got.PacketSize), (TBytes{'a', 'b', 'c'}));

  close(peer);
  bool raised = false;
  for (int i = 0; i < 3000 && !raised; ++i) {
    raised = link.LinkError();
    if (!raised) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(raised);
  const uint8_t byte = 0;
  auto halt = HaltOf([&] { link.SendBlock(&byte, 1); });
  ASSERT_TRUE(halt) << "a broken link takes no more bytes";
  EXPECT_EQ(halt->ExitCode, B008_BOARD_ERROR) << "a link that has ended is no slow link";
}

TEST(SocketBoard, UnixSocket) {
  TTempDir dir;
  const std::string path = (dir.Path / "link").string();
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  std::string error;
  auto board = MakeBoard("unix:" + path, error);
  ASSERT_NE(board, nullptr) << error;
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ExpectExchangeThenHangUp(*board, peer);
  close(listener);
}

TEST(SocketBoard, TcpOnLoopback) {
  uint16_t bound_port = 0;
  int listener = BoundLoopbackSocket(bound_port);
  ASSERT_GE(listener, 0);
  const std::string port = std::to_string(bound_port);
  ASSERT_EQ(listen(listener, 1), 0);
  std::string error;
  auto board = MakeBoard("tcp:127.0.0.1:" + port, error);
  ASSERT_NE(board, nullptr) << error;
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ExpectExchangeThenHangUp(*board, peer);

  close(listener);  // nobody listens on that port any more
  bool link_down = false;
  EXPECT_EQ(MakeBoard("tcp:127.0.0.1:" + port, error, &link_down), nullptr);
  EXPECT_NE(error.find("cannot connect: Connection refused"), std::string::npos) << error;
  EXPECT_TRUE(link_down);
}

// ---- links that wait for their network ---------------------------------------------------------

// A network that connects to address as soon as it can (within 5 s); -1 if it never could.
int ConnectWhenListening(const sockaddr* address, socklen_t length) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, address, length) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

sockaddr_un UnixSocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return address;
}

// The socket is the user's alone even under a umask that would let anybody in, it is seen while
// the server waits, and its name is gone once the network is connected.
TEST(ListeningBoard, UnixSocketWaitsForItsNetworkThenServesIt) {
  TTempDir dir;
  const std::string path = (dir.Path / "link").string();
  const mode_t old_mask = umask(0);
  auto network = std::async(std::launch::async, [&] {
    mode_t mode = 0;
    for (int i = 0; i < 500 && mode == 0; ++i) {
      struct stat status;
      if (lstat(path.c_str(), &status) == 0)
        mode = status.st_mode;
      else
        std::this_thread::sleep_for(10ms);
    }
    const sockaddr_un address = UnixSocketAddress(path);
    const int fd =
        ConnectWhenListening(reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return std::make_pair(mode, fd);
  });
  std::string error;
  testing::internal::CaptureStderr();
  auto board = MakeBoard("listen-unix:" + path, error, nullptr, 5000);
  const std::string said = testing::internal::GetCapturedStderr();
  umask(old_mask);
  const auto [mode, peer] = network.get();
  ASSERT_NE(board, nullptr) << error;
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(S_ISSOCK(mode));
  EXPECT_EQ(mode & 077, 0u) << std::oct << mode;  // nobody but the user
  EXPECT_EQ(said, "veldhost: waiting up to 5 s for a network to connect to unix:" + path + "\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  ExpectExchangeThenHangUp(*board, peer);
}

TEST(ListeningBoard, TcpBindsLoopbackUnlessAHostIsNamed) {
  for (const std::string host : {"", "127.0.0.1:", "[::1]:"}) {
    SCOPED_TRACE(host);
    const uint16_t port = FreeLoopbackPort();
    sockaddr_storage address{};
    socklen_t length;
    if (host.find("::1") != std::string::npos) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      v6->sin6_port = htons(port);
      length = sizeof *v6;
      const int probe = socket(AF_INET6, SOCK_STREAM, 0);
      const bool has_v6 = bind(probe, reinterpret_cast<sockaddr*>(&address), length) == 0;
      close(probe);
      if (!has_v6) continue;  // no IPv6 loopback here
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      v4->sin_port = htons(port);
      length = sizeof *v4;
    }
    auto network = std::async(std::launch::async, [&] {
      return ConnectWhenListening(reinterpret_cast<const sockaddr*>(&address), length);
    });
    std::string error;
    testing::internal::CaptureStderr();
    auto board = MakeBoard("listen-tcp:" + host + std::to_string(port), error, nullptr, 5000);
    const std::string said = testing::internal::GetCapturedStderr();
    const int peer = network.get();
    ASSERT_NE(board, nullptr) << error;
    ASSERT_GE(peer, 0);
    const std::string where = host.empty() ? "127.0.0.1:" : host;
    EXPECT_NE(said.find("connect to tcp:" + where + std::to_string(port) + "\n"), std::string::npos)
        << said;
    ExpectExchangeThenHangUp(*board, peer);
  }
}

TEST(ListeningBoard, NoNetworkWithinTheWaitIsAClearErrorAndLeavesNothing) {
  TTempDir dir;
  const std::string path = (dir.Path / "link").string();
  struct TRow {
    std::string LinkValue;
    std::string ErrorPart;
  };
  const TRow rows[] = {
      {"listen-unix:" + path, "no network connected to unix:" + path + " within 200 ms"},
      {"listen-tcp:0", "no network connected to tcp:127.0.0.1:"},
  };
  for (const TRow& row : rows) {
    std::string error;
    testing::internal::CaptureStderr();
    const auto start = TClock::now();
    bool link_down = false;
    auto board = MakeBoard(row.LinkValue, error, &link_down, 200);
    const long took_ms = MillisecondsSince(start);
    EXPECT_TRUE(link_down) << row.LinkValue << ": a link that could not be made";
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(board, nullptr) << row.LinkValue;
    EXPECT_NE(error.find(row.ErrorPart), std::string::npos) << row.LinkValue << ": " << error;
    EXPECT_EQ(error.rfind("--link=" + row.LinkValue + ": ", 0), 0u) << error;
    EXPECT_GE(took_ms, 190) << row.LinkValue;
    EXPECT_LT(took_ms, 2000) << row.LinkValue;
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

// A socket left by a server that was killed is taken over; anything else under the name is
// neither used nor removed.
TEST(ListeningBoard, StaleSocketIsReplacedOtherFilesAreKept) {
  TTempDir dir;
  const std::string stale = (dir.Path / "stale").string();
  const int old = socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un old_address = UnixSocketAddress(stale);
  ASSERT_EQ(bind(old, reinterpret_cast<const sockaddr*>(&old_address), sizeof old_address), 0);
  close(old);  // bound, never listened on, now nobody's
  std::string error;
  testing::internal::CaptureStderr();
  EXPECT_EQ(MakeBoard("listen-unix:" + stale, error, nullptr, 100), nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(error.find("no network connected"), std::string::npos) << error;

  const int live = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(live, reinterpret_cast<const sockaddr*>(&old_address), sizeof old_address), 0);
  ASSERT_EQ(listen(live, 1), 0);
  EXPECT_EQ(MakeBoard("listen-unix:" + stale, error, nullptr, 100), nullptr);
  EXPECT_NE(error.find("cannot listen: the path is in use"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::is_socket(stale));
  close(live);

  const std::string plain = (dir.Path / "plain").string();
  std::ofstream(plain) << "keep";
  EXPECT_EQ(MakeBoard("listen-unix:" + plain, error, nullptr, 100), nullptr);
  EXPECT_NE(error.find("cannot listen: the path is in use"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::is_regular_file(plain));
}

// Output is written whole, never byte by byte: a block when the next input status read comes, a
// packet as soon as its last byte is handed over.
TEST(SocketBoard, OutputLeavesWholeAtTheEndOfAPacketOrAtTheNextInputStatusRead) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  TStreamBoard board{TFileDescriptor(fds[0])};
  TLinkInterface link(board);
  uint8_t block[100];
  for (int i = 0; i < 100; ++i) block[i] = static_cast<uint8_t>(i);
  link.SendBlock(block, sizeof block);
  uint8_t seen[256];
  EXPECT_EQ(recv(fds[1], seen, sizeof seen, MSG_DONTWAIT), -1) << "a block waits";
  link.LinkInputReady();
  EXPECT_EQ(recv(fds[1], seen, sizeof seen, MSG_DONTWAIT), 100) << "the block in one piece";

  TLinkPacket packet;
  for (int i = 0; i < 100; ++i) PushByte(&packet, static_cast<uint8_t>(i));
  link.SendPacket(&packet);
  EXPECT_EQ(recv(fds[1], seen, sizeof seen, MSG_DONTWAIT), 102)
      << "the packet in one piece, at once";
  close(fds[1]);
}

// The block moves take only what the per-byte loop would have found ready: received bytes once
// the output before them has gone out, output while the buffer has room on an intact link.
TEST(SocketBoard, BlockMovesTakeWhatTheStatusReadsWouldFindReady) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  TStreamBoard board{TFileDescriptor(fds[0])};
  TLinkInterface link(board);
  uint8_t got[8] = {};
  EXPECT_EQ(board.TakeReadyInput(got, sizeof got), 0u) << "nothing received yet";

  const uint8_t request[] = {1, 2, 3, 4, 5};
  ASSERT_EQ(write(fds[1], request, sizeof request), static_cast<ssize_t>(sizeof request));
  while (!link.LinkInputReady()) {
  }
  const uint8_t reply = 9;
  link.SendBlock(&reply, 1);
  EXPECT_EQ(board.TakeReadyInput(got, sizeof got), 0u)
      << "output pending: the status read sends it first";
  EXPECT_TRUE(link.LinkInputReady());
  EXPECT_EQ(PeerRead(fds[1], 1), TBytes{9});
  EXPECT_EQ(board.TakeReadyInput(got, 2), 2u);
  EXPECT_EQ(board.TakeReadyInput(got + 2, sizeof got - 2), 3u);
  EXPECT_EQ(TBytes(got, got + 5), TBytes(request, request + 5));

  const TBytes big(70000, 0x5A);
  EXPECT_EQ(board.PutReadyOutput(big.data(), big.size()), 65536u) << "a full buffer takes no more";
  EXPECT_EQ(board.PutReadyOutput(big.data(), big.size()), 0u);

  close(fds[1]);
  for (int i = 0; i < 3000 && !link.LinkError(); ++i) {
  }
  EXPECT_TRUE(link.LinkError());
  EXPECT_EQ(board.PutReadyOutput(big.data(), 1), 0u) << "a broken link";
}

}  // namespace
