/*
 * Provides a small set of Windows-style window calls over a console front end. The free functions
 * at the end forward to the current TWindowSystem, which holds the windows, the message queue, the
 * display contexts, the keyboard state and the caret. Input from the front end is queued as
 * messages; PeekMessage takes them out, DispatchMessage hands them to the window's procedure, and
 * DefWindowProc supplies the default handling. Text lives in a grid of character cells in each
 * window, and a window marked OnFrontEnd is drawn on the display as well.
 */
#include "platform/window/windowlayer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/console/cp1252.h"
#include "platform/runtime/ticks.h"

// Contexts are pooled: GetDC reuses released ones, and InUse tells a held context from a pooled
// one. Font is kept so that SelectObject can return the previous object; TextOut does not look at
// it.
struct TDisplayContext {
  HWND Window = nullptr;  // nullptr: the screen
  HGDIOBJ Font = SYSTEM_FIXED_FONT_OBJECT;
  bool InUse = false;
};

namespace {

// The system that the free functions act on. The constructor sets it and the destructor puts back
// the one before.
TWindowSystem* current_system = nullptr;

// Key messages' LPARAM bit 29: Alt was held.
constexpr LPARAM KF_ALTDOWN_BIT = 1 << 29;
constexpr int DEFAULT_WINDOW_WIDTH = 648;
constexpr int DEFAULT_WINDOW_HEIGHT = 432;
constexpr int DUMP_COLS = 80;
constexpr int DUMP_ROWS = 25;

// Rounds towards minus infinity, where plain division would round towards 0: with b = 8, a = -1
// gives -1 and a = -9 gives -2. So a pixel just before the grid falls in cell -1 and not in cell
// 0. b must be positive.
int FloorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int CellCol(int x) { return FloorDiv(x - GRID_MARGIN, SYSTEM_FONT_WIDTH); }
int CellRow(int y) { return FloorDiv(y - GRID_MARGIN, SYSTEM_FONT_HEIGHT); }
// Window coordinates are 16 bits wide; a value out of range stops at the limit instead of
// wrapping, so 40000 becomes 32767.
int16_t Clamp16(int v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

}  // namespace

// display_ and transcript_ read front_end_, and members are initialized in the order of their
// declaration, so front_end_ has to be declared before them. previous_ is saved before the body
// replaces current_system.
TWindowSystem::TWindowSystem(std::unique_ptr<TConsoleFrontEnd> front_end)
    : front_end_(std::move(front_end)),
      display_(front_end_->Display()),
      transcript_(front_end_->Transcript()),
      previous_(current_system) {
  current_system = this;
}

// Systems nest, so they have to be destroyed in the reverse order of their creation for the right
// one to become current again.
TWindowSystem::~TWindowSystem() { current_system = previous_; }

void TWindowSystem::FinishOpening() {
  front_end_->FinishOpening();
  // Fetched again, as the front end may return a different display once it has finished opening.
  display_ = front_end_->Display();
}

int TWindowSystem::MessageBox(const std::string& text, const std::string& caption, unsigned flags) {
  // The front end takes the caption first and the text second, the other way round from this
  // method.
  return front_end_->ShowMessageBox(caption, text, flags);
}

TWindowSystem* TWindowSystem::Current() { return current_system; }

// console_window_ keeps pointing at the window after it is destroyed, so input and drawing
// decisions go through this check of Alive.
TPlatformWindow* TWindowSystem::MainConsole() const {
  return console_window_ && console_window_->Alive ? console_window_ : nullptr;
}

bool TWindowSystem::DumpScreen(const std::string& path) const {
  // Uses console_window_ and not MainConsole, so that the last screen can still be written after
  // its window is destroyed. With no console window at all there is nothing to write, which counts
  // as success.
  if (!console_window_) return true;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const TPlatformWindow& w = *console_window_;
  std::string text;
  // The dump has a fixed shape whatever the window's size: 25 lines of 80 characters, then the
  // cursor line. A smaller grid is filled up with spaces and a larger one is cut.
  for (int row = 0; row < DUMP_ROWS; ++row) {
    for (int col = 0; col < DUMP_COLS; ++col)
      text += row < w.Rows && col < w.Cols ? static_cast<char>(w.Cells[row * w.Cols + col]) : ' ';
    text += '\n';
  }
  text += "cursor " + std::to_string(w.CaretCol) + " " + std::to_string(w.CaretRow) + "\n";
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose comes first in the condition so that the file is closed even after a short write. Its
  // result matters too, as buffered data may fail to reach the disk only then.
  return std::fclose(file) == 0 && written;
}

// ---- Windows -----------------------------------------------------------------------------------

HWND TWindowSystem::CreateWindow(const std::string& title, uint32_t style, int x, int y, int width,
                                 int height, TWindowProcedure* procedure) {
  // A forced failure serves for one call: the flag is cleared here, so the next creation goes
  // ahead.
  if (fail_next_create_) {
    fail_next_create_ = false;
    return nullptr;
  }
  // A default x settles y as well, and a default width settles the height; the caller's y or
  // height is then ignored.
  if (x == CW_USEDEFAULT) x = y = 0;
  if (width == CW_USEDEFAULT) {
    width = DEFAULT_WINDOW_WIDTH;
    height = DEFAULT_WINDOW_HEIGHT;
  }
  // The height has to hold the caption and the bottom frame, which keeps client_height from going
  // negative.
  if (width <= 0 || height < CAPTION_HEIGHT + BOTTOM_FRAME_HEIGHT) return nullptr;
  auto window = std::make_unique<TPlatformWindow>();
  window->Title = title;
  window->Style = style;
  window->Outer = {Clamp16(x), Clamp16(y), Clamp16(x + width), Clamp16(y + height)};
  window->Procedure = procedure;
  const int client_height = height - CAPTION_HEIGHT - BOTTOM_FRAME_HEIGHT;
  // Only whole cells count. A window narrower than the margin would give a negative number, so the
  // count is held at 0.
  window->Cols = std::max(0, CellCol(width));
  window->Rows = std::max(0, CellRow(client_height));
  window->Cells.assign(static_cast<size_t>(window->Cols) * window->Rows, ' ');
  // Taken before the move below, which leaves the unique_ptr empty. The handle is the object's own
  // address and stays the same when windows_ grows.
  HWND handle = window.get();
  windows_.push_back(std::move(window));
  // The first window with a usable grid becomes the console window, and a later one can take over
  // once that is destroyed. Other windows keep their cells in memory without being drawn.
  if (!MainConsole() && handle->Cols > 0 && handle->Rows > 0) {
    handle->OnFrontEnd = true;
    console_window_ = handle;
    if (display_) display_->CreateWindow(title, handle->Cols, handle->Rows);
  }
  // Sent after the window is in windows_, because SendMessage drops messages for a handle that
  // IsWindow does not know. The result is not looked at, so a procedure cannot refuse creation
  // through it.
  SendMessage(handle, WM_CREATE, 0, 0);
  return handle;
}

bool TWindowSystem::IsWindow(HWND window) const {
  // The console window, which most calls name, is always one of ours.
  if (window != nullptr && window == console_window_) return window->Alive;
  return window && window->Alive &&
         std::any_of(windows_.begin(), windows_.end(),
                     [window](const auto& w) { return w.get() == window; });
}

bool TWindowSystem::DestroyWindow(HWND window) {
  if (!IsWindow(window)) return false;
  // Sent while the window is still alive and has its procedure, so that the procedure can respond
  // and still use the handle.
  SendMessage(window, WM_DESTROY, 0, 0);
  // Has to come before Alive is cleared: UpdateCaret does nothing for a dead window, and the
  // display would go on showing the caret.
  if (caret_owner_ == window) DestroyCaret();
  // The object stays in windows_, so an old handle can still be checked. Messages queued for it
  // come out later and are dropped by SendMessage.
  window->Alive = false;
  // The object behind the procedure may be about to be deleted, as when TWindow's destructor calls
  // Destroy, so the pointer is dropped.
  window->Procedure = nullptr;
  if (window->OnFrontEnd && display_) display_->DestroyWindow();
  return true;
}

// Returns whether the window was visible before, not whether the call worked. Hiding only clears
// the flag; the display is not told.
bool TWindowSystem::ShowWindow(HWND window, int show_command) {
  if (!IsWindow(window)) return false;
  const bool was_visible = window->Visible;
  window->Visible = show_command != SW_HIDE;
  if (window->Visible) {
    window->NeedsPaint = true;
    if (window->OnFrontEnd && display_) display_->ShowWindow();
  }
  return was_visible;
}

void TWindowSystem::InvalidateWindow(HWND window) {
  // This is a flag and not a queued message, so several calls before the next paint lead to one
  // WM_PAINT.
  if (IsWindow(window)) window->NeedsPaint = true;
}

// ---- Messages ----------------------------------------------------------------------------------

void TWindowSystem::Post(const TQueued& queued) { queue_.push_back(queued); }

void TWindowSystem::PostMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  TQueued queued;
  queued.Msg = {window, message, wparam, lparam, GetTickCount(), cursor_};
  Post(queued);
}

