/*
 * Exercises the window layer without a display: a headless front end takes injected keys, mouse
 * events, repaints and closes, and records the text, title and boxes that the layer sends back.
 * Input enters through the Inject calls and leaves through PeekMessage; a test either inspects the
 * message itself or lets a pump or message loop pass it to the window. Later tests follow the
 * screen dump, an application from Init to WM_QUIT, the choice of a front end by name and the
 * nesting of window systems. A window system is current only while its object lives, so it must be
 * built before the window or application that uses it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/runtime/runtime.h"
#include "platform/window/appwindow.h"
#include "platform/window/messagebox.h"
#include "tests/support/halt.h"
#include "tests/textwindows/console_fixture.h"

namespace {

// The fields are positional, in the order Shift, Control, Alt; reordering them in TModifiers would
// silently change what these constants mean.
constexpr TModifiers NONE{};
constexpr TModifiers SHIFT{true, false, false};
constexpr TModifiers ALT{false, false, true};

constexpr UINT USER_MESSAGE = 0x0400;

// The mixed-in fixture supplies Window, FrontEnd, Buffer and Pump. GoogleTest builds a new object
// for each test, so queued input and key state do not carry over from one test to the next.
class LayerTest : public ::testing::Test, public TConsoleFixture {};

TEST_F(LayerTest, KeyStrokesBecomeKeyMessages) {
  struct TCase {
    const char* Name;
    TKeyStroke Key;
    UINT Message;
    LPARAM LParam;
  };
  // LParam packs the repeat count in the low word, the scan code from bit 16, the extended-key
  // flag in bit 24, Alt in bit 29 and "was already down" in bit 30. Thus 'A' gives 0x001E0001, and
  // Up gives 0x01480001 where keypad 8, sharing scan code 0x48, gives 0x00480001. F10 is a system
  // key even without Alt, so its bit 29 stays clear.
  const TCase cases[] = {
      {"A", {'A', NONE, false}, WM_KEYDOWN, 1 | 0x1E << 16},
      {"repeated A", {'A', NONE, true}, WM_KEYDOWN, 1 | 0x1E << 16 | 1 << 30},
      {"Up is an extended key", {VK_UP, NONE, false}, WM_KEYDOWN, 1 | 0x48 << 16 | 1 << 24},
      {"keypad 8 is not", {VK_NUMPAD8, NONE, false}, WM_KEYDOWN, 1 | 0x48 << 16},
      {"Alt+X", {'X', ALT, false}, WM_SYSKEYDOWN, 1 | 0x2D << 16 | 1 << 29},
      {"F10 without Alt", {VK_F10, NONE, false}, WM_SYSKEYDOWN, 1 | 0x44 << 16},
      {"F1", {VK_F1, SHIFT, false}, WM_KEYDOWN, 1 | 0x3B << 16},
  };
  for (const TCase& c : cases) {
    FrontEnd.InjectKey(c.Key);
    TMsg msg;
    // Taking one message per key also checks the count: a key that queued a second message would
    // have it read as the next case's result.
    ASSERT_TRUE(PeekMessage(msg, nullptr, 0, 0, PM_REMOVE)) << c.Name;
    EXPECT_EQ(msg.Window, Window.HWindow) << c.Name;
    EXPECT_EQ(msg.Message, c.Message) << c.Name;
    EXPECT_EQ(msg.WParam, c.Key.VirtualKey) << c.Name;
    EXPECT_EQ(msg.LParam, c.LParam) << c.Name;
  }
}

// Key state changes when a message is removed from the queue, not when the key is injected. Both
// keys are therefore injected first: if state followed injection, the first check would already
// see 'B' and no Shift.
TEST_F(LayerTest, KeyboardStateFollowsTheMessageTaken) {
  FrontEnd.InjectKey('A', SHIFT);
  FrontEnd.InjectKey('B', NONE);
  TMsg msg;
  ASSERT_TRUE(PeekMessage(msg, nullptr, 0, 0, PM_REMOVE));
  // A key that is down sets the top bit of the 16-bit result, which makes it negative;
  // GetKeyboardState shows the same fact as bit 0x80 of a byte.
  EXPECT_LT(GetKeyState(VK_SHIFT), 0);
  EXPECT_LT(GetKeyState('A'), 0);
  uint8_t state[256];
  GetKeyboardState(state);
  EXPECT_EQ(state[VK_SHIFT] & 0x80, 0x80);
  EXPECT_EQ(state[VK_CONTROL] & 0x80, 0);
  ASSERT_TRUE(PeekMessage(msg, nullptr, 0, 0, PM_REMOVE));
  // Taking 'B' releases Shift and 'A' although no key-up message was read in between. Comparing
  // with zero also requires the toggle bit to be clear.
  EXPECT_EQ(GetKeyState(VK_SHIFT), 0);
  EXPECT_EQ(GetKeyState('A'), 0);
  EXPECT_LT(GetKeyState('B'), 0);
}

TEST_F(LayerTest, MouseButtonsAtCellCentres) {
  TMouseEvent mouse;
  mouse.Button = TMouseButton::Right;
  mouse.Col = 79;
  mouse.Row = 24;
  mouse.Modifiers.Control = true;
  FrontEnd.InjectMouse(mouse);
  TMsg msg;
  ASSERT_TRUE(PeekMessage(msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.Message, WM_RBUTTONDOWN);
  EXPECT_EQ(msg.WParam, MK_RBUTTON | MK_CONTROL);
  // A cell is 8 by 16 pixels and the grid starts 4 pixels into the client area, so the centre of
  // the last cell (column 79, row 24) is x = 4 + 632 + 4 = 640 and y = 4 + 384 + 8 = 396.
  const int x = 4 + 79 * 8 + 4;
  const int y = 4 + 24 * 16 + 8;
  EXPECT_EQ(msg.LParam, x | y << 16);
  TPoint cursor;
  GetCursorPos(cursor);
  EXPECT_EQ(cursor.X, x);
  // Screen coordinates add the 24 pixels above the client area: 24 + 396 = 420. Horizontally there
  // is no offset.
  EXPECT_EQ(cursor.Y, 24 + y);
  TRect rect;
  GetWindowRect(Window.HWindow, rect);
  EXPECT_EQ(rect.Left, 0);
  EXPECT_EQ(rect.Top, 0);
  // The computed size is the grid plus its margins: 4 + 80 * 8 + 4 = 648 wide, and 24 + 4 + 25 *
  // 16 + 4 = 432 high.
  EXPECT_EQ(rect.Right, 648);
  EXPECT_EQ(rect.Bottom, 432);
}

TEST_F(LayerTest, ADisplaysOwnWindowRectangleAndPointerAreTheAnswers) {
  // This rectangle is 650 by 428, unlike the computed 648 by 432, so the test can tell which
  // source answered. Values set here must come back unchanged.
  FrontEnd.RealWindowRect = TScreenRect{316, 286, 966, 714};
  FrontEnd.RealPointer = std::make_pair(420, 350);
  TPoint cursor;
  GetCursorPos(cursor);
  EXPECT_EQ(cursor.X, 420);
  EXPECT_EQ(cursor.Y, 350);
  TRect rect;
  GetWindowRect(Window.HWindow, rect);
  EXPECT_EQ(rect.Left, 316);
  EXPECT_EQ(rect.Top, 286);
  EXPECT_EQ(rect.Right, 966);
  EXPECT_EQ(rect.Bottom, 714);
  // A key's event then has the pointer at its place in the real window.
  FrontEnd.InjectKey('A');
  // The key has to be dispatched, not just peeked at, because the window records the event while
  // handling the message.
  Pump();
  ASSERT_EQ(Window.NoEvents, 1);
  // The event's pointer is relative to the window's top left corner: 420 - 316 = 104 and 350 - 286
  // = 64.
  EXPECT_EQ(Window.EventBuffer[0].Pointer.X, 420 - 316);
  EXPECT_EQ(Window.EventBuffer[0].Pointer.Y, 350 - 286);
}

TEST_F(LayerTest, TextOutMapsPixelsToCellsAndClipsToTheGrid) {
  HDC dc = GetDC(Window.HWindow);
  // Pixel x 628 is column 78, so only "ab" fits in columns 78 and 79; the rest is cut, not
  // wrapped.
  TextOut(dc, 4 + 78 * 8, 4 + 2 * 16, "abcd", 4);
  // Pixel x -12 is column -2: "x" and "y" fall left of the grid and "z" lands in column 0.
  TextOut(dc, 4 - 16, 4 + 3 * 16, "xyz", 3);
  // Rows 25 and -1 lie just outside the grid. Text there must not reach the front end even as an
  // empty run, which is why exactly two runs are expected below.
  TextOut(dc, 4, 4 + 25 * 16, "gone", 4);
  TextOut(dc, 4, 4 - 16, "gone", 4);
  ReleaseDC(Window.HWindow, dc);
  EXPECT_EQ(FrontEnd.Row(2).substr(78), "ab");
  EXPECT_EQ(FrontEnd.Row(3).substr(0, 2), "z ");
  ASSERT_EQ(FrontEnd.DrawRuns.size(), 2u);
  EXPECT_EQ(FrontEnd.DrawRuns[0].Text, "ab");
  TTextMetric metrics;
  GetTextMetrics(dc, metrics);
  EXPECT_EQ(metrics.TmAveCharWidth, 8);
  EXPECT_EQ(metrics.TmHeight, 16);
}

TEST_F(LayerTest, RepaintNeededPaintsTheWholeWindowFromItsBuffer) {
  Window.Print("kept");
  // Spoils the front end's cells without telling the window, so the screen can match again only if
  // the repaint draws every cell from the window's own buffer.
  FrontEnd.Cells.assign(FrontEnd.Cells.size(), '#');
  FrontEnd.InjectRepaint();
  Pump();
  EXPECT_EQ(FrontEnd.Screen(), Buffer());
  EXPECT_EQ(FrontEnd.Row(0).substr(0, 4), "kept");
}

TEST_F(LayerTest, KeyWaitsReachTheFrontEnd) {
  { TKeyWait wait; }
  BeginKeyWait();
  EndKeyWait();
  // The TKeyWait object reports true when built and false when its scope closes; the explicit
  // Begin and End calls report the same pair again.
  EXPECT_EQ(FrontEnd.KeyWaits, (std::vector<bool>{true, false, true, false}));
}

TEST_F(LayerTest, MessageBoxesReachTheFrontEndAndReturnItsAnswer) {
  struct TCase {
    const char* Name;
    unsigned Flags;
    int Answer;  // 0: the front end leaves it unanswered
    int Result;
  };
  // Without an answer the result depends on the buttons: IDOK for a plain box, IDNO for a Yes/No
  // box, so nobody's silence counts as consent.
  const TCase cases[] = {
      {"error box", MB_ICONHAND, 0, IDOK},
      {"About box answered", MB_ICONINFORMATION, IDOK, IDOK},
      {"Yes/No answered yes", MB_YESNO | MB_ICONHAND, IDYES, IDYES},
      {"Yes/No answered no", MB_YESNO, IDNO, IDNO},
      {"Yes/No nobody answers", MB_YESNO, 0, IDNO},
  };
  for (const TCase& c : cases) {
    FrontEnd.MessageBoxes.clear();
    // Each queued answer must be used up by its own box; one left behind would answer a later
    // case.
    if (c.Answer != 0) FrontEnd.BoxAnswers.push_back(c.Answer);
    EXPECT_EQ(MessageBox(nullptr, "text", "caption", c.Flags), c.Result) << c.Name;
    ASSERT_EQ(FrontEnd.MessageBoxes.size(), 1u) << c.Name;
    EXPECT_EQ(FrontEnd.MessageBoxes[0].Caption, "caption") << c.Name;
    EXPECT_EQ(FrontEnd.MessageBoxes[0].Text, "text") << c.Name;
    EXPECT_EQ(FrontEnd.MessageBoxes[0].Flags, c.Flags) << c.Name;
  }
}

// A typed character becomes the key messages of the US key that types it; a character of code
// page 1252 that no key types comes as a VK_PACKET key carrying it, which ToAscii translates.
TEST_F(LayerTest, TypedCharactersBecomeTheirKeyOrAPacketKey) {
  constexpr TModifiers CONTROL{false, true, false};
  struct TCase {
    const char* Name;
    uint8_t Char;
    TModifiers Modifiers;
    UINT Message;  // 0: no message
    WPARAM WParam;
    bool Shift;  // Shift is down while the message is taken
    bool Control;
  };
  // The character decides Shift, not the modifiers reported with it: 'a' arrives with Shift up
  // even if Shift was held, and ':' with Shift down although none was reported. A packet key has
  // no such key to imitate and keeps the reported Shift. Control codes map back to letters, as 3 +
  // 0x40 is 'C'.
  const TCase cases[] = {
      {"a", 'a', NONE, WM_KEYDOWN, 'A', false, false},
      {"A is Shift+A", 'A', NONE, WM_KEYDOWN, 'A', true, false},
      {"a typed with Shift held (Caps Lock) is a", 'a', SHIFT, WM_KEYDOWN, 'A', false, false},
      {"7 typed with Shift held is 7", '7', SHIFT, WM_KEYDOWN, '7', false, false},
      {"colon is Shift+;", ':', NONE, WM_KEYDOWN, VK_OEM_1, true, false},
      {"c with Control", 'c', CONTROL, WM_KEYDOWN, 'C', false, true},
      {"code 3 is Control+C", 3, NONE, WM_KEYDOWN, 'C', false, true},
      {"x with Alt", 'x', ALT, WM_SYSKEYDOWN, 'X', false, false},
      {"e acute", 0xE9, NONE, WM_KEYDOWN, VK_PACKET, false, false},
      {"pound", 0xA3, NONE, WM_KEYDOWN, VK_PACKET, false, false},
      {"u umlaut with Shift held", 0xFC, SHIFT, WM_KEYDOWN, VK_PACKET, true, false},
      {"euro", 0x80, NONE, WM_KEYDOWN, VK_PACKET, false, false},
      {"section", 0xA7, NONE, WM_KEYDOWN, VK_PACKET, false, false},
      {"a code the code page leaves undefined", 0x81, NONE, 0, 0, false, false},
      {"a control code no key types", 0x00, NONE, 0, 0, false, false},
  };
  for (const TCase& c : cases) {
    FrontEnd.InjectChar(c.Char, c.Modifiers);
    TMsg msg;
    const bool got = PeekMessage(msg, nullptr, 0, 0, PM_REMOVE);
    ASSERT_EQ(got, c.Message != 0) << c.Name;
    if (!got) continue;
    EXPECT_EQ(msg.Window, Window.HWindow) << c.Name;
    EXPECT_EQ(msg.Message, c.Message) << c.Name;
    EXPECT_EQ(msg.WParam, c.WParam) << c.Name;
    EXPECT_EQ(GetKeyState(VK_SHIFT) < 0, c.Shift) << c.Name;
    EXPECT_EQ(GetKeyState(VK_CONTROL) < 0, c.Control) << c.Name;
    // A packet key holds its character in the scan code bits of LParam. MapVirtualKey turns that
    // scan code back into a virtual key, and ToAscii then returns 1 for one character stored,
    // which must be the byte injected.
    if (c.WParam == VK_PACKET) {
      const unsigned scan = static_cast<unsigned>(msg.LParam >> 16) & 0xFF;
      uint8_t state[256];
      GetKeyboardState(state);
      uint16_t storage = 0;
      EXPECT_EQ(ToAscii(MapVirtualKey(scan, 1), scan, state, &storage, 0), 1) << c.Name;
      EXPECT_EQ(storage, c.Char) << c.Name;
    }
    // Shift or Control implied by the character must show only in the key state, not as key
    // messages of their own.
    EXPECT_FALSE(PeekMessage(msg, nullptr, 0, 0, PM_REMOVE)) << c.Name << ": one message";
  }
}

TEST_F(LayerTest, PeekMessageFilters) {
  PostMessage(Window.HWindow, USER_MESSAGE, 1, 2);
  PostMessage(nullptr, WM_QUIT, 0, 0);
  TMsg msg;
  // The filter finds WM_QUIT behind the earlier user message, and PM_NOREMOVE leaves it queued.
  // The unfiltered calls then return both in posting order, and PeekMessage reports true for
  // WM_QUIT like any other message.
  ASSERT_TRUE(PeekMessage(msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
  EXPECT_EQ(msg.Message, WM_QUIT);
  ASSERT_TRUE(PeekMessage(msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.Message, USER_MESSAGE);
  ASSERT_TRUE(PeekMessage(msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.Message, WM_QUIT);
  EXPECT_FALSE(PeekMessage(msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_GT(FrontEnd.Polls, 0);
}

// ---- The screen dump ---------------------------------------------------------------------------

std::string ReadFile(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as written, which the size and offset checks depend on. A file
  // that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DumpTest : public ::testing::Test {
 protected:
  // The process id and test name keep tests running in parallel from sharing a file. The
  // destructor's remove does nothing if the test wrote none.
  std::filesystem::path path_ = std::filesystem::temp_directory_path() /
                                ("veldhost-dump-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
  ~DumpTest() override { std::filesystem::remove(path_); }
};

TEST_F(DumpTest, ScreenDumpIs25LinesOf80BytesAndTheCursor) {
  TConsoleFixture console;
  // The escape sequence counts from one, so 3;7 is row 2, column 6 counted from zero. The "x" goes
  // there, the \x01 takes the next cell, and the cursor ends at column 8, giving "cursor 8 2".
  console.Ansi("hello\r\n\x1b[3;7Hx\x01");
  ASSERT_TRUE(DumpScreen(path_.string()));
  const std::string dump = ReadFile(path_);
  // Each row is 80 bytes plus a newline, so row r starts at r * 81 and the cursor line at 25 * 81
  // = 2025.
  ASSERT_EQ(dump.size(), 25u * 81 + std::string("cursor 8 2\n").size());
  for (int row = 0; row < 25; ++row)
    EXPECT_EQ(dump[static_cast<size_t>(row) * 81 + 80], '\n') << row;
  EXPECT_EQ(dump.substr(0, 6), "hello ");
  // The explicit length is needed because the \x01 cell is dumped as a zero byte, which would
  // otherwise end the literal after "x".
  EXPECT_EQ(dump.substr(2 * 81 + 6, 3), std::string("x\0 ", 3));
  EXPECT_EQ(dump.substr(25 * 81), "cursor 8 2\n");
}

TEST_F(DumpTest, TheDumpSurvivesTheWindowsDestruction) {
  THeadlessWindowSystem windows;
  TWindowSystem& system = windows.System;
  {
    TTextWindow window(nullptr, "Console", 80, 25, true);
    window.Create();
    window.Print("last words");
  }
  // The window is gone once its block closes, so the system itself must still hold the last
  // contents.
  ASSERT_TRUE(system.DumpScreen(path_.string()));
  EXPECT_EQ(ReadFile(path_).substr(0, 10), "last words");
}

TEST_F(DumpTest, NoFileWithoutAConsoleWindow) {
  THeadlessWindowSystem windows;
  // Having nothing to dump counts as success: the call returns true yet creates no file.
  EXPECT_TRUE(DumpScreen(path_.string()));
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// ---- The application and window classes --------------------------------------------------------

class TTestApplication : public TApplication {
 public:
  void InitMainWindow() override {
    MainWindow = std::make_unique<TTextWindow>(nullptr, "Console", 80, 25, true);
  }
  std::vector<UINT> Dispatched;
  // The base loop, bounded, recording what it dispatched.
  void MessageLoop() override {
    TMsg msg;
    // Counts empty polls over the whole run without resetting, so a WM_QUIT that never comes ends
    // the loop after 1000 of them instead of hanging the test.
    for (int idle = 0; idle < 1000;) {
      if (!PeekMessage(msg, nullptr, 0, 0, PM_REMOVE)) {
        ++idle;
        continue;
      }
      Dispatched.push_back(msg.Message);
      DispatchMessage(msg);
      if (msg.Message == WM_QUIT) return;
    }
  }
};

TEST(Application, InitCreatesAndShowsTheMainWindow) {
  THeadlessWindowSystem windows;
  THeadlessFrontEnd& front_end = windows.FrontEnd;
  TTestApplication app;
  // Init calls InitMainWindow, which only builds the object; the window handle and the front end's
  // Created and Shown flags come from the creation that follows within Init.
  app.Init("Windows Veldhost");
  EXPECT_EQ(Application(), &app);
  EXPECT_EQ(app.Status, 0);
  EXPECT_STREQ(app.Name, "Windows Veldhost");
  ASSERT_NE(app.MainWindow, nullptr);
  EXPECT_NE(app.MainWindow->HWindow, nullptr);
  EXPECT_TRUE(front_end.Created);
  EXPECT_TRUE(front_end.Shown);
  EXPECT_EQ(front_end.Title, "Console");
  // SetupWindow showed the caret.
  EXPECT_TRUE(front_end.CaretVisible);
}

TEST(Application, CloseCommandDestroysTheMainWindowAndPostsQuit) {
  THeadlessWindowSystem windows;
  THeadlessFrontEnd& front_end = windows.FrontEnd;
  TTestApplication app;
  app.Init("Windows Veldhost");
  // The close is queued before Run, which takes it as WM_SYSCOMMAND; handling that destroys the
  // window, whose destruction posts the WM_QUIT that ends the loop.
  front_end.InjectClose();
  app.Run();
  EXPECT_EQ(app.Dispatched.back(), WM_QUIT);
  EXPECT_NE(std::find(app.Dispatched.begin(), app.Dispatched.end(), WM_SYSCOMMAND),
            app.Dispatched.end());
  EXPECT_TRUE(front_end.Destroyed);
  // Only the handle is cleared; the application still owns the window object, so it can be
  // examined after the loop.
  EXPECT_EQ(app.MainWindow->HWindow, nullptr);
}

TEST(Application, AWindowThatCannotBeCreatedIsReportedAndEndsTheProgram) {
  THeadlessWindowSystem windows;
  THeadlessFrontEnd& front_end = windows.FrontEnd;
  TWindowSystem& system = windows.System;
  TTestApplication app;
  // With creation failing, Init reports EM_INVALIDWINDOW in a Yes/No box. Nobody answers, which
  // counts as No, so the program halts with that code, here thrown as THalt.
  system.FailNextCreateWindow();
  try {
    app.Init("Windows Veldhost");
    FAIL() << "no halt";
  } catch (const THalt& halt) {
    EXPECT_EQ(halt.ExitCode, EM_INVALIDWINDOW);
  }
  ASSERT_EQ(front_end.MessageBoxes.size(), 1u);
  EXPECT_EQ(front_end.MessageBoxes[0].Caption, "Application Error");
  EXPECT_EQ(front_end.MessageBoxes[0].Text, "Error code = -1. Continue?");
}

TEST(Application, ErrorGoesOnOnlyWhenAnsweredYes) {
  struct TCase {
    const char* Name;
    int Answer;  // 0: unanswered
    bool Halts;
  };
  const TCase cases[] = {{"yes", IDYES, false}, {"no", IDNO, true}, {"unanswered", 0, true}};
  for (const TCase& c : cases) {
    // A new window system per case starts with no recorded boxes and no queued answers.
    THeadlessWindowSystem windows;
    if (c.Answer != 0) windows.FrontEnd.BoxAnswers.push_back(c.Answer);
    TApplication app;
    const std::optional<THalt> halt = HaltOf([&] { app.Error(-4); });
    ASSERT_EQ(halt.has_value(), c.Halts) << c.Name;
    if (halt) {
      EXPECT_EQ(halt->ExitCode, -4) << c.Name;
    }
    ASSERT_EQ(windows.FrontEnd.MessageBoxes.size(), 1u) << c.Name;
    EXPECT_EQ(windows.FrontEnd.MessageBoxes[0].Flags, MB_YESNO | MB_ICONHAND) << c.Name;
  }
}

TEST(Application, BaseMessageLoopEndsOnQuit) {
  THeadlessWindowSystem windows;
  TApplication app;
  app.Init("plain");
  ASSERT_NE(app.MainWindow, nullptr);
  app.MainWindow->Destroy();
  app.Run();  // returns: the destroyed main window posted WM_QUIT
  TMsg msg;
  // The loop must have removed the WM_QUIT it ended on, leaving the queue empty.
  EXPECT_FALSE(PeekMessage(msg, nullptr, 0, 0, PM_REMOVE));
}

TEST(FrontEndFactory, KnowsItsKinds) {
  struct TCase {
    const char* Kind;
    bool Made;
    const char* Error;
  };
  // The terminal console only for a terminal on standard input and output.
  const bool at_terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  const TCase cases[] = {
      {"stream", true, ""},
      {"auto", true, ""},
      {"headless", false, "unknown console \"headless\": use auto, terminal, stream or window"},
      {"terminal", at_terminal, at_terminal ? "" : "standard input and output must be a terminal"},
      {"curses", false, "unknown console \"curses\": use auto, terminal, stream or window"},
      {"", false, "unknown console \"\": use auto, terminal, stream or window"},
  };
  for (const TCase& c : cases) {
    // Starting from a stale text shows that success clears the error instead of leaving it as it
    // was.
    std::string error = "stale";
    auto front_end = MakeConsoleFrontEnd(c.Kind, error);
    EXPECT_EQ(front_end != nullptr, c.Made) << c.Kind;
    EXPECT_EQ(error, c.Error) << c.Kind;
  }
}

TEST(WindowSystem, RestoresThePreviousSystemAndItsBoxes) {
  ASSERT_EQ(TWindowSystem::Current(), nullptr);
  {
    THeadlessWindowSystem outer;
    {
      // The inner system takes over as current and gives way to the outer one when destroyed. Its
      // box goes to its own front end, so the outer one records only the box shown afterwards.
      THeadlessWindowSystem inner;
      EXPECT_EQ(TWindowSystem::Current(), &inner.System);
      MessageBox(nullptr, "inner", "box", MB_OK);
    }
    EXPECT_EQ(TWindowSystem::Current(), &outer.System);
    MessageBox(nullptr, "outer", "box", MB_OK);
    ASSERT_EQ(outer.FrontEnd.MessageBoxes.size(), 1u);
    EXPECT_EQ(outer.FrontEnd.MessageBoxes[0].Text, "outer");
  }
  EXPECT_EQ(TWindowSystem::Current(), nullptr);
}

}  // namespace
