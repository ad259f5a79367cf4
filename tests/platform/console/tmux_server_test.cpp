// The server in a real terminal (tmux), with a scripted network on its link: the console shown
// full screen, keys typed in the pane reaching the network, the box of a fatal error, a resize,
// and the terminal given back at every end.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/platform/console/tmux.h"

namespace {

class ServerInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
    std::ofstream(Dir.File("boot"), std::ios::binary) << "BOOT";
  }
  // Runs the server on config_lines with the network playing script.
  void Start(const std::string& config_lines, const std::string& script, int cols = 80,
             int rows = 25) {
    std::ofstream(Dir.File("net.cfg")) << config_lines << "BOOT " << Dir.File("boot") << "\r\n";
    std::ofstream(Dir.File("net.peer")) << "timeout 0\nboot-file " << Dir.File("boot") << "\n"
                                        << script;
    std::string build = VELDHOST_BUILD_DIR;
    std::string link =
        "exec:" + build + "/veldpeer " + Dir.File("net.peer") + " --log=" + Dir.File("peer.log");
    Tmux = std::make_unique<TTmux>(
        build + "/veldhost " + ShellQuote("--link=" + link) + " " + Dir.File("net.cfg"), cols,
        rows);
  }
  std::string PeerLog() { return Contents(Dir.File("peer.log")); }
  bool PeerLogHas(const std::string& text) {
    return WaitFor([&] { return PeerLog().find(text) != std::string::npos; });
  }
  void ExpectRestored(const std::string& exit_line) {
    ASSERT_TRUE(Tmux->ScreenShows(exit_line)) << Tmux->Screen() << PeerLog();
    EXPECT_EQ(Tmux->Display("#{alternate_on} #{cursor_flag} #{mouse_any_flag}"), "0 1 0");
  }

  TScratchDir Dir;
  std::unique_ptr<TTmux> Tmux;
};

// Each key the network asks for, logged by the peer as "got N".
constexpr char KEY_LOOP[] =
    "send SP_WRITE 1 \"\\e[2J\\e[3;1HType here: \"\n"
    "expect SPR_OK *\n"
    "repeat 14\n"
    "  send SP_GETKEY\n"
    "  expect SPR_OK ->key\n"
    "  echo got $key\n"
    "endrepeat\n"
    "send SP_EXIT SPS_SUCCESS\n"
    "expect SPR_OK\n"
    "end\n";

TEST_F(ServerInTmux, TypedKeysReachTheNetworkAsPcKeyBytes) {
  Start("MAIN_WINDOW_TITLE Keys test\r\n", KEY_LOOP);
  ASSERT_TRUE(Tmux->ScreenShows("\n\nType here:\n")) << Tmux->Screen() << PeerLog();
  EXPECT_EQ(Tmux->Display("#{pane_title}"), "Keys test");
  EXPECT_EQ(Tmux->Display("#{alternate_on} #{cursor_x},#{cursor_y} #{cursor_flag}"), "1 11,2 1");
  struct Row {
    const char* Keys;
    std::vector<int> Bytes;
  } rows[] = {
      {"a", {97}},      {"A", {65}},     {"F1", {0, 59}}, {"S-F1", {0, 84}}, {"C-Home", {0, 119}},
      {"M-x", {0, 45}}, {"Up", {0, 72}}, {"Enter", {13}}, {"Escape", {27}},
  };
  std::string expected;
  for (const Row& row : rows) {
    Tmux->SendKeys(row.Keys);
    for (int byte : row.Bytes) expected += "got " + std::to_string(byte) + "\n";
    EXPECT_TRUE(WaitFor([&] { return PeerLog().find(expected) != std::string::npos; }))
        << row.Keys << ": the network has\n"
        << PeerLog();
  }
  ExpectRestored("EXIT=0");
}

