/*
 * Sends byte blocks to a text window's PrintAnsi and compares the cursor, the stored rows, the
 * beeps and the sizes of the Print calls with expected values. Tables hold most of the cases; the
 * cases of one table share a window, so each loop resets what it depends on before it sends a
 * block. Where the screen itself matters, what the front end shows is compared with the buffer as
 * well, which catches text that is stored but not drawn, or drawn but not stored.
 */
#include <gtest/gtest.h>

#include "tests/textwindows/console_fixture.h"

namespace {

using namespace std::string_literals;

// GoogleTest builds a new fixture object for each TEST_F, so nothing printed in one test reaches
// the next.
class PrintAnsiTest : public ::testing::Test, public TConsoleFixture {};

// The cases are filled in by position, so a field added before Beeps would shift the values of
// every case.
struct TAnsiCase {
  const char* Name;
  int X, Y;           // cursor before
  // The letters make moved rows visible: after a scroll up by one, row 0 holds the 'b's.
  std::string Bytes;  // on a screen whose every row is filled with its letter ('a' for row 0)
  int ExpectedX, ExpectedY;
  // (row, col, text) that must be on the screen afterwards
  std::vector<std::tuple<int, int, std::string>> Expected;
  // Beeps caused by this case alone. It stands last with a default so that silent cases can leave
  // it out.
  int Beeps = 0;
};

// With a count below 80 this is the part of a row left beside changed cells: Filled(24, 75) is the
// 75 'y's still standing after "Hello".
std::string Filled(int row, int count = 80) {
  return std::string(static_cast<size_t>(count), static_cast<char>('a' + row));
}
// Spaces, which differ from the character 0 that a tab, a backspace or another control byte
// writes.
std::string Blank(int count = 80) { return std::string(static_cast<size_t>(count), ' '); }

// Positions in a sequence count from 1 and those of the window from 0, so ESC [ 10 ; 5 H must end
// at column 4, row 9. An expected text holding character 0 is written with the s suffix, because a
// plain literal would end at its first zero.
TEST_F(PrintAnsiTest, ControlCharactersAndEscapeSequences) {
  // Row text ends after 3 bytes and the next byte is skipped whatever it is: in "001x5H" the x
  // stands in for the semicolon, giving row 1, column 5. Column text is cut likewise: in
  // "1;123456H" it is 12345, the 6 is skipped in place of the H, the column is too large to move
  // to, and the H is printed as text.
  const TAnsiCase cases[] = {
      {"text", 3, 2, "Hi!", 6, 2, {{2, 3, "Hi!"}}},
      {"0x7F and high bytes are text", 0, 2, "\x7f\xff\x80", 3, 2, {{2, 0, "\x7f\xff\x80"}}},
      {"Hello CR LF on the last row scrolls",
       0,
       24,
       "Hello\r\n",
       0,
       24,
       {{23, 0, "Hello" + Filled(24, 75)}, {24, 0, Blank()}, {0, 0, Filled(1)}}},
      {"LF keeps the column", 0, 2, "ab\ncd", 4, 3, {{2, 0, "ab"}, {3, 2, "cd"}}},
      {"CR returns to column 0", 10, 2, "ab\rc", 1, 2, {{2, 0, "c"}, {2, 10, "ab"}}},
      {"tab writes a character 0", 3, 2, "\t", 4, 2, {{2, 3, "\0"s}}},
      {"backspace writes a character 0", 3, 2, "\b", 4, 2, {{2, 3, "\0"s}}},
      {"other control bytes write a character 0", 3, 2, "\x01\x0c\x1f", 6, 2, {{2, 3, "\0\0\0"s}}},
      {"BEL beeps and writes nothing", 3, 2, "\a", 3, 2, {{2, 0, Filled(2)}}, 1},
      {"ESC [ A moves up", 3, 2, "\x1b[A", 3, 1, {{2, 0, Filled(2)}}},
      {"ESC [ A on row 0 scrolls down", 3, 0, "\x1b[A", 3, 0, {{0, 0, Blank()}, {1, 0, Filled(0)}}},
      {"ESC [ B moves down", 3, 2, "\x1b[B", 3, 3, {}},
      {"ESC [ B on the last row scrolls up",
       3,
       24,
       "\x1b[B",
       3,
       24,
       {{24, 0, Blank()}, {0, 0, Filled(1)}}},
      {"ESC [ M deletes the row", 3, 2, "\x1b[M", 3, 2, {{2, 0, Filled(3)}, {24, 0, Blank()}}},
      {"ESC [ L inserts a row", 3, 2, "\x1b[L", 3, 2, {{2, 0, Blank()}, {3, 0, Filled(2)}}},
      {"ESC [ @ inserts a cell", 3, 2, "\x1b[@", 3, 2, {{2, 0, "ccc cc"}}},
      {"ESC [ P deletes a cell", 3, 2, "\x1b[P", 3, 2, {{2, 0, Filled(2, 79) + " "}}},
      {"ESC [ D moves left", 3, 2, "\x1b[D", 2, 2, {}},
      {"ESC [ D at column 0 stays", 0, 2, "\x1b[D", 0, 2, {}},
      {"ESC [ C moves right", 3, 2, "\x1b[C", 4, 2, {}},
      {"ESC [ C at the last column stays", 79, 2, "\x1b[C", 79, 2, {}},
      {"ESC [ 2 J blanks the screen and homes",
       3,
       2,
       "\x1b[2J",
       0,
       0,
       {{0, 0, Blank()}, {24, 0, Blank()}}},
      {"ESC [ J at the top left blanks without moving",
       0,
       0,
       "\x1b[J",
       0,
       0,
       {{0, 0, Blank()}, {24, 0, Blank()}}},
      {"ESC [ J mid-screen",
       3,
       2,
       "\x1b[J",
       3,
       2,
       {{1, 0, Filled(1)}, {2, 0, "ccc" + Blank(77)}, {3, 0, Blank()}}},
      {"ESC [ K blanks to the end of the row",
       3,
       2,
       "\x1b[K",
       3,
       2,
       {{2, 0, "ccc" + Blank(77)}, {3, 0, Filled(3)}}},
      {"ESC [ 10 ; 5 H", 0, 0, "\x1b[10;5H", 4, 9, {}},
      {"ESC [ 1 ; 1 H", 30, 20, "\x1b[1;1H", 0, 0, {}},
      {"ESC [ 25 ; 80 H", 0, 0, "\x1b[25;80H", 79, 24, {}},
      {"row off the screen: consumed, no move", 3, 2, "\x1b[26;1H", 3, 2, {{2, 0, Filled(2)}}},
      {"column too large for 16 bits: consumed, no move",
       3,
       2,
       "\x1b[1;99999H",
       3,
       2,
       {{2, 0, Filled(2)}}},
      {"row 0: consumed, no move", 3, 2, "\x1b[0;1H", 3, 2, {{2, 0, Filled(2)}}},
      {"negative column: consumed, no move", 3, 2, "\x1b[1;-1H", 3, 2, {{2, 0, Filled(2)}}},
      {"spaces, sign and hex", 0, 0, "\x1b[ +3;$1aH", 25, 2, {}},
      {"lower-case hex", 0, 0, "\x1b[$a;$1AH", 25, 9, {}},
      {"row text cut at 3 bytes skips the fourth", 0, 0, "\x1b[001x5H", 4, 0, {}},
      {"column text cut at B+7 skips B+8", 0, 0, "\x1b[1;12345#", 0, 0, {{0, 0, Filled(0)}}},
      {"column cut: the rest is text", 0, 0, "\x1b[1;123456H", 1, 0, {{0, 0, "H"}}},
      {"ESC [ 5 A is not recognised", 3, 2, "\x1b[5A", 6, 2, {{2, 3, "[5A"}}},
      {"ESC [ H is not recognised", 3, 2, "\x1b[H", 5, 2, {{2, 3, "[H"}}},
      {"ESC [ ; H is not recognised", 3, 2, "\x1b[;H", 6, 2, {{2, 3, "[;H"}}},
      {"a sign without digits is no number", 3, 2, "\x1b[+;1H", 8, 2, {{2, 3, "[+;1H"}}},
      {"a space after the digits is no number", 3, 2, "\x1b[1 ;1H", 9, 2, {{2, 3, "[1 ;1H"}}},
      {"$ without digits is no number", 3, 2, "\x1b[$;1H", 8, 2, {{2, 3, "[$;1H"}}},
      {"ESC [ 0 K is not recognised", 3, 2, "\x1b[0K", 6, 2, {{2, 3, "[0K"}}},
      {"an unknown escape drops only the ESC", 3, 2, "\x1bZ", 4, 2, {{2, 3, "Z"}}},
      {"ESC at the end of the block is dropped", 3, 2, "x\x1b", 4, 2, {{2, 3, "x"}, {2, 4, "c"}}},
      {"ESC [ at the end shows the bracket", 3, 2, "\x1b[", 4, 2, {{2, 3, "["}}},
      {"ESC [ 2 at the end shows the rest", 3, 2, "\x1b[2", 5, 2, {{2, 3, "[2"}}},
      {"cursor position cut by the end of the block", 3, 2, "\x1b[1;5", 7, 2, {{2, 3, "[1;5"}}},
      {"ESC ESC [ K: the second ESC clears", 3, 2, "\x1b\x1b[K", 3, 2, {{2, 0, "ccc" + Blank(77)}}},
  };
  // An empty Expected list still leaves the cursor, the beeps and the match of screen and buffer
  // to be checked.
  for (const TAnsiCase& c : cases) {
    // Scrolls and clears of the previous case would otherwise remain and spoil this one.
    for (int row = 0; row < 25; ++row) SetBufferRow(row, Filled(row));
    // The last check compares the whole grid, including rows the block never touches, so screen
    // and buffer have to agree before the block is sent.
    Repaint();
    // The front end's count runs on through the cases, so the difference is what gets compared.
    const int beeps = FrontEnd.Beeps;
    Window.GotoXY(static_cast<int16_t>(c.X), static_cast<int16_t>(c.Y));
    Ansi(c.Bytes);
    EXPECT_EQ(Window.CursorX, c.ExpectedX) << c.Name;
    EXPECT_EQ(Window.CursorY, c.ExpectedY) << c.Name;
    // The comparison covers just the length of the text; cells to its right are not looked at
    // unless the text includes them.
    for (const auto& [row, col, text] : c.Expected)
      EXPECT_EQ(BufferRow(row).substr(static_cast<size_t>(col), text.size()), text)
          << c.Name << ", row " << row;
    EXPECT_EQ(FrontEnd.Beeps - beeps, c.Beeps) << c.Name;
    EXPECT_EQ(FrontEnd.Screen(), Buffer()) << c.Name;
  }
}

// Window.Prints holds the length of each Print call: 600 bytes go out as 250, 250 and 100. In the
// second block the line feed ends a run and is not printed itself, which leaves two runs of 2.
TEST_F(PrintAnsiTest, TextIsWrittenInRunsOfAtMost250) {
  Ansi(std::string(600, 'x'));
  EXPECT_EQ(Window.Prints, (std::vector<int>{250, 250, 100}));
  Window.Prints.clear();
  Ansi("ab\ncd");
  EXPECT_EQ(Window.Prints, (std::vector<int>{2, 2}));
}

// A run ends at the first byte below 0x20, wherever it falls among the bytes; 0x20 and every byte
// from 0x7F up are text.
TEST_F(PrintAnsiTest, RunsEndAtTheFirstControlByteWhereverItIs) {
  struct TRow {
    std::string Bytes;
    std::vector<int> Prints;
  };
  std::vector<TRow> rows;
  // For a line feed at position 5 of 40 bytes the runs are 5 and 34. At position 0 there is no
  // text before it, and an empty Print call must not appear.
  for (int at = 0; at < 18; ++at) {
    std::string bytes(40, 'x');
    bytes[static_cast<size_t>(at)] = '\n';
    std::vector<int> prints;
    if (at > 0) prints.push_back(at);
    prints.push_back(39 - at);
    rows.push_back({bytes, prints});
  }
  // 20 spaces, 5 high bytes and 20 letters make one run of 45.
  rows.push_back({std::string(20, ' ') + "\x7f\x80\x9f\xa0\xff" + std::string(20, 'y'), {45}});
  // Unlike the line feed, 0x1F writes a character 0, which shows up as a Print call of length 1
  // between the two runs.
  rows.push_back({std::string(15, 'z') + "\x1f" + std::string(16, 'z'), {15, 1, 16}});
  for (const TRow& row : rows) {
    Window.GotoXY(0, 0);
    Window.Prints.clear();
    Ansi(row.Bytes);
    EXPECT_EQ(Window.Prints, row.Prints) << "bytes: " << testing::PrintToString(row.Bytes);
  }
}

// The first block drops its ESC and prints the bracket. The second therefore begins as plain text,
// and the two together leave "[2J" on the row instead of a blanked screen.
TEST_F(PrintAnsiTest, NoStateSurvivesTheBlock) {
  Ansi("\x1b[");
  Ansi("2J");
  EXPECT_EQ(BufferRow(0).substr(0, 3), "[2J");
  EXPECT_EQ(Window.CursorX, 3);
}

// The count is signed: read as unsigned, -5 would become a huge length and run far past the single
// byte.
TEST_F(PrintAnsiTest, NothingHappensForAnEmptyOrNegativeCount) {
  const uint8_t byte = 'x';
  Window.PrintAnsi(&byte, 0);
  Window.PrintAnsi(&byte, -5);
  EXPECT_EQ(BufferRow(0), Blank());
  EXPECT_TRUE(Window.Prints.empty());
}

// The H does follow in memory, so a parser looking one byte too far would accept the sequence,
// move to column 4 and print nothing.
TEST_F(PrintAnsiTest, BytesBeyondTheCountAreNotExamined) {
  const std::string bytes = "\x1b[1;5H";
  // Only the first 5 bytes belong to the block: the H is outside, so the sequence is cut.
  Window.PrintAnsi(reinterpret_cast<const uint8_t*>(bytes.data()), 5);
  // The space at the end shows that the H was not printed either.
  EXPECT_EQ(BufferRow(0).substr(0, 5), "[1;5 ");
}

}  // namespace

