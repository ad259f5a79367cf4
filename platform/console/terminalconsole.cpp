#include "platform/console/terminalconsole.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termkey.h>
#include <unistd.h>
extern "C" {  // the header declares C functions without saying so
#include <unibilium.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/console/cp1252.h"
#include "platform/console/keydecoder.h"
#include "platform/runtime/filedescriptor.h"
#include "platform/runtime/ticks.h"

namespace {

// ---- Terminal control sequences ----------------------------------------------------------------
// Entering: save the title (xterm's title stack), then the modes: the alternate screen, SGR mouse
// reports of button presses and releases, the cursor hidden until the first frame places it.
constexpr char SAVE_TITLE[] = "\033[22;0t";
constexpr char SCREEN_MODES[] = "\033[?1049h\033[?1000h\033[?1006h\033[?25l";
// The caret as a blinking bar, the nearest a terminal comes to the window's thin caret; and the
// terminal's own cursor shape, as its user configured it.
constexpr char BAR_CURSOR[] = "\033[5 q";
constexpr char OWN_CURSOR[] = "\033[0 q";
// Leaving undoes all of it and shows the cursor; also what the crash handlers write. The key
// decoder puts the terminal's cursor keys and keypad in application mode and takes them out again
// only when it is stopped, which a crash never gets to: normal cursor keys and numeric keypad here.
constexpr char LEAVE_MODES[] = "\033[?1006l\033[?1000l\033[m\033[?25h\033[?1l\033>";
constexpr char LEAVE_SCREEN[] = "\033[?1049l\033[23;0t";

std::string EnterSequence(bool save_title, bool cursor_shapes) {
  std::string out = save_title ? SAVE_TITLE : "";
  out += SCREEN_MODES;
  if (cursor_shapes) out += BAR_CURSOR;
  return out;
}

std::string LeaveSequence(bool cursor_shapes) {
  std::string out = LEAVE_MODES;
  if (cursor_shapes) out += OWN_CURSOR;
  return out + LEAVE_SCREEN;
}

// Whether the terminal named by $TERM takes cursor shapes: its terminfo entry has the Ss
// capability (DECSCUSR).
bool TerminalHasCursorShapes() {
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0') return false;
  unibi_term* entry = unibi_from_term(term);
  if (entry == nullptr) return false;
  bool found = false;
  for (size_t i = 0; i < unibi_count_ext_str(entry) && !found; ++i) {
    const char* name = unibi_get_ext_str_name(entry, i);
    found = name != nullptr && std::strcmp(name, "Ss") == 0 && unibi_get_ext_str(entry, i);
  }
  unibi_destroy(entry);
  return found;
}

// ---- State the signal handlers see
// --------------------------------------------------------------- One terminal console is live at a
// time; its handlers may use only these.
TFileDescriptor signal_pipe_read;
TFileDescriptor signal_pipe_write;
volatile sig_atomic_t restore_armed = 0;
volatile sig_atomic_t continue_count = 0;  // SIGCONTs taken
char restore_sequence[128];
size_t restore_length = 0;
int restore_fd = -1;
int restore_termios_fd = -1;
termios restore_termios{};
bool restore_have_termios = false;

// Signals that end the run as the window's Close command; a terminal in raw mode raises SIGINT only
// when someone sends it.
constexpr int CLOSE_SIGNALS[] = {SIGHUP, SIGTERM, SIGINT};
// Signals that end the run by their default action: the terminal is given back first. Ctrl+\ and
// the like raise none of them in raw mode, but kill can.
constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGABRT, SIGBUS,  SIGFPE,  SIGILL, SIGQUIT,
                                 SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ};
// Signals the console handles itself: a resize, a stop asked for, a continue.
constexpr int CONSOLE_SIGNALS[] = {SIGWINCH, SIGTSTP, SIGCONT};
struct sigaction saved_close_actions[std::size(CLOSE_SIGNALS)];
struct sigaction saved_console_actions[std::size(CONSOLE_SIGNALS)];
struct sigaction saved_crash_actions[std::size(CRASH_SIGNALS)];
bool atexit_installed = false;
// The console in full screen, for an exit() that skips its destructor.
TTerminalConsole* live_console = nullptr;

void RestoreTerminalNow() {
  if (!restore_armed) return;
  restore_armed = 0;
  ssize_t ignored = write(restore_fd, restore_sequence, restore_length);
  (void)ignored;
  if (restore_have_termios) tcsetattr(restore_termios_fd, TCSAFLUSH, &restore_termios);
}

void NoteSignal(int signal_number) {
  int saved_errno = errno;
  if (signal_number == SIGCONT) continue_count = continue_count + 1;
  char byte = static_cast<char>(signal_number);
  ssize_t ignored = write(signal_pipe_write.Get(), &byte, 1);
  (void)ignored;
  errno = saved_errno;
}

void CrashHandler(int signal_number, siginfo_t* info, void* /*context*/) {
  RestoreTerminalNow();
  for (size_t i = 0; i < std::size(CRASH_SIGNALS); ++i)
    if (CRASH_SIGNALS[i] == signal_number)
      sigaction(signal_number, &saved_crash_actions[i], nullptr);
  // A fault re-executes its instruction on return and meets the previous handler (or the default
  // action); any other signal, and a fault that was sent, is raised again.
  const bool fault = signal_number == SIGSEGV || signal_number == SIGBUS ||
                     signal_number == SIGFPE || signal_number == SIGILL;
  if (!fault || info == nullptr || info->si_code <= 0) raise(signal_number);
}

void RestoreAtExit() {
  if (live_console != nullptr) live_console->EndFullScreen();
  RestoreTerminalNow();
}

void InstallSignalHandlers() {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    signal_pipe_read.Reset(fds[0]);
    signal_pipe_write.Reset(fds[1]);
  }
  struct sigaction note {};
  note.sa_handler = NoteSignal;
  sigemptyset(&note.sa_mask);
  note.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(CLOSE_SIGNALS); ++i)
    sigaction(CLOSE_SIGNALS[i], &note, &saved_close_actions[i]);
  for (size_t i = 0; i < std::size(CONSOLE_SIGNALS); ++i)
    sigaction(CONSOLE_SIGNALS[i], &note, &saved_console_actions[i]);

  struct sigaction crash {};
  crash.sa_sigaction = CrashHandler;
  sigemptyset(&crash.sa_mask);
  crash.sa_flags = SA_SIGINFO | SA_NODEFER;
  for (size_t i = 0; i < std::size(CRASH_SIGNALS); ++i)
    sigaction(CRASH_SIGNALS[i], &crash, &saved_crash_actions[i]);
  if (!atexit_installed) atexit_installed = std::atexit(RestoreAtExit) == 0;
}

