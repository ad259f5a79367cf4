// The terminal console without a terminal emulator: glyphs, key decoding, and the frames it writes
// to a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termkey.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/console/cp1252.h"
#include "platform/console/keydecoder.h"
#include "platform/console/terminalconsole.h"
#include "tests/platform/console/stroke_sink.h"

namespace {

TEST(Cp1252Glyphs, CellsShowTheirCharacterOrThePlaceholder) {
  struct Row {
    const char* Name;
    uint8_t Byte;
    const char* Utf8;
  } rows[] = {
      {"letter", 'A', "A"},
      {"byte 0", 0x00, "\u00B7"},
      {"control code", 0x1B, "\u00B7"},
      {"DEL", 0x7F, "\u00B7"},
      {"euro", 0x80, "\u20AC"},
      {"undefined 81", 0x81, "\u00B7"},
      {"undefined 8D", 0x8D, "\u00B7"},
      {"undefined 8F", 0x8F, "\u00B7"},
      {"undefined 90", 0x90, "\u00B7"},
      {"undefined 9D", 0x9D, "\u00B7"},
      {"left double quote", 0x93, "\u201C"},
      {"Y diaeresis", 0x9F, "\u0178"},
      {"no-break space", 0xA0, "\u00A0"},
      {"soft hyphen keeps its column", 0xAD, "-"},
      {"e acute", 0xE9, "\u00E9"},
      {"y diaeresis", 0xFF, "\u00FF"},
  };
  for (const Row& row : rows) {
    std::string out;
    AppendCellGlyph(out, row.Byte);
    EXPECT_EQ(out, row.Utf8) << row.Name;
  }
}

struct TStrokeRow {
  const char* Name;
  const char* Bytes;
  uint8_t VirtualKey;
  bool Shift, Control, Alt;
};

// What xterm-style terminals send for the keys of a PC keyboard.
constexpr TStrokeRow STROKE_ROWS[] = {
    {"a", "a", 'A', false, false, false},
    {"A", "A", 'A', true, false, false},
    {"7", "7", '7', false, false, false},
    {"ampersand", "&", '7', true, false, false},
    {"question mark", "?", 0xBF, true, false, false},
    {"space", " ", 0x20, false, false, false},
    {"Enter", "\r", 0x0D, false, false, false},
    {"Esc then more input", "\033", 0x1B, false, false, false},
    {"Backspace as DEL", "\x7f", 0x08, false, false, false},
    {"Tab", "\t", 0x09, false, false, false},
    {"Shift+Tab", "\033[Z", 0x09, true, false, false},
    {"Control+C", "\x03", 'C', false, true, false},
    {"Control+A", "\x01", 'A', false, true, false},
    {"Alt+x", "\033x", 'X', false, false, true},
    {"Alt+X", "\033X", 'X', true, false, true},
    {"Alt+0", "\0330", '0', false, false, true},
    {"F1 (SS3)", "\033OP", 0x70, false, false, false},
    {"F4", "\033OS", 0x73, false, false, false},
    {"F5", "\033[15~", 0x74, false, false, false},
    {"F10", "\033[21~", 0x79, false, false, false},
    {"F12", "\033[24~", 0x7B, false, false, false},
    {"Shift+F1", "\033[1;2P", 0x70, true, false, false},
    {"Control+F1", "\033[1;5P", 0x70, false, true, false},
    {"Alt+F4", "\033[1;3S", 0x73, false, false, true},
    {"Shift+F5", "\033[15;2~", 0x74, true, false, false},
    {"Control+Shift+F12", "\033[24;6~", 0x7B, true, true, false},
    {"Up (normal)", "\033[A", 0x26, false, false, false},
    {"Up (application)", "\033OA", 0x26, false, false, false},
    {"Left", "\033[D", 0x25, false, false, false},
    {"Control+Home", "\033[1;5H", 0x24, false, true, false},
    {"Home (application)", "\033OH", 0x24, false, false, false},
    {"Home (VT)", "\033[1~", 0x24, false, false, false},
    {"End (VT)", "\033[4~", 0x23, false, false, false},
    {"End", "\033[F", 0x23, false, false, false},
    {"Insert", "\033[2~", 0x2D, false, false, false},
    {"Delete", "\033[3~", 0x2E, false, false, false},
    {"Page Up", "\033[5~", 0x21, false, false, false},
    {"Control+Page Down", "\033[6;5~", 0x22, false, true, false},
    {"Alt+Home", "\033[1;3H", 0x24, false, false, true},
    {"Control+Up", "\033[1;5A", 0x26, false, true, false},
    {"keypad 5", "\033Ou", '5', false, false, false},
    {"keypad Enter", "\033OM", 0x0D, false, false, false},
};

TEST(TerminalKeys, SequencesBecomePcKeyStrokes) {
  TTermKeyDecoder decoder = NewTerminalKeyDecoder(-1, "xterm-256color");
  ASSERT_NE(decoder, nullptr);
  for (const TStrokeRow& row : STROKE_ROWS) {
    std::string bytes = row.Bytes;
    termkey_push_bytes(decoder.get(), bytes.data(), bytes.size());
    TermKeyKey key;
    ASSERT_EQ(termkey_getkey_force(decoder.get(), &key), TERMKEY_RES_KEY) << row.Name;
    TStrokeSink sink;
    ASSERT_TRUE(ReportTermKey(key, sink)) << row.Name;
    ASSERT_EQ(sink.Keys.size(), 1u) << row.Name;
    const TKeyStroke& stroke = sink.Keys[0];
    EXPECT_EQ(stroke.VirtualKey, row.VirtualKey) << row.Name;
    EXPECT_EQ(stroke.Modifiers.Shift, row.Shift) << row.Name;
    EXPECT_EQ(stroke.Modifiers.Control, row.Control) << row.Name;
    EXPECT_EQ(stroke.Modifiers.Alt, row.Alt) << row.Name;
    EXPECT_NE(termkey_getkey_force(decoder.get(), &key), TERMKEY_RES_KEY)
        << row.Name << ": left over";
  }
}

// Characters come as typed, for the window layer to find their keys; the keys with a key of
// their own come as strokes.
TEST(TerminalKeys, CharactersAreReportedAsTyped) {
  TTermKeyDecoder decoder = NewTerminalKeyDecoder(-1, "xterm-256color");
  ASSERT_NE(decoder, nullptr);
  const std::string bytes = "aZ?\x03\033Ou\r";
  termkey_push_bytes(decoder.get(), bytes.data(), bytes.size());
  TStrokeSink sink;
  TermKeyKey key;
  while (termkey_getkey_force(decoder.get(), &key) == TERMKEY_RES_KEY) ReportTermKey(key, sink);
  EXPECT_EQ(sink.Chars, "aZ?c5") << "Control+C as c with Control, keypad 5 as 5";
  ASSERT_EQ(sink.Keys.size(), 6u);
  EXPECT_TRUE(sink.Keys[3].Modifiers.Control);
  EXPECT_EQ(sink.Keys[5].VirtualKey, VK_RETURN);
}

TEST(TerminalKeys, InputWithNoPcKeyGivesNoStroke) {
  TTermKeyDecoder decoder = NewTerminalKeyDecoder(-1, "xterm-256color");
  ASSERT_NE(decoder, nullptr);
  struct Row {
    const char* Name;
    const char* Bytes;
  } rows[] = {{"e acute", "\xc3\xa9"}, {"SGR mouse press", "\033[<0;5;3M"}, {"focus in", "\033[I"}};
  for (const Row& row : rows) {
    std::string bytes = row.Bytes;
    termkey_push_bytes(decoder.get(), bytes.data(), bytes.size());
    TermKeyKey key;
    TStrokeSink sink;
    while (termkey_getkey_force(decoder.get(), &key) == TERMKEY_RES_KEY)
      EXPECT_FALSE(ReportTermKey(key, sink)) << row.Name;
    EXPECT_TRUE(sink.Keys.empty()) << row.Name;
  }
}

// A console on a pseudo-terminal, reading what it writes from the master side.
class PtyConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TERM", "xterm-256color", 1);
    Master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(Master, 0);
    ASSERT_EQ(grantpt(Master), 0);
    ASSERT_EQ(unlockpt(Master), 0);
    Slave = open(ptsname(Master), O_RDWR | O_NOCTTY);
    ASSERT_GE(Slave, 0);
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 25;
    ASSERT_EQ(ioctl(Slave, TIOCSWINSZ, &size), 0);
    Console = std::make_unique<TTerminalConsole>(Slave, Slave);
  }
  void TearDown() override {
    Console.reset();
    if (Slave >= 0) close(Slave);
    if (Master >= 0) close(Master);
  }
  std::string Drain() {
    std::string out;
    char buffer[65536];
    pollfd fd{Master, POLLIN, 0};
    while (poll(&fd, 1, 50) > 0) {
      ssize_t n = read(Master, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  void Draw(int col, int row, const std::string& text) {
    Console->DrawCells(col, row,
                       std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  int Master = -1;
  int Slave = -1;
  std::unique_ptr<TTerminalConsole> Console;
};

TEST_F(PtyConsole, FramesCarryOnlyTheCellsThatChanged) {
  Console->CreateWindow("Title \xe9", 80, 25);
  Console->Flush();
  std::string first = Drain();
  EXPECT_NE(first.find("\033[?1049h"), std::string::npos);
  EXPECT_NE(first.find("\033]2;Title \u00e9\a"), std::string::npos);
  // Black on white for the whole grid, the last row included, and nothing beyond its 80 columns.
  EXPECT_NE(first.find("\033[0;38;5;16;48;5;231m"), std::string::npos) << first;
  EXPECT_NE(first.find("\033[25;1H" + std::string(80, ' ') + "\033[m"), std::string::npos) << first;

  Draw(0, 3, std::string(80, ' '));  // what the terminal shows already
  Draw(10, 3, "xyz");
  Console->Flush();
  std::string second = Drain();
  EXPECT_NE(second.find("\033[4;11Hxyz"), std::string::npos) << second;
  EXPECT_EQ(second.find("  "), std::string::npos)
      << "unchanged blanks were written again: " << second;

  Draw(10, 3, "xyz");
  Console->Flush();
  EXPECT_EQ(Drain(), "") << "a frame with no change writes nothing";

  Console.reset();
  std::string last = Drain();
  EXPECT_NE(last.find("\033[?1049l"), std::string::npos);
  EXPECT_NE(last.find("\033[?25h"), std::string::npos);
}

TEST_F(PtyConsole, DrawingWaitsForTheFrameOrAKeyWait) {
  TStrokeSink sink;
  Console->CreateWindow("T", 80, 25);
  Console->KeyAwaited(true);
  Drain();
  for (int i = 0; i < 100; ++i) {
    Draw(0, 0, "line " + std::to_string(i));
    Console->PollInput(sink, 0);
  }
  // Polls in a tight loop give at most a frame or two, not one write per draw.
  std::string out = Drain();
  EXPECT_LT(out.size(), 200u) << out;
  Draw(0, 0, "final   ");
  Console->KeyAwaited(true);
  EXPECT_NE(Drain().find("final"), std::string::npos);
}

TEST_F(PtyConsole, BoxBeforeAnyWindowGoesToStandardErrorOnly) {
  ::testing::internal::CaptureStderr();
  Console->ShowMessageBox("Error", "Configuration file not found: \r\rmissing.cfg", 0x10);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error: Configuration file not found: \n\nmissing.cfg\n");
  EXPECT_EQ(Drain(), "") << "the terminal was drawn on";
}

TEST(MakeConsoleFrontEnd, TerminalAndAuto) {
  std::string error;
  auto terminal = MakeConsoleFrontEnd("terminal", error);
  EXPECT_NE(dynamic_cast<TTerminalConsole*>(terminal.get()), nullptr) << error;
  auto automatic = MakeConsoleFrontEnd("auto", error);
  ASSERT_NE(automatic, nullptr) << error;
  bool at_terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  EXPECT_EQ(dynamic_cast<TTerminalConsole*>(automatic.get()) != nullptr, at_terminal);
}

}  // namespace
