// The console window: a fixed grid of one-byte characters kept in a movable local-heap block, a
// cursor shown by the caret, an interpreter for a small set of ANSI escape sequences, and the
// queue of keyboard and mouse events that the network's key requests read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/runtime/localheap.h"
#include "platform/window/appwindow.h"

inline constexpr int16_t MAX_EVENTS = 128;
// The largest grid: the screen buffer holds 10,000 cells, and blank rows come from a 255-character
// background.
inline constexpr int SCREEN_SIZE = 10000;
inline constexpr int MAX_WIDTH = 255;
// The longest text run PrintAnsi writes with one Print.
inline constexpr int MAX_ANSI_RUN = 250;

// SysKeys bits.
inline constexpr int16_t SK_REPEAT = 1;
inline constexpr int16_t SK_SHIFT = 2;
inline constexpr int16_t SK_CONTROL = 4;
inline constexpr int16_t SK_ALT = 8;

// Key of an event that carries no key (a mouse button, a key without a character or extended code).
inline constexpr uint8_t NO_KEY = 255;

struct TEvent {
  int16_t EventId = 0;  // the message's WPARAM: virtual key, or MK_ button and key flags
  uint8_t Key = 0;      // character, 0 then the extended code, or NO_KEY
  int16_t SysKeys = 0;
  TPoint Pointer;       // relative to the window's outer top-left corner
  int32_t SysTime = 0;  // GetCurrentTime when the event was made
};

class TTextWindow : public TWindow {
 public:
  // The constructor builds the object with a blank screen and the cursor at (0, 0); the window is
  // created later (TApplication::MakeWindow). Widths above 255 and grids above 10,000 cells are cut
  // to fit; a grid smaller than 8 rows is not kept inside itself by Print's scroll rule.
  TTextWindow(PWindow parent, const char* title, int16_t width_param, int16_t height_param,
              bool visible_caret_param);
  // Frees the screen buffer and, with a visible caret, destroys the caret.
  ~TTextWindow() override;

  void SetupWindow() override;
  void Paint(HDC paint_dc, const TPaintStruct& paint_info) override;
  // Writes at most 255 characters at the cursor, wrapping and scrolling.
  virtual void Print(std::string_view str);
  // Interprets count bytes from p: text, BEL, LF, CR, and the escape sequences.
  virtual void PrintAnsi(const uint8_t* p, int count);
  virtual void CLR_EOS();
  virtual void CLR_EOL();
  virtual void NewLine();

  void CaretOff();
  void CaretOn();
  void GotoXY(int16_t x, int16_t y);
  void Down();
  void Up();
  void DelLine();
  void InsLine();
  void InsChar();
  void DelChar();

  // Makes the event(s) for a key or mouse message; key_type 0 WM_KEYDOWN, 1 WM_SYSKEYDOWN, 2 to 5
  // the mouse buttons.
  void Key(const TMessage& msg, int key_type);
  void NormalKey(TMessage& msg);
  void SysKey(TMessage& msg);
  void WMRButtonDown(TMessage& msg);
  void WMRButtonUp(TMessage& msg);
  void WMLButtonDown(TMessage& msg);
  void WMLButtonUp(TMessage& msg);

  TEvent EventBuffer[MAX_EVENTS + 1];
  int16_t MostRecentEvent = 0;
  int16_t LeastRecentEvent = 0;
  int16_t NoEvents = 0;
  int16_t Width = 0;
  int16_t Height = 0;
  int16_t CursorX = 0;
  int16_t CursorY = 0;
  std::string Background;
  int16_t CharWidth = 0;
  int16_t CharHeight = 0;
  int16_t CharXOrigin = 0;
  int16_t CharYOrigin = 0;
  bool VisibleCaret = false;
  HLOCAL HScreen = 0;

 protected:
  const TResponseTable& Responses() const override;

 private:
  uint8_t* LockScreen();
  void UnlockScreen();
  HDC GetFontDC();
  void DrawRow(HDC dc, const uint8_t* screen, int row);
  void DrawRows(HDC dc, const uint8_t* screen, int first_row, int last_row);
  void ScrollUp(uint8_t* screen, int rows);
  void ScrollDown();
  void Commit();
  // Escape sequences: the bytes consumed after the ESC, 0 when none is recognised.
  int Escape(const uint8_t* p, int i, int count);
  int CursorPosition(const uint8_t* p, int b, int count);
  void CursorLeft();
  void CursorRight();
  void ClearScreen();
};
using PTextWindow = TTextWindow*;
