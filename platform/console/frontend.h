// The seam between the window layer and a console front end.
//
// The window layer keeps windows, messages, display contexts and the caret; a front end shows the
// console window's cells somewhere (nowhere, a stream, a terminal, a real window) and reports what
// the user does. The layer speaks to a front end in character cells of the window's text grid
// (the client area less a 4-pixel margin, in cells of the system fixed font); the front end
// speaks back in PC key strokes, typed characters, mouse buttons at cells, and window commands.
//
// A front end is its input and its message boxes (TConsoleFrontEnd), and may also show the
// console window (TConsoleDisplay) and keep a transcript of what the network writes
// (TTranscriptSink). The window system owns the one front end of a run; MakeConsoleFrontEnd, on
// the --console= value, is the one place that knows which front ends exist.
#pragma once

#include <poll.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/console/virtualkeys.h"

struct TModifiers {
  bool Shift = false;
  bool Control = false;
  bool Alt = false;
};

// A key as a PC keyboard sends it: the virtual-key code (VK_ values) and the modifiers held with
// it. Repeat marks an auto-repeat of a key already down.
struct TKeyStroke {
  uint8_t VirtualKey = 0;
  TModifiers Modifiers;
  bool Repeat = false;
};

enum class TMouseButton : uint8_t { Left, Right };

struct TMouseEvent {
  TMouseButton Button = TMouseButton::Left;
  bool Down = true;  // pressed, or released
  int Col = 0;       // cell of the text grid under the pointer
  int Row = 0;
  TModifiers Modifiers;
};

// ---- Message boxes -----------------------------------------------------------------------------

// The flags a box is made with: its buttons (the low four bits) and its icon.
inline constexpr unsigned MB_OK = 0x00;
inline constexpr unsigned MB_YESNO = 0x04;
inline constexpr unsigned MB_TYPEMASK = 0x0F;
inline constexpr unsigned MB_ICONHAND = 0x10;         // a stop icon: the error boxes
inline constexpr unsigned MB_ICONINFORMATION = 0x40;  // an information icon: the About box

// The button a box was answered with.
inline constexpr int IDOK = 1;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// The answer of a box that nobody can answer (no one reads the stream, the input has ended): OK
// for a box with only that button, No for a Yes/No box, so that a question nobody saw is never
// taken as yes.
int UnansweredBox(unsigned flags);

// A box as one line of text for standard error: "caption: text", each carriage return of the
// text a line break, and the line ended.
inline std::string BoxLogLine(const std::string& caption, const std::string& text) {
  std::string line = caption + ": " + text;
  for (char& c : line)
    if (c == '\r') c = '\n';
  return line + '\n';
}

// A box that nobody can answer, as its line on standard error; returns UnansweredBox(flags).
int BoxOnStandardError(const std::string& caption, const std::string& text, unsigned flags);

// ---- The seam ----------------------------------------------------------------------------------

// What a front end reports; the window layer turns each report into window messages.
class TInputSink {
 public:
  virtual void KeyPressed(const TKeyStroke& key) = 0;
  // A character typed, as its Windows-1252 code, with the modifiers held: the layer makes it the
  // key stroke of the US key that types it, or a character message alone when no key does (é, £).
  // The stroke's Shift is the one its US key needs for c (Caps Lock and Shift typing a give a).
  virtual void CharTyped(uint8_t c, TModifiers modifiers) = 0;
  virtual void MouseButton(const TMouseEvent& mouse) = 0;
  // The window's system-menu Close command (a closed terminal, SIGHUP, SIGTERM, the end of input
  // while a key is awaited).
  virtual void CloseCommand() = 0;
  // Everything shown must be drawn again (a resize, an exposed window).
  virtual void RepaintNeeded() = 0;
  // The user asked for the network's post-mortem (the terminal console's escape menu).
  virtual void PostMortemAsked() {}

 protected:
  ~TInputSink() = default;
};

// A rectangle on the screen, in pixels, right and bottom exclusive.
struct TScreenRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
};

