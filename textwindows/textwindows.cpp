/*
 * Keeps a fixed grid of character cells in a moveable memory block and draws each change as it is
 * made, so that Paint can restore any part of the window from the cells. PrintAnsi splits a block
 * of bytes into text runs, which go to Print, and control bytes and escape sequences, which go to
 * the cursor and editing methods. These share CursorX and CursorY, which must stay inside the grid
 * because cells are addressed from them unchecked. Methods that change cells hide the caret, lock
 * the block, change and draw, then unlock and show the caret again. Input runs the other way: key
 * and button messages meet in Key, which puts events in a ring buffer.
 */
#include "textwindows/textwindows.h"

#include <algorithm>
#include <cstring>

#include "platform/runtime/ticks.h"

namespace {

// WS_SYSMENU | WS_MINIMIZEBOX: no sizing border and no maximise box, since the grid is fixed.
constexpr uint32_t TEXT_WINDOW_STYLE = 0x000A0000;
// The frame's caption and bottom edge, which the outer height includes.
constexpr int FRAME_HEIGHT = 28;

// ---- The extended-key table --------------------------------------------------------------------
// Tried in order; a row matches when all of MustSet and none of MustClear are in SysKeys (the
// repeat bit plays no part).
struct TExtendedKeyRow {
  // Bits that must all be down; 0 asks for none.
  int16_t MustSet;
  // Bits of which none may be down; 0 leaves the other modifiers free.
  int16_t MustClear;
  // How many entries of the two arrays are in use; the rest are zero padding.
  uint8_t Count;
  // Compared with the event id, a virtual key code, which for letters and digits is the capital
  // letter or digit itself.
  uint8_t Keys[10];
  uint8_t Codes[10];
};

// As MustClear this leaves a row to keys pressed without a modifier.
constexpr int16_t SCA = SK_SHIFT | SK_CONTROL | SK_ALT;

// The order settles mixed modifiers: Alt+Shift+F1 meets the Alt row first and gives 104,
// Shift+Ctrl+F1 gives 84. The row of cursor keys does not bar Shift, so Shift+Home gives 71 just
// as Home does.
constexpr TExtendedKeyRow EXTENDED_KEYS[] = {
    // must set   must clear               n   keys / codes, in the same order
    {SK_ALT,
     0,
     10,
     {VK_F1, VK_F2, VK_F3, VK_F4, VK_F5, VK_F6, VK_F7, VK_F8, VK_F9, VK_F10},
     {104, 105, 106, 107, 108, 109, 110, 111, 112, 113}},
    {SK_SHIFT,
     0,
     10,
     {VK_F1, VK_F2, VK_F3, VK_F4, VK_F5, VK_F6, VK_F7, VK_F8, VK_F9, VK_F10},
     {84, 85, 86, 87, 88, 89, 90, 91, 92, 93}},
    {SK_CONTROL,
     0,
     10,
     {VK_F1, VK_F2, VK_F3, VK_F4, VK_F5, VK_F6, VK_F7, VK_F8, VK_F9, VK_F10},
     {94, 95, 96, 97, 98, 99, 100, 101, 102, 103}},
    {0,
     SCA,
     10,
     {VK_F1, VK_F2, VK_F3, VK_F4, VK_F5, VK_F6, VK_F7, VK_F8, VK_F9, VK_F10},
     {59, 60, 61, 62, 63, 64, 65, 66, 67, 68}},
    {0,
     SK_CONTROL | SK_ALT,
     10,
     {VK_INSERT, VK_DELETE, VK_HOME, VK_END, VK_PRIOR, VK_NEXT, VK_UP, VK_DOWN, VK_LEFT, VK_RIGHT},
     {82, 83, 71, 79, 73, 81, 72, 80, 75, 77}},
    {SK_CONTROL,
     0,
     6,
     {VK_HOME, VK_END, VK_PRIOR, VK_NEXT, VK_LEFT, VK_RIGHT},
     {119, 117, 132, 118, 115, 116}},
    {SK_ALT,
     SK_SHIFT | SK_CONTROL,
     10,
     {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'},
     {129, 120, 121, 122, 123, 124, 125, 126, 127, 128}},
    {SK_ALT,
     SK_SHIFT | SK_CONTROL,
     10,
     {'Q', 'W', 'E', 'R', 'T', 'Y', 'U', 'I', 'O', 'P'},
     {16, 17, 18, 19, 20, 21, 22, 23, 24, 25}},
    {SK_ALT,
     SK_SHIFT | SK_CONTROL,
     9,
     {'A', 'S', 'D', 'F', 'G', 'H', 'J', 'K', 'L'},
     {30, 31, 32, 33, 34, 35, 36, 37, 38}},
    {SK_ALT,
     SK_SHIFT | SK_CONTROL,
     7,
     {'Z', 'X', 'C', 'V', 'B', 'N', 'M'},
     {44, 45, 46, 47, 48, 49, 50}},
};

// The extended code of the key, 0 when no row matches.
uint8_t ExtendedCode(int16_t event_id, int16_t sys_keys) {
  // A row whose modifiers fit but which lacks the key does not end the search: Ctrl+Home passes
  // the Ctrl row of function keys and gets 119 from a later one.
  for (const TExtendedKeyRow& row : EXTENDED_KEYS) {
    if ((sys_keys & row.MustSet) != row.MustSet || (sys_keys & row.MustClear) != 0) continue;
    for (int k = 0; k < row.Count; ++k)
      if (row.Keys[k] == event_id) return row.Codes[k];
  }
  // No row lists 0 as a code, so it can stand for "none".
  return 0;
}

// ---- Cursor-position numbers -------------------------------------------------------------------
// Leading spaces, an optional sign, then decimal digits or $ and hex digits, and nothing else.
bool ParseNumber(const uint8_t* text, int length, long& value) {
  // On failure value is left as it was. "$1F" gives 31 and "-5" gives -5; refusing numbers outside
  // the grid is left to CursorPosition.
  int k = 0;
  while (k < length && text[k] == ' ') ++k;
  bool negative = false;
  // Either sign is consumed, but only a minus is remembered.
  if (k < length && (text[k] == '+' || text[k] == '-')) negative = text[k++] == '-';
  int base = 10;
  if (k < length && text[k] == '$') {
    base = 16;
    ++k;
  }
  // Refuses text with no digits: empty, just spaces, a lone sign or a lone $.
  if (k == length) return false;
  long result = 0;
  for (; k < length; ++k) {
    const uint8_t c = text[k];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      return false;
    result = result * base + digit;  // at most 6 characters: no overflow
  }
  value = negative ? -result : result;
  return true;
}

// The end of the run of text bytes (0x20 and above) that starts at i, at most limit. Eight bytes
// at a time: a byte below 0x20 sets its top bit in (word - 0x20 in every byte) & ~word.
int PrintableRunEnd(const uint8_t* p, int i, int limit) {
  constexpr uint64_t EVERY_BYTE = 0x0101010101010101;
  constexpr uint64_t TOP_BITS = 0x8080808080808080;
  // A whole word is read only when all eight bytes lie before limit.
  while (i + 8 <= limit) {
    uint64_t word;
    // Copied because p + i need not be aligned for a 64-bit read.
    std::memcpy(&word, p + i, sizeof word);
    // 0x1B - 0x20 borrows and sets the top bit, while 0xC0 is ruled out by ~word. The borrow can
    // also flag a 0x20 just above a control byte, so the test tells that the word holds one but
    // not where; the byte loop below finds the exact place.
    if (((word - EVERY_BYTE * 0x20) & ~word & TOP_BITS) != 0) break;
    i += 8;
  }
  while (i < limit && p[i] >= 0x20) ++i;
  // Equals the starting i when the first byte is below 0x20. PrintAnsi calls this with a text byte
  // first, so its loop moves on.
  return i;
}

}  // namespace

// ---- Construction ------------------------------------------------------------------------------

TTextWindow::TTextWindow(PWindow parent, const char* title, int16_t width_param,
                         int16_t height_param, bool visible_caret_param)
    : TWindow(parent, title) {
  // The code that blanks cells reads just the first of these bytes.
  Background.assign(255, ' ');
  NoEvents = MostRecentEvent = LeastRecentEvent = 0;
  // Clamped before Height, whose upper limit divides by it. The pair keeps Width * Height within
  // SCREEN_SIZE, and a width of 0 becomes 1.
  Width = static_cast<int16_t>(std::clamp<int>(width_param, 1, MAX_WIDTH));
  Height = static_cast<int16_t>(std::clamp<int>(height_param, 1, SCREEN_SIZE / Width));
  CursorX = CursorY = 0;
  VisibleCaret = visible_caret_param;
  Attr.Style = TEXT_WINDOW_STYLE;
  // The cell size is measured here because the outer size below depends on it. It must be the font
  // that GetFontDC and Paint select, or the text would not line up with the cells.
  HDC dc = GetDC(HWindow);
  SelectObject(dc, GetStockObject(SYSTEM_FIXED_FONT));
  TTextMetric metrics;
  GetTextMetrics(dc, metrics);
  CharWidth = metrics.TmAveCharWidth;
  CharHeight = metrics.TmHeight;
  CharXOrigin = 4;
  CharYOrigin = 4;
  // With 80 columns of 8 pixels this is 640 + 8 = 648: a margin on both sides.
  Attr.W = Width * CharWidth + 2 * CharXOrigin;
  Attr.H = Height * CharHeight + CharYOrigin + FRAME_HEIGHT;
  // A moveable block yields a handle, not a pointer, so the cells are reached through LockScreen.
  HScreen = LocalAlloc(LMEM_MOVEABLE, static_cast<size_t>(Width) * Height);
  if (uint8_t* screen = LockScreen()) {
    std::memset(screen, ' ', static_cast<size_t>(Width) * Height);
    UnlockScreen();
  }
  ReleaseDC(HWindow, dc);
}

// A caret exists only if VisibleCaret let CaretOn create one, hence the test before DestroyCaret.
TTextWindow::~TTextWindow() {
  if (HScreen) LocalFree(HScreen);
  HScreen = 0;
  if (VisibleCaret && HWindow) DestroyCaret();
}

// The tables are static because the returned reference outlives the call. The second member links
// to the base class's table, which covers messages not listed here.
const TResponseTable& TTextWindow::Responses() const {
  static const TResponseEntry entries[] = {
      Response(WM_KEYDOWN, &TTextWindow::NormalKey),
      Response(WM_SYSKEYDOWN, &TTextWindow::SysKey),
      Response(WM_RBUTTONDOWN, &TTextWindow::WMRButtonDown),
      Response(WM_RBUTTONUP, &TTextWindow::WMRButtonUp),
      Response(WM_LBUTTONDOWN, &TTextWindow::WMLButtonDown),
      Response(WM_LBUTTONUP, &TTextWindow::WMLButtonUp),
  };
  static const TResponseTable table{entries, &TWindow::Responses()};
  return table;
}

// The base class goes first: the caret belongs to the window and is placed once its setup is done.
void TTextWindow::SetupWindow() {
  TWindow::SetupWindow();
  CaretOn();
}

// ---- Helpers -----------------------------------------------------------------------------------

// A buffer that could not be allocated leaves the window without a screen: operations that need
// cells then do nothing.
uint8_t* TTextWindow::LockScreen() { return static_cast<uint8_t*>(LocalLock(HScreen)); }

// Pairs with a LockScreen that returned a pointer; callers skip it after a null.
void TTextWindow::UnlockScreen() { LocalUnlock(HScreen); }

// The font is selected on each call, as a newly obtained DC need not have it. The caller must give
// the DC back with ReleaseDC.
HDC TTextWindow::GetFontDC() {
  HDC dc = GetDC(HWindow);
  SelectObject(dc, GetStockObject(SYSTEM_FIXED_FONT));
  return dc;
}

// Draws exactly Width cells, as the rows have no terminator. The screen pointer must come from a
// lock still held.
void TTextWindow::DrawRow(HDC dc, const uint8_t* screen, int row) {
  TextOut(dc, CharXOrigin, row * CharHeight + CharYOrigin, screen + row * Width, Width);
}

// Both ends are included, and a first row past the last draws nothing; CLR_EOS relies on that when
// the cursor is on the bottom row.
void TTextWindow::DrawRows(HDC dc, const uint8_t* screen, int first_row, int last_row) {
  for (int row = first_row; row <= last_row; ++row) DrawRow(dc, screen, row);
}

// Moves the rows up by rows, blanks the rows freed at the bottom and redraws every row.
void TTextWindow::ScrollUp(uint8_t* screen, int rows) {
  // Keeps the count of kept rows from going negative when a long text scrolls a small grid. With
  // 25 rows of 80 and rows 3, 1760 bytes move up and 240 are blanked. The caller holds the lock
  // and has hidden the caret.
  rows = std::min<int>(rows, Height);
  const size_t kept = static_cast<size_t>(Height - rows) * Width;
  // Source and target overlap, so memcpy would not do.
  std::memmove(screen, screen + static_cast<size_t>(rows) * Width, kept);
  std::memset(screen + kept, Background[0], static_cast<size_t>(rows) * Width);
  HDC dc = GetFontDC();
  DrawRows(dc, screen, 0, Height - 1);
  ReleaseDC(HWindow, dc);
}

// ---- The caret and the cursor ------------------------------------------------------------------

void TTextWindow::CaretOn() {
  // CreateCaret replaces the earlier caret with a new, hidden one, so a single ShowCaret is enough
  // however many times CaretOff ran before.
  if (!VisibleCaret) return;
  // No bitmap: a solid bar 2 pixels wide and as tall as a cell.
  CreateCaret(HWindow, 0, 2, CharHeight);
  SetCaretPos(CursorX * CharWidth + CharXOrigin, CursorY * CharHeight + CharYOrigin);
  ShowCaret(HWindow);
}

// Drawing over a visible caret would leave traces of it, so this comes before any change to the
// cells.
void TTextWindow::CaretOff() {
  if (VisibleCaret) HideCaret(HWindow);
}

// Does not check the range. Callers pass a position inside the grid, since later prints and edits
// index the cells with it.
void TTextWindow::GotoXY(int16_t x, int16_t y) {
  CaretOff();
  CursorX = x;
  CursorY = y;
  CaretOn();
}

// ---- Text --------------------------------------------------------------------------------------

void TTextWindow::Print(std::string_view str) {
  // Text beyond 255 bytes is dropped, so longer text has to be passed in pieces.
  const int n = static_cast<int>(std::min<size_t>(str.size(), 255));
  CaretOff();
  uint8_t* screen = LockScreen();
  if (!screen) {
    CaretOn();
    return;
  }
  HDC dc = GetFontDC();
  const int cells = Width * Height;
  int screen_addr = CursorY * Width + CursorX;
  // The >= scrolls even when the text just fills the last cell, so that the cursor has a cell to
  // go to. On 80 by 25 with the cursor at column 78 of row 24, 2 bytes give 2000 / 80 - 24 = 1
  // row; the text then lands at cell 1918 and the cursor at column 0 of row 24.
  if (screen_addr + n >= cells) {
    // Scrolled by the rows the text advances the cursor, so that the cursor ends on the row it
    // started on.
    const int lines_to_scroll = (screen_addr + n) / Width - CursorY;
    ScrollUp(screen, lines_to_scroll);
    // Only a grid of fewer than 8 rows can lose the start of the text here.
    screen_addr = std::max(0, screen_addr - lines_to_scroll * Width);
    CursorX = static_cast<int16_t>(screen_addr % Width);
    CursorY = static_cast<int16_t>(screen_addr / Width);
  }
  // A grid with fewer cells than the text keeps the first part; without this limit the copy would
  // run past the block.
  const int stored = std::min(n, cells - screen_addr);
  std::memcpy(screen + screen_addr, str.data(), static_cast<size_t>(stored));
  int col = CursorX;
  int row = CursorY;
  // Splits the text at the right edge: 5 bytes from column 78 of 80 are drawn as 2, then 3 at
  // column 0 of the next row.
  for (int drawn = 0; drawn < stored;) {
    const int run = std::min(stored - drawn, Width - col);
    TextOut(dc, col * CharWidth + CharXOrigin, row * CharHeight + CharYOrigin, str.data() + drawn,
            run);
    drawn += run;
    col = 0;
    ++row;
  }
  // A text that fills a small grid to its end leaves the cursor on the last cell rather than
  // behind it.
  screen_addr = std::min(screen_addr + stored, cells - 1);
  // Also brings back the caret hidden at the top.
  GotoXY(static_cast<int16_t>(screen_addr % Width), static_cast<int16_t>(screen_addr / Width));
  ReleaseDC(HWindow, dc);
  UnlockScreen();
}

// The column is set directly because the GotoXY at the end of Down places the caret.
void TTextWindow::NewLine() {
  CursorX = 0;
  Down();
}

// Keeps the column, so a line feed alone does not return to the left edge.
void TTextWindow::Down() {
  ++CursorY;
  if (CursorY >= Height) {
    CaretOff();
    if (uint8_t* screen = LockScreen()) {
      ScrollUp(screen, 1);
      UnlockScreen();
    }
    // Outside the lock test, so the cursor returns to the grid even when there are no cells to
    // scroll.
    CursorY = static_cast<int16_t>(Height - 1);
  }
  GotoXY(CursorX, CursorY);
}

// The mirror of Down: above the top row the content moves down instead.
void TTextWindow::Up() {
  --CursorY;
  if (CursorY < 0) {
    CaretOff();
    if (uint8_t* screen = LockScreen()) {
      // One row fewer than the grid is moved, so the old bottom row is overwritten and lost.
      std::memmove(screen + Width, screen, static_cast<size_t>(Height - 1) * Width);
      std::memset(screen, Background[0], static_cast<size_t>(Width));
      HDC dc = GetFontDC();
      DrawRows(dc, screen, 0, Height - 1);
      ReleaseDC(HWindow, dc);
      UnlockScreen();
    }
    CursorY = 0;
  }
  GotoXY(CursorX, CursorY);
}

// ---- Editing -----------------------------------------------------------------------------------

void TTextWindow::InsLine() {
  CaretOff();
  if (uint8_t* screen = LockScreen()) {
    uint8_t* row = screen + CursorY * Width;
    // With 25 rows and the cursor on row 20, rows 20 to 23 move to 21 to 24 and the old row 24 is
    // lost. On the bottom row nothing moves and the row is just blanked.
    std::memmove(row + Width, row, static_cast<size_t>(Height - 1 - CursorY) * Width);
    std::memset(row, Background[0], static_cast<size_t>(Width));
    HDC dc = GetFontDC();
    DrawRows(dc, screen, CursorY, Height - 1);
    ReleaseDC(HWindow, dc);
    UnlockScreen();
  }
  GotoXY(CursorX, CursorY);
}

void TTextWindow::DelLine() {
  CaretOff();
  if (uint8_t* screen = LockScreen()) {
    uint8_t* row = screen + CursorY * Width;
    // Pulls up the rows below the cursor, which leaves the bottom row twice until it is blanked
    // next.
    std::memmove(row, row + Width, static_cast<size_t>(Height - 1 - CursorY) * Width);
    std::memset(screen + (Height - 1) * Width, Background[0], static_cast<size_t>(Width));
    HDC dc = GetFontDC();
    // The rows above the cursor have not changed and are not redrawn.
    DrawRows(dc, screen, CursorY, Height - 1);
    ReleaseDC(HWindow, dc);
    UnlockScreen();
  }
  GotoXY(CursorX, CursorY);
}

void TTextWindow::InsChar() {
  CaretOff();
  if (uint8_t* screen = LockScreen()) {
    uint8_t* cell = screen + CursorY * Width + CursorX;
    // Moves the rest of this row alone; its last character falls off and does not wrap to the next
    // row.
    std::memmove(cell + 1, cell, static_cast<size_t>(Width - 1 - CursorX));
    *cell = Background[0];
    HDC dc = GetFontDC();
    DrawRow(dc, screen, CursorY);
    ReleaseDC(HWindow, dc);
    UnlockScreen();
  }
  GotoXY(CursorX, CursorY);
}

void TTextWindow::DelChar() {
  CaretOff();
  if (uint8_t* screen = LockScreen()) {
    uint8_t* cell = screen + CursorY * Width + CursorX;
    std::memmove(cell, cell + 1, static_cast<size_t>(Width - 1 - CursorX));
    // The move left the last cell's old character in place, so it is blanked here.
    screen[CursorY * Width + Width - 1] = Background[0];
    HDC dc = GetFontDC();
    DrawRow(dc, screen, CursorY);
    ReleaseDC(HWindow, dc);
    UnlockScreen();
  }
  GotoXY(CursorX, CursorY);
}

void TTextWindow::CLR_EOS() {
  CaretOff();
  if (uint8_t* screen = LockScreen()) {
    const int cursor = CursorY * Width + CursorX;
    // The full rows below plus the rest of this one: at column 10 of row 23 on 80 by 25, 80 + 70 =
    // 150 cells.
    std::memset(screen + cursor, Background[0],
                static_cast<size_t>((Height - CursorY - 1) * Width + Width - CursorX));
    HDC dc = GetFontDC();
    TextOut(dc, CursorX * CharWidth + CharXOrigin, CursorY * CharHeight + CharYOrigin,
            screen + cursor, Width - CursorX);
    DrawRows(dc, screen, CursorY + 1, Height - 1);
    ReleaseDC(HWindow, dc);
    UnlockScreen();
  }
  // The cursor has not moved, so showing the caret is enough.
  CaretOn();
}

void TTextWindow::CLR_EOL() {
  CaretOff();
  if (uint8_t* screen = LockScreen()) {
    const int cursor = CursorY * Width + CursorX;
    // Stops at the right edge, so the next row keeps its text.
    std::memset(screen + cursor, Background[0], static_cast<size_t>(Width - CursorX));
    HDC dc = GetFontDC();
    TextOut(dc, CursorX * CharWidth + CharXOrigin, CursorY * CharHeight + CharYOrigin,
            screen + cursor, Width - CursorX);
    ReleaseDC(HWindow, dc);
    UnlockScreen();
  }
  CaretOn();
}

// Draws the cells that the damaged rectangle touches, on the DC it is given, and changes none of
// them.
void TTextWindow::Paint(HDC paint_dc, const TPaintStruct& paint_info) {
  CaretOff();
  SelectObject(paint_dc, GetStockObject(SYSTEM_FIXED_FONT));
  const TRect& r = paint_info.RcPaint;
  // Truncating division: a rectangle that begins in the margin starts at column or row 0.
  const int x1 = std::max(0, (r.Left - CharXOrigin) / CharWidth);
  // The column at the right edge is included: with a margin of 4 and 8-pixel cells, Left 20 and
  // Right 44 give columns 2 to 5. Redrawing one column too many does no harm.
  int x2 = (r.Right - CharXOrigin) / CharWidth;
  const int y1 = std::max(0, (r.Top - CharYOrigin) / CharHeight);
  int y2 = (r.Bottom - CharYOrigin) / CharHeight;
  if (x2 >= Width) x2 = Width - 1;
  if (y2 >= Height) y2 = Height - 1;
  if (uint8_t* screen = LockScreen()) {
    // A rectangle to the right of the grid leaves x1 above x2, which would make the text length
    // zero or negative.
    if (x1 <= x2)
      for (int y = y1; y <= y2; ++y)
        TextOut(paint_dc, x1 * CharWidth + CharXOrigin, y * CharHeight + CharYOrigin,
                screen + y * Width + x1, x2 - x1 + 1);
    UnlockScreen();
  }
  CaretOn();
}

// ---- The ANSI interpreter ----------------------------------------------------------------------

void TTextWindow::PrintAnsi(const uint8_t* p, int count) {
  // A view of one explicit byte, since "" would give an empty view. Control bytes without a case
  // of their own each take one cell holding 0.
  static const char NUL_CHAR[1] = {0};
  int i = 0;
  while (i < count) {
    const uint8_t b = p[i];
    if (b >= 0x20) {
      // Print drops what exceeds 255 bytes, so the run limit must not be larger than that. Longer
      // text continues in the next pass.
      const int end = PrintableRunEnd(p, i, std::min(count, i + MAX_ANSI_RUN));
      Print(std::string_view(reinterpret_cast<const char*>(p + i), static_cast<size_t>(end - i)));
      i = end;
      continue;
    }
    // Stepping past the control byte first means Escape starts at the byte behind ESC.
    ++i;
    switch (b) {
      case 0x07: MessageBeep(0); break;
      case 0x0A: Down(); break;
      case 0x0D: GotoXY(0, CursorY); break;
      // Escape returns the bytes it used. At 0 the ESC alone is swallowed and what follows is
      // printed as text, so ESC [123 at the end of a block shows "[123".
      case 0x1B: i += Escape(p, i, count); break;
      default: Print(std::string_view(NUL_CHAR, 1)); break;
    }
  }
}

// Stops at column 0 instead of wrapping to the row above.
void TTextWindow::CursorLeft() {
  if (CursorX > 0) GotoXY(static_cast<int16_t>(CursorX - 1), CursorY);
}

void TTextWindow::CursorRight() {
  if (CursorX < Width - 1) GotoXY(static_cast<int16_t>(CursorX + 1), CursorY);
}

// The cursor goes home first because CLR_EOS clears from the cursor onward.
void TTextWindow::ClearScreen() {
  GotoXY(0, 0);
  CLR_EOS();
}

// Expects i just behind the ESC and returns how many bytes from there the sequence takes, or 0
// when it is not recognised or is cut off by the end of the block.
int TTextWindow::Escape(const uint8_t* p, int i, int count) {
  struct TSequence {
    const char* Bytes;
    void (TTextWindow::*Handler)();
  };
  // Tried in this order; none takes a parameter.
  static const TSequence SEQUENCES[] = {
      {"[A", &TTextWindow::Up},           {"[B", &TTextWindow::Down},
      {"[M", &TTextWindow::DelLine},      {"[L", &TTextWindow::InsLine},
      {"[@", &TTextWindow::InsChar},      {"[P", &TTextWindow::DelChar},
      {"[D", &TTextWindow::CursorLeft},   {"[C", &TTextWindow::CursorRight},
      {"[2J", &TTextWindow::ClearScreen}, {"[J", &TTextWindow::CLR_EOS},
      {"[K", &TTextWindow::CLR_EOL},
  };
  for (const TSequence& sequence : SEQUENCES) {
    const int length = static_cast<int>(std::strlen(sequence.Bytes));
    // The length is tested first so that memcmp stays inside the block.
    if (count - i < length || std::memcmp(p + i, sequence.Bytes, static_cast<size_t>(length)) != 0)
      continue;
    (this->*sequence.Handler)();
    return length;
  }
  if (i < count && p[i] == '[') return CursorPosition(p, i, count);
  return 0;
}

// ESC [ row ; column H, with the bracket at b: the row text ends at a semicolon or after 3 bytes,
// the column text at an H or at b + 7; the byte that ends each is skipped whatever it is.
int TTextWindow::CursorPosition(const uint8_t* p, int b, int count) {
  // For "[12;40H" with b at 0, row_end becomes 3 and col_end 6; the cursor goes to column 39 of
  // row 11 and 7 bytes are used.
  int row_end = b + 1;
  while (row_end < count && row_end <= b + 3 && p[row_end] != ';') ++row_end;
  // The ending byte must itself lie in the block, otherwise the sequence counts as unfinished and
  // its bytes are shown as text.
  if (row_end >= count) return 0;
  int col_end = row_end + 1;
  while (col_end < count && col_end <= b + 7 && p[col_end] != 'H') ++col_end;
  if (col_end >= count) return 0;
  long row = 0;
  long col = 0;
  if (!ParseNumber(p + b + 1, row_end - b - 1, row) ||
      !ParseNumber(p + row_end + 1, col_end - row_end - 1, col))
    return 0;
  // The sequence counts from 1, the grid from 0. A position outside the grid leaves the cursor
  // where it is, yet its bytes are still consumed.
  if (row >= 1 && row <= Height && col >= 1 && col <= Width)
    GotoXY(static_cast<int16_t>(col - 1), static_cast<int16_t>(row - 1));
  return col_end - b + 1;
}

// ---- The event queue ---------------------------------------------------------------------------

void TTextWindow::Commit() {
  // MostRecentEvent is the slot the next event is written to, so the slot must be filled before
  // this call. The index wraps at MAX_EVENTS, and NoEvents counts what is queued.
  MostRecentEvent = static_cast<int16_t>((MostRecentEvent + 1) % MAX_EVENTS);
  ++NoEvents;
}

void TTextWindow::Key(const TMessage& msg, int key_type) {
  // Room is always left for the two events of an extended key.
  if (NoEvents >= MAX_EVENTS - 2) return;
  // Filled in place; the event does not count until Commit.
  TEvent& e = EventBuffer[MostRecentEvent];
  TPoint cursor;
  TRect window_rect;
  GetCursorPos(cursor);
  GetWindowRect(HWindow, window_rect);
  // Relative to the outer corner of the window, frame included, not to the text area.
  e.Pointer = {static_cast<int16_t>(cursor.X - window_rect.Left),
               static_cast<int16_t>(cursor.Y - window_rect.Top)};
  e.SysTime = static_cast<int32_t>(GetCurrentTime());
  int16_t sys_keys = 0;
  if (msg.LParam & KF_REPEAT_BIT) sys_keys |= SK_REPEAT;
  // A negative key state means the key is down.
  if (GetKeyState(VK_SHIFT) < 0) sys_keys |= SK_SHIFT;
  if (GetKeyState(VK_CONTROL) < 0) sys_keys |= SK_CONTROL;
  // Alt is taken from the kind of message, not from the key state.
  if (key_type == 1) sys_keys |= SK_ALT;
  e.SysKeys = sys_keys;
  e.EventId = static_cast<int16_t>(msg.WParam);
  uint8_t key_state[256];
  GetKeyboardState(key_state);
  // Bits 16 to 23 of LPARAM hold the scan code.
  const unsigned scan_code = (static_cast<uint32_t>(msg.LParam) >> 16) & 0xFF;
  uint16_t storage = 0;
  // Translated from the scan code's key rather than WPARAM: the keypad keys that share a grey
  // key's scan code translate as that grey key.
  const int from_ascii = ToAscii(MapVirtualKey(scan_code, 1), scan_code, key_state, &storage, 0);
  // A character counts only if exactly one was produced by a normal key message. For a system key
  // it is ignored, so that Alt+Q reaches the table and gives 16.
  e.Key = from_ascii == 1 && key_type == 0 ? static_cast<uint8_t>(storage & 0xFF) : NO_KEY;
  if (e.Key != NO_KEY) {
    Commit();
    return;
  }
  const uint8_t code = ExtendedCode(e.EventId, e.SysKeys);
  // A key with neither character nor extended code, such as Shift alone, still queues one event,
  // marked NO_KEY.
  if (code == 0) {
    Commit();
    return;
  }
  // An extended key becomes two events, Key 0 and then the code: F1 queues 0 and 59. The second
  // repeats the first one's pointer, time and modifiers.
  e.Key = 0;
  const TEvent first = e;
  Commit();
  EventBuffer[MostRecentEvent] = first;
  EventBuffer[MostRecentEvent].Key = code;
  Commit();
}

// Type 0 is the one whose translated character is kept.
void TTextWindow::NormalKey(TMessage& msg) { Key(msg, 0); }
// Type 1 adds SK_ALT to the modifiers.
void TTextWindow::SysKey(TMessage& msg) { Key(msg, 1); }
// Key tests for types 0 and 1 alone, so the button types 2 to 5 are handled alike: no character
// and no SK_ALT.
void TTextWindow::WMRButtonDown(TMessage& msg) { Key(msg, 2); }
void TTextWindow::WMRButtonUp(TMessage& msg) { Key(msg, 3); }
void TTextWindow::WMLButtonDown(TMessage& msg) { Key(msg, 4); }
void TTextWindow::WMLButtonUp(TMessage& msg) { Key(msg, 5); }
