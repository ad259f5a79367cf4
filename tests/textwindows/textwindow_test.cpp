/*
 * Calls the screen operations of a text window directly and checks three things against each
 * other: the stored buffer, the picture held by a headless front end, and the cursor with its
 * caret. Most tests fill the buffer with recognisable rows, repaint, place the cursor and run one
 * operation. The last two build their own window system, since they need control over when the
 * window is constructed and destroyed and how much heap it gets.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tests/textwindows/console_fixture.h"

namespace {

// Row r of the filled screen: the digits 0-9, then its own letter ('a' for row 0).
std::string FilledRow(int row) {
  // Ten digits and 70 letters make 80 columns. The digits reveal cells shifted sideways, the
  // letter reveals rows that moved.
  return "0123456789" + std::string(70, static_cast<char>('a' + row));
}
std::string Blank(int count = 80) { return std::string(static_cast<size_t>(count), ' '); }

class TextWindowTest : public ::testing::Test, public TConsoleFixture {
 protected:
  // The rows go into the buffer directly, so the repaint has to follow before screen and buffer
  // can be compared.
  void Fill() {
    for (int row = 0; row < 25; ++row) SetBufferRow(row, FilledRow(row));
    Repaint();
  }
  // What is shown must be what is stored, and the caret must stand visible on the cursor.
  void ExpectShownAsStored(const std::string& name) {
    EXPECT_EQ(FrontEnd.Screen(), Buffer()) << name;
    EXPECT_EQ(FrontEnd.CaretCol, Window.CursorX) << name;
    EXPECT_EQ(FrontEnd.CaretRow, Window.CursorY) << name;
    EXPECT_TRUE(FrontEnd.CaretVisible) << name;
  }
};

// The width of 648 is 80 columns of 8 pixels plus a margin of 4 on either side.
TEST_F(TextWindowTest, FreshWindowIsBlankWithTheCaretAtTheTopLeft) {
  EXPECT_EQ(Window.Width, 80);
  EXPECT_EQ(Window.Height, 25);
  EXPECT_EQ(Window.Attr.Style, 0x000A0000u);
  EXPECT_EQ(Window.Attr.W, 648);
  EXPECT_EQ(Window.Attr.H, 432);
  EXPECT_EQ(Window.CharWidth, 8);
  EXPECT_EQ(Window.CharHeight, 16);
  EXPECT_EQ(FrontEnd.Cols, 80);
  EXPECT_EQ(FrontEnd.Rows, 25);
  EXPECT_EQ(Window.Background, std::string(255, ' '));
  for (int row = 0; row < 25; ++row) EXPECT_EQ(BufferRow(row), Blank()) << row;
  ExpectShownAsStored("fresh");
  EXPECT_EQ(FrontEnd.CaretCol, 0);
  EXPECT_EQ(FrontEnd.CaretRow, 0);
}

// Rows: one letter per row of the screen after the operation: the filled row of that letter, a
// blank row (space), or the row given as Changed ('*').
struct TScreenOpCase {
  const char* Name;
  int X, Y;
  // Takes the window as a parameter, so the table needs no captures and can be read apart from the
  // fixture.
  std::function<void(TTextWindow&)> Op;
  // Needs a character for each of the 25 rows, because the checking loop indexes 0 to 24 without
  // looking at the length.
  const char* Rows;
  std::string Changed;
  int ExpectedX, ExpectedY;
};

// InsLine at row 3 gives "abc defg...x": a blank row enters at the cursor, the rows from 'd' on
// move down, and 'y' falls off the bottom. DelLine does the reverse and leaves the blank row at
// the bottom. Neither moves the cursor.
TEST_F(TextWindowTest, ScreenOperations) {
  // InsChar at column 5 gives "01234", a space, "56789" and 69 letters: 80 cells again, the last
  // letter pushed out. DelChar there removes the '5' and adds a space at the end.
  const TScreenOpCase cases[] = {
      {"NewLine mid-screen", 5, 3, [](TTextWindow& w) { w.NewLine(); }, "abcdefghijklmnopqrstuvwxy",
       "", 0, 4},
      {"NewLine on the last row scrolls", 5, 24, [](TTextWindow& w) { w.NewLine(); },
       "bcdefghijklmnopqrstuvwxy ", "", 0, 24},
      {"Down mid-screen", 5, 3, [](TTextWindow& w) { w.Down(); }, "abcdefghijklmnopqrstuvwxy", "",
       5, 4},
      {"Down on the last row scrolls", 5, 24, [](TTextWindow& w) { w.Down(); },
       "bcdefghijklmnopqrstuvwxy ", "", 5, 24},
      {"Up mid-screen", 5, 3, [](TTextWindow& w) { w.Up(); }, "abcdefghijklmnopqrstuvwxy", "", 5,
       2},
      {"Up on row 0 scrolls down", 5, 0, [](TTextWindow& w) { w.Up(); },
       " abcdefghijklmnopqrstuvwx", "", 5, 0},
      {"InsLine", 5, 3, [](TTextWindow& w) { w.InsLine(); }, "abc defghijklmnopqrstuvwx", "", 5, 3},
      {"InsLine on the last row", 5, 24, [](TTextWindow& w) { w.InsLine(); },
       "abcdefghijklmnopqrstuvwx ", "", 5, 24},
      {"DelLine", 5, 3, [](TTextWindow& w) { w.DelLine(); }, "abcefghijklmnopqrstuvwxy ", "", 5, 3},
      {"DelLine on the last row", 5, 24, [](TTextWindow& w) { w.DelLine(); },
       "abcdefghijklmnopqrstuvwx ", "", 5, 24},
      {"InsChar", 5, 3, [](TTextWindow& w) { w.InsChar(); }, "abc*efghijklmnopqrstuvwxy",
       "01234 56789" + std::string(69, 'd'), 5, 3},
      {"InsChar at the last column", 79, 3, [](TTextWindow& w) { w.InsChar(); },
       "abc*efghijklmnopqrstuvwxy", "0123456789" + std::string(69, 'd') + " ", 79, 3},
      {"DelChar", 5, 3, [](TTextWindow& w) { w.DelChar(); }, "abc*efghijklmnopqrstuvwxy",
       "012346789" + std::string(70, 'd') + " ", 5, 3},
      {"DelChar at the last column", 79, 3, [](TTextWindow& w) { w.DelChar(); },
       "abc*efghijklmnopqrstuvwxy", "0123456789" + std::string(69, 'd') + " ", 79, 3},
      {"CLR_EOS at the top left", 0, 0, [](TTextWindow& w) { w.CLR_EOS(); },
       "                         ", "", 0, 0},
      {"CLR_EOS mid-row", 5, 3, [](TTextWindow& w) { w.CLR_EOS(); }, "abc*                     ",
       "01234" + Blank(75), 5, 3},
      {"CLR_EOL at column 0", 0, 3, [](TTextWindow& w) { w.CLR_EOL(); },
       "abc efghijklmnopqrstuvwxy", "", 0, 3},
      {"CLR_EOL mid-row", 5, 3, [](TTextWindow& w) { w.CLR_EOL(); }, "abc*efghijklmnopqrstuvwxy",
       "01234" + Blank(75), 5, 3},
      {"GotoXY", 5, 3, [](TTextWindow& w) { w.GotoXY(79, 24); }, "abcdefghijklmnopqrstuvwxy", "",
       79, 24},
  };
  for (const TScreenOpCase& c : cases) {
    // The operations scroll and clear the shared window, so each case starts from a fresh picture.
    Fill();
    Window.GotoXY(static_cast<int16_t>(c.X), static_cast<int16_t>(c.Y));
    c.Op(Window);
    for (int row = 0; row < 25; ++row) {
      const char letter = c.Rows[row];
      // A letter names the row the content came from: 'b' at index 0 means that row 0 now holds
      // what was in row 1.
      const std::string expected = letter == ' '   ? Blank()
                                   : letter == '*' ? c.Changed
                                                   : FilledRow(letter - 'a');
      EXPECT_EQ(BufferRow(row), expected) << c.Name << ", row " << row;
    }
    EXPECT_EQ(Window.CursorX, c.ExpectedX) << c.Name;
    EXPECT_EQ(Window.CursorY, c.ExpectedY) << c.Name;
    ExpectShownAsStored(c.Name);
  }
}

struct TPrintCase {
  const char* Name;
  int X, Y;
  // The digit at position k is k modulo 10, so a misplaced piece of text shows unless it is off by
  // a multiple of ten.
  int Length;  // characters "0123456789..." repeated
  int ExpectedX, ExpectedY;
  // (row, col, text) that must be on the screen afterwards
  std::vector<std::tuple<int, int, std::string>> Expected;
};

std::string Digits(int length) {
  std::string text;
  for (int k = 0; k < length; ++k) text += static_cast<char>('0' + k % 10);
  return text;
}

// When the text would end below the last row, the screen scrolls by as many rows as the text
// advanced, not by the least that would do. 240 characters from row 22 advance 3 rows: the text
// ends up in rows 19 to 21, and the cursor is on row 22 again with blank rows from there down.
TEST_F(TextWindowTest, PrintWrapsAndScrollsSoThatTheCursorStaysOnItsRow) {
  // For 100 characters from column 70, 70 + 100 = 170 is two rows of 80 and 10 more, hence a
  // scroll by 2 and a cursor at column 10. Filling the last cell already counts as an advance, so
  // ten characters from there scroll once.
  const TPrintCase cases[] = {
      {"empty string", 10, 5, 0, 10, 5, {{5, 0, "ROW" + Blank(77)}}},
      {"within a row", 10, 5, 10, 20, 5, {{5, 10, Digits(10)}}},
      {"wraps to the next row", 75, 3, 10, 5, 4, {{3, 75, "01234"}, {4, 0, "56789"}}},
      {"ends in the last cell: scrolls one row",
       70,
       24,
       10,
       0,
       24,
       {{23, 70, Digits(10)}, {24, 0, Blank()}, {22, 0, "ROW"}}},
      {"from column 70 of the last row, 100 characters scroll by 2",
       70,
       24,
       100,
       10,
       24,
       {{22, 70, Digits(10)},
        {23, 0, Digits(100).substr(10, 80)},
        {24, 0, Digits(100).substr(90) + Blank(70)},
        {21, 0, "ROW"}}},
      {"240 characters from row 22 scroll by 3",
       0,
       22,
       240,
       0,
       22,
       {{19, 0, Digits(80)},
        {20, 0, Digits(160).substr(80)},
        {21, 0, Digits(240).substr(160)},
        {22, 0, Blank()},
        {23, 0, Blank()},
        {24, 0, Blank()},
        {18, 0, "ROW"}}},
      {"255 characters from the last row",
       0,
       24,
       255,
       15,
       24,
       {{21, 0, Digits(80)}, {24, 0, Digits(255).substr(240) + Blank(65)}}},
  };
  for (const TPrintCase& c : cases) {
    // Every row starts "ROW", so that a scroll shows.
    for (int row = 0; row < 25; ++row) SetBufferRow(row, "ROW" + Blank(77));
    // Brings the screen in step with the rows just stored, as the comparison at the end of the
    // case requires.
    Repaint();
    Window.GotoXY(static_cast<int16_t>(c.X), static_cast<int16_t>(c.Y));
    Window.Print(Digits(c.Length));
    EXPECT_EQ(Window.CursorX, c.ExpectedX) << c.Name;
    EXPECT_EQ(Window.CursorY, c.ExpectedY) << c.Name;
    for (const auto& [row, col, text] : c.Expected)
      EXPECT_EQ(BufferRow(row).substr(static_cast<size_t>(col), text.size()), text)
          << c.Name << ", row " << row;
    ExpectShownAsStored(c.Name);
  }
}

// Five cells are left from column 75, so ten characters split 5 and 5. The text of a row has to
// arrive in one draw call, not one for each character.
TEST_F(TextWindowTest, PrintDrawsOneRunPerRowSegment) {
  Window.GotoXY(75, 3);
  Window.Print("0123456789");
  // Stops the test on a wrong count, since the elements are indexed next.
  ASSERT_EQ(FrontEnd.DrawRuns.size(), 2u);
  EXPECT_EQ(FrontEnd.DrawRuns[0].Col, 75);
  EXPECT_EQ(FrontEnd.DrawRuns[0].Row, 3);
  EXPECT_EQ(FrontEnd.DrawRuns[0].Text, "01234");
  EXPECT_EQ(FrontEnd.DrawRuns[1].Col, 0);
  EXPECT_EQ(FrontEnd.DrawRuns[1].Row, 4);
  EXPECT_EQ(FrontEnd.DrawRuns[1].Text, "56789");
}

// Column c starts at pixel 4 + 8c and row r at 4 + 16r, so the grid ends at x 644 and y 404. A
// rectangle from x 645 on touches no cell, while one starting at y 403 still meets row 24.
TEST_F(TextWindowTest, PaintDrawsTheCellsOfTheRectangle) {
  // There is no repaint here, so text found in the draw runs must have been read from the buffer
  // by Paint.
  for (int row = 0; row < 25; ++row) SetBufferRow(row, FilledRow(row));
  struct TCase {
    const char* Name;
    TRect Rect;
    size_t Runs;
    int FirstCol, FirstRow, Cells;
  };
  const TCase cases[] = {
      {"the whole client area", {0, 0, 648, 404}, 25, 0, 0, 80},
      {"one cell", {4 + 8 * 3, 4 + 16 * 2, 4 + 8 * 3 + 7, 4 + 16 * 2 + 15}, 1, 3, 2, 1},
      {"from the margin", {0, 0, 11, 19}, 1, 0, 0, 1},
      {"wholly in the right margin", {645, 0, 648, 404}, 0, 0, 0, 0},
      {"wholly below the grid", {0, 404, 648, 420}, 0, 0, 0, 0},
      {"the last row from its last pixel", {0, 403, 648, 404}, 1, 0, 24, 80},
  };
  for (const TCase& c : cases) {
    FrontEnd.DrawRuns.clear();
    TPaintStruct paint;
    HDC dc = BeginPaint(Window.HWindow, paint);
    // Replaces the rectangle that BeginPaint supplied, so it has to come after that call and
    // before Paint.
    paint.RcPaint = c.Rect;
    Window.Paint(dc, paint);
    // Comes before the checks because a failing ASSERT leaves the function, and the paint would
    // stay open.
    EndPaint(Window.HWindow, paint);
    ASSERT_EQ(FrontEnd.DrawRuns.size(), c.Runs) << c.Name;
    if (c.Runs == 0) continue;
    EXPECT_EQ(FrontEnd.DrawRuns[0].Col, c.FirstCol) << c.Name;
    EXPECT_EQ(FrontEnd.DrawRuns[0].Row, c.FirstRow) << c.Name;
    EXPECT_EQ(
        FrontEnd.DrawRuns[0].Text,
        FilledRow(c.FirstRow).substr(static_cast<size_t>(c.FirstCol), static_cast<size_t>(c.Cells)))
        << c.Name;
  }
}

// The test takes one lock itself. Releasing it brings the count to zero and returns false; a lock
// left behind by an operation would make it return true.
TEST_F(TextWindowTest, BufferIsUnlockedBetweenOperations) {
  Window.Print("abc");
  Window.NewLine();
  Window.CLR_EOS();
  // Unlocking reports whether a lock is still held.
  LocalLock(Window.HScreen);
  EXPECT_FALSE(LocalUnlock(Window.HScreen));
}

TEST(TextWindowAllocation, WithoutAScreenBufferOperationsDoNothing) {
  THeadlessWindowSystem windows;
  THeadlessFrontEnd& front_end = windows.FrontEnd;
  // Must exist before the window, whose constructor already asks for the screen buffer.
  TLocalHeapLimit no_blocks(0);
  TTextWindow window(nullptr, "Console", 80, 25, true);
  // Without this the calls below could pass on a window that did get its buffer.
  ASSERT_EQ(window.HScreen, 0);
  window.Create();
  window.Print("text");
  // The 8 bytes are two letters, the four of ESC [ 2 J, CR and LF, so printing, clearing and line
  // handling each meet the missing buffer.
  window.PrintAnsi(reinterpret_cast<const uint8_t*>("ab\x1b[2J\r\n"), 8);
  window.InsLine();
  window.DelChar();
  window.CLR_EOL();
  EXPECT_EQ(front_end.Row(0), Blank());
  // The cursor may move even without a buffer; what counts is that it does not pass the last row.
  EXPECT_LT(window.CursorY, 25);
}

// The inner braces end the window's life while the window system lives on, so the front end can
// still be asked what became of it.
TEST(TextWindowDestruction, FreesItsBufferAndCaret) {
  THeadlessWindowSystem windows;
  THeadlessFrontEnd& front_end = windows.FrontEnd;
  // Counted after the window system is set up, so that the difference belongs to the window alone.
  const size_t blocks_before = LocalBlockCount();
  {
    TTextWindow window(nullptr, "Console", 80, 25, true);
    window.Create();
    window.Show(SW_SHOWNORMAL);
    EXPECT_EQ(LocalBlockCount(), blocks_before + 1);
  }
  EXPECT_EQ(LocalBlockCount(), blocks_before);
  EXPECT_FALSE(front_end.CaretVisible);
  EXPECT_TRUE(front_end.Destroyed);
}

}  // namespace