// Applied when a message is taken out and not when the key arrives, so that GetKeyState agrees
// with the message being handled even if later keys are already queued. With Shift+A and then B
// waiting, Shift reads as down until B is taken.
void TWindowSystem::TakeKeyboardState(const TQueued& queued) {
  if (!queued.CarriesKeyState) return;
  // The down bits are rebuilt from each input message, so a key counts as down only until the next
  // such message is taken; no key-up is needed to clear it.
  for (uint8_t& state : key_state_) state &= 0x01;  // the toggles stay
  if (queued.Modifiers.Shift) key_state_[VK_SHIFT] |= 0x80;
  if (queued.Modifiers.Control) key_state_[VK_CONTROL] |= 0x80;
  if (queued.Modifiers.Alt) key_state_[VK_MENU] |= 0x80;
  if (queued.KeyDown) key_state_[queued.KeyDown] |= 0x80;
}

bool TWindowSystem::PeekMessage(TMsg& msg, HWND window, UINT first, UINT last, UINT remove) {
  // A timeout of 0 collects what input there is without waiting for more.
  front_end_->PollInput(*this, 0);
  auto matches = [&](HWND w, UINT message) {
    // A filter of 0 to 0 lets all messages through. A named window leaves out messages posted to
    // nullptr, WM_QUIT among them.
    return (!window || w == window) &&
           ((first == 0 && last == 0) || (message >= first && message <= last));
  };
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (!matches(it->Msg.Window, it->Msg.Message)) continue;
    msg = it->Msg;
    // Without PM_REMOVE the message stays queued and the keyboard state stays as it was, so
    // looking ahead has no side effect on either.
    if (remove & PM_REMOVE) {
      TakeKeyboardState(*it);
      // Erasing makes the iterator invalid, which is harmless only because msg is already copied
      // and the loop is left at once.
      queue_.erase(it);
    }
    return true;
  }
  // Paint flags are looked at only when no queued message matched, so painting waits until the
  // input is used up and many changes can share one paint.
  for (const auto& w : windows_) {
    if (!w->Alive || !w->NeedsPaint || !matches(w.get(), WM_PAINT)) continue;
    msg = {w.get(), WM_PAINT, 0, 0, GetTickCount(), cursor_};
    // Cleared as the message is taken; otherwise a procedure that does not call BeginPaint would
    // be given the same WM_PAINT again and again.
    if (remove & PM_REMOVE) w->NeedsPaint = false;
    return true;
  }
  return false;
}

