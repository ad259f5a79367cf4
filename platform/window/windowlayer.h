// The window layer: windows, the message queue, display contexts with the system fixed font, the
// caret, and the keyboard and mouse state, drawn through a console front end.
//
// One TWindowSystem is current at a time; the free functions below act on it. It owns the console
// front end of the run: message boxes, drawing, input and the transcript all reach the front end
// through it. Pixels map to the
// front end's cells as col = (x - 4) / 8, row = (y - 4) / 16 of the client area: the system fixed
// font's cells are 8 by 16 pixels and the text grid starts after a 4-pixel margin. A window's frame
// is a 24-pixel caption above the client area and 4 pixels below it, with no side border.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/console/frontend.h"
#include "platform/window/keyboard.h"
#include "platform/window/wintypes.h"

using UINT = unsigned;
using WPARAM = uint16_t;
using LPARAM = int32_t;
using LRESULT = int32_t;

// ---- Messages ----------------------------------------------------------------------------------

inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_CHAR = 0x0102;
inline constexpr UINT WM_SYSKEYDOWN = 0x0104;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_RBUTTONDOWN = 0x0204;
inline constexpr UINT WM_RBUTTONUP = 0x0205;
// The program's own: the user asked for the network's post-mortem (the console's escape menu).
inline constexpr UINT WM_POSTMORTEM = 0x0401;

// WM_SYSCOMMAND's WPARAM.
inline constexpr WPARAM SC_MINIMIZE = 0xF020;
inline constexpr WPARAM SC_CLOSE = 0xF060;

// The WPARAM of mouse messages: the buttons and keys held.
inline constexpr WPARAM MK_LBUTTON = 0x0001;
inline constexpr WPARAM MK_RBUTTON = 0x0002;
inline constexpr WPARAM MK_SHIFT = 0x0004;
inline constexpr WPARAM MK_CONTROL = 0x0008;

// Key messages' LPARAM: bits 0-15 repeat count, 16-23 scan code, 24 extended key, 30 the key was
// already down.
inline constexpr LPARAM KF_EXTENDED_BIT = 1 << 24;
inline constexpr LPARAM KF_REPEAT_BIT = 1 << 30;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

// ---- Window styles and show commands -----------------------------------------------------------

inline constexpr uint32_t WS_OVERLAPPED = 0x00000000;
inline constexpr uint32_t WS_MINIMIZEBOX = 0x00020000;
inline constexpr uint32_t WS_MAXIMIZEBOX = 0x00010000;
inline constexpr uint32_t WS_THICKFRAME = 0x00040000;
inline constexpr uint32_t WS_SYSMENU = 0x00080000;
inline constexpr uint32_t WS_CAPTION = 0x00C00000;
inline constexpr uint32_t WS_OVERLAPPEDWINDOW = 0x00CF0000;
inline constexpr int CW_USEDEFAULT = -32768;  // a position or size chosen by the system

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;

// The window frame and the system fixed font, in pixels.
inline constexpr int CAPTION_HEIGHT = 24;
inline constexpr int BOTTOM_FRAME_HEIGHT = 4;
inline constexpr int GRID_MARGIN = 4;
inline constexpr int SYSTEM_FONT_WIDTH = 8;
inline constexpr int SYSTEM_FONT_HEIGHT = 16;

// ---- Records -----------------------------------------------------------------------------------

struct TPoint {
  int16_t X = 0;
  int16_t Y = 0;
};

struct TRect {
  int16_t Left = 0;
  int16_t Top = 0;
  int16_t Right = 0;
  int16_t Bottom = 0;
};

struct TMsg {
  HWND Window = nullptr;
  UINT Message = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;
  uint32_t Time = 0;
  TPoint Pt;  // the cursor, in screen coordinates, when the message was posted
};

struct TDisplayContext;
using HDC = TDisplayContext*;

struct TPaintStruct {
  HDC Hdc = nullptr;
  bool Erase = false;
  TRect RcPaint;  // client coordinates, right and bottom exclusive
};

struct TTextMetric {
  int16_t TmHeight = 0;
  int16_t TmAscent = 0;
  int16_t TmDescent = 0;
  int16_t TmAveCharWidth = 0;
  int16_t TmMaxCharWidth = 0;
};

// Stock objects: only the system fixed font exists.
using HGDIOBJ = uintptr_t;
inline constexpr int SYSTEM_FIXED_FONT = 16;
inline constexpr HGDIOBJ SYSTEM_FIXED_FONT_OBJECT = 0x1000 + SYSTEM_FIXED_FONT;