// Ctrl+] opens the escape menu on the last row and never reaches the network; the next key
// chooses: another Ctrl+] is sent, p shows the post-mortem and goes on, q ends the run, any
// other key goes on.
TEST_F(ServerInTmux, EscapeKeyMenuNeverReachesTheNetwork) {
  Start("", KEY_LOOP);
  ASSERT_TRUE(Tmux->ScreenShows("Type here:")) << Tmux->Screen() << PeerLog();
  auto menu_shown = [&] {
    return WaitFor([&] {
      const std::string screen = Tmux->Screen();
      return screen.find("q end the run") != std::string::npos;
    });
  };
  Tmux->SendKeys("C-]");
  ASSERT_TRUE(menu_shown()) << Tmux->Screen();
  Tmux->SendKeys("x");  // goes on; neither key reaches the network
  Tmux->SendKeys("a");
  ASSERT_TRUE(PeerLogHas("got 97\n")) << PeerLog();
  EXPECT_EQ(PeerLog().find("got 29"), std::string::npos) << PeerLog();
  EXPECT_EQ(PeerLog().find("got 120"), std::string::npos) << PeerLog();
  EXPECT_TRUE(WaitFor([&] { return Tmux->Screen().find("q end the run") == std::string::npos; }))
      << "the menu is gone: " << Tmux->Screen();

  Tmux->SendKeys("C-]");
  ASSERT_TRUE(menu_shown()) << Tmux->Screen();
  Tmux->SendKeys("C-]");
  ASSERT_TRUE(PeerLogHas("got 97\ngot 29\n")) << "pressed twice it is sent" << PeerLog();

  Tmux->SendKeys("C-]");
  ASSERT_TRUE(menu_shown()) << Tmux->Screen();
  Tmux->SendKeys("p");
  ASSERT_TRUE(Tmux->ScreenShows("Press Enter to go back to the console.")) << Tmux->Screen();
  EXPECT_NE(Tmux->Screen().find("The network's post-mortem:"), std::string::npos);
  EXPECT_EQ(Tmux->Display("#{alternate_on}"), "0") << "the terminal is given back meanwhile";
  Tmux->SendKeys("Enter");
  ASSERT_TRUE(Tmux->ScreenShows("Type here:")) << Tmux->Screen();
  EXPECT_EQ(Tmux->Display("#{alternate_on}"), "1");
  Tmux->SendKeys("b");
  ASSERT_TRUE(PeerLogHas("got 29\ngot 98\n")) << "the run went on" << PeerLog();

  Tmux->SendKeys("C-]");
  ASSERT_TRUE(menu_shown()) << Tmux->Screen();
  Tmux->SendKeys("q");
  ExpectRestored("EXIT=0");
}

// The report shown on demand is the one the network sends on its control channel; it is also
// written to the --post-mortem file, and the run goes on to its end.
TEST_F(ServerInTmux, EscapeMenuShowsTheNetworksReport) {
  std::ofstream(Dir.File("net.cfg")) << "BOOT " << Dir.File("boot") << "\r\n";
  std::ofstream(Dir.File("net.sh"))
      << "head -c 4 > /dev/null\n"  // the boot file
         "(while read -r line <&3; do [ \"$line\" = post-mortem ] && "
         "printf 'post-mortem 18\\nprocessor 0: idle\\n' >&3; done) &\n"
         "printf '\\016\\000\\015\\001\\000\\000\\000\\007\\000Ready: '; head -c 8 > /dev/null\n"
         "printf '\\001\\000\\036'; head -c 8 > /dev/null\n"
         "printf '\\005\\000\\043\\000\\000\\000\\000'; head -c 8 > /dev/null\n";
  const std::string build = VELDHOST_BUILD_DIR;
  Tmux = std::make_unique<TTmux>(
      build + "/veldhost " + ShellQuote("--link=exec:sh " + Dir.File("net.sh")) +
          " --post-mortem=" + Dir.File("pm.txt") + " " + Dir.File("net.cfg"),
      80, 25);
  ASSERT_TRUE(Tmux->ScreenShows("Ready:")) << Tmux->Screen();
  Tmux->SendKeys("C-]");
  ASSERT_TRUE(Tmux->ScreenShows("q end the run")) << Tmux->Screen();
  Tmux->SendKeys("p");
  ASSERT_TRUE(Tmux->ScreenShows("Press Enter to go back to the console.")) << Tmux->Screen();
  EXPECT_NE(Tmux->Screen().find("The network's post-mortem:\nprocessor 0: idle\n"),
            std::string::npos)
      << Tmux->Screen();
  EXPECT_EQ(Contents(Dir.File("pm.txt")), "processor 0: idle\n");
  Tmux->SendKeys("Enter");
  ASSERT_TRUE(Tmux->ScreenShows("Ready:")) << Tmux->Screen();
  Tmux->SendKeys("x");  // the key the network waits for; then it ends the run
  ExpectRestored("EXIT=0");
}

TEST_F(ServerInTmux, FatalErrorBoxOverTheConsoleThenInTheScrollback) {
  Start("",
        "send SP_WRITE 1 \"Working...\\r\\n\"\n"
        "expect SPR_OK *\n"
        "send-raw 0200 fe00\n"  // a request with a tag no handler takes
        "expect-eof 600000\n");
  ASSERT_TRUE(Tmux->ScreenShows("Link Protocol Error \u2502")) << Tmux->Screen();
  std::string screen = Tmux->Screen();
  EXPECT_NE(screen.find("Working..."), std::string::npos) << screen;
  EXPECT_NE(screen.find("\u2500 Error \u2500"), std::string::npos) << screen;
  EXPECT_NE(screen.find("[ OK ]"), std::string::npos) << screen;
  Tmux->SendKeys("Enter");
  ExpectRestored("EXIT=2");
  EXPECT_NE(Tmux->Screen().find("Error: Link Protocol Error\nEXIT=2"), std::string::npos)
      << Tmux->Screen();
}