bool TWindowSystem::GetMessage(TMsg& msg) {
  // The wait is cut into short turns, after each of which PeekMessage looks at the queue and the
  // paint flags again. The loop itself has no time limit.
  constexpr int WAIT_MS = 50;
  while (!PeekMessage(msg, nullptr, 0, 0, PM_REMOVE)) front_end_->PollInput(*this, WAIT_MS);
  return msg.Message != WM_QUIT;
}

void TWindowSystem::WaitMessage(std::span<const pollfd> wake_on, int wait_ms) {
  // Returns at once if a message or a paint is already pending, since waiting for new input would
  // hold that up. Nothing is taken out, so the caller has to follow with PeekMessage or
  // GetMessage.
  if (!queue_.empty()) return;
  for (const auto& w : windows_)
    if (w->Alive && w->NeedsPaint) return;
  front_end_->WaitInput(*this, wait_ms, wake_on);
}

LRESULT TWindowSystem::DispatchMessage(const TMsg& msg) {
  return SendMessage(msg.Window, msg.Message, msg.WParam, msg.LParam);
}

LRESULT TWindowSystem::SendMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The procedure is called directly, past the queue. A message for nullptr or a destroyed window
  // gives 0.
  if (!IsWindow(window)) return 0;
  if (!window->Procedure) return DefWindowProc(window, message, wparam, lparam);
  return window->Procedure->WindowProc(window, message, wparam, lparam);
}