void RemoveSignalHandlers() {
  for (size_t i = 0; i < std::size(CRASH_SIGNALS); ++i)
    sigaction(CRASH_SIGNALS[i], &saved_crash_actions[i], nullptr);
  for (size_t i = 0; i < std::size(CLOSE_SIGNALS); ++i)
    sigaction(CLOSE_SIGNALS[i], &saved_close_actions[i], nullptr);
  for (size_t i = 0; i < std::size(CONSOLE_SIGNALS); ++i)
    sigaction(CONSOLE_SIGNALS[i], &saved_console_actions[i], nullptr);
  signal_pipe_read.Reset();
  signal_pipe_write.Reset();
}

// Black on white as near as the terminal's palette comes: 256-colour black and bright white,
// else the bright white of 16-colour terminals, else the 8-colour white (often light grey).
std::string ColoursForTerminal() {
  const char* term = std::getenv("TERM");
  const char* colorterm = std::getenv("COLORTERM");
  std::string name = term != nullptr ? term : "";
  if (colorterm != nullptr || name.find("256") != std::string::npos ||
      name.find("direct") != std::string::npos)
    return "\033[0;38;5;16;48;5;231m";
  if (name.find("16color") != std::string::npos || name.rfind("xterm", 0) == 0 ||
      name.rfind("tmux", 0) == 0)
    return "\033[0;30;107m";
  if (name == "dumb" || name.empty()) return "\033[0;7m";
  return "\033[0;30;47m";
}

