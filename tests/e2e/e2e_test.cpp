// build/veldhost run as a user runs it, against build/veldpeer playing the network from a script.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"
#include "version.h"

namespace {

const std::string VELDHOST = VELDHOST_BUILD_DIR "/veldhost";
const std::string VELDPEER = VELDHOST_BUILD_DIR "/veldpeer";

struct TRun {
  int Status = -1;  // the exit status, or -1 when it had to be killed
  std::string Out;
  std::string Err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class EndToEnd : public ::testing::Test {
 protected:
  // Runs veldhost in the test's directory with args, standard input from stdin_bytes (then its
  // end), and env added to the environment.
  TRun Run(const std::vector<std::string>& args, const std::string& stdin_bytes = "",
           const std::vector<std::string>& env = {}) {
    const std::string in = dir_.Write("stdin", stdin_bytes);
    const std::string out = dir_.Path("stdout");
    const std::string err = dir_.Path("stderr");
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.Root().c_str()) != 0) _exit(126);
      const int in_fd = open(in.c_str(), O_RDONLY);
      const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in_fd, 0);
      dup2(out_fd, 1);
      dup2(err_fd, 2);
      for (const int fd : {in_fd, out_fd, err_fd})
        if (fd > 2) close(fd);
      if (close_output_) close(1);
      if (descriptor_limit_ > 0) {
        const rlimit limit{descriptor_limit_, descriptor_limit_};
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv = {const_cast<char*>(VELDHOST.c_str())};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(VELDHOST.c_str(), argv.data());
      _exit(127);
    }
    if (during_run_) during_run_(pid);
    TRun run;
    bool timed_out = false;
    const int status = WaitOrKill(pid, std::chrono::seconds(30), timed_out);
    if (timed_out) ADD_FAILURE() << "veldhost did not end";
    if (WIFEXITED(status)) run.Status = WEXITSTATUS(status);
    run.Out = ReadFile(out);
    run.Err = ReadFile(err);
    return run;
  }

  // A configuration that boots from boot_bytes, with extra lines before the BOOT line.
  std::string Config(const std::string& boot_bytes = "", const std::string& extra_lines = "") {
    dir_.Write("net.btl", boot_bytes);
    dir_.Write("net.cfg", extra_lines + "BOOT net.btl\r\n");
    return "net.cfg";
  }

  // The server's arguments for a peer playing script: an exec: link, the stream console, a dump.
  std::vector<std::string> Args(const std::string& script, const std::string& config = "net.cfg") {
    dir_.Write("net.peer", script);
    return {"--link=exec:" + VELDPEER + " --trace --log=" + dir_.Path("peer.log") + " net.peer",
            "--console=stream", "--dump-screen=" + dir_.Path("screen.txt"), config};
  }

  std::string PeerLog() { return ReadFile(dir_.Path("peer.log")); }
  bool PeerHeld() { return PeerLog().find("every expectation held") != std::string::npos; }
  bool Dumped() { return std::filesystem::exists(dir_.Path("screen.txt")); }

  // Waits up to 10 s for text to appear in the file name of the test's directory.
  bool WaitForText(const std::string& name, const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (ReadFile(dir_.Path(name)).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TTempDir dir_;
  bool close_output_ = false;              // start veldhost with its standard output closed
  rlim_t descriptor_limit_ = 0;            // veldhost's limit of open descriptors; 0: ours
  std::function<void(pid_t)> during_run_;  // called with veldhost's pid once it is started
};

// Whether no process of the group is left, waiting up to 2 s for it.
bool GroupGone(pid_t group) {
  for (int i = 0; i < 200; ++i) {
    if (kill(-group, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(EndToEnd, BootBytesArriveInOrderAsOneStream) {
  std::string boot;
  for (int i = 0; i < 600; ++i) boot.push_back(static_cast<char>((i * 37 + i / 256) & 0xFF));
  Config(boot);
  const TRun run = Run(Args("boot-file net.btl\nsend SP_EXIT 0\nexpect SPR_OK\nend\n"));
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_TRUE(PeerHeld()) << PeerLog();
  const std::string screen = ReadFile(dir_.Path("screen.txt"));
  EXPECT_EQ(screen.size(), 25u * 81 + std::string("cursor 0 0\n").size());
}

TEST_F(EndToEnd, TimeAndConsoleOutput) {
  Config();
  const TRun run =
      Run(Args("send SP_TIME\nexpect-size 10\nsend SP_TIME b:1 b:2 b:3\nexpect SPR_ERROR 0 0\n"
               "send SP_WRITE 1 \"out\\r\\n\"\nexpect SPR_OK 5\n"
               "send SP_PUTS 2 \"err\"\nexpect SPR_OK 3\n"
               "send SP_EXIT 0\nexpect SPR_OK\nend\n"));
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_TRUE(PeerHeld()) << PeerLog();
  EXPECT_EQ(run.Out, "out\r\n");
  EXPECT_NE(run.Err.find("err\n"), std::string::npos) << run.Err;
  EXPECT_EQ(ReadFile(dir_.Path("screen.txt")).substr(0, 4), "out ");
}

TEST_F(EndToEnd, KeysFromStandardInput) {
  Config();
  // a, F1, Up, Ctrl+C, Enter as a terminal sends them.
  const TRun run = Run(Args("send SP_GETKEY\nexpect SPR_OK 97\n"
                            "send SP_GETKEY\nexpect SPR_OK 0\nsend SP_GETKEY\nexpect SPR_OK 59\n"
                            "send SP_GETKEY\nexpect SPR_OK 0\nsend SP_GETKEY\nexpect SPR_OK 72\n"
                            "send SP_GETKEY\nexpect SPR_OK 3\n"
                            "send SP_POLLKEY\nexpect SPR_OK 13\n"
                            "send SP_POLLKEY\nexpect 1 0\n"
                            "send SP_EXIT 0\nexpect SPR_OK\nend\n"),
                       "a\x1bOP\x1b[A\x03\r");
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_TRUE(PeerHeld()) << PeerLog();
}

TEST_F(EndToEnd, EndOfInputDuringAKeyWaitEndsTheRun) {
  Config();
  const TRun run = Run(Args("send SP_GETKEY\nexpect SPR_OK 120\nsend SP_GETKEY\nexpect SPR_OK 3\n"
                            "expect-eof 5000\nend\n"),
                       "x");
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_TRUE(PeerHeld()) << PeerLog();
}

// Started with its standard output closed, the server keeps the network's files and its console
// apart.
TEST_F(EndToEnd, ClosedStandardStreamsAreNotGivenToFiles) {
  Config();
  close_output_ = true;
  const TRun run =
      Run(Args("send SP_OPEN \"" + dir_.Path("out.txt") +
               "\" SPT_BINARY SPM_OUTPUT\n"
               "expect SPR_OK ->id\nsend SP_WRITE $id \"file data\"\nexpect SPR_OK 9\n"
               "send SP_WRITE 1 \"console text\"\nexpect SPR_OK 12\n"
               "send SP_CLOSE $id\nexpect SPR_OK\nsend SP_EXIT 0\nexpect SPR_OK\nend\n"));
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_TRUE(PeerHeld()) << PeerLog();
  EXPECT_EQ(ReadFile(dir_.Path("out.txt")), "file data");
}

TEST_F(EndToEnd, Environment) {
  Config();
  const TRun run = Run(Args("send SP_GETENV \"veldhost_e2e\"\nexpect SPR_OK \"hello there\"\n"
                            "send SP_GETENV \"VELDHOST_E2E_UNSET\"\nexpect SPR_NOTOK \"\"\n"
                            "send SP_GETENV \"VELDHOST_E2E_EMPTY\"\nexpect SPR_NOTOK \"\"\n"
                            "send SP_EXIT 0\nexpect SPR_OK\nend\n"),
                       "", {"VELDHOST_E2E=hello there", "VELDHOST_E2E_EMPTY="});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_TRUE(PeerHeld()) << PeerLog();
}

TEST_F(EndToEnd, HostPrograms) {
  Config();
  const std::string made = dir_.Path("made");
  const TRun run = Run(Args("send SP_SYSTEM \"touch " + made +
                            "\"\nexpect SPR_OK ->status\n"
                            "echo started $status\n"
                            "send SP_SYSTEM \"veldhost-e2e-no-such-program\"\nexpect SPR_OK 2\n"
                            "send SP_SYSTEM \"\"\nexpect SPR_OK 2\n"
                            "send SP_EXIT 0\nexpect SPR_OK\nend\n"));
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_TRUE(PeerHeld()) << PeerLog();
  const std::string log = PeerLog();
  const size_t at = log.find("started ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_GE(std::stol(log.substr(at + 8)), 32);
  for (int i = 0; i < 300 && !std::filesystem::exists(made); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(made));
}

// ---- what a network may touch ------------------------------------------------------------------

// args with options put in front of them, where options must stand.
std::vector<std::string> With(std::vector<std::string> options, std::vector<std::string> args) {
  options.insert(options.end(), args.begin(), args.end());
  return options;
}

TEST_F(EndToEnd, UnderARootTheNetworkReachesNothingElse) {
  Config();
  std::filesystem::create_directories(dir_.Path("netroot/sub"));
  dir_.Write("netroot/hello.txt", "HI");
  dir_.Write("outside.txt", "MINE");
  std::filesystem::create_symlink("../../outside.txt", dir_.Path("netroot/sub/link"));
  const std::string outside = dir_.Path("outside.txt");
  const TRun run =
      Run(With({"--root=" + dir_.Path("netroot")},
               Args("send SP_OPEN \"/hello.txt\" SPT_BINARY SPM_INPUT\nexpect SPR_OK ->id\n"
                    "send SP_READ $id 10\nexpect SPR_OK \"HI\"\n"
                    "send SP_OPEN \"sub/../../../hello.txt\" SPT_BINARY SPM_INPUT\nexpect SPR_OK\n"
                    "send SP_OPEN \"" +
                    outside +
                    "\" SPT_BINARY SPM_INPUT\nexpect SPR_ERROR NUL_STREAM_ID\n"
                    "send SP_OPEN \"sub/link\" SPT_BINARY SPM_OUTPUT\nexpect SPR_OK ->made\n"
                    "send SP_WRITE $made \"NEW\"\nexpect SPR_OK 3\n"
                    "send SP_REMOVE \"" +
                    outside +
                    "\"\nexpect 3\n"
                    "send SP_RENAME \"/hello.txt\" \"../../moved.txt\"\nexpect SPR_OK\n"
                    "send SP_EXIT 0\nexpect SPR_OK\nend\n")));
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_TRUE(PeerHeld()) << PeerLog();
  EXPECT_EQ(ReadFile(outside), "MINE");
  EXPECT_EQ(ReadFile(dir_.Path("netroot/outside.txt")), "NEW") << "the link led inside the root";
  EXPECT_EQ(ReadFile(dir_.Path("netroot/moved.txt")), "HI");
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("moved.txt")));
}

TEST_F(EndToEnd, ReadOnlyAndNoSystemRefuseAsTheCommandsFail) {
  Config();
  const std::string kept = dir_.Write("kept.txt", "KEPT");
  const std::string made = dir_.Path("made");
  const TRun run = Run(With(
      {"--read-only", "--no-system"},
      Args("send SP_OPEN \"kept.txt\" SPT_TEXT SPM_INPUT\nexpect SPR_OK\n"
           "send SP_OPEN \"kept.txt\" SPT_BINARY SPM_OUTPUT\nexpect SPR_ERROR NUL_STREAM_ID\n"
           "send SP_OPEN \"kept.txt\" SPT_BINARY SPM_APPEND\nexpect SPR_ERROR NUL_STREAM_ID\n"
           "send SP_OPEN \"kept.txt\" SPT_BINARY SPM_EXISTING_UPDATE\n"
           "expect SPR_ERROR NUL_STREAM_ID\n"
           "send SP_OPEN \"new.txt\" SPT_BINARY SPM_NEW_UPDATE\nexpect SPR_ERROR NUL_STREAM_ID\n"
           "send SP_REMOVE \"kept.txt\"\nexpect 3\n"
           "send SP_RENAME \"kept.txt\" \"other.txt\"\nexpect 3\n"
           "send SP_SYSTEM \"touch " +
           made +
           "\"\nexpect SPR_OK 5\n"
           "send SP_EXIT 0\nexpect SPR_OK\nend\n")));
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_TRUE(PeerHeld()) << PeerLog();
  EXPECT_EQ(ReadFile(kept), "KEPT");
  for (const char* name : {"new.txt", "other.txt", "made"})
    EXPECT_FALSE(std::filesystem::exists(dir_.Path(name))) << name;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(made));
}

TEST_F(EndToEnd, ARootThatCannotBeUsedIsABadCommandLine) {
  Config();
  const TRun run = Run(With({"--root=" + dir_.Path("none")}, Args("end\n")));
  EXPECT_EQ(run.Status, 5);
  EXPECT_NE(run.Err.find("veldhost: --root=" + dir_.Path("none") + ": No such file or directory"),
            std::string::npos)
      << run.Err;
  EXPECT_EQ(PeerLog(), "") << "the network was never started";
}

// The server waits; the network (the peer) connects to it, and is served as over the other links.
TEST_F(EndToEnd, ListeningLinks) {
  struct TRow {
    const char* Name;
    std::string Link;     // the server's --link
    std::string Connect;  // the peer's --connect
  };
  const std::string socket_path = dir_.Path("link.sock");
  // A port free a moment ago; the peer keeps trying until the server listens.
  const std::string port = std::to_string(FreeLoopbackPort());
  const std::vector<TRow> rows = {
      {"unix", "listen-unix:" + socket_path, "unix:" + socket_path},
      {"tcp", "listen-tcp:" + port, "tcp:127.0.0.1:" + port},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    Config("\x01\x02");
    dir_.Write("net.peer",
               "boot 2\nsend SP_WRITE SPID_STDOUT \"over the socket\"\nexpect SPR_OK 15\n"
               "send SP_EXIT 0\nexpect SPR_OK\nend\n");
    const std::string log = dir_.Path("peer.log");
    const pid_t peer = fork();
    if (peer == 0) {
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      execl(VELDPEER.c_str(), VELDPEER.c_str(), dir_.Path("net.peer").c_str(),
            ("--connect=" + row.Connect).c_str(), ("--log=" + log).c_str(), "--timeout=10000",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    const TRun run = Run({"--link=" + row.Link, "--listen-wait=10", "--console=stream", "net.cfg"});
    int peer_status = 0;
    waitpid(peer, &peer_status, 0);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, "over the socket");
    EXPECT_NE(run.Err.find("veldhost: waiting up to 10 s for a network to connect to " +
                           (row.Connect) + "\n"),
              std::string::npos)
        << run.Err;
    EXPECT_TRUE(WIFEXITED(peer_status) && WEXITSTATUS(peer_status) == 0) << ReadFile(log);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_path)));
  }
}

TEST_F(EndToEnd, ListeningLinkWithoutANetworkEndsWithAClearMessage) {
  Config();
  const std::string socket_path = dir_.Path("link.sock");
  const TRun run = Run({"--link=listen-unix:" + socket_path, "--listen-wait=1", "net.cfg"});
  EXPECT_EQ(run.Status, 1) << "a link that could not be made";
  EXPECT_NE(run.Err.find("veldhost: --link=listen-unix:" + socket_path +
                         ": no network connected to unix:" + socket_path + " within 1 s"),
            std::string::npos)
      << run.Err;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_path)));
}