LRESULT TWindowSystem::DefWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (!IsWindow(window)) return 0;
  switch (message) {
    case WM_SYSCOMMAND:
      // Windows keeps the low four bits of a system command for itself, so they are masked off
      // before comparing. WM_CLOSE goes through the window's own procedure, which can refuse; only
      // its default handling destroys the window.
      if ((wparam & 0xFFF0) == SC_CLOSE) SendMessage(window, WM_CLOSE, 0, 0);
      return 0;
    case WM_CLOSE: DestroyWindow(window); return 0;
    // The empty paint clears NeedsPaint, so a window without a paint response does not stay
    // marked.
    case WM_PAINT: {
      TPaintStruct paint;
      BeginPaint(window, paint);
      EndPaint(window, paint);
      return 0;
    }
    default: (void)lparam; return 0;
  }
}

// ---- Input from the front end ------------------------------------------------------------------

void TWindowSystem::KeyPressed(const TKeyStroke& key) {
  TPlatformWindow* window = MainConsole();
  // A virtual key of 0 stands for no key and is dropped.
  if (!window || key.VirtualKey == 0) return;
  // F10 is the menu key: it comes as a system key even without Alt.
  const bool system_key = key.Modifiers.Alt || key.VirtualKey == VK_F10;
  // The low 16 bits hold a repeat count of 1 and bits 16 to 23 the scan code, with the flags above
  // them: A (0x1E) gives 0x001E0001, before any flags.
  LPARAM lparam = 1 | static_cast<LPARAM>(ScanCodeOf(key.VirtualKey)) << 16;
  if (IsExtendedKey(key.VirtualKey)) lparam |= KF_EXTENDED_BIT;
  if (key.Modifiers.Alt) lparam |= KF_ALTDOWN_BIT;
  if (key.Repeat) lparam |= KF_REPEAT_BIT;
  TQueued queued;
  queued.Msg = {window,         system_key ? WM_SYSKEYDOWN : WM_KEYDOWN,
                key.VirtualKey, lparam,
                GetTickCount(), cursor_};
  queued.CarriesKeyState = true;
  queued.Modifiers = key.Modifiers;
  queued.KeyDown = key.VirtualKey;
  Post(queued);
}

void TWindowSystem::CharTyped(uint8_t c, TModifiers modifiers) {
  TKeyStroke stroke;
  // A character with a US key goes on as that key's stroke, so it gives the same messages as the
  // key itself: '!' becomes Shift+1.
  if (KeyStrokeForChar(c, stroke)) {
    // The character says already what Shift did (with Caps Lock on, Shift+A types a): the stroke
    // has Shift where the US key needs it for that character, whatever was held.
    stroke.Modifiers.Control |= modifiers.Control;
    stroke.Modifiers.Alt |= modifiers.Alt;
    KeyPressed(stroke);
    return;
  }
  // A character of code page 1252 that no US key types (é, £, €) comes as a VK_PACKET key that
  // carries it, as another keyboard layout would type it; a control code or an undefined byte
  // that no key gives is dropped.
  TPlatformWindow* window = MainConsole();
  if (!window || Cp1252ToUnicode(c) == 0 || c < 0x80) return;
  const bool system_key = modifiers.Alt;
  // The character takes the scan code's place, é (0xE9) giving 0x00E90001. ToAscii gives it back
  // when it is passed VK_PACKET and those bits.
  LPARAM lparam = 1 | static_cast<LPARAM>(c) << 16;
  if (modifiers.Alt) lparam |= KF_ALTDOWN_BIT;
  TQueued queued;
  queued.Msg = {window, system_key ? WM_SYSKEYDOWN : WM_KEYDOWN, VK_PACKET, lparam, GetTickCount(),
                cursor_};
  queued.CarriesKeyState = true;
  queued.Modifiers = modifiers;
  queued.KeyDown = VK_PACKET;
  Post(queued);
}

