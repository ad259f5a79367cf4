// The terminal console in a real terminal (tmux), driven directly by the terminal driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "tests/platform/console/tmux.h"

namespace {

class DriverInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  }
  void Start(const std::string& text, int cols = 80, int rows = 25) {
    std::ofstream(Dir.File("text"), std::ios::binary) << text;
    Tmux = std::make_unique<TTmux>(std::string(VELDHOST_BUILD_DIR) + "/terminal-driver " +
                                       Dir.File("log") + " " + Dir.File("text") + " 2>" +
                                       Dir.File("stderr"),
                                   cols, rows);
    ASSERT_TRUE(LogHas("ready\n"));
  }
  std::string Log() { return Contents(Dir.File("log")); }
  bool LogHas(const std::string& line) {
    return WaitFor([&] { return Log().find(line) != std::string::npos; });
  }
  size_t LogLines() {
    std::string log = Log();
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  void ExpectRestored() {
    ASSERT_TRUE(Tmux->ScreenShows("EXIT="));
    EXPECT_EQ(Tmux->Display("#{alternate_on} #{cursor_flag} #{mouse_any_flag} #{mouse_sgr_flag} "
                            "#{keypad_cursor_flag} #{keypad_flag}"),
              "0 1 0 0 0 0");
  }

  // The recorded output gives the terminal its own cursor shape back.
  void ExpectShapeGivenBack() {
    EXPECT_TRUE(WaitFor([&] {
      return Contents(Dir.File("output")).find("\033[0 q") != std::string::npos;
    })) << Contents(Dir.File("output"));
    std::remove(Dir.File("output").c_str());
  }

  TScratchDir Dir;
  std::unique_ptr<TTmux> Tmux;
};

TEST_F(DriverInTmux, KeysArriveAsPcKeyStrokes) {
  Start("");
  struct Row {
    const char* Keys;
    const char* Logged;  // key VK SHIFT CONTROL ALT
  } rows[] = {
      {"a", "key 65 0 0 0"},     {"A", "key 65 1 0 0"},      {"F1", "key 112 0 0 0"},
      {"S-F1", "key 112 1 0 0"}, {"C-Home", "key 36 0 1 0"}, {"M-x", "key 88 0 0 1"},
      {"Up", "key 38 0 0 0"},    {"Enter", "key 13 0 0 0"},  {"Escape", "key 27 0 0 0"},
      {"C-c", "key 67 0 1 0"},   {"BSpace", "key 8 0 0 0"},  {"BTab", "key 9 1 0 0"},
      {"F12", "key 123 0 0 0"},  {"M-F4", "key 115 0 0 1"},  {"DC", "key 46 0 0 0"},
      {"NPage", "key 34 0 0 0"}, {"End", "key 35 0 0 0"},    {"C-s", "key 83 0 1 0"},
      {"C-z", "key 90 0 1 0"},   {"C-Left", "key 37 0 1 0"}, {"M-0", "key 48 0 0 1"},
  };
  for (const Row& row : rows) {
    size_t before = LogLines();
    Tmux->SendKeys(row.Keys);
    ASSERT_TRUE(WaitFor([&] { return LogLines() > before; })) << row.Keys << ": no key";
    std::string log = Log();
    size_t start = log.rfind('\n', log.size() - 2);
    std::string last = log.substr(start == std::string::npos ? 0 : start + 1);
    EXPECT_EQ(last, std::string(row.Logged) + "\n") << row.Keys;
  }
  // A mouse click reports the cell under the pointer.
  Tmux->SendLiteral("\033[<0;5;3M\033[<0;5;3m\033[<2;10;4M");
  EXPECT_TRUE(LogHas("mouse L down 4 2\nmouse L up 4 2\nmouse R down 9 3\n"));
}