// Cursor-position sequences whose row or column text reaches its length limit right at the end
// of the block: the byte that would be skipped behind the text decides, and it must lie inside
// the block. The fixture's blocks are exactly the bytes given, so a read past them is caught.
namespace {

class PrintAnsiBlockEnd : public ::testing::Test, public TConsoleFixture {};

// Without the skipped byte in the block the sequence is refused, its ESC dropped and the rest
// printed: "[123" leaves the cursor at column 4. With it, "002.003!" is accepted and gives row 1,
// column 2. The column text ends at a fixed place behind the bracket, so it has room for 5 bytes
// after a row text of 1 but for 3 after a row text of 3.
TEST_F(PrintAnsiBlockEnd, TextAtItsLimitNeedsItsSkippedByteInTheBlock) {
  struct TRow {
    const char* Name;
    std::string Bytes;
    // Ends in a space so that one character too many would be noticed.
    std::string Shown;  // row 0 from column 0
    int CursorX, CursorY;
  };
  const TRow rows[] = {
      {"row text of 3, the block ends before its skipped byte", "\x1b[123", "[123 ", 4, 0},
      {"row text of 3, its skipped byte the last of the block", "\x1b[123;", "[123; ", 5, 0},
      {"column text of 5, the block ends before its skipped byte", "\x1b[1;12345", "[1;12345 ", 8,
       0},
      {"column text of 5, its skipped byte the last of the block", "\x1b[1;00005x", "      ", 4, 0},
      {"row text of 3 and column text of 3, skipped bytes inside", "\x1b[002.003!", "      ", 2, 1},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    Window.GotoXY(0, 0);
    // Clears from the cursor on, so it blanks the whole screen only because the cursor was sent to
    // the top left first.
    Window.CLR_EOS();
    Ansi(row.Bytes);
    EXPECT_EQ(BufferRow(0).substr(0, row.Shown.size()), row.Shown);
    EXPECT_EQ(Window.CursorX, row.CursorX);
    EXPECT_EQ(Window.CursorY, row.CursorY);
    EXPECT_EQ(FrontEnd.Screen(), Buffer());
  }
}

}  // namespace