void TWindowSystem::MouseButton(const TMouseEvent& mouse) {
  TPlatformWindow* window = MainConsole();
  if (!window) return;
  // Keeps a click outside the grid on its nearest cell. The inner max stops the upper bound from
  // falling below 0, which std::clamp does not allow.
  const int col = std::clamp(mouse.Col, 0, std::max(0, window->Cols - 1));
  const int row = std::clamp(mouse.Row, 0, std::max(0, window->Rows - 1));
  // Takes the middle of the cell, so that CellCol and CellRow turn the pixel back into the same
  // cell.
  const int client_x = GRID_MARGIN + col * SYSTEM_FONT_WIDTH + SYSTEM_FONT_WIDTH / 2;
  const int client_y = GRID_MARGIN + row * SYSTEM_FONT_HEIGHT + SYSTEM_FONT_HEIGHT / 2;
  // cursor_ is in screen coordinates, unlike the client coordinates in the message. It is also
  // stamped on later messages until the next button event.
  cursor_ = {Clamp16(window->Outer.Left + client_x),
             Clamp16(window->Outer.Top + CAPTION_HEIGHT + client_y)};
  const bool left = mouse.Button == TMouseButton::Left;
  const WPARAM button = left ? MK_LBUTTON : MK_RBUTTON;
  // buttons_ lasts from event to event, so each message also shows the other button if it is held.
  // A release message no longer carries its own button.
  if (mouse.Down)
    buttons_ |= button;
  else
    buttons_ &= static_cast<WPARAM>(~button);
  WPARAM flags = buttons_;
  if (mouse.Modifiers.Shift) flags |= MK_SHIFT;
  if (mouse.Modifiers.Control) flags |= MK_CONTROL;
  UINT message = left ? (mouse.Down ? WM_LBUTTONDOWN : WM_LBUTTONUP)
                      : (mouse.Down ? WM_RBUTTONDOWN : WM_RBUTTONUP);
  TQueued queued;
  // LPARAM holds the client x in its low 16 bits and y above them.
  queued.Msg = {window, message, flags, client_x | client_y << 16, GetTickCount(), cursor_};
  queued.CarriesKeyState = true;
  queued.Modifiers = mouse.Modifiers;
  Post(queued);
}

void TWindowSystem::CloseCommand() {
  // Posted and not carried out at once, so keys typed before it are handled first and the window
  // can still refuse to close.
  if (TPlatformWindow* window = MainConsole()) PostMessage(window, WM_SYSCOMMAND, SC_CLOSE, 0);
}

void TWindowSystem::PostMortemAsked() {
  // DefWindowProc does nothing with this message, so it takes effect only where the window's
  // procedure responds to it.
  if (TPlatformWindow* window = MainConsole()) PostMessage(window, WM_POSTMORTEM, 0, 0);
}

void TWindowSystem::RepaintNeeded() {
  if (TPlatformWindow* window = MainConsole()) window->NeedsPaint = true;
}

// ---- Display contexts --------------------------------------------------------------------------

HDC TWindowSystem::GetDC(HWND window) {
  TDisplayContext* dc;
  // dcs_ owns the contexts and free_dcs_ only lends them out again, so the pool grows to the
  // largest number held at one time. Owning them through pointers keeps a caller's HDC valid while
  // dcs_ grows.
  if (free_dcs_.empty()) {
    dcs_.push_back(std::make_unique<TDisplayContext>());
    dc = dcs_.back().get();
  } else {
    dc = free_dcs_.back();
    free_dcs_.pop_back();
  }
  *dc = TDisplayContext{};
  // An unknown or destroyed window gives a context for the screen, on which TextOut succeeds
  // without drawing.
  dc->Window = IsWindow(window) ? window : nullptr;
  dc->InUse = true;
  return dc;
}

int TWindowSystem::ReleaseDC(HWND /*window*/, HDC dc) {
  // Refusing a second release keeps a context from entering the free list twice, which would hand
  // it to two callers at once.
  if (!dc || !dc->InUse) return 0;
  dc->InUse = false;
  free_dcs_.push_back(dc);
  return 1;
}

