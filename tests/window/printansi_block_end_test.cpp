// Cursor-position sequences whose row or column text reaches its length limit right at the end
// of the block: the byte that would be skipped behind the text decides, and it must lie inside
// the block. The fixture's blocks are exactly the bytes given, so a read past them is caught.
#include <gtest/gtest.h>

#include "tests/window/console_fixture.h"

namespace {

class PrintAnsiBlockEnd : public ::testing::Test, public TConsoleFixture {};

TEST_F(PrintAnsiBlockEnd, TextAtItsLimitNeedsItsSkippedByteInTheBlock) {
  struct TRow {
    const char* Name;
    std::string Bytes;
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
    Window.CLR_EOS();
    Ansi(row.Bytes);
    EXPECT_EQ(BufferRow(0).substr(0, row.Shown.size()), row.Shown);
    EXPECT_EQ(Window.CursorX, row.CursorX);
    EXPECT_EQ(Window.CursorY, row.CursorY);
    EXPECT_EQ(FrontEnd.Screen(), Buffer());
  }
}

}  // namespace
