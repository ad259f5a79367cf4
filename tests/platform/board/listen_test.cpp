// Listening links against a local user who is not the server's: the Unix socket's name cannot be
// turned against another file, and a TCP link serves the server's own user only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <tuple>

#include "platform/board/board.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The user the other side runs as: nobody's ids, no account needed.
constexpr uid_t OTHER_USER = 65534;

bool Exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited < limit; waited += 10ms) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ready();
}

// Runs action in a child that has become OTHER_USER; its exit status (the action's result), or
// -1 when it could not become that user or did not end within 10 s.
int AsOtherUser(const std::function<int()>& action) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(OTHER_USER, OTHER_USER, OTHER_USER) != 0 ||
        setresuid(OTHER_USER, OTHER_USER, OTHER_USER) != 0)
      _exit(255);
    _exit(action());
  }
  bool timed_out = false;
  const int status = WaitOrKill(pid, std::chrono::seconds(10), timed_out);
  return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) != 255 ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<TBoard> Listen(const std::string& link_value, std::string& error, int wait_ms,
                               bool any_user = false) {
  testing::internal::CaptureStderr();
  auto board = MakeBoard(link_value, error, nullptr, wait_ms, any_user);
  testing::internal::GetCapturedStderr();
  return board;
}

// The directory the socket is in is moved away during the wait and a file put under the old
// name: that file stays, and the socket, found where it went, is removed.
TEST(ListeningUnixSocket, RemovesTheSocketItMadeNotWhatTheNameNowNames) {
  TTempDir dir;
  const std::string sockets = dir.Path("sockets");
  const std::string moved = dir.Path("moved");
  ASSERT_TRUE(fs::create_directory(sockets));
  const std::string path = sockets + "/link";
  auto swap = std::async(std::launch::async, [&] {
    if (!WaitFor([&] { return Exists(path); }, 2000ms)) return false;
    fs::rename(sockets, moved);
    fs::create_directory(sockets);
    dir.Write("sockets/link", "victim");
    return true;
  });
  std::string error;
  EXPECT_EQ(Listen("listen-unix:" + path, error, 500), nullptr);
  ASSERT_TRUE(swap.get()) << "the socket never appeared: " << error;
  EXPECT_NE(error.find("no network connected"), std::string::npos) << error;
  EXPECT_EQ(Contents(path), "victim");
  EXPECT_FALSE(Exists(moved + "/link"));
}

// A directory on the way that another user may change is refused before anything is made: that
// user could otherwise swap a symlink on the way between the bind and the removal, and have a
// file of root's removed where the link then points.
TEST(ListeningUnixSocket, RefusesADirectoryAnotherUserMayChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a directory to another user";
  TTempDir dir;
  fs::permissions(dir.Root(), fs::perms::owner_all | fs::perms::others_exec);
  const std::string victims = dir.Path("victims");
  ASSERT_TRUE(fs::create_directory(victims));
  dir.Write("victims/link", "root's");
  const std::string theirs = dir.Path("theirs");
  ASSERT_TRUE(fs::create_directory(theirs));
  ASSERT_TRUE(fs::create_directory(theirs + "/real"));
  fs::create_directory_symlink(theirs + "/real", theirs + "/via");
  ASSERT_EQ(chown(theirs.c_str(), OTHER_USER, OTHER_USER), 0);
  const std::string shared = dir.Path("shared");
  ASSERT_TRUE(fs::create_directory(shared));
  fs::permissions(shared, fs::perms::all);

  // The other user swaps the link for one to the victims' directory once the socket is there,
  // or after a second if it never comes.
  auto attack = std::async(std::launch::async, [&] {
    return AsOtherUser([&] {
      WaitFor([&] { return Exists(theirs + "/real/link"); }, 1000ms);
      if (symlink(victims.c_str(), (theirs + "/swap").c_str()) != 0) return 1;
      return rename((theirs + "/swap").c_str(), (theirs + "/via").c_str()) == 0 ? 0 : 2;
    });
  });
  std::string error;
  EXPECT_EQ(Listen("listen-unix:" + theirs + "/via/link", error, 1500), nullptr);
  EXPECT_EQ(attack.get(), 0) << "the other user could not swap the link";
  EXPECT_EQ(Contents(victims + "/link"), "root's");
  EXPECT_NE(error.find("cannot listen: another user may change " + theirs), std::string::npos)
      << error;
  EXPECT_FALSE(Exists(theirs + "/real/link"));

  // A link of the user's own that leads into the other user's directory: where it leads counts.
  fs::create_directory_symlink(theirs + "/real", dir.Path("mine"));
  EXPECT_EQ(Listen("listen-unix:" + dir.Path("mine") + "/link", error, 100), nullptr);
  EXPECT_NE(error.find("another user may change " + fs::canonical(theirs).string()),
            std::string::npos)
      << error;

  // A directory anybody may write in, without the sticky bit.
  EXPECT_EQ(Listen("listen-unix:" + shared + "/link", error, 100), nullptr);
  EXPECT_NE(error.find("another user may change " + shared), std::string::npos) << error;
  EXPECT_FALSE(Exists(shared + "/link"));
}

