// The server in the window console on a private X server (Xvfb), with a scripted network on its
// link: the window's pixels against the screen dump drawn with the same glyphs, keys typed with
// xdotool (XTEST, after focusing the window) against the bytes the network receives, the window's
// Close, the box of a fatal error answered with Enter, a window asked for with no display, a
// display that goes away, the scale chosen for the screen, the boxes (above the console under a
// window manager, their text broken to fit, a stop box's reason) and the example network's
// desktop entry from an installed tree.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/console/font8x16.h"
#include "tests/platform/console/xvfb.h"
#include "tests/support/tempdir.h"

namespace {

const std::string BUILD = VELDHOST_BUILD_DIR;

// Sanitizer builds: what the display and sound libraries keep until the process ends is theirs.
const std::string LEAK_SUPPRESSIONS = std::string("LSAN_OPTIONS=suppressions=") +
                                      VELDHOST_SOURCE_DIR +
                                      "/tests/platform/console/window.supp:print_suppressions=0";

class WindowConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!X.Up()) GTEST_SKIP() << "Xvfb cannot start here";
    Dir.Write("boot", "BOOT");
  }

  // The server on a configuration of config_lines and a BOOT line, the network playing script.
  void Start(const std::string& config_lines, const std::string& script,
             const std::vector<std::string>& extra_env = {},
             const std::vector<std::string>& options = {"--scale=1"}) {
    Dir.Write("net.cfg", config_lines + "BOOT " + Dir.Path("boot") + "\r\n");
    StartOn(Dir.Path("net.cfg"), script, extra_env, options);
  }
  void StartOn(const std::string& config, const std::string& script,
               const std::vector<std::string>& extra_env = {},
               const std::vector<std::string>& options = {"--scale=1"}) {
    Dir.Write("net.peer", "timeout 0\nboot-file " + Dir.Path("boot") + "\n" + script);
    std::vector<std::string> env = {"DISPLAY=" + X.Display(), "VELDHOST_CARET_STILL=1",
                                    "SDL_AUDIODRIVER=dummy", LEAK_SUPPRESSIONS};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> args = {BUILD + "/veldhost", "--console=window"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--dump-screen=" + Dir.Path("screen.txt"),
                             "--link=exec:" + BUILD + "/veldpeer " + Dir.Path("net.peer") +
                                 " --log=" + Dir.Path("peer.log"),
                             config});
    ASSERT_TRUE(Server.Start(args, env, Dir.Path("out.txt"), Dir.Path("err.txt")));
  }
  std::string PeerLog() const { return Contents(Dir.Path("peer.log")); }
  std::string Stderr() const { return Contents(Dir.Path("err.txt")); }
  bool PeerLogHas(const std::string& text) {
    return WaitFor([&] { return PeerLog().find(text) != std::string::npos; });
  }
  // The console window, focused for the keys that follow.
  std::string FocusedWindow(const std::string& title) {
    std::string window = X.WaitForWindow(title);
    if (!window.empty()) X.Run("xdotool windowfocus --sync " + window);
    return window;
  }

  TXvfb X;
  TTempDir Dir;
  TChild Server;
};

// A box's text as its line on standard error: each CR a line end, the line ended.
std::string BoxLogLineText(std::string text) {
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) line += text[i] == '\r' ? '\n' : text[i];
  return line + "\n";
}

// Each key the network asks for, logged by the peer as "got N"; the prompt first.
const std::string KEY_LOOP =
    "send SP_WRITE 1 \"Type here: \\a\"\n"
    "expect SPR_OK *\n"
    "echo ready\n"
    "repeat 500\n"
    "  send SP_GETKEY\n"
    "  expect SPR_OK ->key\n"
    "  echo got $key\n"
    "endrepeat\n";

// The screen dump (25 lines of 80 cells, then "cursor COL ROW") drawn as the window draws it: the
// client area white, each cell's glyph black on white at (4 + 8 col, 4 + 16 row), the caret
// inverting the two left columns of the cursor's cell, then every pixel drawn as scale by scale
// pixels. RGB bytes, row by row.
std::string RenderDump(const std::string& dump, int scale) {
  const int width = 648, height = 404;
  std::string rgb(static_cast<size_t>(width) * height * 3, '\xff');
  int caret_col = -1, caret_row = -1;
  std::sscanf(dump.c_str() + 25 * 81, "cursor %d %d", &caret_col, &caret_row);
  for (int row = 0; row < 25; ++row)
    for (int col = 0; col < 80; ++col) {
      const auto cell = static_cast<uint8_t>(dump[static_cast<size_t>(row) * 81 + col]);
      for (int y = 0; y < FONT_GLYPH_HEIGHT; ++y) {
        uint8_t bits = FONT_8X16[cell][y];
        if (row == caret_row && col == caret_col) bits ^= 0xC0;
        for (int x = 0; x < FONT_GLYPH_WIDTH; ++x) {
          if (!(bits & (0x80 >> x))) continue;
          const size_t at = (static_cast<size_t>(4 + row * 16 + y) * width + 4 + col * 8 + x) * 3;
          rgb[at] = rgb[at + 1] = rgb[at + 2] = 0;
        }
      }
    }
  // Each pixel scale by scale times.
  std::string scaled;
  for (int y = 0; y < height * scale; ++y)
    for (int x = 0; x < width * scale; ++x)
      scaled.append(rgb, (static_cast<size_t>(y / scale) * width + x / scale) * 3, 3);
  return scaled;
}