HDC TWindowSystem::BeginPaint(HWND window, TPaintStruct& paint) {
  paint = TPaintStruct{};
  paint.Hdc = GetDC(window);
  // Nothing here clears the cells, so the painter is told that the background still has to be
  // erased.
  paint.Erase = true;
  if (IsWindow(window)) {
    // Cleared before the painting, so a window invalidated while it paints is painted once more.
    window->NeedsPaint = false;
    // The rectangle is the whole client area, as no smaller damaged area is tracked. A painter has
    // to be ready to draw everything.
    paint.RcPaint = {
        0, 0, Clamp16(window->Outer.Right - window->Outer.Left),
        Clamp16(window->Outer.Bottom - window->Outer.Top - CAPTION_HEIGHT - BOTTOM_FRAME_HEIGHT)};
  }
  return paint.Hdc;
}

void TWindowSystem::EndPaint(HWND window, const TPaintStruct& paint) {
  ReleaseDC(window, paint.Hdc);
}

bool TWindowSystem::TextOut(HDC dc, int x, int y, const uint8_t* chars, int count) {
  if (!dc || !dc->InUse) return false;
  TPlatformWindow* window = dc->Window;
  // Only an unusable context is a failure; text with nowhere to go, or no text at all, counts as
  // drawn.
  if (!window || !window->Alive || count <= 0 || !chars) return true;
  const int row = CellRow(y);
  int col = CellCol(x);
  if (row < 0 || row >= window->Rows) return true;
  // Cuts off what lies left of the grid: col -3 with 10 characters skips 3 and writes the other 7
  // from column 0.
  if (col < 0) {
    chars += -col;
    count += col;
    col = 0;
  }
  // Cuts off what lies right of the grid: from column 75 of 80, 10 characters become 5. A start
  // beyond the last column gives 0 or less and is caught next, before memcpy could take a negative
  // count as a huge size.
  count = std::min(count, window->Cols - col);
  if (count <= 0) return true;
  // The cells are written for windows off the display too, and DumpScreen reads the console
  // window's text from them.
  std::memcpy(&window->Cells[static_cast<size_t>(row) * window->Cols + col], chars,
              static_cast<size_t>(count));
  if (window->OnFrontEnd && display_)
    display_->DrawCells(col, row, std::span<const uint8_t>(chars, static_cast<size_t>(count)));
  return true;
}

// ---- The caret ---------------------------------------------------------------------------------

void TWindowSystem::UpdateCaret() {
  // Two memories save work here: the caret_placed_ fields hold the last pixel position and owner,
  // and the caret_sent_ fields hold the last cell the display was given.
  TPlatformWindow* window = caret_owner_;
  if (!window || !window->Alive || window->Cols <= 0 || window->Rows <= 0) return;
  // Hiding, creating, placing and showing the caret come in fours; most change nothing.
  if (window == caret_placed_owner_ && caret_x_ == caret_placed_x_ && caret_y_ == caret_placed_y_ &&
      caret_shown_ == caret_placed_shown_)
    return;
  caret_placed_owner_ = window;
  caret_placed_x_ = caret_x_;
  caret_placed_y_ = caret_y_;
  caret_placed_shown_ = caret_shown_;
  // A caret past the end stays on the last cell: column 80 of an 80-column window becomes 79.
  const int col = std::clamp(CellCol(caret_x_), 0, window->Cols - 1);
  const int row = std::clamp(CellRow(caret_y_), 0, window->Rows - 1);
  window->CaretCol = col;
  window->CaretRow = row;
  if (!window->OnFrontEnd || !display_) return;
  // A move within one cell changes the pixels but not what the display shows, so it is not sent.
  if (col == caret_sent_col_ && row == caret_sent_row_ && caret_shown_ == caret_sent_visible_)
    return;
  caret_sent_col_ = col;
  caret_sent_row_ = row;
  caret_sent_visible_ = caret_shown_;
  display_->SetCaret(col, row, caret_shown_);
}

void TWindowSystem::CreateCaret(HWND window, int /*width*/, int /*height*/) {
  // Another window's caret is removed first, even if the new window then proves invalid. There is
  // one caret for the whole system.
  if (caret_owner_ && caret_owner_ != window) DestroyCaret();
  if (!IsWindow(window)) return;
  caret_owner_ = window;
  // A new caret stays hidden until ShowCaret, and it starts at the position set last, since that
  // is not reset.
  caret_shown_ = false;
  UpdateCaret();
}

