// What SP_WRITE and SP_PUTS on the console streams do to the console window: the bytes go
// through the escape interpreter, and a put moves to the start of the next line.
#include <gtest/gtest.h>

#include <tuple>

#include "tests/support/served_app.h"

namespace {

// Builds the request alone: the tag, the 32-bit stream id, then the text behind its count.
TBytes Write(int32_t stream_id, const std::string& bytes) {
  return Tag(SP_WRITE).Long(stream_id).Str(bytes);
}
TBytes Puts(int32_t stream_id, const std::string& bytes) {
  return Tag(SP_PUTS).Long(stream_id).Str(bytes);
}

TEST(ConsoleOutput, WritesAndPutsOnTheWindow) {
  struct TRow {
    const char* Name;
    std::vector<TBytes> Requests;
    // Only text.size() characters from col on are compared, so the blank at the end of "abc " is
    // what shows that nothing else follows the text.
    std::vector<std::tuple<int, int, std::string>> Shown;  // (row, col, text)
    int CursorX, CursorY;
  };
  const std::string blank(80, ' ');
  // Escape positions count from 1 and Shown counts from 0: "\x1b[3;5H" puts the x at row 2, column
  // 4, and the put then ends at row 3. In the scrolling row z is put on row 24, the last of 25, so
  // it moves up to row 23 and "top" leaves the window.
  const std::vector<TRow> rows = {
      {"a write leaves the cursor behind its text", {Write(1, "abc")}, {{0, 0, "abc "}}, 3, 0},
      {"a put ends at the start of the next row", {Puts(2, "abc")}, {{0, 0, "abc "}}, 0, 1},
      {"an empty put only moves to the next row", {Puts(1, "")}, {{0, 0, blank}}, 0, 1},
      {"puts follow one another row by row",
       {Puts(1, "one"), Puts(2, "two")},
       {{0, 0, "one "}, {1, 0, "two "}},
       0,
       2},
      {"a put interprets escapes",
       {Puts(1, "ab\x1b[3;5Hx")},
       {{0, 0, "ab "}, {2, 0, "    x "}},
       0,
       3},
      {"a put on the last row scrolls",
       {Write(1, "top\x1b[25;1H"), Puts(1, "z")},
       {{23, 0, "z "}, {24, 0, blank}, {0, 0, blank}},
       0,
       24},
      {"a write and a put to no console stream show nothing",
       {Write(0, "abc"), Puts(13, "abc"), Puts(-1, "x")},
       {{0, 0, blank}, {1, 0, blank}},
       0,
       0},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TServedApp served;
    ASSERT_FALSE(served.Start(served.BootConfig()));
    for (const TBytes& request : row.Requests) served.Request(request);
    // The exit request is queued behind the row's own requests, so Serve handles all of them
    // before it ends.
    served.Request({SP_EXIT, 0, 0, 0, 0});
    ASSERT_FALSE(served.Serve());
    for (const auto& [shown_row, col, text] : row.Shown)
      EXPECT_EQ(served.Headless.Row(shown_row).substr(static_cast<size_t>(col), text.size()), text)
          << "row " << shown_row;
    // The position is checked twice, as the window keeps it and as the front end was last told,
    // since either could change without the other.
    EXPECT_EQ(served.App->MainTextWindow->CursorX, row.CursorX);
    EXPECT_EQ(served.App->MainTextWindow->CursorY, row.CursorY);
    EXPECT_EQ(served.Headless.CaretCol, row.CursorX);
    EXPECT_EQ(served.Headless.CaretRow, row.CursorY);
  }
}

}  // namespace
