// The trace lines: each command's fields decoded from the packet, within the bytes there.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "server/trace.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

namespace {

TLinkPacket Packet(const std::vector<uint8_t>& data) {
  TLinkPacket packet;
  packet.PacketSize = static_cast<uint16_t>(data.size());
  std::copy(data.begin(), data.end(), packet.PacketData);
  return packet;
}

TEST(Trace, DescribesRequestsAndReplies) {
  struct TRow {
    const char* Name;
    bool Reply;
    uint8_t Tag;  // for replies
    std::vector<uint8_t> Data;
    std::string Line;
  };
  const std::vector<TRow> rows = {
      {"open",
       false,
       0,
       {10, 3, 0, 'a', '"', 'b', 2, 1},
       "-> SP_OPEN name=\"a\\\"b\" type=2 mode=1"},
      {"open reply", true, 10, {0, 3, 0, 0, 0}, "<- SP_OPEN result=SPR_OK stream=3"},
      {"seek negative",
       false,
       0,
       {17, 4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0},
       "-> SP_SEEK stream=4 offset=-1 origin=3"},
      {"write with control bytes",
       false,
       0,
       {13, 1, 0, 0, 0, 2, 0, 0x1B, '\n'},
       "-> SP_WRITE stream=1 data=\"\\x1b\\x0a\""},
      {"time reply",
       true,
       33,
       {0x81, 0, 0, 0, 0, 0, 0, 0, 0},
       "<- SP_TIME result=SPR_ERROR local=0 utc=0"},
      {"request cut short", false, 0, {12, 1, 0}, "-> SP_READ stream=(missing)"},
      {"string beyond the packet", false, 0, {32, 9, 0, 'P'}, "-> SP_GETENV name=(cut: size 9)"},
      {"tag not served", false, 0, {99}, "-> tag 99 (unknown)"},
      {"empty packet", false, 0, {}, "-> (empty packet, no tag)"},
      {"exit", false, 0, {35, 0x01, 0x36, 0x65, 0xC4}, "-> SP_EXIT status=-999999999"},
      {"poll key reply", true, 31, {1, 0}, "<- SP_POLLKEY result=SPR_NOT_IMPLEMENTED key=0"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    const TLinkPacket packet = Packet(row.Data);
    EXPECT_EQ(row.Reply ? DescribeReply(row.Tag, packet) : DescribeRequest(packet), row.Line);
  }
}

TEST(Trace, LongStringsAreCut) {
  std::vector<uint8_t> data = {21, 200, 0};
  data.resize(203, 'n');
  const std::string line = DescribeRequest(Packet(data));
  EXPECT_EQ(line, "-> SP_REMOVE name=\"" + std::string(64, 'n') + "\"...(200 bytes)");
}

// A trace the file will not take: the first lost line is noted with the system's reason, and the
// file keeps whole lines only, none cut where the space ran out.
TEST(Trace, LinesThatCannotBeWrittenAreNotedAndNeverLeftCut) {
  const TLinkPacket request = Packet({21, 10, 0, 'r', 'e', 'p', 'o', 'r', 't', '.', 't', 'x', 't'});
  {
    TTrace full("/dev/full");
    ASSERT_TRUE(full.Open());
    EXPECT_EQ(full.WriteError(), 0);
    full.Request(request);
    EXPECT_EQ(full.WriteError(), ENOSPC);
    full.Request(request);
    EXPECT_EQ(full.WriteError(), ENOSPC);
  }
  // A file that may grow to 1000 bytes only, and a file system of 8 KiB that fills up: in a child
  // each, which copies what the file kept to where the parent can read it and reports the error
  // it was left with.
  struct TRow {
    const char* Name;
    int Error;
    // In the child: makes the place full, returns where to trace; empty when it cannot be made.
    std::function<std::string(const TTempDir&)> Fill;
  };
  const TRow rows[] = {
      {"a file size limit", EFBIG,
       [](const TTempDir& dir) {
         signal(SIGXFSZ, SIG_IGN);
         const rlimit limit{1000, 1000};
         return setrlimit(RLIMIT_FSIZE, &limit) == 0 ? dir.Path("trace.log") : "";
       }},
      {"a full tmpfs", ENOSPC,
       [](const TTempDir& dir) {
         const std::string mounted = dir.Path("small");
         mkdir(mounted.c_str(), 0700);
         if (unshare(CLONE_NEWNS) != 0 ||
             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=8k") != 0)
           return std::string();
         return mounted + "/trace.log";
       }},
  };
  constexpr int CANNOT_FILL = 200;
  const std::string line = DescribeRequest(request) + "\n";
  const size_t stamped = line.size() + 13;  // "HH:MM:SS.mmm " before each
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TTempDir dir;
    const std::string copy = dir.Path("kept");
    const pid_t pid = fork();
    if (pid == 0) {
      const std::string path = row.Fill(dir);
      if (path.empty()) _exit(CANNOT_FILL);
      int error = 0;
      {
        TTrace trace(path);
        for (int i = 0; i < 1000 && trace.WriteError() == 0; ++i) trace.Request(request);
        error = trace.WriteError();
      }
      const std::string kept = Contents(path);
      rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      setrlimit(RLIMIT_FSIZE, &unlimited);
      dir.Write("kept", kept);
      _exit(error);
    }
    bool timed_out = false;
    const int status = WaitOrKill(pid, std::chrono::seconds(10), timed_out);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == CANNOT_FILL) {
      std::printf("%s: cannot be made here, not tried\n", row.Name);
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), row.Error);
    const std::string written = Contents(copy);
    ASSERT_GE(written.size(), stamped) << "lines were written up to the limit";
    EXPECT_EQ(written.size() % stamped, 0u) << "whole lines, each with its stamp";
    EXPECT_EQ(written.back(), '\n');
  }
}

}  // namespace
