// build/veldnet on its control channel, as the server's exec board drives it: a socket pair end
// on descriptor 3 named in VELDHOST_CONTROL_FD, the host link on standard input and output. The
// programs are assembled here; each writes one request up the host link and takes its reply,
// then goes wrong in its own way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"
#include "tools/veldasm/assembler.h"
#include "tools/veldasm/bootfile.h"
#include "tools/veldasm/symbols.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Constants, then the request "hi\n" sent up and its 1-byte reply taken (3 bytes with the
// length); what the program does next follows.
const char PROLOGUE[] = R"(
LINK0_OUT = #80000000
LINK1_OUT = #80000004
LINK0_IN  = #80000010
LINK2_IN  = #80000018
start:  ldc     request
        ldc     LINK0_OUT
        ldc     request_end - request
        out
        ldc     reply
        ldc     LINK0_IN
        ldc     3
        in
)";

const char EPILOGUE[] = R"(
request: .half 4
        .byte 13, 'h', 'i', 10
request_end:
        .align 4
word:   .word 0
reply:  .space 8
)";

// Processor 1's boot block: a control byte, then code loaded at MemStart (the caller names its
// first instructions; W is moved clear of the code first).
std::string ChildBlock(const std::string& code) {
  veldasm::TAssemblerOptions options;
  options.Origin = veldasm::MEM_START;
  std::string source = "        ajw 32\n" + code;
  options.ReadFile = [source](const std::string&) -> std::optional<std::string> { return source; };
  veldasm::TAssembly child = veldasm::Assemble("child.s", options);
  EXPECT_TRUE(child.Ok) << (child.Errors.empty() ? "" : child.Errors[0]);
  std::string bytes = "child:  .byte " + std::to_string(child.Image.size());
  for (uint8_t b : child.Image) bytes += ", " + std::to_string(b);
  return bytes + "\nchild_end:\n";
}

struct TProgram {
  std::vector<uint8_t> Boot;
  std::string Symbols;
};

TProgram Build(const std::string& body, const std::string& data = "") {
  veldasm::TAssemblerOptions options;
  std::string source = PROLOGUE + body + EPILOGUE + data;
  options.ReadFile = [source](const std::string&) -> std::optional<std::string> { return source; };
  veldasm::TAssembly program = veldasm::Assemble("test.s", options);
  EXPECT_TRUE(program.Ok) << (program.Errors.empty() ? "" : program.Errors[0]);
  TProgram out;
  std::string error;
  EXPECT_TRUE(veldasm::MakeBootFile(program, out.Boot, error)) << error;
  out.Symbols = veldasm::SymbolText(program);
  return out;
}

