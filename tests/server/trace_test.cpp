// The trace lines: each command's fields decoded from the packet, within the bytes there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
  // A file that may grow to 1000 bytes only, as on a file system that fills up: in a child, which
  // reports the error it was left with.
  TTempDir dir;
  const std::string path = dir.Path("trace.log");
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1000, 1000};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
    TTrace trace(path);
    for (int i = 0; i < 100; ++i) trace.Request(request);
    _exit(trace.WriteError());
  }
  bool timed_out = false;
  const int status = WaitOrKill(pid, std::chrono::seconds(10), timed_out);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), EFBIG);
  const std::string written = Contents(path);
  const std::string line = DescribeRequest(request) + "\n";
  ASSERT_FALSE(written.empty());
  EXPECT_LE(written.size(), 1000u);
  EXPECT_GT(written.size() + line.size() + 13, 1000u) << "lines were written up to the limit";
  EXPECT_EQ(written.size() % (line.size() + 13), 0u) << "whole lines, each with its stamp";
  EXPECT_EQ(written.back(), '\n');
}

}  // namespace