TEST_F(WindowConsole, ClientAreaIsTheScreenDumpDrawnWithTheGlyphTableAndIsRepaintedWhenShown) {
  // Every byte the console can hold: the printable ones, and control bytes shown as code 0.
  std::string all;
  for (int byte = 0x20; byte < 0x100; ++byte) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
    all += byte == '"' ? "\\\"" : byte == '\\' ? "\\\\" : byte == '$' ? "\\$" : hex;
  }
  const std::string script = "send SP_WRITE 1 \"\\e[3;1H" + all +
                             "\\x01\\x09\\x7f\\r\\nlast line\\a\"\n"
                             "expect SPR_OK *\n"
                             "echo ready\n"
                             "send SP_GETKEY\n"
                             "expect SPR_OK *\n"
                             "send SP_EXIT SPS_SUCCESS\n"
                             "expect SPR_OK\n";
  struct TRow {
    const char* Name;
    std::vector<std::string> Options;
    int Scale;
  } rows[] = {
      {"the default scale on a display of ordinary density", {}, 1},
      {"--scale=2", {"--scale=2"}, 2},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    Start("MAIN_WINDOW_TITLE Pixels\r\n", script, {}, row.Options);
    ASSERT_TRUE(PeerLogHas("ready")) << PeerLog() << Stderr();
    const std::string window = FocusedWindow("Pixels");
    ASSERT_FALSE(window.empty()) << Stderr();
    // The frame drawn before the key wait is on the window a moment after the prompt's reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int width = 0, height = 0;
    const std::string shot = X.Screenshot(window, width, height);
    ASSERT_EQ(width, 648 * row.Scale);
    ASSERT_EQ(height, 404 * row.Scale);
    // Hidden and shown again (as a minimised window is restored), the window is painted anew.
    X.Run("xdotool windowunmap --sync " + window + " sleep 0.3 windowmap --sync " + window);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int shown_width = 0, shown_height = 0;
    EXPECT_EQ(X.Screenshot(window, shown_width, shown_height), shot) << "repainted differently";
    X.Run("xdotool windowfocus --sync " + window + " key --clearmodifiers space");
    ASSERT_EQ(Server.Wait(), 0) << Stderr();
    const std::string dump = Contents(Dir.Path("screen.txt"));
    ASSERT_EQ(dump.size(), 25u * 81 + std::string("cursor 9 4\n").size()) << dump;
    const std::string expected = RenderDump(dump, row.Scale);
    ASSERT_EQ(shot.size(), expected.size());
    int differing = 0;
    for (size_t i = 0; i < shot.size(); i += 3)
      if (shot.compare(i, 3, expected, i, 3) != 0) ++differing;
    EXPECT_EQ(differing, 0) << "pixels of the window differ from the dump drawn with the glyphs";
  }
}

TEST_F(WindowConsole, TypedKeysReachTheNetworkAsPcKeyBytes) {
  // With no sound device the beep of the prompt is silent.
  Start("MAIN_WINDOW_TITLE Keys\r\n", KEY_LOOP, {"SDL_AUDIODRIVER=no-such-driver"});
  ASSERT_TRUE(PeerLogHas("ready")) << PeerLog() << Stderr();
  const std::string window = FocusedWindow("Keys");
  ASSERT_FALSE(window.empty()) << Stderr();
  struct TRow {
    const char* Name;
    const char* Keys;  // xdotool key names
    std::vector<int> Bytes;
  } rows[] = {
      {"letter", "a", {97}},
      {"shifted letter", "shift+a", {65}},
      {"digit", "7", {55}},
      {"Enter", "Return", {13}},
      {"Esc", "Escape", {27}},
      {"Backspace", "BackSpace", {8}},
      {"Tab", "Tab", {9}},
      {"Control+C", "ctrl+c", {3}},
      {"F1", "F1", {0, 59}},
      {"Shift+F1", "shift+F1", {0, 84}},
      {"Control+F1", "ctrl+F1", {0, 94}},
      {"Alt+F4", "alt+F4", {0, 107}},
      {"F10, the menu key, comes as a system key", "F10", {0, 113}},
      {"Alt+X", "alt+x", {0, 45}},
      {"Alt+0", "alt+0", {0, 129}},
      {"F11, F12: no key", "F11 F12", {}},
      {"Up", "Up", {0, 72}},
      {"Control+Home", "ctrl+Home", {0, 119}},
      {"Page Down", "Next", {0, 81}},
      {"Delete", "Delete", {0, 83}},
      {"keypad Home without Num Lock", "KP_Home", {0, 71}},
      {"keypad Up without Num Lock", "KP_Up", {0, 72}},
      {"keypad middle key without Num Lock: no key", "KP_Begin", {}},
      {"keypad Enter", "KP_Enter", {13}},
      // xdotool turns Num Lock on to type a keypad digit and leaves it so: Num_Lock turns it off.
      {"keypad 7 with Num Lock", "KP_7 Num_Lock", {55}},
      {"keypad 8 with Num Lock", "KP_8 Num_Lock", {56}},
      {"keypad 9 with Num Lock", "KP_9 Num_Lock", {57}},
      {"keypad 4 with Num Lock", "KP_4 Num_Lock", {52}},
      {"keypad 5 with Num Lock", "KP_5 Num_Lock", {53}},
      {"keypad 6 with Num Lock", "KP_6 Num_Lock", {54}},
      {"keypad 1 with Num Lock", "KP_1 Num_Lock", {49}},
      {"keypad 2 with Num Lock", "KP_2 Num_Lock", {50}},
      {"keypad 3 with Num Lock", "KP_3 Num_Lock", {51}},
      {"keypad 0 with Num Lock", "KP_0 Num_Lock", {48}},
      {"keypad point with Num Lock", "KP_Decimal Num_Lock", {46}},
      {"keypad Home and Delete after Num Lock is off again", "KP_Home KP_Delete", {0, 71, 0, 83}},
      {"Caps Lock: a capital, and with Shift the small letter",
       "Caps_Lock a shift+a Caps_Lock",
       {65, 97}},
      {"keypad minus with Num Lock", "KP_Subtract", {45}},
      {"keypad plus", "KP_Add", {43}},
      {"keypad slash", "KP_Divide", {47}},
      {"shifted symbol", "shift+semicolon", {58}},
      {"Alt alone: no key", "alt", {}},
      // xdotool types a character its keyboard map lacks on a spare key: no US key, the text only.
      {"a character no US key types", "eacute", {233}},
      {"the euro sign", "EuroSign", {128}},
      {"the pound sign", "sterling", {163}},
  };
  // Each row ends with a z, so that a row that gives nothing is seen to give nothing.
  std::string expected = PeerLog();
  for (const TRow& row : rows) {
    X.Run(std::string("xdotool key --clearmodifiers ") + row.Keys + " z");
    for (int byte : row.Bytes) expected += "got " + std::to_string(byte) + "\n";
    expected += "got 122\n";
    EXPECT_TRUE(WaitFor([&] { return PeerLog() == expected; }, std::chrono::seconds(5)))
        << row.Name << ": the network has\n"
        << PeerLog();
    expected = PeerLog();
  }
  // A key held down repeats, each repeat a key of its own.
  X.Run("xdotool keydown b sleep 1.2 keyup b key z");
  ASSERT_TRUE(PeerLogHas("got 122\n" + std::string("got 98\ngot 98\n"))) << PeerLog();
  X.Run(BUILD + "/window-close " + window);
  EXPECT_EQ(Server.Wait(), 0) << Stderr();
}