void AppendCursorTo(std::string& out, int col, int row) {
  out += "\033[";
  out += std::to_string(row + 1);
  out += ';';
  out += std::to_string(col + 1);
  out += 'H';
}

// Terminal text from the console's own bytes (a title, a message box line): code page 1252 to
// UTF-8, control codes as the placeholder.
std::string TerminalText(const std::string& text) {
  std::string out;
  for (char c : text) AppendCellGlyph(out, static_cast<uint8_t>(c));
  return out;
}

}  // namespace

TTerminalConsole::TTerminalConsole(int in_fd, int out_fd) : InFd(in_fd), OutFd(out_fd) {}

TTerminalConsole::~TTerminalConsole() { EndFullScreen(); }

void TTerminalConsole::EndFullScreen() {
  if (FullScreen) {
    Flush();
    LeaveFullScreen();
  }
  // Boxes drawn on the alternate screen vanish with it; their text stays in the scrollback.
  for (const std::string& line : BoxLog) std::fwrite(line.data(), 1, line.size(), stderr);
  BoxLog.clear();
  std::fflush(stderr);
}

void TTerminalConsole::SetRawMode(bool save_modes) {
  if (save_modes) HaveTermios = tcgetattr(InFd, &SavedTermios) == 0;
  restore_termios = SavedTermios;
  restore_have_termios = HaveTermios;
  if (!HaveTermios) return;
  // Raw: every key reaches the program, Control+C, Control+S and Control+Z included.
  termios raw = SavedTermios;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(InFd, TCSAFLUSH, &raw);
}

void TTerminalConsole::EnterFullScreen() {
  if (FullScreen) return;
  SetRawMode(true);
  CursorShapes = TerminalHasCursorShapes();
  const std::string leave = LeaveSequence(CursorShapes);
  restore_length = std::min(leave.size(), sizeof restore_sequence);
  std::memcpy(restore_sequence, leave.data(), restore_length);
  restore_fd = OutFd;
  restore_termios_fd = InFd;
  InstallSignalHandlers();
  restore_armed = 1;
  FullScreen = true;
  live_console = this;

  WriteAll(EnterSequence(true, CursorShapes));
  Keys = NewTerminalKeyDecoder(InFd, nullptr);
  GridColours = ColoursForTerminal();
  ReadTerminalSize();
  FullRepaint = true;
  Dirty = true;
}

void TTerminalConsole::LeaveFullScreen() {
  if (!FullScreen) return;
  Keys.reset();
  RestoreTerminalNow();
  RemoveSignalHandlers();
  FullScreen = false;
  if (live_console == this) live_console = nullptr;
}

void TTerminalConsole::Suspend() {
  if (!FullScreen) return;
  if (Keys != nullptr) termkey_stop(Keys.get());
  RestoreTerminalNow();
  // Stopped by the default action, unless the kernel discards it (a process group no shell
  // controls, which nobody would continue): then the program goes on at once.
  struct sigaction stop {};
  struct sigaction ours {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTSTP, &stop, &ours);
  const sig_atomic_t continues = continue_count;
  raise(SIGTSTP);
  sigaction(SIGTSTP, &ours, nullptr);
  ContinuesToSkip += continue_count - continues;
  TakeTerminalAgain(true);
}

void TTerminalConsole::TakeTerminalAgain(bool with_title) {
  if (!FullScreen) return;
  // After our own stop the shell's modes are the ones to give back at the end.
  SetRawMode(with_title);
  restore_armed = 1;
  WriteAll(EnterSequence(with_title, CursorShapes));
  if (Keys != nullptr) {
    termkey_stop(Keys.get());
    termkey_start(Keys.get());
  }
  ReadTerminalSize();
  FullRepaint = true;
  TitleDirty = true;
  Dirty = true;
  ShownCaretCol = ShownCaretRow = -1;
  RepaintPending = true;
  ++TakenAgain;
}

