// The seam between the window layer and a console front end.
//
// The window layer keeps windows, messages, display contexts and the caret; a front end shows the
// console window's cells somewhere (nowhere, a stream, a terminal, a real window) and reports what
// the user does. The layer speaks to a front end in character cells of the window's text grid
// (the client area less a 4-pixel margin, in cells of the system fixed font); the front end
// speaks back in PC key strokes, mouse buttons at cells, and window commands.
//
// MakeConsoleFrontEnd, on the --console= value, is the one place that knows which front end is
// live.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct TModifiers {
  bool Shift = false;
  bool Control = false;
  bool Alt = false;
};

// A key as a PC keyboard sends it: the virtual-key code (the window layer's VK_ values) and the
// modifiers held with it. Repeat marks an auto-repeat of a key already down.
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

// What a front end reports; the window layer turns each report into window messages.
class TInputSink {
 public:
  virtual void KeyPressed(const TKeyStroke& key) = 0;
  virtual void MouseButton(const TMouseEvent& mouse) = 0;
  // The window's system-menu Close command (a closed terminal, SIGHUP, SIGTERM, the end of input
  // while a key is awaited).
  virtual void CloseCommand() = 0;
  // Everything shown must be drawn again (a resize, an exposed window).
  virtual void RepaintNeeded() = 0;

 protected:
  ~TInputSink() = default;
};

class TConsoleFrontEnd {
 public:
  virtual ~TConsoleFrontEnd() = default;

  // ^window
  virtual void CreateWindow(const std::string& title, int cols, int rows) = 0;
  virtual void ShowWindow() = 0;
  virtual void DestroyWindow() = 0;

  // ^drawing
  // A run of cells of one row, drawn from (col, row) rightwards; the layer never passes a run
  // that leaves the grid.
  virtual void DrawCells(int col, int row, std::span<const uint8_t> cells) = 0;
  virtual void SetCaret(int col, int row, bool visible) = 0;
  virtual void Beep() = 0;
  // A modal box: returns when the user dismissed it (at once where nobody can).
  virtual void ShowMessageBox(const std::string& caption, const std::string& text,
                              unsigned flags) = 0;

  // ^input
  // Reports pending input to sink; when there is none, waits at most wait_ms for some.
  virtual void PollInput(TInputSink& sink, int wait_ms) = 0;
  // The program now waits for a key (true) or has its key (false). Drawing that was held back
  // must be seen before the user types; the end of input means Close only while a key is awaited.
  virtual void KeyAwaited(bool /*awaited*/) {}

  // ^transcript
  // The network wrote bytes to its standard output (1) or error (2) stream; new_line marks the
  // end of a put. Front ends that keep a transcript (the stream console) copy them.
  virtual void TranscribeOutput(int /*stream_id*/, std::span<const uint8_t> /*bytes*/,
                                bool /*new_line*/) {}
};

// What the command line says about the front end beyond its kind.
struct TConsoleOptions {
  int Scale = 0;  // the window console's whole-pixel scale; 0: chosen for the screen
};

// The front end a --console= value names ("auto", "terminal", "stream", "window").
// Returns nullptr and sets error to one line for a value it does not know, or for a window
// console with no display to show it on.
std::unique_ptr<TConsoleFrontEnd> MakeConsoleFrontEnd(std::string_view kind, std::string& error,
                                                      const TConsoleOptions& options = {});

// The front end in use, or nullptr before one is installed (message boxes then go to standard
// error). The window system installs its front end for its lifetime.
TConsoleFrontEnd* CurrentFrontEnd();
void InstallFrontEnd(TConsoleFrontEnd* front_end);
