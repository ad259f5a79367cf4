// What arrives while SP_GETKEY waits: events without a key are dropped after every message, and
// system commands other than Close get their default processing without ending the wait.
#include <gtest/gtest.h>

#include "tests/app/served_app.h"

namespace {

TEST(KeyWaitMessages, OnlyAKeyEndsTheWait) {
  struct TRow {
    const char* Name;
    std::function<void(TServedApp&)> During;  // run as the wait begins
    TBytes GetKeyReply;
    TBytes PollKeyReply;  // the request after it
  };
  const std::vector<TRow> rows = {
      {"a click, then a key",
       [](TServedApp& s) {
         s.Headless.InjectClick(TMouseButton::Left, 1, 1);
         s.Headless.InjectKey('Z');
       },
       {0, 'z'},
       {1, 0}},
      {"a key without a character, then a key",
       [](TServedApp& s) {
         s.Headless.InjectKey(VK_SHIFT, {.Shift = true});
         s.Headless.InjectKey('Q');
       },
       {0, 'q'},
       {1, 0}},
      {"an extended key: its 0 now, its code on the next request",
       [](TServedApp& s) { s.Headless.InjectKey(VK_F1); },
       {0, 0},
       {0, 59}},
      {"a minimise command, then a key",
       [](TServedApp& s) {
         PostMessage(s.App->MainWindow->HWindow, WM_SYSCOMMAND, SC_MINIMIZE, 0);
         s.Headless.InjectKey('M');
       },
       {0, 'm'},
       {1, 0}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TServedApp served;
    ASSERT_FALSE(served.Start(served.BootConfig()));
    served.Request({SP_GETKEY});
    served.Request({SP_POLLKEY});
    served.Request({SP_EXIT, 0, 0, 0, 0});
    served.FrontEnd.OnKeyAwaited = [&] { row.During(served); };
    ASSERT_FALSE(served.Serve());
    const std::vector<TBytes> replies = served.Replies();
    ASSERT_EQ(replies.size(), 3u) << "the wait went on until the key and the server served on";
    EXPECT_EQ(TServedApp::Head(replies[0], 2), row.GetKeyReply);
    EXPECT_EQ(TServedApp::Head(replies[1], 2), row.PollKeyReply);
    EXPECT_NE(served.App->MainWindow->HWindow, nullptr) << "the window stays";
    EXPECT_EQ(served.App->MainTextWindow->NoEvents, 0);
  }
}

}  // namespace