// Where the layer delivers a window's messages: the window object of the class library.
class TWindowProcedure {
 public:
  virtual LRESULT WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) = 0;

 protected:
  ~TWindowProcedure() = default;
};

// ---- The window system -------------------------------------------------------------------------

// A window of the layer. Its cells and caret cell stay readable after DestroyWindow, until the
// window system ends.
struct TPlatformWindow {
  std::string Title;
  uint32_t Style = 0;
  TRect Outer;  // screen coordinates
  TWindowProcedure* Procedure = nullptr;
  bool Alive = true;
  bool Visible = false;
  bool OnFrontEnd = false;  // the console window that the front end shows
  bool NeedsPaint = false;
  int Cols = 0;
  int Rows = 0;
  std::vector<uint8_t> Cells;  // Rows x Cols, row by row, as drawn
  int CaretCol = 0;
  int CaretRow = 0;
};

class TWindowSystem final : private TInputSink {
 public:
  // Becomes the current window system, on front_end (never null), which it owns; the one before
  // is current again when this one ends.
  explicit TWindowSystem(std::unique_ptr<TConsoleFrontEnd> front_end);
  ~TWindowSystem();
  TWindowSystem(const TWindowSystem&) = delete;
  TWindowSystem& operator=(const TWindowSystem&) = delete;

  static TWindowSystem* Current();

  TConsoleFrontEnd& FrontEnd() { return *front_end_; }
  // The front end's FinishOpening (see frontend.h); its display is asked for again after it, as
  // one whose start was left for later shows through the display it has then.
  void FinishOpening();
  // Where the network's output is copied, or nullptr when the front end keeps no transcript.
  TTranscriptSink* Transcript() { return transcript_; }

  // Shows a modal box through the front end; returns the button it was answered with.
  int MessageBox(const std::string& text, const std::string& caption, unsigned flags);

  // The console window: the last window shown by the front end, alive or destroyed; nullptr when
  // none was ever created.
  const TPlatformWindow* ConsoleWindow() const { return console_window_; }

  // Writes the console window's screen to path: 25 lines of 80 bytes (its cells; spaces where the
  // grid is smaller) each ending in LF, then "cursor COL ROW" and LF. Writes nothing when no
  // console window was created. False when the file cannot be written.
  bool DumpScreen(const std::string& path) const;

  // For tests: the next CreateWindow fails.
  void FailNextCreateWindow() { fail_next_create_ = true; }

  // The layer's operations; the free functions below forward to the current system.
  HWND CreateWindow(const std::string& title, uint32_t style, int x, int y, int width, int height,
                    TWindowProcedure* procedure);
  bool DestroyWindow(HWND window);
  bool ShowWindow(HWND window, int show_command);
  bool IsWindow(HWND window) const;
  void PostMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  bool PeekMessage(TMsg& msg, HWND window, UINT first, UINT last, UINT remove);
  bool GetMessage(TMsg& msg);
  void WaitMessage(std::span<const pollfd> wake_on, int wait_ms);
  LRESULT DispatchMessage(const TMsg& msg);
  LRESULT SendMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT DefWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void InvalidateWindow(HWND window);

  HDC GetDC(HWND window);
  int ReleaseDC(HWND window, HDC dc);
  HDC BeginPaint(HWND window, TPaintStruct& paint);
  void EndPaint(HWND window, const TPaintStruct& paint);
  bool TextOut(HDC dc, int x, int y, const uint8_t* chars, int count);

  void CreateCaret(HWND window, int width, int height);
  void DestroyCaret();
  void SetCaretPos(int x, int y);
  void ShowCaret(HWND window);
  void HideCaret(HWND window);

  void MessageBeep(unsigned type);
  // The pointer as the display puts it, else where the last mouse message had it.
  void GetCursorPos(TPoint& point) const;
  void GetWindowRect(HWND window, TRect& rect) const;
  int16_t GetKeyState(int virtual_key) const;
  void GetKeyboardState(uint8_t* key_state) const;

  void KeyWait(bool awaited);

 private:
  // A message with the keyboard state it was made in, which becomes the current state when it is
  // taken from the queue.
  struct TQueued {
    TMsg Msg;
    bool CarriesKeyState = false;
    TModifiers Modifiers;
    uint8_t KeyDown = 0;  // the virtual key that is down with this message
  };

  // ^TInputSink
  void KeyPressed(const TKeyStroke& key) override;
  void CharTyped(uint8_t c, TModifiers modifiers) override;
  void MouseButton(const TMouseEvent& mouse) override;
  void CloseCommand() override;
  void RepaintNeeded() override;
  void PostMortemAsked() override;