TEST_F(WindowConsole, FixedSizeWindowWithTitleAndIconWhoseCloseButtonEndsTheRunWithExitCodeZero) {
  Start("MAIN_WINDOW_TITLE Closing\r\n", KEY_LOOP);
  ASSERT_TRUE(PeerLogHas("ready")) << PeerLog() << Stderr();
  const std::string window = X.WaitForWindow("Closing");
  ASSERT_FALSE(window.empty()) << Stderr();
  // Its smallest and largest sizes are its size: no sizing border, no maximise box.
  const std::string hints = X.Run("xprop -id " + window + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("minimum size: 648 by 404"), std::string::npos) << hints;
  EXPECT_NE(hints.find("maximum size: 648 by 404"), std::string::npos) << hints;
  const std::string icon = X.Run("xprop -id " + window + " _NET_WM_ICON");
  EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos) << icon.substr(0, 200);
  EXPECT_EQ(X.Run("xdotool getwindowname " + window), "Closing\n");
  X.Run(BUILD + "/window-close " + window);
  EXPECT_EQ(Server.Wait(), 0) << Stderr();
}

TEST_F(WindowConsole, HangUpAndTerminationCloseTheWindow) {
  for (int signal_number : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal_number));
    Start("MAIN_WINDOW_TITLE Signalled\r\n", KEY_LOOP);
    ASSERT_TRUE(PeerLogHas("ready")) << PeerLog() << Stderr();
    ASSERT_FALSE(X.WaitForWindow("Signalled").empty()) << Stderr();
    kill(Server.Pid(), signal_number);
    EXPECT_EQ(Server.Wait(), 0) << Stderr();
    EXPECT_TRUE(FileExists(Dir.Path("screen.txt")));
    std::remove(Dir.Path("screen.txt").c_str());
  }
}

