// The error a stream's handle keeps, as the network sees it: SP_FLUSH and SP_ERROR tell only zero
// from non-zero in their result byte, and SP_ERROR hands the raw code on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/simboard.h"
#include "server/serverapp.h"
#include "server/streamtable.h"
#include "tests/fileio/tempdir.h"

namespace {

using TBytes = std::vector<uint8_t>;

// Serves one request on the stream id through the dispatcher and returns the reply's data bytes.
TBytes Serve(TSimBoard& board, ServerApplication& app, uint8_t tag, int32_t stream_id) {
  // The first two bytes give the size of what follows, 5 for the tag and a 32-bit id. SP_FLUSH on
  // stream 3 becomes 5, 0, tag, 3, 0, 0, 0.
  TBytes framed = {5, 0, tag};
  for (int i = 0; i < 4; ++i)
    framed.push_back(static_cast<uint8_t>(static_cast<uint32_t>(stream_id) >> (8 * i)));
  board.AddInput(framed);
  board.ClearSent();
  bool running = true;
  app.ProcessLinkCmd(running);
  const TBytes& sent = board.Sent();
  // Skips the two size bytes of the reply. Filler may remain at the end, so callers compare only
  // the leading bytes.
  return TBytes(sent.begin() + 2, sent.end());
}

TEST(StreamErrorCodes, ZeroIsOkAnyOtherCodeIsAnError) {
  struct TRow {
    int32_t FileError;
    uint8_t Result;
  };
  const TRow rows[] = {
      {NO_FILE_ERROR, SPR_OK},
      {FILE_ERROR_NOT_EXIST, SPR_ERROR},
      {FILE_ERROR_BAD_MODE, SPR_ERROR},
      {FILE_GENERAL_ERROR, SPR_ERROR},
  };
  const std::string text = "unfinished - Think up some";
  for (const TRow& row : rows) {
    SCOPED_TRACE("FileError " + std::to_string(row.FileError));
    TTempDir dir;
    TSimBoard board;
    TLinkInterface link(board);
    ServerApplication app(link);
    FileMode = READWRITE;
    // The size bytes start as zeros and the low one is set once the length is known. The size is
    // the name's length plus 5 and has to stay below 256, so the name can have at most 250 bytes.
    TBytes open = {0, 0, SP_OPEN};
    const std::string name = dir.Write("f", "x");
    open.push_back(static_cast<uint8_t>(name.size()));
    open.push_back(0);
    open.insert(open.end(), name.begin(), name.end());
    open.push_back(SPT_BINARY);
    open.push_back(SPM_INPUT);
    open[0] = static_cast<uint8_t>(open.size() - 2);
    board.AddInput(open);
    bool running = true;
    app.ProcessLinkCmd(running);
    ASSERT_TRUE(IsOpenStream(app, 3));

    // The code is planted in the handle directly, so each value can be tested without provoking a
    // matching host failure.
    LockStreamHandle(app, 3)->FileError = row.FileError;
    UnlockStreamHandle(app, 3);

    EXPECT_EQ(Serve(board, app, SP_FLUSH, 3)[0], row.Result) << "SP_FLUSH";
    // Result byte, 32-bit code, 16-bit count, then the text. Only the code's low byte is filled
    // in, which suits codes from 0 to 255.
    TBytes expected = {row.Result, static_cast<uint8_t>(row.FileError), 0, 0,
                       0,          static_cast<uint8_t>(text.size()),   0};
    expected.insert(expected.end(), text.begin(), text.end());
    const TBytes error = Serve(board, app, SP_ERROR, 3);
    // The fields take 7 + 26 = 33 bytes and the link sends an even number, so one filler byte may
    // follow.
    ASSERT_GE(error.size(), expected.size());
    EXPECT_EQ(TBytes(error.begin(), error.begin() + static_cast<long>(expected.size())), expected)
        << "SP_ERROR";
    EXPECT_EQ(Serve(board, app, SP_CLOSE, 3)[0], SPR_OK) << "the close replaces the error";
  }
}

}  // namespace