  void Post(const TQueued& queued);
  void TakeKeyboardState(const TQueued& queued);
  void UpdateCaret();
  TPlatformWindow* MainConsole() const;

  std::unique_ptr<TConsoleFrontEnd> front_end_;
  TConsoleDisplay* display_;  // the front end's window; nullptr when it shows none
  TTranscriptSink* transcript_;
  TWindowSystem* previous_;
  std::vector<std::unique_ptr<TPlatformWindow>> windows_;
  std::vector<std::unique_ptr<TDisplayContext>> dcs_;
  std::vector<TDisplayContext*> free_dcs_;
  TPlatformWindow* console_window_ = nullptr;
  std::deque<TQueued> queue_;
  std::array<uint8_t, 256> key_state_{};
  TPoint cursor_;
  WPARAM buttons_ = 0;  // MK_LBUTTON, MK_RBUTTON while held
  bool fail_next_create_ = false;
  // The caret: one for the whole system, owned by one window.
  HWND caret_owner_ = nullptr;
  int caret_x_ = 0;
  int caret_y_ = 0;
  bool caret_shown_ = false;
  bool caret_sent_visible_ = false;
  int caret_sent_col_ = -1;
  int caret_sent_row_ = -1;
  // The inputs UpdateCaret last worked from.
  HWND caret_placed_owner_ = nullptr;
  int caret_placed_x_ = 0;
  int caret_placed_y_ = 0;
  bool caret_placed_shown_ = false;
};

// ---- Free functions on the current window system -----------------------------------------------

HWND CreateWindow(const char* title, uint32_t style, int x, int y, int width, int height,
                  TWindowProcedure* procedure);
bool DestroyWindow(HWND window);
bool ShowWindow(HWND window, int show_command);
bool IsWindow(HWND window);
void PostMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Asks the front end for input without waiting, then takes (with PM_REMOVE) the oldest message;
// a window needing a repaint yields WM_PAINT once the queue is empty. False when there is none.
bool PeekMessage(TMsg& msg, HWND window, UINT first, UINT last, UINT remove);
// Waits for a message; false when it is WM_QUIT.
bool GetMessage(TMsg& msg);
// Returns when a message is waiting, one of wake_on is ready or wait_ms has passed (-1: no limit):
// the wait of a program with nothing to do, which sleeps meanwhile.
void WaitMessage(std::span<const pollfd> wake_on, int wait_ms = -1);
LRESULT DispatchMessage(const TMsg& msg);
LRESULT SendMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Default processing: SC_CLOSE sends WM_CLOSE, WM_CLOSE destroys the window, WM_PAINT validates.
LRESULT DefWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
void PostQuitMessage(int exit_code);

// A context for the window's client area; for no window (or one that is gone), the screen's, on
// which text goes nowhere.
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
HDC BeginPaint(HWND window, TPaintStruct& paint);
void EndPaint(HWND window, const TPaintStruct& paint);
HGDIOBJ GetStockObject(int object);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
bool GetTextMetrics(HDC dc, TTextMetric& metrics);
// Draws count characters from (x, y) of the client area; cells outside the grid are not drawn.
bool TextOut(HDC dc, int x, int y, const uint8_t* chars, int count);
bool TextOut(HDC dc, int x, int y, const char* chars, int count);

// Bitmap 0: a solid caret.
void CreateCaret(HWND window, uintptr_t bitmap, int width, int height);
void DestroyCaret();
void SetCaretPos(int x, int y);
void ShowCaret(HWND window);
void HideCaret(HWND window);

void MessageBeep(unsigned type);
void GetCursorPos(TPoint& point);
void GetWindowRect(HWND window, TRect& rect);
// Negative while the key is down.
int16_t GetKeyState(int virtual_key);
void GetKeyboardState(uint8_t* key_state);

// Tells the front end that a key is awaited (BeginKeyWait) or arrived (EndKeyWait).
void BeginKeyWait();
void EndKeyWait();
class TKeyWait {
 public:
  TKeyWait() { BeginKeyWait(); }
  ~TKeyWait() { EndKeyWait(); }
  TKeyWait(const TKeyWait&) = delete;
  TKeyWait& operator=(const TKeyWait&) = delete;
};

// Writes the screen dump of the current window system (see TWindowSystem::DumpScreen); true when
// there is nothing to write.
bool DumpScreen(const std::string& path);