void TWindowSystem::DestroyCaret() {
  if (!caret_owner_) return;
  caret_shown_ = false;
  // Needs the owner still set, because UpdateCaret hides the caret through it.
  UpdateCaret();
  caret_owner_ = nullptr;
}

void TWindowSystem::SetCaretPos(int x, int y) {
  // Stored even when there is no caret, so a position set early is used by the next CreateCaret.
  caret_x_ = x;
  caret_y_ = y;
  UpdateCaret();
}

void TWindowSystem::ShowCaret(HWND window) {
  // nullptr means whichever window owns the caret. Hiding is a flag and not a count as in Windows,
  // so one ShowCaret undoes several HideCaret calls.
  if (!caret_owner_ || (window && window != caret_owner_)) return;
  caret_shown_ = true;
  UpdateCaret();
}

void TWindowSystem::HideCaret(HWND window) {
  if (!caret_owner_ || (window && window != caret_owner_)) return;
  caret_shown_ = false;
  UpdateCaret();
}

// ---- State -------------------------------------------------------------------------------------

void TWindowSystem::MessageBeep(unsigned /*type*/) {
  if (display_) display_->Beep();
}

void TWindowSystem::GetCursorPos(TPoint& point) const {
  int x = 0, y = 0;
  // Without a display that knows the pointer, the place of the last button event has to do.
  if (display_ && display_->PointerPosition(x, y))
    point = {Clamp16(x), Clamp16(y)};
  else
    point = cursor_;
}

void TWindowSystem::GetWindowRect(HWND window, TRect& rect) const {
  // Starts from the rectangle set at creation and replaces it only if the display can report the
  // real one for a living window.
  rect = window ? window->Outer : TRect{};
  TScreenRect real;
  if (window && window->OnFrontEnd && window->Alive && display_ && display_->WindowRect(real))
    rect = {Clamp16(real.Left), Clamp16(real.Top), Clamp16(real.Right), Clamp16(real.Bottom)};
}

int16_t TWindowSystem::GetKeyState(int virtual_key) const {
  if (virtual_key < 0 || virtual_key > 0xFF) return 0;
  const uint8_t state = key_state_[static_cast<size_t>(virtual_key)];
  // A key that is down sets the high bits, so the result is negative and callers can test for less
  // than 0; bit 0 is the toggle. Down gives -128, down and toggled -127.
  return static_cast<int16_t>((state & 0x80 ? 0xFF80 : 0) | (state & 0x01));
}

void TWindowSystem::GetKeyboardState(uint8_t* key_state) const {
  if (key_state) std::memcpy(key_state, key_state_.data(), key_state_.size());
}

void TWindowSystem::KeyWait(bool awaited) { front_end_->KeyAwaited(awaited); }

// ---- Free functions ----------------------------------------------------------------------------

HWND CreateWindow(const char* title, uint32_t style, int x, int y, int width, int height,
                  TWindowProcedure* procedure) {
  // A std::string cannot be made from a null pointer, so a missing title becomes an empty one.
  return current_system ? current_system->CreateWindow(title ? title : "", style, x, y, width,
                                                       height, procedure)
                        : nullptr;
}
bool DestroyWindow(HWND window) { return current_system && current_system->DestroyWindow(window); }
bool ShowWindow(HWND window, int show_command) {
  return current_system && current_system->ShowWindow(window, show_command);
}
bool IsWindow(HWND window) { return current_system && current_system->IsWindow(window); }
void PostMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (current_system) current_system->PostMessage(window, message, wparam, lparam);
}
bool PeekMessage(TMsg& msg, HWND window, UINT first, UINT last, UINT remove) {
  return current_system && current_system->PeekMessage(msg, window, first, last, remove);
}