void TTerminalConsole::ReadTerminalSize() {
  winsize size{};
  if (ioctl(OutFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    TermCols = size.ws_col;
    TermRows = size.ws_row;
  }
}

// ^TConsoleFrontEnd

void TTerminalConsole::CreateWindow(const std::string& title, int cols, int rows) {
  Title = title;
  TitleDirty = true;
  Cols = std::max(cols, 1);
  Rows = std::max(rows, 1);
  Grid.assign(static_cast<size_t>(Cols) * Rows, ' ');
  Shown.assign(Grid.size(), -1);
  CaretCol = CaretRow = 0;
  CaretVisible = false;
  EnterFullScreen();
  FullRepaint = true;
  Dirty = true;
}

void TTerminalConsole::ShowWindow() { Dirty = true; }

// The last picture stays up until the front end goes, so that a box at the end of the run is shown
// over the console as it was.
void TTerminalConsole::DestroyWindow() { Flush(); }

void TTerminalConsole::DrawCells(int col, int row, std::span<const uint8_t> cells) {
  if (row < 0 || row >= Rows || col < 0 || col >= Cols) return;
  size_t count = std::min(cells.size(), static_cast<size_t>(Cols - col));
  std::copy_n(cells.begin(), count, Grid.begin() + static_cast<ptrdiff_t>(row) * Cols + col);
  Dirty = true;
}

void TTerminalConsole::SetCaret(int col, int row, bool visible) {
  CaretCol = std::clamp(col, 0, std::max(Cols - 1, 0));
  CaretRow = std::clamp(row, 0, std::max(Rows - 1, 0));
  CaretVisible = visible;
  Dirty = true;
}

void TTerminalConsole::Beep() {
  BeepPending = true;
  Dirty = true;
}

void TTerminalConsole::KeyAwaited(bool awaited) {
  if (awaited) Flush();
}

// ---- Frames ------------------------------------------------------------------------------------

void TTerminalConsole::PlanView() {
  const int note_row = NoteRow;
  ViewRows = std::min(TermRows, Rows);
  NoteRow = -1;
  if (TermCols < Cols || TermRows < Rows) {
    if (TermRows > Rows) {
      NoteRow = Rows;  // below the grid
    } else if (TermRows >= 2) {
      ViewRows = TermRows - 1;
      NoteRow = TermRows - 1;
    }  // one row: the caret's row comes first
  }
  if (NoteRow != note_row) FullRepaint = true;
}

void TTerminalConsole::FollowCaret() {
  PlanView();
  int view_row = ViewRow, view_col = ViewCol;
  if (ViewRows >= Rows) {
    view_row = 0;
  } else {
    if (CaretRow < view_row) view_row = CaretRow;
    if (CaretRow >= view_row + ViewRows) view_row = CaretRow - ViewRows + 1;
    view_row = std::clamp(view_row, 0, Rows - ViewRows);
  }
  if (TermCols >= Cols) {
    view_col = 0;
  } else {
    if (CaretCol < view_col) view_col = CaretCol;
    if (CaretCol >= view_col + TermCols) view_col = CaretCol - TermCols + 1;
    view_col = std::clamp(view_col, 0, Cols - TermCols);
  }
  if (view_row != ViewRow || view_col != ViewCol) {
    ViewRow = view_row;
    ViewCol = view_col;
    FullRepaint = true;
  }
}

void TTerminalConsole::ComposeFrame(std::string& out) {
  if (Grid.empty()) return;
  FollowCaret();
  if (FullRepaint) {
    // The terminal's own colours outside the grid.
    out += "\033[m\033[H\033[2J";
    std::fill(Shown.begin(), Shown.end(), -1);
    FullRepaint = false;
    if (NoteRow >= 0) {
      std::string note = "This terminal (" + std::to_string(TermCols) + "x" +
                         std::to_string(TermRows) + ") is smaller than the console (" +
                         std::to_string(Cols) + "x" + std::to_string(Rows) + ")";
      note.resize(std::min(note.size(), static_cast<size_t>(TermCols)));
      AppendCursorTo(out, 0, NoteRow);
      out += "\033[0;7m" + note + "\033[m";
    }
  }
  if (TitleDirty) {
    std::string title = TerminalText(Title);
    out += "\033]0;" + title + "\a\033]2;" + title + "\a";
    TitleDirty = false;
  }
  bool coloured = false;
  int last_row = std::min(Rows, ViewRow + ViewRows);
  int last_col = std::min(Cols, ViewCol + TermCols);
  for (int row = ViewRow; row < last_row; ++row) {
    const uint8_t* cells = &Grid[static_cast<size_t>(row) * Cols];
    int16_t* shown = &Shown[static_cast<size_t>(row) * Cols];
    int col = ViewCol;
    while (col < last_col) {
      if (shown[col] == cells[col]) {
        ++col;
        continue;
      }
      if (!coloured) {
        out += "\033[?25l";
        out += GridColours;
        coloured = true;
      }
      AppendCursorTo(out, col - ViewCol, row - ViewRow);
      // A run goes on over up to three unchanged cells: cheaper than a new cursor position.
      int end = col;
      int same = 0;
      while (end < last_col && same <= 3) {
        same = shown[end] == cells[end] ? same + 1 : 0;
        ++end;
      }
      end -= same;
      for (; col < end; ++col) {
        AppendCellGlyph(out, cells[col]);
        shown[col] = cells[col];
      }
    }
  }
  if (coloured) out += "\033[m";
  if (BeepPending) {
    out += '\a';
    BeepPending = false;
  }
  bool caret_in_view =
      CaretRow >= ViewRow && CaretRow < last_row && CaretCol >= ViewCol && CaretCol < last_col;
  bool caret_shown = CaretVisible && caret_in_view;
  if (out.empty() && caret_shown == ShownCaretVisible && CaretCol == ShownCaretCol &&
      CaretRow == ShownCaretRow)
    return;
  AppendCursorTo(out, CaretCol - ViewCol, CaretRow - ViewRow);
  out += caret_shown ? "\033[?25h" : "\033[?25l";
  ShownCaretVisible = caret_shown;
  ShownCaretCol = CaretCol;
  ShownCaretRow = CaretRow;
}

void TTerminalConsole::Flush() {
  if (!FullScreen) return;
  LastFrame = TClock::now();
  if (!Dirty && !FullRepaint) return;
  std::string out;
  ComposeFrame(out);
  Dirty = false;
  WriteAll(out);
}

void TTerminalConsole::WriteAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(OutFd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd out{OutFd, POLLOUT, 0};
      poll(&out, 1, 100);
    } else {
      return;  // the terminal is gone; the hang-up reaches us as a signal
    }
  }
}

