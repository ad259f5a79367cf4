// The application object on a simulated board and a headless console: start-up, the main loop,
// the key requests with their own message pump, and the host and exit commands.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "tests/support/served_app.h"

namespace {

// The served application under the names these tests use.
class ServerLoop : public ::testing::Test {
 protected:
  ServerLoop() {
    // The boot path comes first because the configuration text names it in its BOOT line. Tests
    // that call Start() without arguments get this configuration and so have a network to serve.
    boot_ = dir_.Write("net.btl", "");
    config_ = dir_.Write("net.cfg", "BOOT " + boot_ + "\r\n");
  }

  // An empty result means start-up went through without a halt, so tests write
  // ASSERT_FALSE(Start()) for success and look into the THalt only where an early end is expected.
  std::optional<THalt> Start(const std::string& cmd_line_text) {
    return served_.Start(cmd_line_text);
  }
  std::optional<THalt> Start() { return Start(config_); }
  std::optional<THalt> Serve() { return served_.Serve(); }
  void Request(const TBytes& data) { served_.Request(data); }
  static TBytes Tagged(uint8_t tag, const std::string& link_string) {
    return TServedApp::WithString({tag}, link_string);
  }
  std::vector<TBytes> Replies() const { return served_.Replies(); }
  // Replies on the link can be longer than the fields a test cares about (a key reply has two such
  // bytes but takes six), so comparisons are made on the first n bytes.
  static TBytes Head(const TBytes& reply, size_t n) { return TServedApp::Head(reply, n); }