// A signal that would end the server while it waits removes the socket first. The stream console
// takes a SIGTERM as a request to close, so the run then ends as a link not made, saying why.
TEST_F(EndToEnd, SignalDuringTheWaitRemovesTheSocket) {
  Config();
  const std::string socket_path = dir_.Path("link.sock");
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    const int err_fd = open(dir_.Path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(err_fd, 2);
    signal(SIGTERM, SIG_DFL);
    execl(VELDHOST.c_str(), VELDHOST.c_str(), ("--link=listen-unix:" + socket_path).c_str(),
          "--console=stream", dir_.Path("net.cfg").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 500 && !std::filesystem::exists(socket_path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(socket_path));
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(ReadFile(dir_.Path("stderr")).find("the wait for a network was interrupted"),
            std::string::npos)
      << ReadFile(dir_.Path("stderr"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_path)));
}

// Root under sudo gives up root at the network's reset, before the boot file is read: a boot
// file only root may read (the test's directory is root's alone) is then a boot file error.
// Root itself stays root, says so once, and reads it.
// With the real board under sudo the server opens files with the user's rights from the start
// (the configuration file) and takes the user's ids for good at the board's reset (the boot
// file); root itself stays root and says so once.
TEST_F(EndToEnd, PrivilegesAtTheBoardsReset) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct TRow {
    const char* Name;
    std::vector<std::string> Env;
    mode_t ConfigMode, BootMode;  // the folder itself may be entered by anyone
    int Status;
    std::string Err;  // a part of standard error
    bool Warned;
  };
  const std::vector<TRow> rows = {
      {"under sudo, a configuration file only root may read",
       {"SUDO_UID=65534", "SUDO_GID=65534"},
       0600,
       0644,
       15,
       "veldhost: net.cfg: Permission denied",
       false},
      {"under sudo, a boot file only root may read",
       {"SUDO_UID=65534", "SUDO_GID=65534"},
       0644,
       0600,
       6,
       "Error with boot file",
       false},
      {"root itself", {}, 0600, 0600, 1, "B008 Board Error", true},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    Config();
    chmod(dir_.Path("").c_str(), 0711);
    chmod(dir_.Path("net.cfg").c_str(), row.ConfigMode);
    chmod(dir_.Path("net.btl").c_str(), row.BootMode);
    // An absent board: nothing to boot into, and nothing served, whoever reads the boot file. A
    // process that changed its ids may not be traced, which the leak checker of a sanitizer
    // build needs at exit.
    std::vector<std::string> env = row.Env;
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    const TRun run = Run({"--link=isa", "--console=stream", "net.cfg"}, "", env);
    EXPECT_EQ(run.Status, row.Status) << run.Err;
    EXPECT_NE(run.Err.find(row.Err), std::string::npos) << run.Err;
    const size_t warned = run.Err.find("veldhost: running as root");
    EXPECT_EQ(warned != std::string::npos, row.Warned) << run.Err;
    if (warned != std::string::npos) {
      EXPECT_EQ(run.Err.find("veldhost: running as root", warned + 1), std::string::npos) << "once";
    }
  }
}