// Connects to the loopback port, sends a byte and says whether the server then closed the
// connection (0) or kept it open for a second and a half (1); 3 when it could not connect.
int ConnectAndSeeIfSentAway(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  int fd = -1;
  for (int attempt = 0; attempt < 200 && fd < 0; ++attempt) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      fd = -1;
      std::this_thread::sleep_for(10ms);
    }
  }
  if (fd < 0) return 3;
  const char byte = 'x';
  if (write(fd, &byte, 1) != 1) return 0;
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, 1500) == 0) return 1;
  char answer;
  return read(fd, &answer, 1) <= 0 ? 0 : 1;
}

// On a loopback port another user's network is sent away and the server goes on waiting for its
// own user's; --listen-any-user serves whoever comes first.
TEST(ListeningTcp, ServesTheServersOwnUserUnlessAnyUserIsAllowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to connect as another user";
  for (const bool any_user : {false, true}) {
    SCOPED_TRACE(any_user ? "any user" : "own user only");
    const uint16_t port = FreeLoopbackPort();
    auto server = std::async(std::launch::async, [&] {
      std::string error;
      testing::internal::CaptureStderr();
      auto board = MakeBoard("listen-tcp:" + std::to_string(port), error, nullptr, 5000, any_user);
      return std::make_tuple(std::move(board), error, testing::internal::GetCapturedStderr());
    });
    const int other = AsOtherUser([&] { return ConnectAndSeeIfSentAway(port); });
    EXPECT_EQ(other, any_user ? 1 : 0) << "0: sent away, 1: served";
    int own = -1;
    if (!any_user) {
      own = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      EXPECT_EQ(connect(own, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    auto [board, error, said] = server.get();
    EXPECT_NE(board, nullptr) << error;
    const bool refusal_said =
        said.find("refused a connection to tcp:127.0.0.1:" + std::to_string(port) +
                  " of another user (uid 65534)") != std::string::npos;
    EXPECT_EQ(refusal_said, !any_user) << said;
    if (own >= 0) close(own);
  }
}

// An address beyond this machine needs --listen-any-user; with it, the link listens there.
TEST(ListeningTcp, AnAddressBeyondLoopbackNeedsAnyUser) {
  struct TRow {
    const char* LinkValue;
    bool AnyUser;
    const char* ErrorPart;
    bool LinkDown;
  };
  const TRow rows[] = {
      {"listen-tcp:0.0.0.0:0", false, "'0.0.0.0' is not a loopback address", false},
      {"listen-tcp:[::]:0", false, "'::' is not a loopback address", false},
      {"listen-tcp:127.0.0.2:0", false, "no network connected", true},
      {"listen-tcp:0.0.0.0:0", true, "no network connected", true},
      {"listen-tcp:192.0.2.1:5000", true, "cannot listen", true},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.LinkValue);
    std::string error;
    bool link_down = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(MakeBoard(row.LinkValue, error, &link_down, 100, row.AnyUser), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find(row.ErrorPart), std::string::npos) << error;
    EXPECT_EQ(link_down, row.LinkDown);
  }
}

}  // namespace