// The console window, shown: created, drawn into, destroyed.
class TConsoleDisplay {
 public:
  virtual void CreateWindow(const std::string& title, int cols, int rows) = 0;
  virtual void ShowWindow() = 0;
  virtual void DestroyWindow() = 0;
  // A run of cells of one row, drawn from (col, row) rightwards; the layer never passes a run
  // that leaves the grid.
  virtual void DrawCells(int col, int row, std::span<const uint8_t> cells) = 0;
  virtual void SetCaret(int col, int row, bool visible) = 0;
  virtual void Beep() = 0;
  // Where a real window is on the screen: its outer rectangle, frame included, and the pointer, in
  // screen pixels. False where the display has no such place (the layer then keeps its own).
  virtual bool WindowRect(TScreenRect& /*rect*/) { return false; }
  virtual bool PointerPosition(int& /*x*/, int& /*y*/) { return false; }

 protected:
  ~TConsoleDisplay() = default;
};

// A copy of what the network writes to its standard output (1) and error (2) streams; new_line
// marks the end of a put.
class TTranscriptSink {
 public:
  virtual void TranscribeOutput(int stream_id, std::span<const uint8_t> bytes, bool new_line) = 0;

 protected:
  ~TTranscriptSink() = default;
};

class TConsoleFrontEnd {
 public:
  virtual ~TConsoleFrontEnd() = default;

  // The window this front end shows, or nullptr for one that shows none. It may be another
  // once FinishOpening has run (the same window, reached more directly).
  virtual TConsoleDisplay* Display() { return nullptr; }
  // The transcript this front end keeps, or nullptr for one that keeps none.
  virtual TTranscriptSink* Transcript() { return nullptr; }

  // A modal box: returns the button it was answered with (IDOK, IDYES, IDNO), when the user
  // answered it, or at once with UnansweredBox(flags) where nobody can.
  virtual int ShowMessageBox(const std::string& caption, const std::string& text,
                             unsigned flags) = 0;

  // Reports pending input to sink; when there is none, waits at most wait_ms for some.
  virtual void PollInput(TInputSink& sink, int wait_ms) = 0;
  // PollInput that also ends its wait when one of wake_on is ready, and with wait_ms -1 waits
  // for as long as it takes: the wait of a program with nothing to do. A front end that cannot
  // wait on descriptors waits at most 1 ms, so that its program polls.
  virtual void WaitInput(TInputSink& sink, int wait_ms, std::span<const pollfd> /*wake_on*/) {
    PollInput(sink, wait_ms < 0 || wait_ms > 1 ? 1 : wait_ms);
  }
  // The program now waits for a key (true) or has its key (false). Drawing that was held back
  // must be seen before the user types; the end of input means Close only while a key is awaited.
  virtual void KeyAwaited(bool awaited) = 0;
  // Shows a report of many lines (the network's post-mortem) and returns once the user has read
  // it; a front end with no screen of its own writes it to standard error.
  virtual void ShowReport(const std::string& title, const std::string& text) {
    std::string out = title + ":\n" + text;
    if (!text.empty() && text.back() != '\n') out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  }
  // Start-up work the front end left for a moment the program waits anyway (the board's reset);
  // a front end that left some does it at its first use otherwise.
  virtual void FinishOpening() {}
};

// What the command line says about the front end beyond its kind.
struct TConsoleOptions {
  int Scale = 0;  // the window console's whole-pixel scale; 0: chosen for the screen
  // What the program does when a window console whose start was left for later cannot start
  // after all (see windowmodule.h): called once with one line on why; it ends the program.
  std::function<void(const std::string& why)> Unavailable;
};

// The front end a --console= value names: "terminal", "stream", "window", or "auto", the terminal
// when standard input and output are both terminals and the stream console otherwise. Returns
// nullptr and sets error to one line for a value it does not know, or for a window console with
// no display to show it on.
std::unique_ptr<TConsoleFrontEnd> MakeConsoleFrontEnd(std::string_view kind, std::string& error,
                                                      const TConsoleOptions& options = {});
