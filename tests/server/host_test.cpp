// The host's environment and programs as the network reaches them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/hostprogram.h"
#include "tests/support/tempdir.h"

namespace {

TEST(Environment, FirstCaseInsensitiveMatch) {
  std::vector<std::string> entries = {"PATH=/bin:/usr/bin", "Home=/h", "HOME=/second", "EMPTY=",
                                      "PATHX=no",           "=odd",    "A_B=ab",       "X=1=2"};
  std::vector<char*> env;
  for (std::string& entry : entries) env.push_back(entry.data());
  env.push_back(nullptr);
  struct TRow {
    std::string Name;
    const char* Value;  // nullptr: no match
  };
  const std::vector<TRow> rows = {
      {"path", "/bin:/usr/bin"},
      {"PATH", "/bin:/usr/bin"},
      {"HOME", "/h"},
      {"home", "/h"},
      {"EMPTY", ""},
      {"PAT", nullptr},
      {"PATHX", "no"},
      {"NOPE", nullptr},
      {"", "odd"},
      {"a_b", "ab"},
      {"A_b", "ab"},
      {"X", "1=2"},
      {std::string("PATH\0X", 6), "/bin:/usr/bin"},  // the name ends at its zero byte
      {"X=1", "2"},
  };
  for (const TRow& row : rows) {
    const char* value = FindEnvironmentValue(row.Name, env.data());
    if (row.Value == nullptr)
      EXPECT_EQ(value, nullptr) << row.Name;
    else
      EXPECT_STREQ(value, row.Value) << row.Name;
  }
  EXPECT_EQ(FindEnvironmentValue("PATH", nullptr), nullptr);
}

TEST(HostProgram, ErrorCodeOfEachErrno) {
  struct TRow {
    int Errno;
    int32_t Code;
  };
  for (const TRow& row : std::vector<TRow>{{ENOENT, 2},
                                           {ENOTDIR, 3},
                                           {ELOOP, 3},
                                           {ENAMETOOLONG, 3},
                                           {EACCES, 5},
                                           {EPERM, 5},
                                           {ETXTBSY, 5},
                                           {ENOMEM, 8},
                                           {E2BIG, 8},
                                           {EAGAIN, 8},
                                           {ENOEXEC, 11},
                                           {EIO, 2}})
    EXPECT_EQ(StartErrorCode(row.Errno), row.Code) << "errno " << row.Errno;
}

bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return std::filesystem::exists(path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(HostProgram, ProgramsThatCannotStart) {
  TTempDir dir;
  const std::string plain = dir.Write("plain", "not a program");
  const std::string garbage = dir.Write("garbage", std::string("\x7f"
                                                               "ELF\x01\x02 junk",
                                                               12));
  chmod(garbage.c_str(), 0755);
  struct TRow {
    const char* Name;
    std::string CommandLine;
    int32_t Status;
  };
  const std::vector<TRow> rows = {
      {"empty", "", START_FILE_NOT_FOUND},
      {"spaces only", "    ", START_FILE_NOT_FOUND},
      {"not on PATH", "veldhost-no-such-program-here -x", START_FILE_NOT_FOUND},
      {"missing file in a directory", dir.Path("none"), START_FILE_NOT_FOUND},
      {"missing directory", dir.Path("nodir/prog"), START_PATH_NOT_FOUND},
      {"a file as a directory", plain + "/prog", START_PATH_NOT_FOUND},
      {"not executable", plain, START_ACCESS_DENIED},
      {"a directory", dir.Path(""), START_ACCESS_DENIED},
      {"bad format", garbage, START_BAD_FORMAT},
  };
  for (const TRow& row : rows) {
    // Root may run a file without execute permission bits only if one is set; none is here.
    EXPECT_EQ(StartHostProgram(row.CommandLine), row.Status) << row.Name;
  }
}

TEST(HostProgram, StartsWithoutShellOrWaitingAndLeavesNoChild) {
  const int32_t status = StartHostProgram("sleep  5");
  ASSERT_GE(status, START_STATUS_BASE);
  const pid_t pid = status - START_STATUS_BASE;  // process ids here are far below 2^31
  const std::string proc = "/proc/" + std::to_string(pid);
  // Running (the server did not wait for it), on /dev/null, with nothing else of ours open.
  // The program may open files of its own for a moment as it starts (its locale); an inherited
  // file would stay.
  const std::vector<std::string> want = {"0 /dev/null", "1 /dev/null", "2 /dev/null"};
  std::vector<std::string> fds;
  for (int attempt = 0; attempt < 100 && fds != want; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fds.clear();
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ignored))
      fds.push_back(entry.path().filename().string() + " " +
                    std::filesystem::read_symlink(entry.path(), ignored).string());
    std::sort(fds.begin(), fds.end());
  }
  EXPECT_EQ(fds, want);
  // In a session of its own, and no child of ours: it was not left to us to wait for.
  std::istringstream stat(ReadFile(proc + "/stat"));
  std::string field;
  for (int i = 0; i < 6; ++i) stat >> field;
  EXPECT_NE(std::stol(field), static_cast<long>(getsid(0)));
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  kill(pid, SIGTERM);
}

// A server whose standard input and output are closed gets the report pipe on those numbers;
// a program that cannot start must still be reported as not started.
TEST(HostProgram, StartsWithTheStandardStreamsClosed) {
  struct TRow {
    const char* Name;
    const char* CommandLine;
    int Status;  // START_FILE_NOT_FOUND, or START_STATUS_BASE for any started program
  };
  const std::vector<TRow> rows = {
      {"missing program", "veldhost-no-such-program-here", START_FILE_NOT_FOUND},
      {"program that starts", "true", START_STATUS_BASE},
  };
  for (const TRow& row : rows) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(0);
      close(1);
      const int32_t status = StartHostProgram(row.CommandLine);
      _exit(status >= START_STATUS_BASE ? START_STATUS_BASE : status);
    }
    int wait_status = 0;
    ASSERT_EQ(waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFEXITED(wait_status)) << row.Name;
    EXPECT_EQ(WEXITSTATUS(wait_status), row.Status) << row.Name;
  }
}

TEST(HostProgram, WordsReachTheProgramUninterpreted) {
  TTempDir dir;
  // No shell sees the line: '$HOME' and '*' arrive as they are, runs of spaces split once.
  EXPECT_GE(StartHostProgram("touch   " + dir.Path("a$HOME") + " " + dir.Path("*")),
            START_STATUS_BASE);
  EXPECT_TRUE(WaitForFile(dir.Path("a$HOME")));
  EXPECT_TRUE(WaitForFile(dir.Path("*")));
}

}  // namespace