TEST_F(DriverInTmux, ConsoleShowsCodePage1252AndTheTitle) {
  Start("Hello caf\xe9 \x80 \x81 tab\x01x \x93q\x94\n");
  EXPECT_TRUE(Tmux->ScreenShows("Hello caf\u00e9 \u20ac \u00b7 tab\u00b7x \u201cq\u201d"));
  EXPECT_EQ(Tmux->Display("#{pane_title}"), "Driver");
  // The caret is the terminal's cursor: at the start of the line after the text.
  EXPECT_TRUE(
      WaitFor([&] { return Tmux->Display("#{cursor_x},#{cursor_y} #{cursor_flag}") == "0,1 1"; }));
}

TEST_F(DriverInTmux, MessageBoxOverTheConsoleThenOnStandardError) {
  Start("Console text behind\n");
  Tmux->SendKeys("C-b");
  ASSERT_TRUE(Tmux->ScreenShows("Link Protocol Error \u2502"));
  std::string screen = Tmux->Screen();
  EXPECT_NE(screen.find("\u250c\u2500 Error \u2500"), std::string::npos) << screen;
  EXPECT_NE(screen.find("[ OK ]"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Console text behind"), std::string::npos) << screen;
  Tmux->SendKeys("a");  // not a key that dismisses the box
  Tmux->SendKeys("Enter");
  ASSERT_TRUE(LogHas("box dismissed\n"));
  EXPECT_EQ(Log().find("key 65"), std::string::npos)
      << "a key typed into the box reached the console";
  EXPECT_TRUE(WaitFor([&] { return Tmux->Screen().find("[ OK ]") == std::string::npos; }));
  pid_t program = Tmux->PaneProgram();
  ASSERT_GT(program, 0);
  kill(program, SIGTERM);
  ASSERT_TRUE(LogHas("close\n"));
  ExpectRestored();
}

TEST_F(DriverInTmux, SmallTerminalFollowsTheCaretAndResizeRepaints) {
  std::string text;
  for (int i = 0; i < 24; ++i) text += "row " + std::to_string(i) + "\n";
  Start(text, 80, 24);
  // Caret on row 24 of 25: the 24-row terminal shows rows 2 to 24 and says it is too small on its
  // last line.
  ASSERT_TRUE(Tmux->ScreenShows("row 23"));
  std::string screen = Tmux->Screen();
  EXPECT_EQ(screen.rfind("row 2\n", 0), 0u) << screen;
  EXPECT_NE(screen.find("row 23\n\nThis terminal (80x24) is smaller than the console (80x25)"),
            std::string::npos)
      << screen;
  // A mouse click maps through the same offset; one on the note is no click in the console.
  Tmux->SendLiteral("\033[<0;1;24M\033[<0;1;1M");
  EXPECT_TRUE(LogHas("mouse L down 0 2\n"));
  EXPECT_EQ(Log().find("mouse L down 0 25"), std::string::npos) << Log();

  Tmux->Run("resize-window -x 100 -y 30");
  ASSERT_TRUE(LogHas("repaint\n"));
  // Now the whole grid fits: its rows 0 to 24 (the log lines scrolled it by one) at the top.
  EXPECT_TRUE(WaitFor([&] {
    std::string shown = Tmux->Screen();
    return shown.rfind("row 1\n", 0) == 0 &&
           shown.find("mouse L down 0 2\nrepaint\n\n") != std::string::npos &&
           shown.find("smaller") == std::string::npos;
  })) << Tmux->Screen();
}

// SIGTSTP sent from outside, under a shell with job control: the terminal as the shell had it
// while stopped; after fg the console's own modes, raw input and a repaint.
TEST_F(DriverInTmux, StopGivesTheTerminalBackAndContinueTakesItAgain) {
  std::ofstream(Dir.File("text"), std::ios::binary) << "Console text\n";
  Tmux = std::make_unique<TTmux>("PS1=$ bash --norc --noprofile --noediting -i", 80, 25);
  ASSERT_TRUE(Tmux->ScreenShows("$"));
  Tmux->SendLiteral(std::string(VELDHOST_BUILD_DIR) + "/terminal-driver " + Dir.File("log") + " " +
                    Dir.File("text"));
  Tmux->SendKeys("Enter");
  ASSERT_TRUE(LogHas("ready\n"));
  ASSERT_TRUE(Tmux->ScreenShows("Console text"));
  pid_t shell = Tmux->PaneProgram();
  ASSERT_GT(shell, 0);
  std::string children =
      Contents("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
  ASSERT_FALSE(children.empty());
  pid_t program = static_cast<pid_t>(std::stol(children));
  const std::string modes =
      "#{alternate_on} #{cursor_flag} #{mouse_any_flag} #{mouse_sgr_flag} #{keypad_cursor_flag}";
  const std::string stty = "stty -a -F " + Tmux->Display("#{pane_tty}") + " 2>&1";
  auto terminal_modes = [&] { return " " + CommandOutput(stty); };
  ASSERT_NE(terminal_modes().find(" -icanon"), std::string::npos) << terminal_modes();

  kill(program, SIGTSTP);
  ASSERT_TRUE(WaitFor([&] { return TTmux::ProcessState(program) == 'T'; }));
  EXPECT_TRUE(Tmux->ScreenShows("Stopped")) << Tmux->Screen();
  EXPECT_EQ(Tmux->Display(modes), "0 1 0 0 0");
  std::string cooked = terminal_modes();
  EXPECT_NE(cooked.find(" icanon"), std::string::npos) << cooked;
  EXPECT_NE(cooked.find(" echo "), std::string::npos) << cooked;
  EXPECT_EQ(Log().find("repaint"), std::string::npos);

  Tmux->SendLiteral("fg");
  Tmux->SendKeys("Enter");
  ASSERT_TRUE(LogHas("repaint\n"));
  EXPECT_TRUE(WaitFor([&] { return Tmux->Display(modes) == "1 1 1 1 1"; })) << Tmux->Display(modes);
  EXPECT_TRUE(Tmux->ScreenShows("Console text"));
  EXPECT_NE(terminal_modes().find(" -icanon"), std::string::npos) << terminal_modes();
  // Raw again: a key arrives without Enter, and the repaint was asked for once.
  Tmux->SendKeys("a");
  EXPECT_TRUE(LogHas("repaint\nkey 65 0 0 0\n")) << Log();
  // A stop while a box is up: the box is drawn again after fg and still takes its key.
  Tmux->SendKeys("C-b");
  ASSERT_TRUE(Tmux->ScreenShows("[ OK ]"));
  kill(program, SIGTSTP);
  ASSERT_TRUE(WaitFor([&] { return TTmux::ProcessState(program) == 'T'; }));
  EXPECT_TRUE(WaitFor([&] { return Tmux->Screen().find("[ OK ]") == std::string::npos; }));
  Tmux->SendLiteral("fg");
  Tmux->SendKeys("Enter");
  ASSERT_TRUE(Tmux->ScreenShows("[ OK ]")) << Tmux->Screen();
  Tmux->SendKeys("Enter");
  EXPECT_TRUE(LogHas("box dismissed\n")) << Log();
  kill(program, SIGTERM);
  ASSERT_TRUE(LogHas("close\n"));
  EXPECT_TRUE(WaitFor([&] { return TTmux::ProcessState(program) == 0; }));
  EXPECT_TRUE(WaitFor([&] { return Tmux->Display(modes) == "0 1 0 0 0"; })) << Tmux->Display(modes);
}

// Ending by SIGHUP: a Close, status 0, the terminal as it was; box texts on standard error.
TEST_F(DriverInTmux, HangUpClosesAndRestoresTheTerminal) {
  Start("x\n");
  Tmux->SendKeys("C-b");
  ASSERT_TRUE(Tmux->ScreenShows("[ OK ]"));
  Tmux->SendKeys("Space");
  ASSERT_TRUE(LogHas("box dismissed\n"));
  pid_t program = Tmux->PaneProgram();
  ASSERT_GT(program, 0);
  kill(program, SIGHUP);
  ASSERT_TRUE(LogHas("close\n"));
  ExpectRestored();
  EXPECT_TRUE(Tmux->ScreenShows("EXIT=0"));
  EXPECT_EQ(Contents(Dir.File("stderr")), "Error: Link Protocol Error\n");
}

// A signal whose default action ends the process gives the terminal back first.
TEST_F(DriverInTmux, EndingSignalsRestoreTheTerminal) {
  struct TRow {
    int Signal;
    const char* Exit;
  };
  for (const TRow& row : {TRow{SIGQUIT, "EXIT=131"}, TRow{SIGUSR1, "EXIT=138"}}) {
    std::remove(Dir.File("log").c_str());
    Start("x\n");
    ASSERT_TRUE(Tmux->ScreenShows("x"));
    pid_t program = Tmux->PaneProgram();
    ASSERT_GT(program, 0);
    Tmux->Record(Dir.File("output"));
    kill(program, row.Signal);
    ExpectRestored();
    EXPECT_TRUE(Tmux->ScreenShows(row.Exit)) << row.Signal << ": " << Tmux->Screen();
    ExpectShapeGivenBack();
  }
}

TEST_F(DriverInTmux, CrashRestoresTheTerminal) {
  Start("x\n");
  Tmux->Record(Dir.File("output"));
  Tmux->SendKeys("C-k");
  ExpectRestored();
  EXPECT_TRUE(Tmux->ScreenShows("EXIT=134"));
  ExpectShapeGivenBack();
}

}  // namespace

namespace {

// The console window on the terminal console, under the window layer: keys typed in the terminal
// come out as the bytes the network's key requests hand out.
class ConsoleInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  }
  void Start(const std::string& text) {
    std::ofstream(Dir.File("text"), std::ios::binary) << text;
    Tmux = std::make_unique<TTmux>(std::string(VELDHOST_BUILD_DIR) + "/terminal-console-driver " +
                                       Dir.File("log") + " " + Dir.File("text"),
                                   80, 25);
    ASSERT_TRUE(WaitFor([&] { return Log().find("ready\n") != std::string::npos; }));
  }
  std::string Log() { return Contents(Dir.File("log")); }

  TScratchDir Dir;
  std::unique_ptr<TTmux> Tmux;
};

TEST_F(ConsoleInTmux, TypedKeysGiveThePcKeyBytes) {
  Start("\033[2J\033[3;5HKeys, please:");
  ASSERT_TRUE(Tmux->ScreenShows("\n\n    Keys, please:"));
  EXPECT_EQ(Tmux->Display("#{cursor_x},#{cursor_y}"), "17,2");
  struct Row {
    const char* Keys;
    const char* Bytes;
  } rows[] = {
      {"a", "key 97\n"},
      {"A", "key 65\n"},
      {"F1", "key 0\nkey 59\n"},
      {"S-F1", "key 0\nkey 84\n"},
      {"C-Home", "key 0\nkey 119\n"},
      {"M-x", "key 0\nkey 45\n"},
      {"Up", "key 0\nkey 72\n"},
      {"Enter", "key 13\n"},
      {"Escape", "key 27\n"},
      {"C-c", "key 3\n"},
      {"BSpace", "key 8\n"},
      {"M-F4", "key 0\nkey 107\n"},
      {"M-0", "key 0\nkey 129\n"},
      // Typed on a keyboard that is not US English: the code page 1252 code, or no key.
      {"-l \u00e9", "key 233\n"},
      {"-l \u00a3", "key 163\n"},
      {"-l \u00fc", "key 252\n"},
      {"-l \u20ac", "key 128\n"},
      {"-l \u00a7", "key 167\n"},
      {"-l \u0105b", "key 98\n"},
  };
  std::string expected = "ready\n";
  for (const Row& row : rows) {
    Tmux->SendKeys(row.Keys);
    expected += row.Bytes;
    EXPECT_TRUE(WaitFor([&] { return Log() == expected; })) << row.Keys << ": log is\n" << Log();
  }
  pid_t program = Tmux->PaneProgram();
  ASSERT_GT(program, 0);
  kill(program, SIGHUP);
  EXPECT_TRUE(WaitFor([&] { return Log() == expected + "closed\n"; })) << Log();
  EXPECT_TRUE(Tmux->ScreenShows("EXIT=0"));
  EXPECT_EQ(Tmux->Display("#{alternate_on} #{cursor_flag}"), "0 1");
}

}  // namespace