// ---- Input -------------------------------------------------------------------------------------

void TTerminalConsole::TakeSignals() {
  if (!signal_pipe_read.Valid()) return;
  char signals[64];
  ssize_t n;
  while ((n = read(signal_pipe_read.Get(), signals, sizeof signals)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (signals[i] == SIGWINCH) {
        ResizePending = true;
      } else if (signals[i] == SIGTSTP) {
        Suspend();
      } else if (signals[i] == SIGCONT) {
        // A stop we did not see (SIGSTOP) may have let the shell change the terminal.
        if (ContinuesToSkip > 0)
          --ContinuesToSkip;
        else
          TakeTerminalAgain(false);
      } else {
        ClosePending = true;
      }
    }
  }
}

void TTerminalConsole::ReadInput() {
  if (Keys == nullptr || InputEnded) return;
  TermKeyResult result = termkey_advisereadable(Keys.get());
  if (result == TERMKEY_RES_EOF ||
      (result == TERMKEY_RES_ERROR && errno != EINTR && errno != EAGAIN))
    InputEnded = true;
}

bool TTerminalConsole::WaitForInput(int timeout_ms, std::span<const pollfd> wake_on) {
  std::vector<pollfd> fds = {{signal_pipe_read.Get(), POLLIN, 0}, {InFd, POLLIN, 0}};
  const bool keys = Keys != nullptr && !InputEnded;
  if (!keys) fds[1].fd = -1;  // poll skips it
  fds.insert(fds.end(), wake_on.begin(), wake_on.end());
  if (EscapeWaiting) timeout_ms = std::min(timeout_ms, MillisecondsUntil(EscapeDeadline));
  int ready = poll(fds.data(), fds.size(), timeout_ms);
  if (ready <= 0) return false;
  if (fds[0].revents & POLLIN) TakeSignals();
  if (keys && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) ReadInput();
  return std::any_of(fds.begin() + 2, fds.end(), [](const pollfd& fd) { return fd.revents != 0; });
}

