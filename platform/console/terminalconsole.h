// The full-screen terminal console: the console window shown on the terminal the program runs in
// (the alternate screen, black on white, the caret as the terminal's cursor, a bar where the
// terminal has cursor shapes), keys and mouse buttons read from it, hang-up and termination
// signals and the end of the terminal's input taken as the window's Close command. SIGTSTP gives
// the terminal back and stops; SIGCONT takes it again and has the window repainted. A terminal
// smaller than the console shows the part around the caret and says so on its last line.
//
// Drawing lands in a shadow grid and reaches the terminal in frames: at most one frame every
// FRAME_INTERVAL_MS while the program polls for input, and at once before a key wait, a message
// box and the end, each frame one write() of the cells that changed.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/console/frontend.h"
#include "platform/console/keydecoderhandle.h"

class TTerminalConsole : public TConsoleFrontEnd, public TConsoleDisplay {
 public:
  static constexpr int FRAME_INTERVAL_MS = 16;

  // Reads keys from in_fd and draws on out_fd (both normally the controlling terminal).
  explicit TTerminalConsole(int in_fd = 0, int out_fd = 1);
  ~TTerminalConsole() override;
  TTerminalConsole(const TTerminalConsole&) = delete;
  TTerminalConsole& operator=(const TTerminalConsole&) = delete;

  // ^TConsoleFrontEnd
  TConsoleDisplay* Display() override { return this; }
  // The box shows an OK button, which answers a box with only that button; a Yes/No box it
  // dismisses is answered No. Before the full screen, or once the input ended, it is answered
  // as a box nobody can answer.
  int ShowMessageBox(const std::string& caption, const std::string& text, unsigned flags) override;
  void PollInput(TInputSink& sink, int wait_ms) override;
  void WaitInput(TInputSink& sink, int wait_ms, std::span<const pollfd> wake_on) override;
  void KeyAwaited(bool awaited) override;
  // Gives the terminal back, writes the report on it, waits for Enter and takes it again.
  void ShowReport(const std::string& title, const std::string& text) override;

  // The escape key: Ctrl+], which a network rarely needs. It never reaches the network: it opens
  // a menu on the terminal's last row until the next key, which ends the run (q, as the window's
  // Close does), shows the network's post-mortem and goes on (p), sends Ctrl+] to the network
  // (Ctrl+] again), or goes on (any other key).
  static constexpr const char* ESCAPE_MENU =
      " Ctrl+]:  q end the run   p post-mortem   Ctrl+] send Ctrl+]   other keys go on ";

  // ^TConsoleDisplay
  void CreateWindow(const std::string& title, int cols, int rows) override;
  void ShowWindow() override;
  void DestroyWindow() override;
  void DrawCells(int col, int row, std::span<const uint8_t> cells) override;
  void SetCaret(int col, int row, bool visible) override;
  void Beep() override;

  // Draws what changed now, whatever the frame rate.
  void Flush();
  // Gives the terminal back as it was and writes the texts of the boxes shown to standard error;
  // the destructor does it, and so does an exit() that skips it.
  void EndFullScreen();

 private:
  using TClock = std::chrono::steady_clock;

  void EnterFullScreen();
  void LeaveFullScreen();
  void ReadTerminalSize();
  void FollowCaret();
  void ComposeFrame(std::string& out);
  void WriteAll(const std::string& bytes);
  // Waits up to timeout_ms for terminal input or a signal; returns after handling whatever came.
  // True when one of wake_on is ready.
  bool WaitForInput(int timeout_ms, std::span<const pollfd> wake_on = {});
  void ReadInput();
  void TakeSignals();
  // SIGTSTP: the terminal as it was, stop; then take the terminal again.
  void Suspend();
  // Raw mode, the screen and the modes again, and a repaint of everything (after a stop, or a
  // SIGCONT after a stop we did not see); with_title also saves the terminal's title again.
  void TakeTerminalAgain(bool with_title);
  void SetRawMode(bool save_modes);
  // The grid rows the terminal shows and the row of the note that it is too small.
  void PlanView();
  void DrawMessageBox(const std::string& caption, const std::vector<std::string>& lines);
  // Takes a key while the escape menu is open, or the escape key that opens it; false for a key
  // the network gets. plain: the character of a key typed without modifiers, else 0.
  bool TakeEscapeKey(bool escape_key, uint32_t plain, TInputSink& sink, bool& reported);

  int InFd;
  int OutFd;
  TTermKeyDecoder Keys;
  bool FullScreen = false;
  bool HaveTermios = false;
  termios SavedTermios{};

  std::string Title;
  bool TitleDirty = false;
  int Cols = 0;
  int Rows = 0;
  std::vector<uint8_t> Grid;   // the cells as drawn by the window layer
  std::vector<int16_t> Shown;  // the cells as the terminal shows them; -1 unknown
  int CaretCol = 0;
  int CaretRow = 0;
  bool CaretVisible = false;
  int ShownCaretCol = -1;  // the caret as last written to the terminal
  int ShownCaretRow = -1;
  bool ShownCaretVisible = false;
  bool Dirty = false;
  bool BeepPending = false;
  TClock::time_point LastFrame{};
  TClock::time_point LastInputCheck{};

  int TermCols = 80;
  int TermRows = 25;
  int ViewRows = 25;          // grid rows shown: the terminal's rows less the note's
  int NoteRow = -1;           // terminal row saying the terminal is too small, -1 for none
  bool CursorShapes = false;  // the terminal takes DECSCUSR
  int ViewCol = 0;            // grid cell shown in the terminal's top-left corner
  int ViewRow = 0;
  bool FullRepaint = true;
  std::string GridColours;  // SGR of black on white

  // Input not yet handed to a sink.
  bool ResizePending = false;
  bool RepaintPending = false;
  int ContinuesToSkip = 0;  // SIGCONTs of our own stops, already taken care of
  int TakenAgain = 0;       // times the terminal was taken again after a stop
  bool ClosePending = false;
  bool InputEnded = false;
  bool EndReported = false;
  TClock::time_point EscapeDeadline{};
  bool EscapeWaiting = false;
  int LastButton = 0;
  bool EscapeMenuOpen = false;

  std::vector<std::string> BoxLog;  // "CAPTION: TEXT" of each box, for standard error at the end
};
