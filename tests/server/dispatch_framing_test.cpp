// The dispatcher over a simulated board: which tags are served at all, the size of replies that
// carry only a result byte, and bytes behind a command's last field.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "server/commands.h"
#include "server/serverapp.h"
#include "tests/support/halt.h"
#include "tests/support/request.h"
#include "tests/support/simboard.h"
#include "tests/support/tempdir.h"

namespace {

// The tags of the protocol's command table that have a handler.
const std::set<int> SERVED_TAGS = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                   20, 21, 22, 30, 31, 32, 33, 34, 35, 40};

TEST(DispatchFraming, EveryTagOutsideTheTableEndsTheServerWithoutReply) {
  for (int tag = 0; tag < 256; ++tag) {
    SCOPED_TRACE("tag " + std::to_string(tag));
    const TCommand* command = FindCommand(static_cast<uint8_t>(tag));
    EXPECT_EQ(command != nullptr && command->Serve != nullptr, SERVED_TAGS.count(tag) == 1);
    if (SERVED_TAGS.count(tag)) continue;
    TSimBoard board;
    TLinkInterface link(board);
    ServerApplication app(link);
    // A request that would be well formed for most commands: an id of 1 and an empty string.
    board.AddInput(Framed({static_cast<uint8_t>(tag), 1, 0, 0, 0, 0, 0}));
    bool running = true;
    const std::optional<THalt> halt = HaltOf([&] { app.ProcessLinkCmd(running); });
    ASSERT_TRUE(halt);
    EXPECT_EQ(halt->ExitCode, LINK_PROTOCOL_ERROR);
    EXPECT_TRUE(board.Sent().empty());
  }
}

// Each request is served as it is and again with bytes behind its last field; both replies must
// have the same size and the same meaningful bytes (the filler behind them is not looked at).
TEST(DispatchFraming, ResultOnlyRepliesAreSixBytesAndTrailingBytesAreIgnored) {
  TTempDir dir;
  const std::string missing = dir.Path("missing");
  struct TRow {
    const char* Name;
    TBytes Request;
    uint16_t SentSize;
    TBytes Reply;  // the first data bytes sent
  };
  const std::vector<TRow> rows = {
      {"SP_CLOSE of 0", Tag(SP_CLOSE).Long(0), 6, {SPR_OK}},
      {"SP_CLOSE of 13", Tag(SP_CLOSE).Long(13), 6, {SPR_INVALID_STREAM_ID}},
      {"SP_FLUSH of 2", Tag(SP_FLUSH).Long(2), 6, {SPR_OK}},
      {"SP_SEEK of 1", Tag(SP_SEEK).Long(1).Raw({5, 0, 0, 0, 1, 0, 0, 0}), 6, {SPR_OK}},
      {"SP_EOF of 99", Tag(SP_EOF).Long(99), 6, {SPR_OK}},
      {"SP_REMOVE of a missing file", Tag(SP_REMOVE).Str(missing), 6, {FILE_GENERAL_ERROR}},
      {"SP_RENAME of a missing file",
       Tag(SP_RENAME).Str(missing).Str(missing + "2"),
       6,
       {FILE_GENERAL_ERROR}},
      {"SP_EXIT", Tag(SP_EXIT).Long(SPS_SUCCESS), 6, {SPR_OK}},
      {"SP_TELL of 1", Tag(SP_TELL).Long(1), 6, {SPR_OK, 0, 0, 0, 0}},
      {"SP_ERROR of 0", Tag(SP_ERROR).Long(0), 8, {SPR_NOTOK, 0, 0, 0, 0, 0, 0}},
      {"SP_WRITE to 0", Tag(SP_WRITE).Long(0).Str("abc"), 6, {SPR_OK, 3, 0}},
      {"SP_CMDLINE 1", {SP_CMDLINE, 1}, 6, {SPR_OK, 0, 0}},
      {"SP_TIME", {SP_TIME}, 10, {SPR_ERROR, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const TRow& row : rows) {
    for (bool trailing : {false, true}) {
      SCOPED_TRACE(std::string(row.Name) + (trailing ? ", with trailing bytes" : ""));
      TSimBoard board;
      TLinkInterface link(board);
      ServerApplication app(link);
      const TBytes request =
          trailing ? TFields().Raw(row.Request).Raw({0xEE, 0x01, 0x7F, 0x80, 0xFF}) : row.Request;
      board.AddInput(Framed(request));
      bool running = true;
      const std::optional<THalt> halt = HaltOf([&] { app.ProcessLinkCmd(running); });
      ASSERT_FALSE(halt) << halt->ExitErrorMsg;
      const TBytes& sent = board.Sent();
      ASSERT_EQ(sent.size(), 2u + row.SentSize);
      EXPECT_EQ(sent[0] | sent[1] << 8, row.SentSize);
      EXPECT_EQ(TBytes(sent.begin() + 2, sent.begin() + 2 + static_cast<long>(row.Reply.size())),
                row.Reply);
      EXPECT_EQ(board.PendingInput(), 0u) << "the whole request was taken";
    }
  }
}

}  // namespace