// The scale asked for, or chosen for a dense desktop (Xft.dpi), lowered to the largest that fits
// the screen, the window placed on the screen whole; a scale lowered is said on standard error.
TEST_F(WindowConsole, ScaleFitsTheScreenAndTheWindowIsPlacedOnIt) {
  struct TRow {
    const char* Name;
    int ScreenWidth, ScreenHeight;
    const char* XftDpi;  // nullptr: the desktop says none
    std::vector<std::string> Options;
    int Scale;
    const char* Said;  // on standard error; nullptr: nothing about the scale
  } rows[] = {
      {"--scale=2 on a 1024x768 screen",
       1024,
       768,
       nullptr,
       {"--scale=2"},
       1,
       "veldhost: --scale=2 does not fit the screen; the window is drawn at 1\n"},
      {"--scale=8 on a 1920x1200 screen",
       1920,
       1200,
       nullptr,
       {"--scale=8"},
       2,
       "veldhost: --scale=8 does not fit the screen; the window is drawn at 2\n"},
      {"--scale=2 that fits", 1920, 1200, nullptr, {"--scale=2"}, 2, nullptr},
      {"a desktop at 192 dpi", 1920, 1200, "192", {}, 2, nullptr},
      {"a desktop at 96 dpi", 1920, 1200, "96", {}, 1, nullptr},
      {"a desktop at 192 dpi on a 1024x768 screen", 1024, 768, "192", {}, 1, nullptr},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string size =
        std::to_string(row.ScreenWidth) + "x" + std::to_string(row.ScreenHeight) + "x24";
    TXvfb x({"-screen", "0", size});
    ASSERT_TRUE(x.Up());
    if (row.XftDpi != nullptr)
      x.Run("xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER " +
            ShellQuote(std::string("Xft.dpi:\t") + row.XftDpi + "\n"));
    Dir.Write("net.cfg", "MAIN_WINDOW_TITLE Scaled\r\nBOOT " + Dir.Path("boot") + "\r\n");
    Dir.Write("net.peer", "timeout 0\nboot-file " + Dir.Path("boot") + "\n" + KEY_LOOP);
    std::vector<std::string> args = {BUILD + "/veldhost", "--console=window"};
    args.insert(args.end(), row.Options.begin(), row.Options.end());
    args.insert(args.end(), {"--link=exec:" + BUILD + "/veldpeer " + Dir.Path("net.peer") +
                                 " --log=" + Dir.Path("peer.log"),
                             Dir.Path("net.cfg")});
    ASSERT_TRUE(Server.Start(args,
                             {"DISPLAY=" + x.Display(), "SDL_AUDIODRIVER=dummy", LEAK_SUPPRESSIONS},
                             Dir.Path("out.txt"), Dir.Path("err.txt")));
    ASSERT_TRUE(PeerLogHas("ready")) << PeerLog() << Stderr();
    const std::string window = x.WaitForWindow("Scaled");
    ASSERT_FALSE(window.empty()) << Stderr();
    const std::string info = x.Run("xwininfo -id " + window);
    auto field = [&](const std::string& name) {
      const size_t at = info.find(name);
      return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size());
    };
    EXPECT_EQ(field("Width: "), 648 * row.Scale) << info;
    EXPECT_EQ(field("Height: "), 404 * row.Scale) << info;
    EXPECT_GE(field("Absolute upper-left X: "), 0) << info;
    EXPECT_GE(field("Absolute upper-left Y: "), 0) << info;
    EXPECT_LE(field("Absolute upper-left X: ") + field("Width: "), row.ScreenWidth) << info;
    EXPECT_LE(field("Absolute upper-left Y: ") + field("Height: "), row.ScreenHeight) << info;
    x.Run(BUILD + "/window-close " + window);
    EXPECT_EQ(Server.Wait(), 0) << Stderr();
    if (row.Said != nullptr)
      EXPECT_NE(Stderr().find(row.Said), std::string::npos) << Stderr();
    else
      EXPECT_EQ(Stderr().find("--scale"), std::string::npos) << Stderr();
  }
}

// A display that goes away (its server ended, or the program's connection killed) closes the
// console: the run ends as a closed window does, with exit code 0, its screen dump and one line.
TEST_F(WindowConsole, ALostDisplayClosesTheConsoleWithItsScreenDump) {
  struct TRow {
    const char* Name;
    bool KillServer;  // else the connection is killed (xkill)
  } rows[] = {
      {"the X server ended", true},
      {"the connection killed", false},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TXvfb x;
    ASSERT_TRUE(x.Up());
    Dir.Write("net.cfg", "MAIN_WINDOW_TITLE Lost\r\nBOOT " + Dir.Path("boot") + "\r\n");
    Dir.Write("net.peer", "timeout 0\nboot-file " + Dir.Path("boot") + "\n" + KEY_LOOP);
    std::remove(Dir.Path("screen.txt").c_str());
    ASSERT_TRUE(Server.Start({BUILD + "/veldhost", "--console=window", "--scale=1",
                              "--dump-screen=" + Dir.Path("screen.txt"),
                              "--link=exec:" + BUILD + "/veldpeer " + Dir.Path("net.peer") +
                                  " --log=" + Dir.Path("peer.log"),
                              Dir.Path("net.cfg")},
                             {"DISPLAY=" + x.Display(), "SDL_AUDIODRIVER=dummy", LEAK_SUPPRESSIONS},
                             Dir.Path("out.txt"), Dir.Path("err.txt")));
    ASSERT_TRUE(PeerLogHas("ready")) << PeerLog() << Stderr();
    const std::string window = x.WaitForWindow("Lost");
    ASSERT_FALSE(window.empty()) << Stderr();
    if (row.KillServer)
      x.Kill();
    else
      x.Run("xkill -id " + window);
    EXPECT_EQ(Server.Wait(), 0) << Stderr();
    EXPECT_NE(Stderr().find("veldhost: the display was lost; the console is closed\n"),
              std::string::npos)
        << Stderr();
    EXPECT_EQ(Contents(Dir.Path("screen.txt")).rfind("Type here: ", 0), 0u)
        << Contents(Dir.Path("screen.txt"));
  }
}