void WaitMessage(std::span<const pollfd> wake_on, int wait_ms) {
  if (current_system) current_system->WaitMessage(wake_on, wait_ms);
}
bool GetMessage(TMsg& msg) {
  // Without a system no message can arrive, so WM_QUIT is given to end the caller's loop.
  if (!current_system) {
    msg = TMsg{};
    msg.Message = WM_QUIT;
    return false;
  }
  return current_system->GetMessage(msg);
}
LRESULT DispatchMessage(const TMsg& msg) {
  return current_system ? current_system->DispatchMessage(msg) : 0;
}
LRESULT SendMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return current_system ? current_system->SendMessage(window, message, wparam, lparam) : 0;
}
LRESULT DefWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return current_system ? current_system->DefWindowProc(window, message, wparam, lparam) : 0;
}
void PostQuitMessage(int exit_code) {
  // Queued behind the messages already posted, so those are handled before the loop ends. It
  // belongs to no window, and the exit code travels in WParam.
  PostMessage(nullptr, WM_QUIT, static_cast<WPARAM>(exit_code), 0);
}

HDC GetDC(HWND window) { return current_system ? current_system->GetDC(window) : nullptr; }
int ReleaseDC(HWND window, HDC dc) {
  return current_system ? current_system->ReleaseDC(window, dc) : 0;
}
HDC BeginPaint(HWND window, TPaintStruct& paint) {
  // Cleared here too, so that without a system the caller still gets a defined record.
  paint = TPaintStruct{};
  return current_system ? current_system->BeginPaint(window, paint) : nullptr;
}
void EndPaint(HWND window, const TPaintStruct& paint) {
  if (current_system) current_system->EndPaint(window, paint);
}
HGDIOBJ GetStockObject(int object) {
  return object == SYSTEM_FIXED_FONT ? SYSTEM_FIXED_FONT_OBJECT : 0;
}
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  // Object 0, which GetStockObject gives for an object it does not have, leaves the current font
  // in place.
  if (!dc || !object) return 0;
  HGDIOBJ previous = dc->Font;
  dc->Font = object;
  return previous;
}
bool GetTextMetrics(HDC /*dc*/, TTextMetric& metrics) {
  // The system fixed font is the only font there is, whatever is selected.
  metrics = TTextMetric{};
  metrics.TmHeight = SYSTEM_FONT_HEIGHT;
  // Ascent and descent together make up the height, so these two numbers have to change along with
  // SYSTEM_FONT_HEIGHT.
  metrics.TmAscent = 12;
  metrics.TmDescent = 4;
  metrics.TmAveCharWidth = SYSTEM_FONT_WIDTH;
  metrics.TmMaxCharWidth = SYSTEM_FONT_WIDTH;
  return true;
}
bool TextOut(HDC dc, int x, int y, const uint8_t* chars, int count) {
  return current_system && current_system->TextOut(dc, x, y, chars, count);
}
bool TextOut(HDC dc, int x, int y, const char* chars, int count) {
  return TextOut(dc, x, y, reinterpret_cast<const uint8_t*>(chars), count);
}

void CreateCaret(HWND window, uintptr_t /*bitmap*/, int width, int height) {
  if (current_system) current_system->CreateCaret(window, width, height);
}
void DestroyCaret() {
  if (current_system) current_system->DestroyCaret();
}
void SetCaretPos(int x, int y) {
  if (current_system) current_system->SetCaretPos(x, y);
}
void ShowCaret(HWND window) {
  if (current_system) current_system->ShowCaret(window);
}
void HideCaret(HWND window) {
  if (current_system) current_system->HideCaret(window);
}

void MessageBeep(unsigned type) {
  if (current_system) current_system->MessageBeep(type);
}
void GetCursorPos(TPoint& point) {
  // Set first, so the caller reads zeros and not leftovers when there is no system.
  point = TPoint{};
  if (current_system) current_system->GetCursorPos(point);
}
void GetWindowRect(HWND window, TRect& rect) {
  rect = TRect{};
  if (current_system) current_system->GetWindowRect(window, rect);
}
int16_t GetKeyState(int virtual_key) {
  return current_system ? current_system->GetKeyState(virtual_key) : 0;
}
void GetKeyboardState(uint8_t* key_state) {
  if (!key_state) return;
  // The buffer must hold 256 bytes. Without a system it reads as no key down and no toggle on.
  std::memset(key_state, 0, 256);
  if (current_system) current_system->GetKeyboardState(key_state);
}

void BeginKeyWait() {
  if (current_system) current_system->KeyWait(true);
}
void EndKeyWait() {
  if (current_system) current_system->KeyWait(false);
}

bool DumpScreen(const std::string& path) {
  // No system counts as success, just as a system without a console window does.
  return !current_system || current_system->DumpScreen(path);
}