TEST_F(ServerInTmux, ResizeRepaintsAndASmallTerminalFollowsTheCursor) {
  std::string script;
  for (int row = 1; row <= 25; ++row)
    script += "send SP_WRITE 1 \"\\e[" + std::to_string(row) + ";1Hline " + std::to_string(row) +
              "\"\nexpect SPR_OK *\n";
  script += "send SP_GETKEY\nexpect SPR_OK *\nsend SP_EXIT SPS_SUCCESS\nexpect SPR_OK\nend\n";
  Start("", script, 80, 24);
  // The cursor is on the last of 25 rows: the 24-row pane shows rows 3 to 25 above a line that
  // says the pane is too small.
  ASSERT_TRUE(Tmux->ScreenShows("line 25")) << Tmux->Screen();
  EXPECT_EQ(Tmux->Screen().rfind("line 3\n", 0), 0u) << Tmux->Screen();
  EXPECT_NE(Tmux->Screen().find("line 25\nThis terminal (80x24) is smaller than the console"),
            std::string::npos)
      << Tmux->Screen();
  Tmux->Run("resize-window -x 100 -y 30");
  EXPECT_TRUE(WaitFor([&] {
    std::string screen = Tmux->Screen();
    return screen.rfind("line 1\n", 0) == 0 && screen.find("smaller") == std::string::npos;
  })) << Tmux->Screen();
  Tmux->SendKeys("q");
  ExpectRestored("EXIT=0");
}

TEST_F(ServerInTmux, HangUpWhileAKeyIsAwaitedClosesWithStatusZero) {
  Start("", "send SP_WRITE 1 \"Waiting\"\nexpect SPR_OK *\nsend SP_GETKEY\nexpect-eof 600000\n");
  ASSERT_TRUE(Tmux->ScreenShows("Waiting"));
  pid_t server = Tmux->PaneProgram();
  ASSERT_GT(server, 0);
  kill(server, SIGHUP);
  ExpectRestored("EXIT=0");
}

// A terminal that goes away with no hang-up signal for the program (here: a program in a session
// of its own, which the terminal's hang-up does not reach): the end of the terminal's input
// closes the window, and the run ends as a Close does.
TEST_F(ServerInTmux, TerminalGoneWithoutAHangUpEndsTheRun) {
  std::ofstream(Dir.File("net.cfg")) << "BOOT " << Dir.File("boot") << "\r\n";
  std::ofstream(Dir.File("net.peer"))
      << "timeout 0\nboot-file " << Dir.File("boot")
      << "\nsend SP_WRITE 1 \"Waiting\"\nexpect SPR_OK *\nexpect-eof 600000\n";
  std::string build = VELDHOST_BUILD_DIR;
  std::string link = "exec:" + build + "/veldpeer " + Dir.File("net.peer");
  std::string server = "setsid " + build + "/veldhost " + ShellQuote("--link=" + link) + " " +
                       Dir.File("net.cfg") + "; echo $? >" + Dir.File("status");
  Tmux = std::make_unique<TTmux>("sh -c " + ShellQuote("trap : HUP; " + server), 80, 25);
  ASSERT_TRUE(Tmux->ScreenShows("Waiting")) << Tmux->Screen();
  pid_t shell = Tmux->PaneProgram();
  ASSERT_GT(shell, 0);
  std::string children =
      Contents("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
  ASSERT_FALSE(children.empty());
  pid_t veldhost = static_cast<pid_t>(std::stol(children));
  Tmux->Run("kill-server");
  EXPECT_TRUE(WaitFor([&] { return Contents(Dir.File("status")) == "0\n"; }))
      << "the server did not end: " << Contents(Dir.File("status"));
  if (TTmux::ProcessState(veldhost) != 0) kill(veldhost, SIGKILL);
}

TEST_F(ServerInTmux, AboutBoxWithoutArgumentsGoesToStandardError) {
  Tmux = std::make_unique<TTmux>(std::string(VELDHOST_BUILD_DIR) + "/veldhost", 80, 25);
  ASSERT_TRUE(Tmux->ScreenShows("EXIT=0")) << Tmux->Screen();
  EXPECT_NE(Tmux->Screen().find("\nVELDHOST: "), std::string::npos) << Tmux->Screen();
}

}  // namespace