  // Must stay the first member: the references below bind to its parts, and members are
  // initialised in the order they are declared.
  TServedApp served_;
  TTempDir& dir_ = served_.Dir;
  std::string boot_;
  std::string config_;
  TSimBoard& board_ = served_.Board;
  THeadlessFrontEnd& headless_ = served_.Headless;
  // Refers to the owning pointer, not to the application, so it shows whatever application that
  // pointer holds after a later Start.
  std::unique_ptr<ServerApplication>& app_ = served_.App;
};

// The virtual-key code of a letter is its upper-case ASCII code whether or not Shift is down; the
// character that results depends on the modifiers, so VK_A alone types 'a'.
constexpr uint8_t VK_A = 'A';

TEST_F(ServerLoop, StartUpMakesTheConsoleAndFreesTheStreamTable) {
  // The three leading spaces are there to be removed: WholeCmdLine below has to equal the bare
  // path.
  ASSERT_FALSE(Start("   " + config_));
  EXPECT_TRUE(app_->Serve);
  EXPECT_EQ(app_->WholeCmdLine, config_);
  EXPECT_EQ(app_->NonServerCmdLine, "");
  EXPECT_TRUE(headless_.Created && headless_.Shown);
  EXPECT_EQ(headless_.Title, "Server");
  EXPECT_EQ(headless_.Cols, 80);
  EXPECT_EQ(headless_.Rows, 25);
  EXPECT_EQ(app_->MainWindow.get(), static_cast<PWindow>(app_->MainTextWindow));
  for (const TStreamHandle& entry : app_->StreamHandles) EXPECT_EQ(entry.StreamHdl, 0);
  // The board is reset exactly once on the way up; a configuration without a BOOT line gives no
  // pulse at all, as a later test checks.
  EXPECT_EQ(board_.ResetPulses(), 1);
}

TEST_F(ServerLoop, EmptyCommandLineShowsTheAboutBoxOnly) {
  for (const std::string text : {"", "     "}) {
    const std::optional<THalt> halt = Start(text);
    ASSERT_TRUE(halt);
    EXPECT_EQ(halt->ExitCode, 0);
    ASSERT_EQ(headless_.MessageBoxes.size(), 1u);
    EXPECT_EQ(headless_.MessageBoxes[0].Caption, "VELDHOST");
    EXPECT_EQ(headless_.MessageBoxes[0].Flags, 0x40u);
    EXPECT_NE(headless_.MessageBoxes[0].Text.find("veldhost"), std::string::npos);
    EXPECT_FALSE(headless_.Created);
    // Both rounds share one headless console, so the box of the first round has to go or the size
    // check of the second would count two.
    headless_.MessageBoxes.clear();
  }
}

TEST_F(ServerLoop, WithoutBootLineTheWindowIsMadeAndTheLinkNeverRead) {
  const std::string config = dir_.Write("noboot.cfg", "MAIN_WINDOW_TITLE My net\r\n");
  // A request lies ready on the link so that there would be something to read; clearing the access
  // log afterwards leaves only what start-up itself does to the ports.
  Request({SP_TIME});
  board_.ClearAccesses();
  ASSERT_FALSE(Start(config));
  EXPECT_FALSE(app_->Serve);
  EXPECT_TRUE(headless_.Created && headless_.Shown);
  EXPECT_EQ(headless_.Title, "My net");
  for (const TPortAccess& access : board_.Accesses()) EXPECT_TRUE(access.Write) << access.Port;
  EXPECT_EQ(board_.ResetPulses(), 0);
}

TEST_F(ServerLoop, KeysSkipNoKeyEventsAndExtendedKeysComeInTwo) {
  // Input and requests are all queued before the server starts. The click has no key and is
  // skipped, then the keys a, F1 and Shift+A answer the requests in order. F1 takes two of them,
  // so four requests use up three keys and the fifth finds nothing.
  headless_.InjectClick(TMouseButton::Left, 3, 3);
  headless_.InjectKey(VK_A);
  headless_.InjectKey(VK_F1);
  headless_.InjectKey(VK_A, {.Shift = true});
  Request({SP_GETKEY});
  Request({SP_GETKEY});
  Request({SP_GETKEY});
  Request({SP_POLLKEY});
  Request({SP_POLLKEY});
  Request({SP_EXIT, 0x01, 0x36, 0x65, 0xC4});  // SPS_FAILURE
  ASSERT_FALSE(Start());
  ASSERT_FALSE(Serve());
  const std::vector<TBytes> replies = Replies();
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(Head(replies[0], 2), (TBytes{0, 'a'}));
  // F1 has no character: the first request gets 0 and the next one gets the code 59. The second
  // half needs no further event.
  EXPECT_EQ(Head(replies[1], 2), (TBytes{0, 0}));
  EXPECT_EQ(Head(replies[2], 2), (TBytes{0, 59}));
  EXPECT_EQ(Head(replies[3], 2), (TBytes{0, 'A'}));
  // The first byte is the result: 0 with a key, 1 when the poll finds no key.
  EXPECT_EQ(Head(replies[4], 2), (TBytes{1, 0}));
  EXPECT_EQ(replies[5].size(), 6u);
  EXPECT_EQ(replies[5][0], 0);
  EXPECT_TRUE(headless_.KeyWaits.empty()) << "keys were waiting: no wait";
}

TEST_F(ServerLoop, PollKeyWithOnlyMouseEventsEmptiesTheQueue) {
  headless_.InjectClick(TMouseButton::Right, 0, 0);
  Request({SP_POLLKEY});
  Request({SP_EXIT, 0, 0, 0, 0});
  ASSERT_FALSE(Start());
  ASSERT_FALSE(Serve());
  EXPECT_EQ(Head(Replies()[0], 2), (TBytes{1, 0}));
  // The poll does more than look past the click: it removes it, so the event queue ends up empty
  // although no key was found.
  EXPECT_EQ(app_->MainTextWindow->NoEvents, 0);
}

// What a row of KeyWaitEndings acts on.
struct TWaitWorld {
  TSimBoard& Board;
  THeadlessFrontEnd& Headless;
  ServerApplication& App;
};

// Each row starts a server whose first request is SP_GETKEY with no key typed. Run reaches the
// wait, the OnKeyAwaited hook performs the row's action, and the checks look at how the wait
// ended: by a key, by the program closing, or by a halt.
TEST(KeyWait, Endings) {
  struct TRow {
    const char* Name;
    std::function<void(TWaitWorld&)> During;  // run as the wait begins
    int HaltCode;                             // -1: no halt
    TBytes Reply;                             // empty: none
    bool WindowStays;
    bool ServesOn;  // the next request (SP_EXIT) is taken
  };
  const std::vector<TRow> rows = {
      {"key typed", [](TWaitWorld& w) { w.Headless.InjectKey('Z'); }, -1, {0, 'z'}, true, true},
      {"system-menu Close",
       [](TWaitWorld& w) { w.Headless.InjectClose(); },
       -1,
       {0, 3},
       true,
       false},
      {"quit", [](TWaitWorld&) { PostQuitMessage(0); }, -1, {0, 3}, true, false},
      {"window destroyed",
       [](TWaitWorld& w) { w.App.MainWindow->Destroy(); },
       -1,
       {0, 3},
       false,
       false},
      {"link error",
       [](TWaitWorld& w) { w.Board.SetError(true); },
       B008_BOARD_ERROR,
       {},
       true,
       false},
      {"repaint, then a key",
       [](TWaitWorld& w) {
         // The repaint comes first, so a wait that ended on the first message of whatever kind
         // would give a wrong reply here.
         w.Headless.InjectRepaint();
         w.Headless.InjectKey('1');
       },
       -1,
       {0, '1'},
       true,
       true},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TServedApp served;
    ASSERT_FALSE(served.Start(served.BootConfig()));
    TSimBoard& board = served.Board;
    THeadlessFrontEnd& headless = served.Headless;
    ServerApplication& app = *served.App;
    // Two packets written out by hand, each led by its length, low byte first: 1, 0 and SP_GETKEY
    // make three bytes, 5, 0, SP_EXIT and a status of four bytes make seven.
    board.AddInput(TBytes{1, 0, SP_GETKEY, 5, 0, SP_EXIT, 0, 0, 0, 0});
    TWaitWorld world{board, headless, app};
    headless.OnKeyAwaited = [&] { row.During(world); };
    // Taken before the run so that the check below can tell an untouched queue from one that was
    // filled and emptied again, which would also have a count of zero.
    const int16_t least_recent = app.MainTextWindow->LeastRecentEvent;

    const std::optional<THalt> halt = HaltOf([&] { app.Run(); });
    EXPECT_EQ(halt ? halt->ExitCode : -1, row.HaltCode);
    const TBytes& sent = board.Sent();
    if (row.Reply.empty()) {
      // A halt in the middle of the wait leaves the request unanswered; the other endings all send
      // a reply, if only with the code 3.
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_GE(sent.size(), 4u);
      EXPECT_EQ(TBytes(sent.begin() + 2, sent.begin() + 4), row.Reply);
      // A reply takes 8 bytes on the link, 2 of length and 6 of data. With SP_EXIT served too
      // there are two replies, 16 bytes; otherwise only the key reply.
      EXPECT_EQ(sent.size(), row.ServesOn ? 16u : 8u);
    }
    EXPECT_EQ(app.MainWindow->HWindow != nullptr, row.WindowStays);
    // The 7 bytes are the whole SP_EXIT packet: after an ending that stops the server not even its
    // length may have been read.
    EXPECT_EQ(board.PendingInput(), row.ServesOn ? 0u : 7u);
    if (!row.ServesOn && row.HaltCode < 0) {
      EXPECT_EQ(app.MainTextWindow->NoEvents, 0);
      EXPECT_EQ(app.MainTextWindow->LeastRecentEvent, least_recent)
          << "the queue is left as it was";
    }
    // One wait, entered and left, in every row: the closing false has to come even when the link
    // error halts the server.
    EXPECT_EQ(headless.KeyWaits, (std::vector<bool>{true, false}));
  }
}

TEST_F(ServerLoop, QuitEndsTheLoopBeforeTheLinkIsPolledAgain) {
  headless_.InjectClose();
  Request({SP_TIME});
  ASSERT_FALSE(Start());
  ASSERT_FALSE(Serve());
  EXPECT_TRUE(board_.Sent().empty());
  // All three bytes of the request, two of length and the tag, are still there: the close message
  // was handled first and the loop ended without touching the link.
  EXPECT_EQ(board_.PendingInput(), 3u);
  EXPECT_EQ(app_->MainWindow->HWindow, nullptr) << "Close outside a key wait closes the window";
}

TEST_F(ServerLoop, BoardErrorWhileIdleEndsWithCodeOne) {
  ASSERT_FALSE(Start());
  // Nothing is waiting on the link, so the loop gets as far as the error flag. With requests
  // waiting they would be served first, as MainLoopOrder shows.
  board_.SetError(true);
  const std::optional<THalt> halt = Serve();
  ASSERT_TRUE(halt);
  EXPECT_EQ(halt->ExitCode, B008_BOARD_ERROR);
}

// Every one of these packets ends the server, so each gets a fresh board and application. The last
// one has no tag at all and must end the same way as an unknown tag.
TEST(Dispatcher, TagsWithoutHandlerEndTheServerWithoutReply) {
  for (const TBytes& data :
       {TBytes{0}, TBytes{SP_CORE}, TBytes{SP_VERSION}, TBytes{23}, TBytes{255}, TBytes{}}) {
    SCOPED_TRACE(data.empty() ? -1 : data[0]);
    TTempDir dir;
    const std::string config = dir.Write("net.cfg", "BOOT " + dir.Write("net.btl", "") + "\r\n");
    TSimBoard board;
    TLinkInterface link(board);
    THeadlessWindowSystem windows;
    ServerApplication app(link, config);
    ASSERT_FALSE(HaltOf([&] { app.Init(APPLICATION_NAME); }));
    // The high byte of the length can be a fixed 0 because the packets here hold one byte at most.
    TBytes request = {static_cast<uint8_t>(data.size()), 0};
    request.insert(request.end(), data.begin(), data.end());
    board.AddInput(request);
    const std::optional<THalt> halt = HaltOf([&] { app.Run(); });
    ASSERT_TRUE(halt);
    EXPECT_EQ(halt->ExitCode, LINK_PROTOCOL_ERROR);
    EXPECT_TRUE(board.Sent().empty());
  }
}

TEST_F(ServerLoop, HostCommands) {
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  const std::string config = dir_.Write("cmd.cfg", "BOOT " + boot_ + "\r\n");
  struct TRow {
    const char* Name;
    TBytes Request;
    TBytes Reply;  // its first bytes
  };
  // Builds a reply with a string: the leading bytes, the length as two bytes with the low one
  // first, then the characters. A length of 255 becomes 0xFF, 0x00.
  auto with_string = [](TBytes head, const std::string& s) {
    head.push_back(static_cast<uint8_t>(s.size()));
    head.push_back(static_cast<uint8_t>(s.size() >> 8));
    head.insert(head.end(), s.begin(), s.end());
    return head;
  };
  // Longer than the 255 characters a reply carries, so the row that asks for it sees the cut.
  const std::string long_value(300, 'v');
  setenv("VELDHOST_TEST_LONG", long_value.c_str(), 1);
  setenv("VELDHOST_TEST_EMPTY", "", 1);
  // Names are asked in lower case in two rows and still find their upper-case variables. A
  // variable set to nothing answers like a missing one, an argument number past 0 gives an empty
  // string with result 0, and surplus bytes after SP_TIME do no harm.
  const std::vector<TRow> rows = {
      {"getenv path finds PATH", Tagged(SP_GETENV, "path"),
       with_string({0}, std::string(path).substr(0, 255))},
      {"getenv missing", Tagged(SP_GETENV, "VELDHOST_TEST_UNSET"), {0x7F, 0, 0}},
      {"getenv empty", Tagged(SP_GETENV, "VELDHOST_TEST_EMPTY"), {0x7F, 0, 0}},
      {"getenv cut at 255", Tagged(SP_GETENV, "veldhost_test_long"),
       with_string({0}, long_value.substr(0, 255))},
      {"cmdline 0", {SP_CMDLINE, 0}, with_string({0}, config)},
      {"cmdline 1", {SP_CMDLINE, 1}, {0, 0, 0}},
      {"cmdline 7", {SP_CMDLINE, 7}, {0, 0, 0}},
      {"system empty", Tagged(SP_SYSTEM, ""), {0, 2, 0, 0, 0}},
      {"system missing program", Tagged(SP_SYSTEM, "veldhost-no-such-program"), {0, 2, 0, 0, 0}},
      {"time", {SP_TIME, 1, 2, 3}, {0x81, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const TRow& row : rows) Request(row.Request);
  Request({SP_EXIT, 0xFF, 0xC9, 0x9A, 0x3B});
  ASSERT_FALSE(Start(config));
  ASSERT_FALSE(Serve());
  const std::vector<TBytes> replies = Replies();
  // One more than the rows, for the reply to SP_EXIT. It has to be an ASSERT because the loop
  // below indexes the replies by row, relying on their coming in request order.
  ASSERT_EQ(replies.size(), rows.size() + 1);
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(Head(replies[i], rows[i].Reply.size()), rows[i].Reply) << rows[i].Name;
}

// With the variables the network may read named, every other one answers as an unset one does,
// whatever its case or the entry it would have found.
TEST(ServedEnvironment, OnlyTheNamedVariablesAreVisible) {
  setenv("VELDHOST_TEST_SHOWN", "shown", 1);
  // Really set, so that an answer as for an unset variable can only come from the list of visible
  // names.
  setenv("VELDHOST_TEST_SECRET", "secret", 1);
  struct TRow {
    const char* Name;
    std::vector<std::string> Visible;
    const char* Asked;
    TBytes Reply;
  };
  const TBytes unset = {0x7F, 0, 0};
  const TBytes shown = TServedApp::WithString({0}, "shown");
  // The case of the asked name does not matter, but the listed name must match the variable's own
  // spelling in full: neither another case nor a prefix makes it visible. An empty list hides
  // everything, whereas HostCommands assigns no list and can read PATH.
  const std::vector<TRow> rows = {
      {"named", {"VELDHOST_TEST_SHOWN"}, "VELDHOST_TEST_SHOWN", shown},
      {"named, asked in another case", {"VELDHOST_TEST_SHOWN"}, "veldhost_test_shown", shown},
      {"not named", {"VELDHOST_TEST_SHOWN"}, "VELDHOST_TEST_SECRET", unset},
      {"named in another case", {"veldhost_test_secret"}, "VELDHOST_TEST_SECRET", unset},
      {"a prefix of the name", {"VELDHOST_TEST"}, "VELDHOST_TEST_SECRET", unset},
      {"nothing named", {}, "VELDHOST_TEST_SHOWN", unset},
      {"nothing named, a name with '='", {}, "VELDHOST_TEST_SECRET=", unset},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TServedApp served;
    const std::string config = served.BootConfig();
    served.Request(TServedApp::WithString({SP_GETENV}, row.Asked));
    served.Request({SP_EXIT, 0, 0, 0, 0});
    ASSERT_FALSE(served.Start(config));
    // Set between Start and Serve, so it is in force before the queued SP_GETENV is handled.
    served.App->VisibleEnvironment = row.Visible;
    ASSERT_FALSE(served.Serve());
    const std::vector<TBytes> replies = served.Replies();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(TServedApp::Head(replies[0], row.Reply.size()), row.Reply);
  }
}

TEST_F(ServerLoop, ConsoleOutputReachesTheWindowAndTheTranscript) {
  // The tag, then stream 1 as four bytes with the low one first; the text's length and the text
  // follow. No SP_OPEN is needed for this stream.
  TBytes write = {SP_WRITE, 1, 0, 0, 0};
  const std::string text = "hi\x1b[2;5Hthere";
  // The text has 13 bytes, so the length goes out as 13, 0. The fixed high byte holds only while
  // the text is shorter than 256.
  write.push_back(static_cast<uint8_t>(text.size()));
  write.push_back(0);
  write.insert(write.end(), text.begin(), text.end());
  Request(write);
  Request({SP_EXIT, 0, 0, 0, 0});
  ASSERT_FALSE(Start());
  ASSERT_FALSE(Serve());
  EXPECT_EQ(headless_.Row(0).substr(0, 3), "hi ");
  // The escape sequence counts rows and columns from 1 and Row counts from 0: 2;5 is Row(1) with
  // four blanks before the text.
  EXPECT_EQ(headless_.Row(1).substr(0, 9), "    there");
  ASSERT_EQ(headless_.Transcripts.size(), 1u);
  // The transcript keeps the bytes as they were sent, escape sequence included, while the window
  // shows its effect.
  EXPECT_EQ(headless_.Transcripts[0].Bytes, text);
}

}  // namespace

// What arrives while SP_GETKEY waits: events without a key are dropped after every message, and
// system commands other than Close get their default processing without ending the wait.
namespace {

TEST(KeyWaitMessages, OnlyAKeyEndsTheWait) {
  struct TRow {
    const char* Name;
    std::function<void(TServedApp&)> During;  // run as the wait begins
    TBytes GetKeyReply;
    // The poll shows what the wait left behind: {1, 0} when nothing remains, or the second half of
    // an extended key.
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
      {"a character of code page 1252 that no US key types",
       [](TServedApp& s) { s.Headless.InjectChar(0xE9); },
       {0, 0xE9},
       {1, 0}},
      {"a minimise command, then a key",
       [](TServedApp& s) {
         // Posted, not sent, so the command comes through the message queue while the server is
         // waiting there, ahead of the key that follows.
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
    // The hook refers to this round's row and server; both live until Serve has returned.
    served.Headless.OnKeyAwaited = [&] { row.During(served); };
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

// The order in which the main loop looks at things (window messages, then link input, then the
// board's error flag), and the order in which the command line is cut and stripped.
namespace {

// The first row needs messages handled before the link, or the poll would miss the key. The second
// needs waiting requests taken before the flag is looked at, or the server would halt with nothing
// answered.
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
    // The halt is dereferenced only when the check fails, that is when there is one, because the
    // message after the macro is not evaluated otherwise.
    EXPECT_FALSE(halt) << "ended with code " << halt->ExitCode;
    const std::vector<TBytes> replies = served.Replies();
    ASSERT_EQ(replies.size(), row.ReplyHeads.size() + 1);
    for (size_t i = 0; i < row.ReplyHeads.size(); ++i)
      EXPECT_EQ(TServedApp::Head(replies[i], row.ReplyHeads[i].size()), row.ReplyHeads[i])
          << "reply " << i;
    // The exit request is served as well, so in the second row the loop ends normally with the
    // error flag still up.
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
    // Pads the file name so that the whole path has the wanted length: with a directory part of 20
    // characters, 235 letters make 255. The directory part must be shorter than the smallest
    // NameLength, or the subtraction wraps around.
    const std::string config_name = served.Dir.Path(std::string(row.NameLength - dir_length, 'c'));
    served.Dir.Write(config_name.substr(dir_length), "MAIN_WINDOW_TITLE found\r\n");
    ASSERT_EQ(config_name.size(), row.NameLength);
    const std::optional<THalt> halt =
        served.Start(std::string(row.Spaces, ' ') + config_name + "tail");
    ASSERT_FALSE(halt) << halt->ExitErrorMsg;
    EXPECT_EQ(served.App->WholeCmdLine, config_name);
    // The title comes from the file's own text, which proves that the cut path was opened and read
    // and not merely stored.
    EXPECT_EQ(served.Headless.Title, "found");
  }
}

}  // namespace
