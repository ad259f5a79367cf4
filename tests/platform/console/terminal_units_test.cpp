// The terminal console without a terminal emulator: glyphs, key decoding, and the frames it writes
// to a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termkey.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/console/cp1252.h"
#include "platform/console/keydecoder.h"
#include "platform/console/terminalconsole.h"
#include "tests/platform/console/stroke_sink.h"

namespace {

// A byte must show as one visible column or the rest of its row would shift. Control codes and the
// five codes that code page 1252 leaves undefined therefore become a middle dot, and the soft
// hyphen, which a terminal may not draw, a plain hyphen.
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
    // A fresh string for each row, because AppendCellGlyph adds to what is there.
    std::string out;
    AppendCellGlyph(out, row.Byte);
    EXPECT_EQ(out, row.Utf8) << row.Name;
  }
}

struct TStrokeRow {
  const char* Name;
  // A C string, so a row cannot hold a NUL byte.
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
  // -1 means no descriptor to read: the bytes are handed over with termkey_push_bytes. One decoder
  // serves all rows, so a row must leave nothing behind in it.
  TTermKeyDecoder decoder = NewTerminalKeyDecoder(-1, "xterm-256color");
  ASSERT_NE(decoder, nullptr);
  for (const TStrokeRow& row : STROKE_ROWS) {
    std::string bytes = row.Bytes;
    termkey_push_bytes(decoder.get(), bytes.data(), bytes.size());
    TermKeyKey key;
    // The forced call takes what is there as complete. The plain one would ask for more after a
    // lone ESC, which may begin a sequence.
    ASSERT_EQ(termkey_getkey_force(decoder.get(), &key), TERMKEY_RES_KEY) << row.Name;
    TStrokeSink sink;
    ASSERT_TRUE(ReportTermKey(key, sink)) << row.Name;
    // Stops the test here, since Keys[0] is read next.
    ASSERT_EQ(sink.Keys.size(), 1u) << row.Name;
    const TKeyStroke& stroke = sink.Keys[0];
    EXPECT_EQ(stroke.VirtualKey, row.VirtualKey) << row.Name;
    EXPECT_EQ(stroke.Modifiers.Shift, row.Shift) << row.Name;
    EXPECT_EQ(stroke.Modifiers.Control, row.Control) << row.Name;
    EXPECT_EQ(stroke.Modifiers.Alt, row.Alt) << row.Name;
    // A second key would mean that a sequence was split, and its rest would be taken for the next
    // row's input.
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
  // Six keys but five characters: Enter has a key of its own, so it adds a stroke and no
  // character.
  EXPECT_EQ(sink.Chars, "aZ?c5") << "Control+C as c with Control, keypad 5 as 5";
  ASSERT_EQ(sink.Keys.size(), 6u);
  // Index 3 is Control+C, after a, Z and the question mark.
  EXPECT_TRUE(sink.Keys[3].Modifiers.Control);
  EXPECT_EQ(sink.Keys[5].VirtualKey, VK_RETURN);
}

// UTF-8 from a keyboard that is not US English: the characters of code page 1252 are typed as
// their 1252 code.
TEST(TerminalKeys, Cp1252CharactersAreTypedAsTheirCode) {
  TTermKeyDecoder decoder = NewTerminalKeyDecoder(-1, "xterm-256color");
  ASSERT_NE(decoder, nullptr);
  struct TRow {
    const char* Name;
    const char* Bytes;
    // The code page 1252 code, which can differ from the Unicode number: the euro sign is U+20AC
    // but 0x80 here, and capital Y with diaeresis is U+0178 but 0x9F.
    uint8_t Char;
    bool Alt;
  } rows[] = {
      {"e acute", "\xc3\xa9", 0xE9, false},        {"pound", "\xc2\xa3", 0xA3, false},
      {"u umlaut", "\xc3\xbc", 0xFC, false},       {"euro", "\xe2\x82\xac", 0x80, false},
      {"section", "\xc2\xa7", 0xA7, false},        {"no-break space", "\xc2\xa0", 0xA0, false},
      {"y diaeresis", "\xc3\xbf", 0xFF, false},    {"capital Y diaeresis", "\xc5\xb8", 0x9F, false},
      {"trade mark", "\xe2\x84\xa2", 0x99, false}, {"Alt+e acute", "\033\xc3\xa9", 0xE9, true},
  };
  for (const TRow& row : rows) {
    const std::string bytes = row.Bytes;
    termkey_push_bytes(decoder.get(), bytes.data(), bytes.size());
    TStrokeSink sink;
    TermKeyKey key;
    while (termkey_getkey_force(decoder.get(), &key) == TERMKEY_RES_KEY) ReportTermKey(key, sink);
    // Exactly one character is expected, so UTF-8 bytes passed through one by one would fail.
    EXPECT_EQ(sink.Chars, std::string(1, static_cast<char>(row.Char))) << row.Name;
    // TStrokeSink adds a stroke for each typed character, with virtual key 0 if no US key types
    // it, so even these characters give one.
    ASSERT_EQ(sink.Keys.size(), 1u) << row.Name;
    EXPECT_EQ(sink.Keys[0].Modifiers.Alt, row.Alt) << row.Name;
  }
}

TEST(TerminalKeys, InputWithNoPcKeyGivesNoStroke) {
  TTermKeyDecoder decoder = NewTerminalKeyDecoder(-1, "xterm-256color");
  ASSERT_NE(decoder, nullptr);
  struct Row {
    const char* Name;
    const char* Bytes;
  } rows[] = {
      {"a with ogonek: no code page 1252 character", "\xc4\x85"},
      {"rightwards arrow", "\xe2\x86\x92"},
      {"emoji", "\xf0\x9f\x98\x80"},
      {"SGR mouse press", "\033[<0;5;3M"},
      {"focus in", "\033[I"},
  };
  for (const Row& row : rows) {
    std::string bytes = row.Bytes;
    termkey_push_bytes(decoder.get(), bytes.data(), bytes.size());
    TermKeyKey key;
    TStrokeSink sink;
    // How many keys the decoder makes of a row is left open; what counts is that ReportTermKey
    // refuses each.
    while (termkey_getkey_force(decoder.get(), &key) == TERMKEY_RES_KEY)
      EXPECT_FALSE(ReportTermKey(key, sink)) << row.Name;
    // The sink keeps a stroke even for a character without a US key, so an empty list shows that
    // nothing was typed at all.
    EXPECT_TRUE(sink.Keys.empty()) << row.Name;
  }
}

// A console on a pseudo-terminal, reading what it writes from the master side.
class PtyConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the console is built, since the terminal type decides which sequences it uses.
    setenv("TERM", "xterm-256color", 1);
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
    Master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(Master, 0);
    // The slave side can be opened only after grantpt and unlockpt.
    ASSERT_EQ(grantpt(Master), 0);
    ASSERT_EQ(unlockpt(Master), 0);
    Slave = open(ptsname(Master), O_RDWR | O_NOCTTY);
    ASSERT_GE(Slave, 0);
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 25;
    // Exactly the console's size, so that no note about a smaller terminal appears unless a test
    // changes it.
    ASSERT_EQ(ioctl(Slave, TIOCSWINSZ, &size), 0);
    Console = std::make_unique<TTerminalConsole>(Slave, Slave);
  }
  void TearDown() override {
    // The console goes first because it writes its restoring sequences to Slave, which must still
    // be open. This also runs after a failed SetUp, hence the checks for -1.
    Console.reset();
    if (Slave >= 0) close(Slave);
    if (Master >= 0) close(Master);
  }
  std::string Drain() {
    std::string out;
    char buffer[65536];
    pollfd fd{Master, POLLIN, 0};
    // The slave stays open, so there is no end to read up to; 50 ms of silence counts as the end.
    // An empty result therefore means that nothing was written in that time.
    while (poll(&fd, 1, 50) > 0) {
      ssize_t n = read(Master, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  // Changes the console's cells only; they reach the terminal with a Flush, a poll or the start of
  // a key wait. col and row count from 0.
  void Draw(int col, int row, const std::string& text) {
    Console->DrawCells(col, row,
                       std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  int Master = -1;
  int Slave = -1;
  // Held by pointer so that a test can destroy it and then read what it wrote on leaving.
  std::unique_ptr<TTerminalConsole> Console;
};

TEST_F(PtyConsole, FramesCarryOnlyTheCellsThatChanged) {
  Console->CreateWindow("Title \xe9", 80, 25);
  Console->Flush();
  std::string first = Drain();
  // The console draws on the alternate screen, so what the terminal showed before can come back
  // when it leaves with ?1049l.
  EXPECT_NE(first.find("\033[?1049h"), std::string::npos);
  EXPECT_NE(first.find("\033]2;Title \u00e9\a"), std::string::npos);
  // Black on white for the whole grid, the last row included, and nothing beyond its 80 columns.
  EXPECT_NE(first.find("\033[0;38;5;16;48;5;231m"), std::string::npos) << first;
  // The attribute reset follows directly on the 80 blanks of row 25, so no further cell was
  // written there.
  EXPECT_NE(first.find("\033[25;1H" + std::string(80, ' ') + "\033[m"), std::string::npos) << first;

  Draw(0, 3, std::string(80, ' '));  // what the terminal shows already
  // Drawn over the blanks above before any flush, so the frame must differ from the screen in
  // three cells only.
  Draw(10, 3, "xyz");
  Console->Flush();
  std::string second = Drain();
  // Terminal positions count from 1, so column 10 of row 3 is ESC [4;11H.
  EXPECT_NE(second.find("\033[4;11Hxyz"), std::string::npos) << second;
  // Two blanks in a row could come only from cells that had not changed.
  EXPECT_EQ(second.find("  "), std::string::npos)
      << "unchanged blanks were written again: " << second;

  Draw(10, 3, "xyz");
  Console->Flush();
  EXPECT_EQ(Drain(), "") << "a frame with no change writes nothing";

  Console.reset();
  std::string last = Drain();
  EXPECT_NE(last.find("\033[?1049l"), std::string::npos);
  // The cursor is shown again on leaving, even if the console had it hidden.
  EXPECT_NE(last.find("\033[?25h"), std::string::npos);
}

TEST_F(PtyConsole, DrawingWaitsForTheFrameOrAKeyWait) {
  TStrokeSink sink;
  Console->CreateWindow("T", 80, 25);
  Console->KeyAwaited(true);
  // Starting the key wait has written the first full frame; reading it away leaves only the draws
  // below to be measured.
  Drain();
  for (int i = 0; i < 100; ++i) {
    Draw(0, 0, "line " + std::to_string(i));
    Console->PollInput(sink, 0);
  }
  // Polls in a tight loop give at most a frame or two, not one write per draw.
  std::string out = Drain();
  // Each draw changes at least one digit. A frame for each would need a cursor move every time,
  // and at about 6 bytes for one like ESC [1;6H that is some 600 bytes.
  EXPECT_LT(out.size(), 200u) << out;
  Draw(0, 0, "final   ");
  // No poll follows: the start of a key wait must itself show what is pending, since the program
  // may now wait for long.
  Console->KeyAwaited(true);
  EXPECT_NE(Drain().find("final"), std::string::npos);
}

TEST_F(PtyConsole, BoxBeforeAnyWindowGoesToStandardErrorOnly) {
  ::testing::internal::CaptureStderr();
  // Each CR becomes a line end, so the two of them leave a blank line.
  Console->ShowMessageBox("Error", "Configuration file not found: \r\rmissing.cfg", 0x10);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error: Configuration file not found: \n\nmissing.cfg\n");
  // Covers the constructor too: the terminal is untouched until a window is created.
  EXPECT_EQ(Drain(), "") << "the terminal was drawn on";
}

// Counts strokes and typed characters together, as the test using it needs only to know that a key
// arrived, not in which form.
struct TCountingSink : TInputSink {
  void KeyPressed(const TKeyStroke&) override { ++Keys; }
  void CharTyped(uint8_t, TModifiers) override { ++Keys; }
  void MouseButton(const TMouseEvent&) override {}
  void CloseCommand() override { ++Closes; }
  void RepaintNeeded() override {}
  int Keys = 0;
  int Closes = 0;
};

double CpuSeconds() {
  rusage usage{};
  // User and system time of the calling thread alone, so that work in other threads does not
  // count.
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A terminal gone without a hang-up: reads of its input give 0 bytes for ever.
TEST_F(PtyConsole, EndOfInputIsOneCloseAndNoBusyWait) {
  // A pipe stands in for the terminal's input, since closing its write end gives the lasting end
  // of input that the test needs. Output still goes to the pseudo-terminal.
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  Console = std::make_unique<TTerminalConsole>(input[0], Slave);
  Console->CreateWindow("T", 80, 25);
  TCountingSink sink;
  // Written before the close, so that the key and the end of input are both waiting at the first
  // poll.
  ASSERT_EQ(write(input[1], "a", 1), 1);
  close(input[1]);
  // More polls than the key and the end need, so that a Close repeated on each poll would show in
  // the count.
  for (int i = 0; i < 5; ++i) Console->PollInput(sink, 5);
  EXPECT_EQ(sink.Keys, 1) << "the key typed before the end was lost";
  EXPECT_EQ(sink.Closes, 1);
  // Waiting for input that cannot come again sleeps; it does not read in a loop.
  const double cpu_before = CpuSeconds();
  const auto wall_before = std::chrono::steady_clock::now();
  Console->PollInput(sink, 300);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const double cpu = CpuSeconds() - cpu_before;
  // 50 ms less than the wait asked for, to allow for an imprecise timer.
  EXPECT_GE(wall, 0.25) << "the wait returned early";
  // Over a wait of 0.3 s this allows 0.075 s of processor time, while a reading loop would use
  // nearly all of it.
  EXPECT_LT(cpu, wall / 4) << "the wait spun";
  EXPECT_EQ(sink.Closes, 1) << "more than one Close";
  // Destroyed before its input descriptor is closed.
  Console.reset();
  close(input[0]);
}

// DECSCUSR: a blinking bar while the console is up, the terminal's own shape (0) after it.
TEST_F(PtyConsole, CaretIsABarWhereTheTerminalHasCursorShapes) {
  struct TRow {
    const char* Term;
    bool Shapes;
  } rows[] = {{"xterm-256color", true}, {"tmux-256color", true}, {"vt100", false}};
  for (const TRow& row : rows) {
    // Each terminal type needs a new console, built after TERM is set.
    setenv("TERM", row.Term, 1);
    Console = std::make_unique<TTerminalConsole>(Slave, Slave);
    Console->CreateWindow("T", 80, 25);
    Console->Flush();
    std::string entered = Drain();
    // The shape is given back when the console is destroyed, so the second Drain holds only what
    // leaving wrote.
    Console.reset();
    std::string left = Drain();
    EXPECT_EQ(entered.find("\033[5 q") != std::string::npos, row.Shapes) << row.Term;
    EXPECT_EQ(left.find("\033[0 q") != std::string::npos, row.Shapes) << row.Term;
    // The blank in ESC [5 q is 3 bytes after the ESC. The first " q" of the output must be that
    // one; for a terminal without shapes there must be none.
    EXPECT_EQ(entered.find(" q"), row.Shapes ? entered.find("\033[5 q") + 3 : std::string::npos)
        << row.Term << ": another shape";
  }
}

// The row of the frame's last cursor position before the caret is shown or hidden (1-based).
int CaretRowOfFrame(const std::string& frame) {
  // Finds the H that ends a cursor position directly followed by showing or hiding the caret.
  size_t end = frame.rfind("H\033[?25");
  size_t start = frame.rfind("\033[", end);
  // Checked after both searches: with no H found the second one looks through the whole frame,
  // which does no harm as -1 is returned anyway.
  if (end == std::string::npos || start == std::string::npos) return -1;
  // Skips ESC and [; atoi stops at the semicolon, so ESC [24;1H gives 24.
  return std::atoi(frame.c_str() + start + 2);
}

// A terminal smaller than the console says so on a line of its own; the caret's row stays in view.
TEST_F(PtyConsole, SmallerTerminalSaysSoOnALineOfItsOwn) {
  struct TRow {
    const char* Name;
    int Cols, Rows;
    int NoteRow;   // 1-based terminal row of the note, 0 for none
    int CaretRow;  // 1-based terminal row of the caret on the console's last row
  } rows[] = {
      {"80x25 fits", 80, 25, 0, 25},        {"one row short", 80, 24, 24, 23},
      {"one column short", 79, 25, 25, 24}, {"narrow but tall", 60, 40, 26, 25},
      {"a single row", 80, 1, 0, 1},
  };
  // The note takes the line below the console if there is one, else the terminal's last line. At
  // 80x24 it is on row 24, and the 23 rows left scroll so that the caret's row is on 23. At 60x40
  // all 25 rows fit and the note is on 26. With a single row the caret's row wins and there is no
  // note.
  for (const TRow& row : rows) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(row.Cols);
    size.ws_row = static_cast<unsigned short>(row.Rows);
    // The size is set before the console is built, so that its first frame is already laid out for
    // it.
    ASSERT_EQ(ioctl(Slave, TIOCSWINSZ, &size), 0);
    Console = std::make_unique<TTerminalConsole>(Slave, Slave);
    Console->CreateWindow("T", 80, 25);
    // Rows count from 0 here, so 24 is the console's last row, the first to be lost on a short
    // terminal.
    Console->SetCaret(0, 24, true);
    Console->Flush();
    std::string frame = Drain();
    const std::string note = "This terminal (" + std::to_string(row.Cols) + "x" +
                             std::to_string(row.Rows) + ") is smaller than the console (80x25)";
    // A note longer than the terminal is wide would be expected cut at its edge; at no more than
    // 57 characters it fits in all the rows here.
    size_t at = frame.find(note.substr(0, std::min<size_t>(note.size(), row.Cols)));
    if (row.NoteRow == 0) {
      EXPECT_EQ(frame.find("is smaller"), std::string::npos) << row.Name;
    } else {
      ASSERT_NE(at, std::string::npos) << row.Name << ": " << frame;
      EXPECT_NE(frame.rfind("\033[" + std::to_string(row.NoteRow) + ";1H", at), std::string::npos)
          << row.Name;
      // The first move to the note's row must also be the last one before the note, so no cells
      // were drawn there earlier in the frame.
      EXPECT_EQ(frame.find("\033[" + std::to_string(row.NoteRow) + ";1H"),
                frame.rfind("\033[" + std::to_string(row.NoteRow) + ";1H", at))
          << row.Name << ": console cells drawn on the note's row";
    }
    EXPECT_EQ(CaretRowOfFrame(frame), row.CaretRow) << row.Name << ": " << frame;
    Console.reset();
    // Reads away what the console wrote on leaving, so that it is not taken for part of the next
    // row's frame.
    Drain();
  }
}

TEST(MakeConsoleFrontEnd, TerminalAndAuto) {
  std::string error;
  // The outcome depends on how the tests are started, so the expectations follow from this instead
  // of assuming one case.
  bool at_terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  // Without a terminal on both standard streams the terminal console is refused.
  auto terminal = MakeConsoleFrontEnd("terminal", error);
  // dynamic_cast of a null pointer gives null, so a refused console compares as false without a
  // check of its own.
  EXPECT_EQ(dynamic_cast<TTerminalConsole*>(terminal.get()) != nullptr, at_terminal) << error;
  EXPECT_EQ(error, at_terminal ? "" : "standard input and output must be a terminal");
  auto automatic = MakeConsoleFrontEnd("auto", error);
  // Unlike "terminal", "auto" must give a front end in both cases, and one of another type where
  // there is no terminal.
  ASSERT_NE(automatic, nullptr) << error;
  EXPECT_EQ(dynamic_cast<TTerminalConsole*>(automatic.get()) != nullptr, at_terminal);
}

}  // namespace