TEST_F(EndToEnd, CommandLineSelectors) {
  struct TRow {
    const char* Name;
    std::string Lines;
    std::string Short, Whole;
  };
  const std::vector<TRow> rows = {
      {"without SERVER_CMD_LINE", "", "net.cfg", ""},
      {"with SERVER_CMD_LINE", "SERVER_CMD_LINE  prog -v x\r\n", "prog -v x", "prog -v x"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    Config("", row.Lines);
    const TRun run = Run(Args("send SP_CMDLINE 0\nexpect SPR_OK \"" + row.Short +
                              "\"\n"
                              "send SP_CMDLINE 1\nexpect SPR_OK \"" +
                              row.Whole +
                              "\"\n"
                              "send SP_CMDLINE 9\nexpect SPR_OK \"" +
                              row.Whole +
                              "\"\n"
                              "send SP_EXIT 0\nexpect SPR_OK\nend\n"));
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_TRUE(PeerHeld()) << PeerLog();
  }
}

TEST_F(EndToEnd, ExitStatusesAndFailures) {
  struct TRow {
    const char* Name;
    std::string Script;
    int Status;
    std::string Err;  // a part of standard error
  };
  const std::vector<TRow> rows = {
      {"exit with failure status", "send SP_EXIT SPS_FAILURE\nexpect SPR_OK\nend\n", 7, ""},
      {"exit with success status", "send SP_EXIT SPS_SUCCESS\nexpect SPR_OK\nend\n", 0, ""},
      {"exit with any status", "send SP_EXIT 12345\nexpect SPR_OK\nend\n", 0, ""},
      {"unknown tag", "send 41\nexpect-eof 5000\nend\n", 2, "Error: Link Protocol Error"},
      {"network closes while idle", "end\n", 1, "Error: B008 Board Error"},
      {"request cut off", "send-raw 05 00 21 00\nexpect-eof 10000\nend\n", 4,
       "Error: Slow Input Link Error"},
      {"packet too large", "send-raw 01 02\nexpect-eof 5000\nend\n", 15,
       "Error: Packet from link is too large."},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    Config();
    std::filesystem::remove(dir_.Path("screen.txt"));
    const TRun run = Run(Args(row.Script));
    EXPECT_EQ(run.Status, row.Status) << run.Err;
    EXPECT_NE(run.Err.find(row.Err), std::string::npos) << run.Err;
    EXPECT_TRUE(Dumped()) << "the window existed, so the dump is written";
  }
}

// In the stream console a hang-up, a termination or an interrupt is the window's Close: the run
// ends as a Close ends it, with the screen dumped and the network ended (here a network that would
// otherwise go on sleeping after its script).
TEST_F(EndToEnd, SignalsThatEndTheRunCloseTheConsole) {
  struct TRow {
    const char* Name;
    int Signal;
  };
  const TRow rows[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}};
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    Config();
    std::filesystem::remove(dir_.Path("screen.txt"));
    std::filesystem::remove(dir_.Path("net.pid"));
    std::filesystem::remove(dir_.Path("stdout"));
    std::vector<std::string> args =
        Args("send SP_WRITE 1 \"ready\"\nexpect SPR_OK 5\nexpect-eof 20000\nend\n");
    args[0] = "--link=exec:echo $$ > net.pid; " +
              args[0].substr(std::string("--link=exec:").size()) + "; exec sleep 30";
    during_run_ = [&](pid_t pid) {
      if (WaitForText("stdout", "ready")) kill(pid, row.Signal);
    };
    const TRun run = Run(args);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    EXPECT_TRUE(Dumped());
    EXPECT_TRUE(PeerHeld()) << PeerLog();
    const pid_t network = std::atoi(ReadFile(dir_.Path("net.pid")).c_str());
    ASSERT_GT(network, 0);
    EXPECT_TRUE(GroupGone(network)) << "the network is ended";
    kill(-network, SIGKILL);
  }
}

