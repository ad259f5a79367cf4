// One network over several build/veldnet processes joined by TCP links on loopback: the primes
// pipeline split in two, a network booted over such a link, a link whose far end closes, and the
// links that cannot be made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"
#include "tools/veldasm/assembler.h"
#include "tools/veldasm/bootfile.h"

namespace {

std::string ReadFile(const std::string& path) { return Contents(path); }

const std::string BUILD = VELDHOST_BUILD_DIR;
const std::string VELDHOST = BUILD + "/veldhost";
const std::string VELDNET = BUILD + "/veldnet";
const std::filesystem::path PRIMES = BUILD + "/examples/primes";
constexpr auto CHILD_LIMIT = std::chrono::seconds(30);

// Writes "hi\n" on link 0 and stops.
const std::string HI_BOOT("\x0d\xb4\x46\x21\xfb\x24\xf2\x43\xfb\x21\xf5hi\n", 14);

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A program started in dir with standard input from in_fd (closed here), standard output and
// error to files, in its own process group so that what it starts ends with it.
class TChild {
 public:
  TChild(const std::vector<std::string>& argv, int in_fd, const std::string& out,
         const std::string& err, const std::filesystem::path& dir)
      : err_(err) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in_fd, 0);
      dup2(out_fd, 1);
      dup2(err_fd, 2);
      if (chdir(dir.c_str()) != 0) _exit(126);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in_fd);
  }
  ~TChild() {
    if (pid_ > 0 && !ended_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status, or -1 when it had to be killed at the limit.
  int Wait() {
    bool timed_out = false;
    const int status = WaitOrKill(pid_, CHILD_LIMIT, timed_out);
    ended_ = true;
    if (timed_out) {
      kill(-pid_, SIGKILL);
      ADD_FAILURE() << "a child did not end";
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool Running() {
    int status = 0;
    if (ended_ || waitpid(pid_, &status, WNOHANG) == 0) return !ended_;
    ended_ = true;
    return false;
  }
  // Standard error once it holds text (or the limit passed).
  std::string ErrWhenItHas(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + CHILD_LIMIT;
    std::string err;
    while ((err = ReadFile(err_)).find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return err;
  }
  // The port a listening link said it waits on.
  std::string ListeningPort() const {
    const std::string marker = "for a connection to tcp:127.0.0.1:";
    std::string err = ErrWhenItHas(marker);
    size_t at = err.find(marker);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no listening link: " << err;
      return "0";
    }
    at += marker.size();
    return err.substr(at, err.find('\n', at) - at);
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  std::string err_;
};

int NullInput() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

sockaddr_in Loopback(const std::string& port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  return address;
}

// Connects to address, sends the boot file that says "hi", and gives what comes back (at most
// ten seconds waited for), the connection still open in fd.
std::string BootHi(const sockaddr_in& address, int& fd) {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      send(fd, HI_BOOT.data(), HI_BOOT.size(), 0) != static_cast<ssize_t>(HI_BOOT.size())) {
    return "(no connection)";
  }
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char buffer[16];
  for (ssize_t n; got.size() < 3 && (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
    got.append(buffer, static_cast<size_t>(n));
  return got;
}

class SplitNetwork : public ::testing::Test {
 protected:
  std::string File(const std::string& name, const std::string& text) {
    return tmp_.Write(name, text);
  }
  std::string Path(const std::string& name) { return tmp_.Path(name); }
  std::unique_ptr<TChild> Veldhost(const std::string& net_options, const std::string& name) {
    return std::make_unique<TChild>(
        std::vector<std::string>{VELDHOST, "--link=exec:" + VELDNET + net_options,
                                 "--console=stream", "primes.cfg"},
        NullInput(), Path(name + ".out"), Path(name + ".err"), PRIMES);
  }
  std::unique_ptr<TChild> Veldnet(const std::vector<std::string>& args, const std::string& name,
                                  int in_fd = -1) {
    std::vector<std::string> argv{VELDNET};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<TChild>(argv, in_fd < 0 ? NullInput() : in_fd, Path(name + ".out"),
                                    Path(name + ".err"), tmp_.Root());
  }

  TTempDir tmp_;
};

// The pipeline's root and stage 1 on the veldnet the server starts, stages 2 and 3 on another:
// the same output as on one veldnet, whichever end listens. The far veldnet ends once the near
// one has gone.
TEST_F(SplitNetwork, PrimesPipelineOverTwoVeldnetsPrintsWhatOneDoes) {
  std::unique_ptr<TChild> single = Veldhost(" --network=pipeline.net", "single");
  ASSERT_EQ(single->Wait(), 0) << ReadFile(Path("single.err"));
  const std::string expected = ReadFile(Path("single.out"));
  ASSERT_NE(expected.find("109 primes below 600"), std::string::npos) << expected;

  const std::string near_text = ReadFile((PRIMES / "pipeline-near.net").string());
  const std::string far_text = ReadFile((PRIMES / "pipeline-far.net").string());
  for (bool far_listens : {true, false}) {
    SCOPED_TRACE(far_listens ? "the far veldnet listens" : "the near veldnet listens");
    std::unique_ptr<TChild> far, near;
    if (far_listens) {
      File("far.net", Replace(far_text, "127.0.0.1:40517", "127.0.0.1:0"));
      far = Veldnet({"--network=far.net"}, "far");
      File("near.net", Replace(near_text, "40517", far->ListeningPort()));
      near = Veldhost(" --network=" + Path("near.net"), "near");
    } else {
      File("near.net", Replace(near_text, "tcp:127.0.0.1:40517", "listen-tcp:127.0.0.1:0"));
      near = Veldhost(" --network=" + Path("near.net"), "near");
      File("far.net", Replace(far_text, "listen-tcp:127.0.0.1:40517",
                              "tcp:127.0.0.1:" + near->ListeningPort()));
      far = Veldnet({"--network=far.net"}, "far");
    }
    EXPECT_EQ(near->Wait(), 0) << ReadFile(Path("near.err"));
    EXPECT_EQ(ReadFile(Path("near.out")), expected);
    EXPECT_EQ(far->Wait(), 0);
    EXPECT_NE(ReadFile(Path("far.err")).find("veldnet: link 0.0 ("), std::string::npos)
        << ReadFile(Path("far.err"));
  }
}

// A veldnet whose processor 0 boots over a TCP link: what it sends comes back on the
// connection, and when the far end closes it the veldnet says so and ends.
TEST_F(SplitNetwork, ANetworkBootedOverALinkEndsWhenItsFarEndCloses) {
  File("far.net", "processors 1\nconnect 0.0 listen-tcp:127.0.0.1:0\n");
  std::unique_ptr<TChild> far = Veldnet({"--network=far.net"}, "far");
  const sockaddr_in address = Loopback(far->ListeningPort());
  int fd = -1;
  EXPECT_EQ(BootHi(address, fd), "hi\n");
  EXPECT_TRUE(far->Running());
  close(fd);
  EXPECT_EQ(far->Wait(), 0);
  EXPECT_EQ(ReadFile(Path("far.err")),
            "veldnet: link 0.0 waits up to 60 s for a connection to tcp:127.0.0.1:" +
                std::string(std::to_string(ntohs(address.sin_port))) +
                "\nveldnet: link 0.0 (listen-tcp:127.0.0.1:0) has ended: the far end closed the "
                "connection\n");
}

// A network booted over a link echoes a mebibyte back in blocks of 256 KiB: every byte comes back
// in order, though neither end's buffer holds a block, so each side's flow control holds the
// other back in turn.
TEST_F(SplitNetwork, AMebibyteGoesBothWaysIntact) {
  veldasm::TAssemblerOptions options;
  const std::string source =
      "SIZE = 262144\n"
      "loop:   ldc buffer\n        ldc #80000010\n        ldc SIZE\n        in\n"
      "        ldc buffer\n        ldc #80000000\n        ldc SIZE\n        out\n"
      "        j loop\n"
      "        .align 4\nbuffer: .space SIZE\n";
  options.ReadFile = [source](const std::string&) -> std::optional<std::string> { return source; };
  const veldasm::TAssembly program = veldasm::Assemble("echo.s", options);
  ASSERT_TRUE(program.Ok) << (program.Errors.empty() ? "" : program.Errors[0]);
  std::vector<uint8_t> boot;
  std::string error;
  ASSERT_TRUE(veldasm::MakeBootFile(program, boot, error)) << error;

  File("far.net", "processors 1\nconnect 0.0 listen-tcp:127.0.0.1:0\n");
  std::unique_ptr<TChild> far = Veldnet({"--network=far.net"}, "far");
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(far->ListeningPort())));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const std::string data = Pattern(1 << 20);
  std::thread sender([&] {
    send(fd, boot.data(), boot.size(), MSG_NOSIGNAL);
    for (size_t done = 0; done < data.size();) {
      ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  });
  std::string got;
  char buffer[65536];
  for (ssize_t n; got.size() < data.size() && (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
    got.append(buffer, static_cast<size_t>(n));
  sender.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the bytes came back changed";
  close(fd);
  EXPECT_EQ(far->Wait(), 0);
}

// A listener on loopback takes its one connection from its own user only: another user's is
// refused and said, and the link still waits for the right one, which boots the network.
TEST_F(SplitNetwork, ALoopbackListenerRefusesAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to connect as another user";
  File("far.net", "processors 1\nconnect 0.0 listen-tcp:127.0.0.1:0\n");
  std::unique_ptr<TChild> far = Veldnet({"--network=far.net"}, "far");
  const sockaddr_in address = Loopback(far->ListeningPort());
  const pid_t other = fork();
  if (other == 0) {  // another user connects and holds the connection until it is closed
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(3);
    char byte;
    _exit(recv(fd, &byte, 1, 0) == 0 ? 0 : 4);
  }
  bool timed_out = false;
  EXPECT_EQ(WaitOrKill(other, CHILD_LIMIT, timed_out), 0);  // closed by the listener
  EXPECT_NE(far->ErrWhenItHas("refused").find("veldnet: link 0.0: refused a connection to "
                                              "listen-tcp:127.0.0.1:0 of another user (uid 65534)"),
            std::string::npos)
      << ReadFile(Path("far.err"));
  EXPECT_TRUE(far->Running());
  int fd = -1;
  EXPECT_EQ(BootHi(address, fd), "hi\n");
  close(fd);
  EXPECT_EQ(far->Wait(), 0);
}

// The link's far end closing is said, and the veldnet goes on while its host is there; its
// host going ends it.
TEST_F(SplitNetwork, ALinkWhoseFarEndClosesLeavesTheNetworkRunning) {
  File("near.net", "processors 2\nconnect 0.1 1.0\nconnect 1.1 listen-tcp:127.0.0.1:0\n");
  int host[2];
  ASSERT_EQ(pipe2(host, O_CLOEXEC), 0);
  std::unique_ptr<TChild> near = Veldnet({"--network=near.net"}, "near", host[0]);
  uint16_t port = static_cast<uint16_t>(std::stoi(near->ListeningPort()));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
  const std::string ended =
      "veldnet: link 1.1 (listen-tcp:127.0.0.1:0) has ended: the far end closed the connection\n";
  EXPECT_NE(near->ErrWhenItHas(ended).find(ended), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(near->Running());
  close(host[1]);
  EXPECT_EQ(near->Wait(), 0);
}

// A link that cannot be made: one line naming it, and the exit status.
TEST_F(SplitNetwork, LinksThatCannotBeMadeSayWhyAndEnd) {
  uint16_t busy_port = 0, refusing_port = 0;
  const int busy = BoundLoopbackSocket(busy_port);  // listened on: the port is in use
  ASSERT_GE(busy, 0);
  ASSERT_EQ(listen(busy, 1), 0);
  const int refusing = BoundLoopbackSocket(refusing_port);  // bound, never listened on
  ASSERT_GE(refusing, 0);
  const std::string busy_address = "listen-tcp:127.0.0.1:" + std::to_string(busy_port);
  const std::string refusing_address = "tcp:127.0.0.1:" + std::to_string(refusing_port);
  struct TRow {
    const char* Name;
    std::string Link;  // the connect line's address, on processor 0's link 1
    std::string Options;
    int Status;
    std::string Err;     // the whole of standard error after "veldnet: "
    bool Waits = false;  // a line saying where it waits comes first
  } rows[] = {
      {"port in use", busy_address, "", 1,
       "link 0.1: cannot listen on " + busy_address + ": Address already in use"},
      {"refused until the wait ends", refusing_address, "--link-wait=1", 1,
       "link 0.1: no connection to " + refusing_address + " within 1 s (Connection refused)"},
      {"host that cannot be resolved", "tcp:no-such-host.invalid:5000", "", 1,
       "link 0.1: cannot resolve 'no-such-host.invalid' of tcp:no-such-host.invalid:5000: "},
      {"nobody connects", "listen-tcp:127.0.0.1:0", "--link-wait=1", 1,
       "link 0.1: nobody connected to tcp:127.0.0.1:", true},
      {"deterministic", refusing_address, "--deterministic", 5,
       "--deterministic: " + Path("links.net") + ":2: a link to another veldnet (" +
           refusing_address + ") runs on the wall clock only"},
      {"malformed address", "tcp:127.0.0.1", "", 15,
       Path("links.net") + ":2: 'tcp:127.0.0.1' has no port (tcp:HOST:PORT)"},
      {"bad wait", refusing_address, "--link-wait=0", 5, "--link-wait=0: seconds from 1 to 86400"},
  };
  for (const TRow& row : rows) {
    File("links.net", "processors 1\nconnect 0.1 " + row.Link + "\n");
    std::vector<std::string> args{"--network=" + Path("links.net")};
    if (!row.Options.empty()) args.push_back(row.Options);
    int host[2];  // a host that stays, so that only the link can end the run
    ASSERT_EQ(pipe2(host, O_CLOEXEC), 0);
    std::unique_ptr<TChild> net = Veldnet(args, "links", host[0]);
    EXPECT_EQ(net->Wait(), row.Status) << row.Name;
    close(host[1]);
    std::string err = ReadFile(Path("links.err"));
    if (row.Waits) err = err.substr(err.find('\n') + 1);
    EXPECT_EQ(err.rfind("veldnet: " + row.Err, 0), 0u) << row.Name << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << row.Name << ": " << err;
  }
  close(busy);
  close(refusing);
}

}  // namespace