namespace {

// Ctrl+], the escape key of the console.
bool IsEscapeKey(const TermKeyKey& key) {
  return key.type == TERMKEY_TYPE_UNICODE && key.code.codepoint == ']' &&
         (key.modifiers & TERMKEY_KEYMOD_CTRL) != 0 && (key.modifiers & TERMKEY_KEYMOD_ALT) == 0;
}

// The next complete key from decoder; a lone ESC (or any prefix of a sequence) becomes a key of
// its own once the decoder's wait time has passed with nothing after it. The end of the input
// (a read of no bytes, the keys before it taken) sets ended.
bool NextKey(TermKey* decoder, TermKeyKey& key, bool& escape_waiting,
             std::chrono::steady_clock::time_point& escape_deadline, bool& ended) {
  if (decoder == nullptr) return false;
  TermKeyResult result = termkey_getkey(decoder, &key);
  if (result == TERMKEY_RES_KEY) {
    escape_waiting = false;
    return true;
  }
  if (result == TERMKEY_RES_EOF) ended = true;
  if (result != TERMKEY_RES_AGAIN) {
    escape_waiting = false;
    return false;
  }
  auto now = std::chrono::steady_clock::now();
  if (!escape_waiting) {
    escape_waiting = true;
    escape_deadline = now + std::chrono::milliseconds(termkey_get_waittime(decoder));
    return false;
  }
  if (now < escape_deadline) return false;
  escape_waiting = false;
  return termkey_getkey_force(decoder, &key) == TERMKEY_RES_KEY;
}

}  // namespace

void TTerminalConsole::PollInput(TInputSink& sink, int wait_ms) { WaitInput(sink, wait_ms, {}); }

// wait_ms -1 waits until something comes: a key, a signal, one of wake_on, or the next frame due.
void TTerminalConsole::WaitInput(TInputSink& sink, int wait_ms, std::span<const pollfd> wake_on) {
  if (!FullScreen) {
    // The terminal is not ours (suspended, or never taken): only the descriptors end the wait.
    constexpr int ASIDE_WAIT_MS = 50;
    const int wait = wait_ms < 0 ? ASIDE_WAIT_MS : wait_ms;
    if (wait > 0) poll(const_cast<pollfd*>(wake_on.data()), wake_on.size(), wait);
    return;
  }
  auto now = TClock::now();
  // The server polls between every two requests; looking at the terminal once a millisecond
  // keeps a key as quick and spares a system call per request.
  if (wait_ms == 0 && !EscapeWaiting && now - LastInputCheck < std::chrono::milliseconds(1)) {
    if (Dirty && now - LastFrame >= std::chrono::milliseconds(FRAME_INTERVAL_MS)) Flush();
    return;
  }
  LastInputCheck = now;
  const auto deadline =
      wait_ms < 0 ? TClock::time_point::max() : now + std::chrono::milliseconds(wait_ms);
  bool reported = false;
  for (;;) {
    if (WaitForInput(0, wake_on)) reported = true;
    if (ResizePending || RepaintPending) {
      ResizePending = RepaintPending = false;
      ReadTerminalSize();
      FullRepaint = true;
      Dirty = true;
      sink.RepaintNeeded();
      reported = true;
    }
    if (ClosePending) {
      ClosePending = false;
      EndReported = true;  // a hang-up also ends the input: one Close for both
      sink.CloseCommand();
      reported = true;
    }
    TermKeyKey key;
    while (NextKey(Keys.get(), key, EscapeWaiting, EscapeDeadline, InputEnded)) {
      if (key.type == TERMKEY_TYPE_MOUSE) {
        TermKeyMouseEvent event;
        int button = 0, line = 0, column = 0;
        termkey_interpret_mouse(Keys.get(), &key, &event, &button, &line, &column);
        if (event == TERMKEY_MOUSE_PRESS) LastButton = button;
        if (event == TERMKEY_MOUSE_RELEASE && button == 0) button = LastButton;
        int col = column - 1 + ViewCol, row = line - 1 + ViewRow;
        if ((event == TERMKEY_MOUSE_PRESS || event == TERMKEY_MOUSE_RELEASE) &&
            (button == 1 || button == 3) && col >= 0 && col < Cols && row >= 0 && row < Rows &&
            col - ViewCol < TermCols && row - ViewRow < ViewRows) {
          TMouseEvent mouse;
          mouse.Button = button == 1 ? TMouseButton::Left : TMouseButton::Right;
          mouse.Down = event == TERMKEY_MOUSE_PRESS;
          mouse.Col = col;
          mouse.Row = row;
          mouse.Modifiers.Shift = (key.modifiers & TERMKEY_KEYMOD_SHIFT) != 0;
          mouse.Modifiers.Control = (key.modifiers & TERMKEY_KEYMOD_CTRL) != 0;
          mouse.Modifiers.Alt = (key.modifiers & TERMKEY_KEYMOD_ALT) != 0;
          sink.MouseButton(mouse);
          reported = true;
        }
      } else if (TakeEscapeKey(IsEscapeKey(key),
                               key.type == TERMKEY_TYPE_UNICODE && key.modifiers == 0
                                   ? static_cast<uint32_t>(key.code.codepoint)
                                   : 0,
                               sink, reported)) {
      } else if (ReportTermKey(key, sink)) {
        reported = true;
      }
    }
    // A terminal that went away without a hang-up signal closes the window once.
    if (InputEnded && !EndReported) {
      EndReported = true;
      sink.CloseCommand();
      reported = true;
    }
    if (Dirty && TClock::now() - LastFrame >= std::chrono::milliseconds(FRAME_INTERVAL_MS)) Flush();
    if (reported) return;
    int left_ms = MillisecondsUntil(deadline);
    if (left_ms <= 0) return;
    if (Dirty)
      left_ms = std::min(
          left_ms, MillisecondsUntil(LastFrame + std::chrono::milliseconds(FRAME_INTERVAL_MS)));
    if (WaitForInput(left_ms, wake_on)) reported = true;
  }
}