TEST_F(EndToEnd, ConfigurationErrors) {
  struct TRow {
    const char* Name;
    std::string Config;  // empty: no file
    int Status;
    std::string Err;
  };
  const std::vector<TRow> rows = {
      {"missing file", "", 15,
       "Error: Configuration file not found: \n\nnet.cfg\n"
       "veldhost: net.cfg: No such file or directory\n"},
      {"bad option", "BOOT net.btl\r\nboot x\r\n", 15,
       "Error: Bad option in configuration file:\n\nboot x\n"},
      {"empty line", "\r\nBOOT net.btl\r\n", 15,
       "Error: Bad option in configuration file:\n\n\n"
       "veldhost: net.cfg: line 1: a blank line; every line must begin with a keyword\n"},
      {"lines ending in LF", "BOOT net.btl\nX\n", 15,
       "Error: Bad option in configuration file:\n\nX\n"},
      {"bad port address", "PORT_ADDR 0x150\r\nBOOT net.btl\r\n", 15,
       "Error: Bad Board Addr in configuration file.\n"},
      {"port address too high", "PORT_ADDR 8150\r\nBOOT net.btl\r\n", 15,
       "Error: Bad Board Addr in configuration file.\n"},
      {"missing boot file", "BOOT none.btl\r\n", 6,
       "Error: Error with boot file\nveldhost: none.btl: No such file or directory\n"},
      {"empty boot value", "BOOT \r\n", 6,
       "Error: Error with boot file\nveldhost: the BOOT line names no file\n"},
      {"boot file is a directory", "BOOT .\r\n", 6,
       "Error: Error with boot file\nveldhost: .: Is a directory\n"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    std::filesystem::remove(dir_.Path("net.cfg"));
    std::filesystem::remove(dir_.Path("screen.txt"));
    dir_.Write("net.btl", "");
    if (!row.Config.empty()) dir_.Write("net.cfg", row.Config);
    const TRun run = Run(Args("end\n"));
    EXPECT_EQ(run.Status, row.Status) << run.Err;
    EXPECT_EQ(run.Err, row.Err);
    EXPECT_EQ(run.Out, "");
    EXPECT_FALSE(Dumped()) << "no window, no dump";
  }
}

// A --trace or --dump-screen file that cannot be written says why; the dump's failure at the end
// of a run that went well is a failure of the run.
TEST_F(EndToEnd, TraceAndDumpFilesThatCannotBeWritten) {
  Config();
  const std::string nowhere = dir_.Path("no-dir/file");
  std::vector<std::string> trace_args = Args("send SP_EXIT 0\nexpect SPR_OK\nend\n");
  trace_args.insert(trace_args.begin(), "--trace=" + nowhere);
  TRun run = Run(trace_args);
  EXPECT_EQ(run.Status, 5);
  EXPECT_EQ(run.Err, "veldhost: --trace=" + nowhere +
                         ": cannot open: No such file or directory\n"
                         "Error: Bad Command Line Option\n");
  EXPECT_EQ(PeerLog(), "") << "the network was never started";

  std::vector<std::string> dump_args = Args("send SP_EXIT 0\nexpect SPR_OK\nend\n");
  dump_args[2] = "--dump-screen=" + nowhere;
  run = Run(dump_args);
  EXPECT_EQ(run.Status, 5);
  EXPECT_EQ(run.Err,
            "veldhost: --dump-screen=" + nowhere + ": cannot write: No such file or directory\n");
  EXPECT_TRUE(PeerHeld()) << PeerLog();

  dump_args = Args("send 41\nexpect-eof 5000\nend\n");
  dump_args[2] = "--dump-screen=" + nowhere;
  run = Run(dump_args);
  EXPECT_EQ(run.Status, 2) << "the run's own failure is the one reported";
  EXPECT_EQ(run.Err, "Error: Link Protocol Error\nveldhost: --dump-screen=" + nowhere +
                         ": cannot write: No such file or directory\n");
}

// A trace the file system will not take is said once, at the end; the network is served all the
// same, and a run that went well ends as one whose trace was lost.
TEST_F(EndToEnd, TraceThatCannotBeWrittenIsSaidOnceAndFailsTheRun) {
  Config();
  std::vector<std::string> args = Args(
      "send SP_TIME\nexpect-size 10\nsend SP_WRITE SPID_STDOUT \"still served\"\n"
      "expect SPR_OK 12\nsend SP_EXIT 0\nexpect SPR_OK\nend\n");
  args.insert(args.begin(), "--trace=/dev/full");
  const TRun run = Run(args);
  EXPECT_EQ(run.Status, 5);
  EXPECT_EQ(run.Out, "still served");
  EXPECT_EQ(run.Err, "veldhost: --trace=/dev/full: cannot write: No space left on device\n");
  EXPECT_TRUE(PeerHeld()) << PeerLog();
}

// --env: the network reads the variables named and no other, the way an unset one reads.
TEST_F(EndToEnd, OnlyTheNamedVariablesReachTheNetwork) {
  Config();
  std::vector<std::string> args = Args(
      "send SP_GETENV \"veldhost_e2e_shown\"\nexpect SPR_OK \"shown\"\n"
      "send SP_GETENV \"VELDHOST_E2E_SECRET\"\nexpect SPR_NOTOK \"\"\n"
      "send SP_GETENV \"PATH\"\nexpect SPR_NOTOK \"\"\n"
      "send SP_EXIT 0\nexpect SPR_OK\nend\n");
  args.insert(args.begin(), "--env=VELDHOST_E2E_SHOWN,VELDHOST_E2E_UNSET");
  const TRun run = Run(args, "", {"VELDHOST_E2E_SHOWN=shown", "VELDHOST_E2E_SECRET=secret"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_TRUE(PeerHeld()) << PeerLog();
}

TEST_F(EndToEnd, ConfigurationWithoutBootMakesTheWindowAndEnds) {
  dir_.Write("net.cfg", "MAIN_WINDOW_TITLE quiet\r\n");
  const TRun run = Run(Args("send SP_TIME\nexpect SPR_ERROR 0 0\nend\n"));
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  EXPECT_TRUE(Dumped());
  EXPECT_EQ(PeerLog(), "") << "the network was never started";
}

TEST_F(EndToEnd, CommandLine) {
  struct TRow {
    const char* Name;
    std::vector<std::string> Args;
    int Status;
    std::string Out;  // a part of standard output
    std::string Err;  // a part of standard error
  };
  const std::vector<TRow> rows = {
      {"no words: the About box",
       {"--console=stream", "--dump-screen=s.txt"},
       0,
       "",
       "VELDHOST: VELDHOST "},
      {"spaces only", {"--console=stream", " ", " "}, 0, "", "VELDHOST: VELDHOST "},
      {"help", {"--help"}, 0, "usage: veldhost", ""},
      {"version", {"--version"}, 0, std::string("veldhost ") + VELDHOST_VERSION + "\n", ""},
      {"unknown option", {"--frob", "net.cfg"}, 5, "", "veldhost: unknown option --frob"},
      {"bad console", {"--console=telepathy", "net.cfg"}, 5, "", "Error: Bad Command Line Option"},
      {"bad link", {"--link=carrier-pigeon", "net.cfg"}, 5, "", "Error: Bad Command Line Option"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    const TRun run = Run(row.Args);
    EXPECT_EQ(run.Status, row.Status) << run.Err;
    EXPECT_NE(run.Out.find(row.Out), std::string::npos) << run.Out;
    EXPECT_NE(run.Err.find(row.Err), std::string::npos) << run.Err;
    if (row.Status == 5) {
      const std::string first_line = run.Err.substr(0, run.Err.find('\n'));
      EXPECT_EQ(first_line.rfind("veldhost: ", 0), 0u) << "one line on what was wrong first";
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("s.txt"))) << "no window, no dump";
}

// The full-screen console needs a person at a terminal: with files for standard input and output
// it would write its escape sequences into the file and wait at the end of the input.
TEST_F(EndToEnd, TerminalConsoleWithoutATerminalIsRefused) {
  Config();
  std::vector<std::string> args = Args("send SP_EXIT 0\nexpect SPR_OK\nend\n");
  args[1] = "--console=terminal";
  const TRun run = Run(args);
  EXPECT_EQ(run.Status, 5) << run.Err;
  EXPECT_EQ(run.Err.substr(0, run.Err.find('\n') + 1),
            "veldhost: --console=terminal: standard input and output must be a terminal\n");
  EXPECT_EQ(run.Out, "") << "escape sequences written into the output file";
  EXPECT_EQ(PeerLog(), "") << "the network was started";
  EXPECT_FALSE(Dumped());
}

// A good --link= value whose link cannot be made is a link error: the box, then one line with the
// address and the system's reason.
TEST_F(EndToEnd, LinkThatCannotBeMade) {
  const std::string refused = "tcp:127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const std::string no_socket = "unix:" + dir_.Path("no-socket");
  struct TRow {
    std::string Link;
    std::string Reason;
  };
  const TRow rows[] = {{refused, "Connection refused"}, {no_socket, "No such file or directory"}};
  Config();
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Link);
    const TRun run = Run({"--link=" + row.Link, "--console=stream", "net.cfg"});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, "Error: B008 Board Error\nveldhost: --link=" + row.Link +
                           ": cannot connect: " + row.Reason + "\n");
  }
}

// ---- the control lines of a network started on an exec: link ------------------------------

// A network played by the shell: it writes "hi" to the console (an SP_WRITE, whose reply it
// takes), then does what then_do says, with the control channel on descriptor 3.
std::vector<std::string> ShellNetwork(TTempDir& dir, const std::string& then_do,
                                      const std::vector<std::string>& options = {}) {
  dir.Write("net.sh",
            "printf '\\012\\000\\015\\001\\000\\000\\000\\003\\000hi\\n'\n"
            "head -c 8 > /dev/null\n" +
                then_do + "\n");
  std::vector<std::string> args = options;
  args.insert(args.end(), {"--link=exec:sh net.sh", "--console=stream", "net.cfg"});
  return args;
}

TEST_F(EndToEnd, ErrorLineAndStopEndTheRunWithThePostMortem) {
  const std::string report = "processor 0: halted, error flag set\n";
  const std::string sent = "printf 'post-mortem " + std::to_string(report.size()) + "\\n" +
                           report.substr(0, report.size() - 1) + "\\n' >&3";
  // Answers the server's "post-mortem" line, after the "reset" it had first.
  const std::string answer =
      "while read -r ask <&3; do [ \"$ask\" = post-mortem ] && break; done; " + sent;
  struct TRow {
    const char* Name;
    std::string ThenDo;
    int Status;
    std::string Box;
  };
  const TRow rows[] = {
      {"error, report sent with it", "printf 'error\\n' >&3; " + sent + "; exec sleep 30", 1,
       "Error: B008 Board Error\n"},
      {"error, report asked for", "printf 'error\\n' >&3; " + answer + "; exec sleep 30", 1,
       "Error: B008 Board Error\n"},
      {"stopped after its output", "printf 'stopped\\n' >&3; " + sent + "; exec sleep 30", 8,
       "Error: Network Stopped: no process on the network can run\n"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    Config();
    std::filesystem::remove(dir_.Path("pm.txt"));
    const auto start = std::chrono::steady_clock::now();
    const TRun run =
        Run(ShellNetwork(dir_, row.ThenDo, {"--post-mortem=" + dir_.Path("pm.txt")}), "x");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(run.Status, row.Status) << run.Err;
    EXPECT_EQ(run.Out, "hi\n");
    EXPECT_EQ(run.Err, row.Box + "veldhost: the network's post-mortem:\n" + report);
    EXPECT_EQ(ReadFile(dir_.Path("pm.txt")), report);
  }
}

// The link's end is a board error wherever it comes, in the middle of a packet too, in either
// direction; a link that is open but silent is still a slow one.
TEST_F(EndToEnd, LinkThatEndsIsABoardErrorAnOpenSilentOneIsSlow) {
  struct TRow {
    const char* Name;
    std::string ThenDo;
    int Status;
    std::string Box;
  };
  const TRow rows[] = {
      {"request cut off, then the end", "printf '\\005\\000\\041\\000'", 1,
       "Error: B008 Board Error\n"},
      {"size cut off, then the end", "printf '\\005'", 1, "Error: B008 Board Error\n"},
      {"request cut off, link kept open", "printf '\\005\\000\\041\\000'; exec sleep 30", 4,
       "Error: Slow Input Link Error\n"},
      {"reply cut off: the network reads half and ends",
       "printf '\\003\\000\\041\\000\\000'; head -c 3 > /dev/null", 1, "Error: B008 Board Error\n"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    Config();
    const TRun run = Run(ShellNetwork(dir_, row.ThenDo));
    EXPECT_EQ(run.Status, row.Status) << run.Err;
    EXPECT_EQ(run.Err, row.Box);
  }
}

// A network that cannot even be started, for want of descriptors, is a link that ended.
TEST_F(EndToEnd, DescriptorLimitTooSmallForTheNetworkIsABoardError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' checks need descriptors of their own";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizers' checks need descriptors of their own";
#endif
#endif
  Config("boot bytes");
  descriptor_limit_ = 8;  // the console's own and the link's first pipe, not its second
  const TRun run = Run(ShellNetwork(dir_, "exec sleep 30"));
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_NE(run.Err.find("Error: B008 Board Error\n"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("cannot start the network: Too many open files"), std::string::npos)
      << run.Err;
}

// The network learns of the reset, and of the symbol file beside the boot file, on its channel;
// one that ignores the channel is served as before.
TEST_F(EndToEnd, ControlChannelNamesTheResetAndTheSymbols) {
  Config();
  dir_.Write("net.sym", "80000070 start\n");
  const TRun run =
      Run(ShellNetwork(dir_,
                       "echo \"$VELDHOST_CONTROL_FD\" > control.log; "
                       "timeout 2 head -n 2 <&3 >> control.log; "
                       "printf '\\006\\000\\043\\000\\000\\000\\000\\000'; head -c 8 > /dev/null"));
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(ReadFile(dir_.Path("control.log")), "3\nreset\nsymbols " + dir_.Path("net.sym") + "\n");
}

// The idle server sleeps until the network, the console or a deadline wakes it.
TEST_F(EndToEnd, IdleServerSleeps) {
  Config();
  long switches = -1;
  during_run_ = [&](pid_t pid) {
    if (!WaitForText("stdout", "hi")) return;
    auto count = [pid] {
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
      return -1L;
    };
    const long before = count();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    switches = count() - before;
    kill(pid, SIGTERM);
  };
  const TRun run = Run(ShellNetwork(dir_, "exec sleep 30"));
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_GE(switches, 0);
  EXPECT_LE(switches, 20) << "wake-ups in one idle second";
  RecordProperty("idle_wakeups_per_second", static_cast<int>(switches));
}

TEST_F(EndToEnd, TraceLogsRequestsAndReplies) {
  Config();
  std::vector<std::string> args = Args(
      "send SP_TIME\nexpect SPR_ERROR 0 0\nsend SP_GETENV \"VELDHOST_E2E\"\n"
      "expect SPR_OK \"v\"\nsend SP_EXIT 7\nexpect SPR_OK\nend\n");
  args.insert(args.begin(), "--trace=" + dir_.Path("trace.log"));
  const TRun run = Run(args, "", {"VELDHOST_E2E=v"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  const std::string trace = ReadFile(dir_.Path("trace.log"));
  for (const char* line :
       {"-> SP_TIME\n", "<- SP_TIME result=SPR_ERROR local=0 utc=0\n",
        "-> SP_GETENV name=\"VELDHOST_E2E\"\n", "<- SP_GETENV result=SPR_OK value=\"v\"\n",
        "-> SP_EXIT status=7\n", "<- SP_EXIT result=SPR_OK\n"})
    EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
}

}  // namespace

// A whole session of file commands: build/veldhost on an exec: link to build/veldpeer, which plays
// the network from tests/e2e/files.peer in a temporary directory and checks every reply byte
// and the framing.
namespace {

const std::string SCRIPT = VELDHOST_SOURCE_DIR "/tests/e2e/files.peer";

// Runs veldhost in dir with args and no standard input; its exit status, or -1 when it had to
// be killed.
int RunServer(const TTempDir& dir, const std::vector<std::string>& args) {
  std::string out = dir.Path("stdout"), err = dir.Path("stderr");
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.Root().c_str()) != 0) _exit(126);
    int in_fd = open("/dev/null", O_RDONLY);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    std::vector<char*> argv = {const_cast<char*>(VELDHOST.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(VELDHOST.c_str(), argv.data());
    _exit(127);
  }
  bool timed_out = false;
  const int status = WaitOrKill(pid, std::chrono::seconds(30), timed_out);
  return !timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The whole session, with the host's own names, and again under a root where the same names
// ("/notes.txt" ...) are the root's.
TEST(FilesEndToEnd, SessionPlayedByThePeer) {
  for (const bool under_root : {false, true}) {
    SCOPED_TRACE(under_root ? "under a root" : "host names");
    TTempDir run_dir;  // configuration, boot file, logs
    TTempDir files;    // what the network makes, and removes again
    run_dir.Write("net.btl", "");
    run_dir.Write("net.cfg", "BOOT net.btl\r\n");
    std::string log = run_dir.Path("peer.log");
    std::vector<std::string> args = {
        "--link=exec:" + VELDPEER + " --trace --log=" + log + " " + SCRIPT +
            " DIR=" + (under_root ? std::string() : files.Root().string()),
        "--console=stream", "net.cfg"};
    if (under_root) args.insert(args.begin(), "--root=" + files.Root().string());
    int status = RunServer(run_dir, args);
    EXPECT_EQ(status, 0) << Contents(run_dir.Path("stderr"));
    std::string peer_log = Contents(log);
    EXPECT_NE(peer_log.find("every expectation held"), std::string::npos) << peer_log;
    EXPECT_EQ(Contents(run_dir.Path("stdout")), "files done");
    EXPECT_TRUE(std::filesystem::is_empty(files.Root()));
  }
}

}  // namespace