// Before SDL is up, in the board's making, a termination is held for the window console as SDL
// would take it: a listening link's wait ends as interrupted, and the program is not killed.
TEST_F(WindowConsole, TerminationWhileTheLinkWaitsForItsNetworkEndsTheWaitNotTheProgram) {
  Dir.Write("net.cfg", "BOOT " + Dir.Path("boot") + "\r\n");
  ASSERT_TRUE(Server.Start({BUILD + "/veldhost", "--console=window",
                            "--link=listen-unix:" + Dir.Path("link"), Dir.Path("net.cfg")},
                           {"DISPLAY=" + X.Display(), LEAK_SUPPRESSIONS}, Dir.Path("out.txt"),
                           Dir.Path("err.txt")));
  ASSERT_TRUE(WaitFor([&] { return Stderr().find("waiting up to") != std::string::npos; }))
      << Stderr();
  kill(Server.Pid(), SIGTERM);
  EXPECT_EQ(Server.Wait(), 1) << Stderr();
  EXPECT_NE(Stderr().find("the wait for a network was interrupted"), std::string::npos) << Stderr();
}

TEST_F(WindowConsole, FatalErrorBoxIsShownAndAnsweredWithEnter) {
  // A configuration line with no keyword: the box comes before the console window exists.
  Dir.Write("bad.cfg", "NOT_A_KEYWORD here\r\n");
  struct TRow {
    const char* Name;
    std::vector<std::string> Env;
  } rows[] = {
      {"the display's own box", {}},
      {"the box drawn in a window of its own", {"VELDHOST_DRAWN_BOXES=1"}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    StartOn(Dir.Path("bad.cfg"), "", row.Env);
    const std::string box = X.WaitForWindow("Error");
    ASSERT_FALSE(box.empty()) << Stderr();
    EXPECT_TRUE(Server.Running());
    WaitFor([&] { return !Stderr().empty(); });  // the box is up once its text is written
    X.Run("xdotool windowfocus --sync " + box + " key Return");
    EXPECT_EQ(Server.Wait(), 15) << Stderr();
    EXPECT_EQ(Stderr(), "Error: Bad option in configuration file:\n\nNOT_A_KEYWORD here\n");
  }
}

TEST_F(WindowConsole, CaretBlinksAtTheCursor) {
  Start("MAIN_WINDOW_TITLE Blinking\r\n", KEY_LOOP, {"VELDHOST_CARET_STILL="});
  ASSERT_TRUE(PeerLogHas("ready")) << PeerLog() << Stderr();
  const std::string window = X.WaitForWindow("Blinking");
  ASSERT_FALSE(window.empty()) << Stderr();
  // "Type here: " leaves the cursor at column 11 of row 0: the caret's pixels are the two left
  // columns of that cell, x 92 and 93, y 4 to 19. Sampled for 1.5 s, it is seen on and off.
  int on = 0, off = 0;
  for (int sample = 0; sample < 15; ++sample) {
    int width = 0, height = 0;
    const std::string shot = X.Screenshot(window, width, height);
    ASSERT_EQ(shot.size(), 648u * 404 * 3);
    int black = 0;
    for (int y = 4; y < 20; ++y)
      for (int x = 92; x < 94; ++x) black += shot[(static_cast<size_t>(y) * 648 + x) * 3] == 0;
    if (black == 32) ++on;
    if (black == 0) ++off;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(on, 2);
  EXPECT_GT(off, 2);
  EXPECT_EQ(on + off, 15) << "the caret was only partly drawn";
  X.Run(BUILD + "/window-close " + window);
  EXPECT_EQ(Server.Wait(), 0) << Stderr();
}

TEST_F(WindowConsole, ClickGivesButtonEventsWithThePointerInTheOuterRectangle) {
  ASSERT_TRUE(Server.Start({BUILD + "/window-console-driver", Dir.Path("events.log")},
                           {"DISPLAY=" + X.Display(), LEAK_SUPPRESSIONS}, Dir.Path("out.txt"),
                           Dir.Path("err.txt")));
  const std::string window = FocusedWindow("Window Driver");
  ASSERT_FALSE(window.empty()) << Stderr();
  ASSERT_TRUE(WaitFor([&] { return Contents(Dir.Path("events.log")) == "ready\n"; }));
  // Without a window manager there is no frame: the outer rectangle is the client area.
  X.Run("xdotool mousemove --window " + window + " 100 50 sleep 0.2 click 1 mousemove --window " +
        window + " 7 390 sleep 0.2 click 3");
  // EVENTID (the buttons held), KEY (255: none), SYSKEYS, POINTER.
  const std::string expected =
      "ready\n"
      "event 1 255 0 100 50\n"
      "event 0 255 0 100 50\n"
      "event 2 255 0 7 390\n"
      "event 0 255 0 7 390\n";
  EXPECT_TRUE(WaitFor([&] { return Contents(Dir.Path("events.log")) == expected; },
                      std::chrono::seconds(5)))
      << Contents(Dir.Path("events.log"));
  X.Run(BUILD + "/window-close " + window);
  EXPECT_EQ(Server.Wait(), 0) << Stderr();
}

TEST_F(WindowConsole, MessageBoxesAnswerWithTheButtonChosen) {
  struct TRow {
    const char* Name;
    unsigned Flags;
    const char* Keys;  // typed into the box
    bool Drawn;        // the box drawn in the console window instead of the display's own
    int Answer;
  } rows[] = {
      {"stop box, Enter: OK", 0x10, "Return", false, 1},
      {"information box, Esc: OK", 0x40, "Escape", false, 1},
      {"Yes/No box, Enter: Yes", 0x14, "Return", false, 6},
      {"Yes/No box, Esc: No", 0x14, "Escape", false, 7},
      {"drawn Yes/No box, Enter: Yes", 0x14, "Return", true, 6},
      {"drawn Yes/No box, Right and Enter: No", 0x14, "Right Return", true, 7},
      {"drawn Yes/No box, Esc: No", 0x14, "Escape", true, 7},
      {"drawn stop box, Enter: OK", 0x10, "Return", true, 1},
  };
  for (const TRow& row : rows) {
    TChild driver;
    std::vector<std::string> env = {"DISPLAY=" + X.Display(), LEAK_SUPPRESSIONS};
    if (row.Drawn) env.push_back("VELDHOST_DRAWN_BOXES=1");
    ASSERT_TRUE(driver.Start({BUILD + "/window-console-driver", "--box", std::to_string(row.Flags),
                              "The question\rin two lines"},
                             env, Dir.Path("out.txt"), Dir.Path("err.txt")));
    const std::string box =
        row.Drawn ? X.WaitForWindow("Window Driver") : X.WaitForWindow("Driver box");
    ASSERT_FALSE(box.empty()) << row.Name << ": no box\n"
                              << Stderr() << X.Run("xwininfo -root -tree");
    if (row.Drawn)  // the box is up once its text is on standard error
      WaitFor([&] { return !Stderr().empty(); });
    X.Run("xdotool windowfocus --sync " + box + " key " + row.Keys);
    EXPECT_EQ(driver.Wait(), 0) << row.Name << "\n" << Stderr();
    EXPECT_EQ(Contents(Dir.Path("out.txt")), "answer " + std::to_string(row.Answer) + "\n")
        << row.Name;
    EXPECT_EQ(Stderr(), "Driver box: The question\nin two lines\n") << row.Name;
    // The next row looks for its windows by name: these are gone first.
    WaitFor([&] { return X.WindowByName("Driver box").empty(); });
    WaitFor([&] { return X.WindowByName("Window Driver").empty(); });
  }
}

// Under a window manager, the display's box over the console window: it stays above the console
// (its owner) when the console is raised, and the console, uncovered while the box waits, is
// drawn again, pixel for pixel.
TEST_F(WindowConsole, BoxStaysAboveTheConsoleWhichKeepsDrawingItself) {
  if (std::system("command -v openbox >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no window manager (openbox) here";
  TChild manager;
  ASSERT_TRUE(manager.Start({"openbox", "--sm-disable"}, {"DISPLAY=" + X.Display()},
                            Dir.Path("wm.out"), Dir.Path("wm.err")));
  ASSERT_TRUE(WaitFor([&] {
    return X.Run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
  })) << Contents(Dir.Path("wm.err"));
  TChild driver;
  ASSERT_TRUE(driver.Start({BUILD + "/window-console-driver", "--box-over-text", "16", "Over it"},
                           {"DISPLAY=" + X.Display(), "VELDHOST_CARET_STILL=1", LEAK_SUPPRESSIONS},
                           Dir.Path("out.txt"), Dir.Path("err.txt")));
  const std::string console = X.WaitForWindow("Window Driver");
  const std::string box = X.WaitForWindow("Driver box");
  ASSERT_FALSE(console.empty() || box.empty()) << Stderr();
  WaitFor([&] { return !Stderr().empty(); });
  // The console raised: the box is still above it in the window manager's stacking order.
  X.Run("xdotool windowraise " + console);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string stacking = X.Run("xprop -root _NET_CLIENT_LIST_STACKING");
  auto place = [&](const std::string& id) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", std::strtoul(id.c_str(), nullptr, 0));
    return stacking.find(hex);
  };
  ASSERT_NE(place(console), std::string::npos) << stacking;
  ASSERT_NE(place(box), std::string::npos) << stacking;
  EXPECT_GT(place(box), place(console)) << "the console was raised over its box: " << stacking;
  // The box moved off the console: what it covered is drawn again.
  X.Run("xdotool windowmove " + box + " 0 0");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string dump;
  for (int row = 0; row < 25; ++row) {
    std::string line =
        row < 24 ? "Row " + std::to_string(row) + ": Answer the box below." : std::string();
    dump += line + std::string(80 - line.size(), ' ') + "\n";
  }
  dump += "cursor 29 23\n";
  int width = 0, height = 0;
  const std::string shot = X.Screenshot(console, width, height);
  const std::string expected = RenderDump(dump, 1);
  ASSERT_EQ(shot.size(), expected.size());
  int differing = 0;
  for (size_t i = 0; i < shot.size(); i += 3)
    if (shot.compare(i, 3, expected, i, 3) != 0) ++differing;
  EXPECT_EQ(differing, 0) << "the console is not drawn again where the box was";
  X.Run("xdotool windowfocus --sync " + box + " key Return");
  EXPECT_EQ(driver.Wait(), 0) << Stderr();
  EXPECT_EQ(Contents(Dir.Path("out.txt")), "answer 1\n");
}

// A stop box, which reports how the run ends, shows under its text the reason said for the
// failure (a desktop user never sees standard error); other boxes, and notes on standard error
// that are no reason (a listening link waits, the server runs as root), are left as they are.
TEST_F(WindowConsole, StopBoxShowsTheReasonSaidBeforeIt) {
  const std::string reason = "no access to the link board's I/O ports 0x150-0x16F: denied";
  struct TRow {
    const char* Name;
    unsigned Flags;
    std::string Reason;
    bool Note;  // written to standard error alone, not said as a reason
    bool Drawn;
    std::string BoxText;  // as the box's line on standard error has it
  } rows[] = {
      {"stop box", 0x10, reason, false, false, "Slow Output Link Error\n\n" + reason},
      {"drawn stop box", 0x10, reason, false, true, "Slow Output Link Error\n\n" + reason},
      {"information box", 0x40, reason, false, false, "Slow Output Link Error"},
      {"a note that a link waits", 0x10, "waiting up to 60 s for a network", true, false,
       "Slow Output Link Error"},
      {"a note that it runs as root", 0x10, "running as root: files are opened as root", true,
       false, "Slow Output Link Error"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TChild driver;
    std::vector<std::string> env = {"DISPLAY=" + X.Display(), LEAK_SUPPRESSIONS};
    if (row.Drawn) env.push_back("VELDHOST_DRAWN_BOXES=1");
    ASSERT_TRUE(driver.Start({BUILD + "/window-console-driver", "--box", std::to_string(row.Flags),
                              "Slow Output Link Error", (row.Note ? "note:" : "") + row.Reason},
                             env, Dir.Path("out.txt"), Dir.Path("err.txt")));
    const std::string box = X.WaitForWindow(row.Drawn ? "Window Driver" : "Driver box");
    ASSERT_FALSE(box.empty()) << Stderr();
    WaitFor([&] { return Stderr().find("Driver box") != std::string::npos; });
    X.Run("xdotool windowfocus --sync " + box + " key Return");
    EXPECT_EQ(driver.Wait(), 0) << Stderr();
    EXPECT_EQ(Stderr(), "veldhost: " + row.Reason + "\nDriver box: " + row.BoxText + "\n");
    WaitFor([&] { return X.WindowByName("Driver box").empty(); });
    WaitFor([&] { return X.WindowByName("Window Driver").empty(); });
  }
}

// The desktop's entry for the emulated network, from an installed tree: it boots the installed
// keys example on the emulated network, from a copy, in the window console; Esc ends it.
TEST_F(WindowConsole, ExampleEntryBootsTheKeysExampleOnTheEmulatedNetwork) {
  if (!FileExists(BUILD + "/veldnet")) GTEST_SKIP() << "no emulated network in this build";
  TTempDir prefix, copies;
  ASSERT_EQ(std::system(("cmake --install " + ShellQuote(BUILD) + " --prefix " +
                         ShellQuote(prefix.Path("")) + " >/dev/null")
                            .c_str()),
            0);
  const std::string entry = Contents(prefix.Path("share/applications/veldhost-example.desktop"));
  EXPECT_NE(entry.find("\nExec="), std::string::npos) << entry;
  EXPECT_NE(entry.find("/lib/veldhost/veldhost-example keys\n"), std::string::npos) << entry;
  ASSERT_TRUE(Server.Start({prefix.Path("lib/veldhost/veldhost-example"), "keys"},
                           {"DISPLAY=" + X.Display(), "SDL_AUDIODRIVER=dummy", LEAK_SUPPRESSIONS,
                            "TMPDIR=" + copies.Path("")},
                           Dir.Path("out.txt"), Dir.Path("err.txt")));
  const std::string window = FocusedWindow("key codes");
  ASSERT_FALSE(window.empty()) << Stderr();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  X.Run("xdotool windowfocus --sync " + window + " key Escape");
  EXPECT_EQ(Server.Wait(), 0) << Stderr();
  // The copy it ran from goes with the run.
  EXPECT_TRUE(std::filesystem::is_empty(copies.Path(""))) << copies.Path("");
}

// A long text (a 253-character configuration line) is broken at its spaces into lines of at most
// 60 columns, in the display's box and the drawn one alike, so that the box and its buttons stay
// on the screen: the display's box is measured, the drawn one by the ink under the first row.
TEST_F(WindowConsole, LongBoxTextIsBrokenIntoLinesOfSixtyColumnsAtMost) {
  std::string text = "Bad option in configuration file:\r\r";
  while (text.size() < 35 + 253) text += "abcdefghij ";
  struct TRow {
    const char* Name;
    bool Drawn;
    int MaxWidth;  // pixels
  } rows[] = {
      // 60 columns of the display's box font, its margins and its frame.
      {"the display's own box", false, 640},
      // The drawn box: 54 columns of text (five words), its frame and margins: 58 cells.
      {"the drawn box", true, 58 * 8},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TChild driver;
    std::vector<std::string> env = {"DISPLAY=" + X.Display(), LEAK_SUPPRESSIONS};
    if (row.Drawn) env.push_back("VELDHOST_DRAWN_BOXES=1");
    ASSERT_TRUE(driver.Start({BUILD + "/window-console-driver", "--box", "16", text}, env,
                             Dir.Path("out.txt"), Dir.Path("err.txt")));
    const std::string box = X.WaitForWindow(row.Drawn ? "Window Driver" : "Driver box");
    ASSERT_FALSE(box.empty()) << Stderr();
    WaitFor([&] { return !Stderr().empty(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int width = 0, height = 0;
    const std::string shot = X.Screenshot(box, width, height);
    if (row.Drawn) {
      // The columns with ink below the console's first row: the box's.
      int left = width, right = -1;
      for (int y = 20; y < height; ++y)
        for (int x = 0; x < width; ++x)
          if (shot[(static_cast<size_t>(y) * width + x) * 3] == 0) {
            left = std::min(left, x);
            right = std::max(right, x);
          }
      width = right - left + 1;
    }
    EXPECT_LE(width, row.MaxWidth);
    EXPECT_GT(width, row.MaxWidth / 2) << "the box is too narrow to hold its text";
    X.Run("xdotool windowfocus --sync " + box + " key Return");
    EXPECT_EQ(driver.Wait(), 0) << Stderr();
    // Standard error has the text as it is, unbroken.
    EXPECT_EQ(Stderr(), "Driver box: " + BoxLogLineText(text));
    WaitFor([&] { return X.WindowByName("Driver box").empty(); });
    WaitFor([&] { return X.WindowByName("Window Driver").empty(); });
  }
}

// An X server with no fonts but its built-in cursor font, where SDL's own box cannot be shown.
TEST(WindowConsoleWithoutFonts, MessageBoxIsDrawnInTheConsoleWindow) {
  TXvfb x({"-fp", "built-ins"});
  if (!x.Up()) GTEST_SKIP() << "Xvfb cannot start here";
  TTempDir dir;
  TChild driver;
  ASSERT_TRUE(driver.Start({BUILD + "/window-console-driver", "--box", "4", "Go on?"},
                           {"DISPLAY=" + x.Display(), LEAK_SUPPRESSIONS}, dir.Path("out.txt"),
                           dir.Path("err.txt")));
  const std::string window = x.WaitForWindow("Window Driver");
  ASSERT_FALSE(window.empty()) << Contents(dir.Path("err.txt"));
  WaitFor([&] { return !Contents(dir.Path("err.txt")).empty(); });
  // The box's Yes and No are drawn on the console's cells; Tab moves to No.
  x.Run("xdotool windowfocus --sync " + window + " key Tab Return");
  EXPECT_EQ(driver.Wait(), 0) << Contents(dir.Path("err.txt"));
  EXPECT_EQ(Contents(dir.Path("out.txt")), "answer 7\n");
  EXPECT_EQ(Contents(dir.Path("err.txt")), "Driver box: Go on?\n");
}

// Needs no X server: none named, and one named that no server answers on (SDL starts on the
// display only during the board's reset, yet that it cannot be opened is known before the board).
TEST(WindowConsoleWithoutDisplay, EndsWithOneLineAndExitCodeFiveBeforeTheBoard) {
  struct TRow {
    const char* Name;
    const char* Display;  // nullptr: unset
  } rows[] = {
      {"no display named", nullptr},
      {"a display without a server", ":299"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TTempDir dir;
    TChild server;
    const std::string display =
        row.Display == nullptr ? std::string("DISPLAY") : std::string("DISPLAY=") + row.Display;
    ASSERT_TRUE(
        server.Start({BUILD + "/veldhost", "--console=window",
                      "--link=exec:touch " + dir.Path("board-touched"), dir.Path("net.cfg")},
                     {display, "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", LEAK_SUPPRESSIONS},
                     dir.Path("out.txt"), dir.Path("err.txt")));
    EXPECT_EQ(server.Wait(), 5);
    const std::string err = Contents(dir.Path("err.txt"));
    EXPECT_FALSE(FileExists(dir.Path("board-touched")));
    EXPECT_EQ(err.rfind("veldhost: --console=window: no display for the window console", 0), 0u)
        << err;
  }
}

// The program copied away from the window console's module, with a display that answers: with no
// module beside it the run ends before the board is touched; with a file there that does not load,
// it ends when the window console was to start, in the board's reset. Exit code 5 either way.
TEST_F(WindowConsole, AModuleThatIsNotThereOrDoesNotLoadEndsTheRunWithExitCodeFive) {
  struct TRow {
    const char* Name;
    const char* ModuleText;  // nullptr: no module file
    bool BeforeTheBoard;
    const char* Err;  // how standard error begins
  } rows[] = {
      {"no module", nullptr, true,
       "veldhost: --console=window: the window console cannot be loaded ("},
      {"a module that does not load", "not a library", false,
       "Error: Bad Command Line Option\n"
       "veldhost: --console=window: the window console cannot be loaded ("},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TTempDir bin;
    std::filesystem::copy_file(BUILD + "/veldhost", bin.Path("veldhost"));
    std::filesystem::permissions(bin.Path("veldhost"), std::filesystem::perms::owner_all);
    if (row.ModuleText != nullptr) bin.Write("libveldhost-window.so", row.ModuleText);
    Dir.Write("net.cfg", "BOOT " + Dir.Path("boot") + "\r\n");
    std::remove(Dir.Path("board-touched").c_str());
    ASSERT_TRUE(Server.Start(
        {bin.Path("veldhost"), "--console=window", "--link=exec:touch " + Dir.Path("board-touched"),
         Dir.Path("net.cfg")},
        {"DISPLAY=" + X.Display(), LEAK_SUPPRESSIONS}, Dir.Path("out.txt"), Dir.Path("err.txt")));
    EXPECT_EQ(Server.Wait(), 5);
    if (row.BeforeTheBoard) {
      EXPECT_FALSE(FileExists(Dir.Path("board-touched")));
    }
    EXPECT_EQ(Stderr().rfind(row.Err, 0), 0u) << Stderr();
  }
}

}  // namespace