// ---- The escape key ----------------------------------------------------------------------------

bool TTerminalConsole::TakeEscapeKey(bool escape_key, uint32_t plain, TInputSink& sink,
                                     bool& reported) {
  if (!EscapeMenuOpen) {
    if (!escape_key) return false;
    EscapeMenuOpen = true;
    std::string out = "\033[?25l";
    AppendCursorTo(out, 0, TermRows - 1);
    std::string menu = std::string(ESCAPE_MENU).substr(0, static_cast<size_t>(TermCols));
    menu.resize(static_cast<size_t>(TermCols), ' ');
    out += "\033[0;7m" + menu + "\033[0m";
    WriteAll(out);
    ShownCaretVisible = false;  // the next frame puts the caret back
    return true;
  }
  EscapeMenuOpen = false;
  FullRepaint = true;  // the menu's row is drawn again
  Dirty = true;
  reported = true;
  if (escape_key) return false;  // pressed twice: the network gets it
  if (plain == 'q' || plain == 'Q') sink.CloseCommand();
  if (plain == 'p' || plain == 'P') sink.PostMortemAsked();
  Flush();
  return true;
}

void TTerminalConsole::ShowReport(const std::string& title, const std::string& text) {
  if (!FullScreen) return TConsoleFrontEnd::ShowReport(title, text);
  if (Keys != nullptr) termkey_stop(Keys.get());
  RestoreTerminalNow();
  std::string out = "\r\n" + title + ":\r\n";
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  if (!text.empty() && text.back() != '\n') out += "\r\n";
  out += "Press Enter to go back to the console.";
  WriteAll(out);
  for (char c = 0; c != '\n' && c != '\r';) {
    const ssize_t got = read(InFd, &c, 1);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;
    if (got < 0 && errno == EAGAIN) {
      pollfd readable{InFd, POLLIN, 0};
      poll(&readable, 1, -1);
    }
  }
  TakeTerminalAgain(false);
  Flush();
}

// ---- Message boxes -----------------------------------------------------------------------------

namespace {

std::vector<std::string> BoxLines(const std::string& text, size_t width) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.emplace_back();
      continue;
    }
    if (lines.back().size() >= width) lines.emplace_back();
    lines.back() += c;
  }
  return lines;
}

}  // namespace

