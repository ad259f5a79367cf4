// The order in which the main loop looks at things (window messages, then link input, then the
// board's error flag), and the order in which the command line is cut and stripped.
#include <gtest/gtest.h>

#include "tests/app/served_app.h"

namespace {

TEST(MainLoopOrder, MessagesThenLinkInputThenTheErrorFlag) {
  struct TRow {
    const char* Name;
    std::function<void(TServedApp&)> Before;  // after start-up, before the loop
    std::vector<TBytes> Requests;             // an SP_EXIT follows them
    std::vector<TBytes> ReplyHeads;
  };
  const std::vector<TRow> rows = {
      {"a key typed before a poll is queued before the poll is served",
       [](TServedApp& s) { s.Headless.InjectKey('A'); },
       {{SP_POLLKEY}},
       {{0, 'a'}}},
      {"requests waiting are served although the error flag is raised",
       [](TServedApp& s) { s.Board.SetError(true); },
       {{SP_TIME}, {SP_CMDLINE, 1}},
       {{0x81, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0}}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TServedApp served;
    ASSERT_FALSE(served.Start(served.BootConfig()));
    row.Before(served);
    for (const TBytes& request : row.Requests) served.Request(request);
    served.Request({SP_EXIT, 0, 0, 0, 0});
    const std::optional<THalt> halt = served.Serve();
    EXPECT_FALSE(halt) << "ended with code " << halt->ExitCode;
    const std::vector<TBytes> replies = served.Replies();
    ASSERT_EQ(replies.size(), row.ReplyHeads.size() + 1);
    for (size_t i = 0; i < row.ReplyHeads.size(); ++i)
      EXPECT_EQ(TServedApp::Head(replies[i], row.ReplyHeads[i].size()), row.ReplyHeads[i])
          << "reply " << i;
    EXPECT_EQ(TServedApp::Head(replies.back(), 1), TBytes{SPR_OK});
  }
}

// The argument text is cut to 255 characters first and its leading spaces removed afterwards, so
// the spaces count toward the 255.
TEST(CommandLineText, CutTo255ThenStripped) {
  struct TRow {
    const char* Name;
    size_t Spaces;
    size_t NameLength;  // of the configuration file's path; "tail" follows it in the text
  };
  const TRow rows[] = {
      {"no spaces: the name of 255 is kept, the tail dropped", 0, 255},
      {"ten spaces: a name of 245 is kept, the tail dropped", 10, 245},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TServedApp served;
    const size_t dir_length = served.Dir.Path("").size();
    const std::string config_name = served.Dir.Path(std::string(row.NameLength - dir_length, 'c'));
    served.Dir.Write(config_name.substr(dir_length), "MAIN_WINDOW_TITLE found\r\n");
    ASSERT_EQ(config_name.size(), row.NameLength);
    const std::optional<THalt> halt =
        served.Start(std::string(row.Spaces, ' ') + config_name + "tail");
    ASSERT_FALSE(halt) << halt->ExitErrorMsg;
    EXPECT_EQ(served.App->WholeCmdLine, config_name);
    EXPECT_EQ(served.Headless.Title, "found");
  }
}

}  // namespace