// veldnet with the three descriptors; ended with SIGKILL at the end of the test.
class TNetworkProcess {
 public:
  explicit TNetworkProcess(const std::vector<std::string>& args, bool control = true) {
    int in[2], out[2], sockets[2] = {-1, -1};
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    if (control) {
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (control) posix_spawn_file_actions_adddup2(&actions, sockets[1], 3);
    std::vector<std::string> words = {std::string(VELDHOST_BUILD_DIR) + "/veldnet"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "VELDHOST_CONTROL_FD=", 20) != 0) env_text.emplace_back(*e);
    }
    if (control) env_text.emplace_back("VELDHOST_CONTROL_FD=3");
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (control) close(sockets[1]);
    to_ = in[1];
    from_ = out[0];
    control_ = sockets[0];
  }
  ~TNetworkProcess() {
    close(to_);
    close(from_);
    if (control_ >= 0) close(control_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void Send(const std::vector<uint8_t>& bytes) const {
    ASSERT_EQ(write(to_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void SendControl(const std::string& line) const {
    ASSERT_EQ(write(control_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Exactly count bytes from the host link, or fewer when none come for two seconds.
  std::vector<uint8_t> Receive(size_t count) const {
    std::vector<uint8_t> bytes;
    while (bytes.size() < count && Ready(from_, std::chrono::seconds(2))) {
      uint8_t buffer[256];
      ssize_t n = read(from_, buffer, std::min(sizeof buffer, count - bytes.size()));
      if (n <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
  }
  // The first request up and its reply down.
  void Converse() const {
    EXPECT_EQ(Receive(6), (std::vector<uint8_t>{4, 0, 13, 'h', 'i', '\n'}));
    Send({1, 0, 0});
  }
  // What has come on the control channel by the time it holds want (or the limit has passed).
  std::string ControlUntil(const std::string& want,
                           std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    auto deadline = Clock::now() + limit;
    while (control_text_.find(want) == std::string::npos && ReadControl(deadline)) {
    }
    return control_text_;
  }
  // The report of the first "post-mortem N" message, or what came of it in three seconds.
  std::string Report() {
    auto deadline = Clock::now() + std::chrono::seconds(3);
    size_t at, lf;
    while ((at = control_text_.find("post-mortem ")) == std::string::npos ||
           (lf = control_text_.find('\n', at)) == std::string::npos) {
      if (!ReadControl(deadline)) return "";
    }
    size_t length = std::stoul(control_text_.substr(at + 12, lf - at - 12));
    while (control_text_.size() < lf + 1 + length && ReadControl(deadline)) {
    }
    return control_text_.substr(lf + 1, length);
  }
  // Waits for veldnet to end (killing it after the limit); its wait status.
  int End(std::chrono::seconds limit, bool& timed_out) {
    int status = WaitOrKill(pid_, limit, timed_out);
    pid_ = -1;
    return status;
  }
  pid_t Pid() const { return pid_; }

 private:
  bool ReadControl(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !Ready(control_, left)) return false;
    char buffer[4096];
    ssize_t n = read(control_, buffer, sizeof buffer);
    if (n <= 0) return false;
    control_text_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  static bool Ready(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1, control_ = -1;
  std::string control_text_;
};

std::string Written(const TTempDir& dir, const std::string& name, const std::string& text) {
  std::string path = dir.Path(name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Each way of going wrong: the control line it raises and what the post-mortem says.
TEST(ControlChannel, ErrorAndStoppedWithThePostMortem) {
  TTempDir dir;
  std::string two = Written(dir, "two.net", "processors 2\nconnect 0.1 1.0\n");
  struct TRow {
    const char* Name;
    std::string Body;
    std::string Data;
    bool TwoProcessors;
    const char* Line;
    std::vector<const char*> Report;
  } rows[] = {
      {"halt on error",
       "        sethalterr\nfail:   seterr\n        stopp\n",
       "",
       false,
       "error\n",
       {"processor 0: halted", "error flag set, HaltOnError set", "Iptr 800001", "fail+#2: stopp",
        "error line: raised"}},
      {"error flag alone",
       "        seterr\n        stopp\n",
       "",
       false,
       "error\n",
       {"error flag set, HaltOnError clear", "stopped (stopp)"}},
      {"stopp without an exit",
       "        stopp\n",
       "",
       false,
       "stopped\n",
       {"processor 0: waiting", "stopped (stopp)", "error flag clear, HaltOnError clear"}},
      {"deadlock across two processors",
       "        ldc child\n        ldc LINK1_OUT\n        ldc child_end - child\n        out\n"
       "        ldc word\n        ldc LINK1_OUT\n        ldc 4\nsend:   out\n        stopp\n",
       ChildBlock("        ldlp 0\n        ldc #80000000\n        ldc 4\n        out\n"),
       true,
       "stopped\n",
       {"output on link 1 (3 bytes left) to processor 1 link 0, which holds a byte no process "
        "has taken",
        "processor 1: waiting", "output on link 0 (3 bytes left) to processor 0 link 1", "at 80000",
        "send+#1: "}},
      {"a worker on an unconnected link",
       "        ldc child\n        ldc LINK1_OUT\n        ldc child_end - child\n        out\n"
       "        stopp\n",
       ChildBlock("        ldlp 0\n        ldc #80000018\n        ldc 4\n        in\n"),
       true,
       "stopped\n",
       {"processor 1: waiting",
        "input on link 2 (4 bytes left) from nothing (the link is not connected)"}},
      {"two processes on one internal channel",
       "        ldc 0\n        stl 1\n        ldlp 1\n        ldc chan\n        ldc 4\n"
       "        in\n",
       "chan:   .word #80000000\n",
       false,
       "stopped\n",
       {"input on channel 800001", "where no process outputs yet"}},
  };
  for (const TRow& row : rows) {
    TProgram program = Build(row.Body, row.Data);
    std::string symbols = Written(dir, "program.sym", program.Symbols);
    std::vector<std::string> args;
    if (row.TwoProcessors) args.push_back("--network=" + two);
    TNetworkProcess network(args);
    network.SendControl("symbols " + symbols + "\n");
    network.Send(program.Boot);
    network.Converse();
    std::string control = network.ControlUntil(row.Line);
    EXPECT_EQ(control.rfind(row.Line, 0), 0u) << row.Name << ":\n" << control;
    std::string report = network.Report();
    for (const char* want : row.Report) {
      EXPECT_NE(report.find(want), std::string::npos) << row.Name << ": " << want << "\n" << report;
    }
  }
}

// The crash example as the README shows it: its line, then the error line, and a report that
// names where it halted from its symbol file.
TEST(ControlChannel, TheCrashExampleHaltsInMean) {
  const std::string dir = std::string(VELDHOST_BUILD_DIR) + "/examples/crash/";
  std::string boot = Contents(dir + "crash.btl");
  ASSERT_FALSE(boot.empty()) << "build the examples";
  TNetworkProcess network({});
  network.SendControl("symbols " + dir + "crash.sym\n");
  network.Send(std::vector<uint8_t>(boot.begin(), boot.end()));
  std::vector<uint8_t> length = network.Receive(2);
  ASSERT_EQ(length.size(), 2u);
  std::vector<uint8_t> request = network.Receive(length[0] | (length[1] << 8));
  std::string text(request.begin(), request.end());
  EXPECT_NE(text.find("Taking the mean of no samples..."), std::string::npos) << text;
  network.Send({6, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(network.ControlUntil("error\n").rfind("error\n", 0), 0u);
  std::string report = network.Report();
  EXPECT_NE(report.find("processor 0: halted\n  error flag set, HaltOnError set\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(" mean+#4: ret\n"), std::string::npos) << report;
}

// A long run queue is shown whole: thirty processes started beside the main one, all spinning.
TEST(ControlChannel, TheReportListsEveryProcessInARunQueue) {
  std::string body, data;
  for (int i = 0; i < 30; ++i) {
    std::string n = std::to_string(i);
    body += "        ldc spin - next" + n + "\n        ldc ws" + n + "\n        startp\nnext" + n +
            ":\n";
    data += "        .space 64\nws" + n + ":    .word 0\n";
  }
  // The request again once all have started, then the main process spins too.
  TProgram program = Build(body +
                               "        ldc request\n        ldc LINK0_OUT\n"
                               "        ldc request_end - request\n        out\nspin:   j spin\n",
                           data);
  TNetworkProcess network({});
  network.Send(program.Boot);
  network.Converse();
  EXPECT_EQ(network.Receive(6).size(), 6u);
  network.SendControl("post-mortem\n");
  std::string report = network.Report();
  size_t from = report.find("run queue low:"), to = report.find("timer queue high:");
  ASSERT_NE(from, std::string::npos) << report;
  std::string queue = report.substr(from, to - from);
  size_t entries = 0;
  for (size_t at = 0; (at = queue.find("\n    W=", at)) != std::string::npos; ++at) ++entries;
  EXPECT_EQ(entries, 30u) << report;
}

// A program that waits for a reply it is owed is not stopped; once the reply has come and it
// stops, it is.
TEST(ControlChannel, AnOwedReplyIsNotStopped) {
  TProgram program = Build("        stopp\n");
  TNetworkProcess network({});
  network.Send(program.Boot);
  EXPECT_EQ(network.Receive(6).size(), 6u);
  std::string early = network.ControlUntil("stopped", std::chrono::milliseconds(300));
  EXPECT_EQ(early, "");
  network.Send({1, 0});  // the reply comes in two parts: still owed after the first
  EXPECT_EQ(network.ControlUntil("stopped", std::chrono::milliseconds(300)), "");
  network.Send({0});
  EXPECT_EQ(network.ControlUntil("stopped\n").rfind("stopped\n", 0), 0u);
}

// A link to another veldnet keeps the network from being stopped while it is open, and the
// report shows what is at its far end; once the far end has closed it, the network is stopped.
TEST(ControlChannel, ALinkToAnotherVeldnetIsNotStoppedUntilItEnds) {
  uint16_t port = 0;
  const int listener = BoundLoopbackSocket(port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(listen(listener, 1), 0);
  TTempDir dir;
  std::string net = Written(
      dir, "far.net", "processors 1\nconnect 0.1 tcp:127.0.0.1:" + std::to_string(port) + "\n");
  TProgram program = Build("        ldc word\n        ldc #80000014\n        ldc 4\nwait:   in\n");
  TNetworkProcess network({"--network=" + net});
  network.Send(program.Boot);
  network.Converse();
  pollfd incoming{listener, POLLIN, 0};
  ASSERT_EQ(poll(&incoming, 1, 5000), 1);
  const int far = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(far, 0);
  EXPECT_EQ(network.ControlUntil("stopped", std::chrono::milliseconds(300)), "");
  network.SendControl("post-mortem\n");
  EXPECT_NE(network.Report().find("input on link 1 (4 bytes left) from another veldnet, connected"),
            std::string::npos);
  close(far);
  EXPECT_NE(network.ControlUntil("stopped\n").find("stopped\n"), std::string::npos);
  close(listener);
}

// A process on a timer keeps the network from being stopped, and the report (with no symbol
// file: addresses alone) shows its alarm.
TEST(ControlChannel, ATimerWaitIsNotStoppedAndShowsInTheReport) {
  TProgram program = Build("        ldtimer\n        ldc 1000000\n        sum\nnap:    tin\n");
  TNetworkProcess network({});
  network.Send(program.Boot);
  network.Converse();
  EXPECT_EQ(network.ControlUntil("stopped", std::chrono::milliseconds(300)), "");
  network.SendControl("post-mortem\n");
  std::string report = network.Report();
  EXPECT_NE(report.find("timer queue low:\n    until "), std::string::npos) << report;
  EXPECT_NE(report.find("(low) at 800001"), std::string::npos) << report;
  EXPECT_EQ(report.find("nap"), std::string::npos) << "no symbol file, no labels:\n" << report;
}

// With --deterministic the clocks follow executed cycles, so a wait with nothing else to run
// ends by the clock jumping to the alarm: a minute of low-priority ticks passes at once.
TEST(ControlChannel, TheDeterministicClockJumpsToTheNextAlarm) {
  TProgram program = Build(
      "        ldtimer\n        ldc 1000000\n        sum\n        tin\n"
      "        ldc request\n        ldc LINK0_OUT\n        ldc request_end - request\n"
      "        out\n        stopp\n");
  TNetworkProcess network({"--deterministic"});
  network.Send(program.Boot);
  network.Converse();
  EXPECT_EQ(network.Receive(6), (std::vector<uint8_t>{4, 0, 13, 'h', 'i', '\n'}));
}

// Analyse stops a running program with its memory kept; a peek on the host link then reads a
// word it wrote, and the post-mortem asked for names addresses from the symbol file.
TEST(ControlChannel, AnalyseThenPeekAndAPostMortemOnDemand) {
  TTempDir dir;
  // The word stored, the request again, then a spin.
  TProgram program = Build(
      "        ldc #5EED\n        ldc word\n        stnl 0\n        ldc request\n"
      "        ldc LINK0_OUT\n        ldc request_end - request\n        out\nspin:   j spin\n");
  std::string symbols = Written(dir, "program.sym", program.Symbols);
  TNetworkProcess network({"--symbols=" + symbols});
  network.Send(program.Boot);
  network.Converse();
  EXPECT_EQ(network.Receive(6).size(), 6u);
  network.SendControl("post-mortem\n");
  std::string running = network.Report();
  EXPECT_NE(running.find("processor 0: running"), std::string::npos) << running;
  EXPECT_NE(running.find(" spin"), std::string::npos) << running;
  network.SendControl("reset\nsomething new\nanalyse\n");
  EXPECT_NE(network.ControlUntil("analysed\n").find("analysed\n"), std::string::npos);
  size_t word_at = program.Symbols.find(" word\n");
  ASSERT_NE(word_at, std::string::npos);
  uint32_t word = std::stoul(program.Symbols.substr(word_at - 8, 8), nullptr, 16);
  network.Send({1, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)});
  EXPECT_EQ(network.Receive(4), (std::vector<uint8_t>{0xED, 0x5E, 0, 0}));
}

// A line longer than the limit closes the channel; the network and its link go on.
TEST(ControlChannel, AnOverlongLineClosesTheChannelOnly) {
  TProgram program = Build("        stopp\n");
  TNetworkProcess network({});
  network.SendControl(std::string(5000, 'x'));
  network.Send(program.Boot);
  network.Converse();
  EXPECT_EQ(network.ControlUntil("stopped", std::chrono::milliseconds(500)), "");
}

// While another process computes the network is never quiet, and the host link is looked at
// only now and then: a reply that comes then is still taken, and the next request follows.
TEST(HostLink, AReplyIsTakenWhileAnotherProcessComputes) {
  TProgram program = Build(
      "        ldc spin - next\n        ldc ws\n        startp\n"
      "next:   ldc request\n        ldc LINK0_OUT\n        ldc request_end - request\n"
      "        out\n        ldc reply\n        ldc LINK0_IN\n        ldc 3\n        in\n"
      "        ldc request\n        ldc LINK0_OUT\n        ldc request_end - request\n"
      "        out\n        stopp\n"
      "spin:   j spin\n",
      "        .space 64\nws:     .word 0\n");
  TNetworkProcess network({});
  network.Send(program.Boot);
  network.Converse();
  const std::vector<uint8_t> request = {4, 0, 13, 'h', 'i', '\n'};
  EXPECT_EQ(network.Receive(6), request);
  network.Send({1, 0, 0});
  EXPECT_EQ(network.Receive(6), request);
}

// A deterministic network whose host is slow to answer: its clocks do not jump to another
// process's alarm while the reply is owed, so the time the reply is taken at is the same as
// when the host answers at once.
TEST(HostLink, ADeterministicNetworkWaitsForItsReplyBeforeItsClocksJump) {
  TProgram program = Build(
      "        ldc late - next\n        ldc ws\n        startp\n"
      "next:   ldc request\n        ldc LINK0_OUT\n        ldc request_end - request\n"
      "        out\n        ldc reply\n        ldc LINK0_IN\n        ldc 3\n        in\n"
      "        ldtimer\n        ldc time\n        stnl 0\n"
      "        ldc told\n        ldc LINK0_OUT\n        ldc 6\n        out\n        stopp\n"
      "late:   ldtimer\n        ldc 1000\n        sum\n        tin\n        stopp\n",
      "        .space 64\nws:     .word 0\ntold:   .half 0, 4\ntime:   .word 0\n");
  TNetworkProcess network({"--deterministic"});
  network.Send(program.Boot);
  network.Converse();
  EXPECT_EQ(network.Receive(6), (std::vector<uint8_t>{4, 0, 13, 'h', 'i', '\n'}));
  usleep(50000);
  network.Send({1, 0, 0});
  const std::vector<uint8_t> told = network.Receive(6);
  ASSERT_EQ(told.size(), 6u);
  const uint32_t ticks = told[2] | (told[3] << 8) | (told[4] << 16) | (uint32_t{told[5]} << 24);
  EXPECT_LT(ticks, 1000u) << "the clock jumped to the alarm while the reply was owed";
}

// SIGUSR1 writes the post-mortem file at once, and the end of veldnet writes it again.
TEST(PostMortemFile, OnSignalAndAtTheEnd) {
  TTempDir dir;
  std::string file = dir.Path("report");
  TProgram program = Build("        stopp\n");
  TNetworkProcess network({"--post-mortem=" + file}, false);
  network.Send(program.Boot);
  network.Converse();
  // Asked again until the report shows the program after its reply.
  auto deadline = Clock::now() + std::chrono::seconds(3);
  while (Contents(file).find("stopped (stopp)") == std::string::npos && Clock::now() < deadline) {
    kill(network.Pid(), SIGUSR1);
    usleep(20000);
  }
  EXPECT_NE(Contents(file).find("stopped (stopp)"), std::string::npos) << Contents(file);
  std::remove(file.c_str());
  kill(network.Pid(), SIGTERM);
  bool timed_out = false;
  int status = network.End(std::chrono::seconds(3), timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(Contents(file).find("post-mortem of 1 processor"), std::string::npos);
}

}  // namespace