void TTerminalConsole::DrawMessageBox(const std::string& caption,
                                      const std::vector<std::string>& lines) {
  constexpr char OK_HINT[] = "[ OK ]";
  int area_cols = std::min(TermCols, Cols > 0 ? Cols : TermCols);
  int area_rows = std::min(TermRows, Rows > 0 ? Rows : TermRows);
  size_t inner = std::max(caption.size() + 2, sizeof OK_HINT - 1);
  for (const std::string& line : lines) inner = std::max(inner, line.size());
  inner = std::min(inner, static_cast<size_t>(std::max(area_cols - 4, 1)));
  int width = static_cast<int>(inner) + 4;
  int shown_lines = std::min(static_cast<int>(lines.size()), std::max(area_rows - 4, 0));
  int height = shown_lines + 4;
  int left = std::max((area_cols - width) / 2, 0);
  int top = std::max((area_rows - height) / 2, 0);

  std::string out = "\033[?25l\033[0;1m";
  std::string title = caption.substr(0, inner - std::min(inner, size_t{2}));
  std::string bar;
  AppendCursorTo(out, left, top);
  out += "\u250C\u2500 ";
  out += TerminalText(title);
  out += ' ';
  for (size_t i = title.size() + 3; i < inner + 2; ++i) out += "\u2500";
  out += "\u2510";
  auto row_line = [&](int row, const std::string& text, bool centred) {
    AppendCursorTo(out, left, row);
    std::string body = text.substr(0, inner);
    size_t pad = inner - body.size();
    size_t before = centred ? pad / 2 : 0;
    out += "\u2502 ";
    out += std::string(before, ' ');
    out += TerminalText(body);
    out += std::string(pad - before, ' ');
    out += " \u2502";
  };
  for (int i = 0; i < shown_lines; ++i) row_line(top + 1 + i, lines[static_cast<size_t>(i)], false);
  row_line(top + 1 + shown_lines, "", false);
  row_line(top + 2 + shown_lines, OK_HINT, true);
  AppendCursorTo(out, left, top + 3 + shown_lines);
  out += "\u2514";
  for (size_t i = 0; i < inner + 2; ++i) out += "\u2500";
  out += "\u2518\033[m";
  WriteAll(out);
}

int TTerminalConsole::ShowMessageBox(const std::string& caption, const std::string& text,
                                     unsigned flags) {
  if (!FullScreen) return BoxOnStandardError(caption, text, flags);
  BoxLog.push_back(BoxLogLine(caption, text));
  Flush();
  auto draw = [&] {
    int area_cols = std::min(TermCols, Cols > 0 ? Cols : TermCols);
    DrawMessageBox(caption, BoxLines(text, static_cast<size_t>(std::max(area_cols - 4, 1))));
  };
  draw();
  int taken_again = TakenAgain;
  for (;;) {
    WaitForInput(1000);
    // After a stop the window's repaint is asked for by the next poll; the box is drawn again now.
    if (ResizePending || taken_again != TakenAgain) {
      ResizePending = false;
      taken_again = TakenAgain;
      ReadTerminalSize();
      FullRepaint = true;
      Dirty = true;
      Flush();
      draw();
    }
    if (ClosePending || InputEnded) break;  // the close itself is reported by the next poll
    TermKeyKey key;
    bool dismissed = false;
    while (NextKey(Keys.get(), key, EscapeWaiting, EscapeDeadline, InputEnded)) {
      bool space = key.type == TERMKEY_TYPE_UNICODE && key.code.codepoint == ' ';
      bool sym = key.type == TERMKEY_TYPE_KEYSYM &&
                 (key.code.sym == TERMKEY_SYM_ENTER || key.code.sym == TERMKEY_SYM_KPENTER ||
                  key.code.sym == TERMKEY_SYM_ESCAPE || key.code.sym == TERMKEY_SYM_SPACE);
      if (space || sym) dismissed = true;
    }
    if (dismissed) break;
  }
  FullRepaint = true;
  Dirty = true;
  Flush();
  return UnansweredBox(flags);
}
