// The built veldpeer program against a scripted server in this process: over its standard
// input and output as the exec: board starts it, and over a Unix socket it listens on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/loopback.h"
#include "tests/tools/veldpeer/fake_server.h"

namespace veldpeer {
namespace {

using testing::TFakeServer;

// The tests start the real program as a child process and play the server's side of the link
// themselves, then compare the child's exit status, its log and the requests it sent. RunPeer does
// the forking and waiting. Over standard input and output it also plays the far end's steps in the
// calling thread; in the socket tests it gets no far end and runs on a second thread, while the
// test body plays the steps on the connected socket. In both arrangements the far end is closed
// before the child is waited for or the thread joined, so a script waiting for the end of the link
// can finish.
const std::string PEER = std::string(VELDHOST_BUILD_DIR) + "/veldpeer";

class PeerLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/veldpeer-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before the program is started.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // A file that does not exist reads as an empty string, so a run that never opened its log can
  // still be compared.
  std::string Slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Starts the program with its standard input and output as the link (or /dev/null when
  // stdio is false), plays the steps against it and returns its exit status.
  int RunPeer(const std::vector<std::string>& args, const std::vector<std::string>& steps,
              TFakeServer* far_end, bool stdio = true) {
    // down carries bytes from the far end to the program and up carries them back; index 0 is the
    // end to read from.
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      if (stdio) {
        dup2(down[0], STDIN_FILENO);
        dup2(up[1], STDOUT_FILENO);
      }
      // Once duplicated, the originals have to go. A copy of down[1] kept in the child would hold
      // its own standard input open, and it would never see the far end close.
      close(down[0]);
      close(down[1]);
      close(up[0]);
      close(up[1]);
      std::vector<char*> argv{const_cast<char*>(PEER.c_str())};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      // execv finds the end of the arguments by this null pointer. The strings belong to PEER and
      // args, which outlive the call.
      argv.push_back(nullptr);
      execv(PEER.c_str(), argv.data());
      // Reached only if execv failed. _exit skips the exit handlers and the buffered output the
      // child copied from the test process.
      _exit(127);
    }
    // With up[1] still open here, a far end waiting in "read" would not notice the program's exit
    // and would sit out its poll timeout of 10000 ms.
    close(down[0]);
    close(up[1]);
    if (far_end != nullptr) {
      far_end->ReadFd = up[0];
      far_end->WriteFd = down[1];
      far_end->Play(steps);
      // Has to come before waitpid, since a program waiting for the end of the link would
      // otherwise never exit. It does nothing if a step already closed the far end.
      far_end->Close();
    } else {
      close(up[0]);
      close(down[1]);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
};

TEST_F(PeerLoopback, AScriptRunsOverStandardInputAndOutput) {
  const std::string script = Write("run.peer",
                                   "boot 3\n"
                                   "send SP_OPEN \"$DIR/out.txt\" SPT_BINARY SPM_OUTPUT\n"
                                   "expect SPR_OK ->id\n"
                                   "send SP_WRITE $id \"id $id\\r\\n\"\n"
                                   "expect SPR_OK 6\n"
                                   "echo \"opened $id\"\n"
                                   "send SP_EXIT SPS_SUCCESS\n"
                                   "expect SPR_OK\n"
                                   "expect-eof\n");
  const std::string log = dir_ + "/log.txt";
  TFakeServer server{-1, -1, {}, false};
  // The first reply carries the id 4 in four bytes, low byte first, and the script repeats it in
  // its next request. The second carries the count 6, the length of "id 4" with its carriage
  // return and line feed.
  const int status = RunPeer({script, "--log=" + log, "DIR=" + dir_},
                             {"send 010203", "read", "reply 00 04000000", "read", "reply 00 0600",
                              "read", "reply 00", "close"},
                             &server);
  EXPECT_EQ(status, 0) << Slurp(log);
  EXPECT_EQ(Slurp(log), "opened 4\n");
  // Every byte that came out of standard output belongs to a packet, each in one piece.
  std::string name_hex;
  // Each byte becomes two hex digits and a space, so name_hex.size() / 3 gives the path's length
  // back.
  for (unsigned char c : dir_ + "/out.txt")
    name_hex += TFakeServer::Hex(std::string(1, static_cast<char>(c))) + " ";
  ASSERT_EQ(server.Requests.size(), 3u);
  // The far end keeps a request without its two size bytes, so the tag comes first. The name's
  // length follows as two bytes, low byte first; the high one is written as 0, which holds for
  // paths shorter than 256 bytes.
  EXPECT_EQ(server.Requests[0],
            "0a " + TFakeServer::Hex(std::string{static_cast<char>(name_hex.size() / 3), 0}) + " " +
                name_hex + "01 02");
  EXPECT_EQ(server.Requests[1], "0d 04 00 00 00 06 00 69 64 20 34 0d 0a");
  EXPECT_EQ(server.Requests[2], "23 ff c9 9a 3b");
}

TEST_F(PeerLoopback, ExitStatusesAndTheirMessages) {
  // In the first row the reply's 6e is 110, the letter n, where the script wants y, which is 121.
  // The script stops there, so the server's last "read" meets the end of the link and not a second
  // request.
  const struct {
    const char* Name;
    const char* Script;
    std::vector<std::string> Extra;  // more arguments
    std::vector<std::string> Server;
    int Status;
    const char* Log;
  } cases[] = {
      {"a failed expectation",
       "boot 1\nsend SP_GETKEY\nexpect 0 'y'\nsend SP_GETKEY\n",
       {},
       {"send 00", "read", "reply 00 6e", "read"},
       1,
       "run.peer:3: expected SP_GETKEY key 121, came 110"},
      {"the server ends the link",
       "send SP_CORE\nexpect 0\n",
       {},
       {"read", "close"},
       1,
       "run.peer:2: expected a reply to the request, came the end of the link"},
      {"a bad script sends nothing",
       "send SP_GETKEY\nexpect 0 ->\n",
       {},
       {"read"},
       2,
       "run.peer:2: bad capture ->"},
      {"an unknown option", "end\n", {"--bogus"}, {}, 2, ""},
      {"a stray argument", "end\n", {"not-a-variable"}, {}, 2, ""},
      {"an unused variable is fine", "end\n", {"X=1"}, {}, 0, ""},
  };
  for (const auto& row : cases) {
    const std::string script = Write("run.peer", row.Script);
    const std::string log = dir_ + "/log.txt";
    // The rows share one log path. Without this, a row that writes no log would be checked against
    // the text of the row before.
    std::remove(log.c_str());
    std::vector<std::string> args{script, "--log=" + log};
    args.insert(args.end(), row.Extra.begin(), row.Extra.end());
    TFakeServer server{-1, -1, {}, false};
    EXPECT_EQ(RunPeer(args, row.Server, &server), row.Status) << row.Name << ": " << Slurp(log);
    EXPECT_NE(Slurp(log).find(row.Log), std::string::npos) << row.Name << ": " << Slurp(log);
    // Status 2 has to come before anything is sent. The bad script's row offers a "read" all the
    // same, so a request sent too early would be recorded and caught.
    if (row.Status == 2) {
      EXPECT_TRUE(server.Requests.empty()) << row.Name;
    }
  }
}

TEST_F(PeerLoopback, ListensForTheServersConnection) {
  const std::string script = Write("listen.peer", "send SP_CMDLINE 0\nexpect 0 \"demo\"\n");
  const std::string socket_path = dir_ + "/link.sock";
  const std::string log = dir_ + "/log.txt";
  std::thread peer_thread;
  int status = -1;
  // RunPeer returns only when the program has exited, so it needs a thread of its own. status is
  // written there and may be read only after the join.
  peer_thread = std::thread([&] {
    status = RunPeer({script, "--listen=unix:" + socket_path, "--log=" + log}, {}, nullptr, false);
  });

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  int fd = -1;
  // The socket can be reached only once the program listens on it, so connecting is tried up to
  // 500 times, 10 ms apart, about five seconds in all. Each try takes a new socket, as one whose
  // connect failed is not reliably usable again.
  for (int attempt = 0; attempt < 500 && fd < 0; ++attempt) {
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      fd = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_GE(fd, 0);
  TFakeServer server{fd, fd, {}, false};
  // The reply holds the length 4 and the bytes of "demo". The last "read" keeps the link open
  // until the program ends it, and adds nothing to Requests.
  server.Play({"read", "reply 00 0400 64656d6f", "read"});
  server.Close();
  peer_thread.join();
  EXPECT_EQ(status, 0) << Slurp(log);
  EXPECT_EQ(server.Requests, std::vector<std::string>{"28 00"});
}

TEST_F(PeerLoopback, ConnectsToAListeningServerOverTcp) {
  uint16_t port = 0;
  const int listener = BoundLoopbackSocket(port);
  ASSERT_GE(listener, 0);
  // Listening before the program starts lets its connection wait in the queue until accept, so no
  // retries are needed here.
  ASSERT_EQ(listen(listener, 1), 0);
  const std::string target = "tcp:127.0.0.1:" + std::to_string(port);
  const std::string script =
      Write("connect.peer", "boot 2\nsend SP_POLLKEY\nexpect SPR_NOT_IMPLEMENTED 0\n");
  const std::string log = dir_ + "/log.txt";
  int status = -1;
  std::thread peer_thread([&] {
    status = RunPeer({script, "--connect=" + target, "--log=" + log}, {}, nullptr, false);
  });
  const int fd = accept(listener, nullptr, nullptr);
  close(listener);
  ASSERT_GE(fd, 0);
  TFakeServer server{fd, fd, {}, false};
  // The two zero bytes answer "boot 2", and the reply's 01 is the result the script knows as
  // SPR_NOT_IMPLEMENTED.
  server.Play({"send 0000", "read", "reply 01 00", "read"});
  server.Close();
  peer_thread.join();
  EXPECT_EQ(status, 0) << Slurp(log);
  EXPECT_EQ(server.Requests, std::vector<std::string>{"1f"});
}

}  // namespace
}  // namespace veldpeer
