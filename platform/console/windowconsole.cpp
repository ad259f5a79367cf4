#include "platform/console/windowconsole.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/console/cp1252.h"
#include "platform/console/font8x16.h"
#include "platform/console/virtualkeys.h"
#include "platform/runtime/ticks.h"

// The program's icon, built into the program (windowicon.cpp, made from server/veldhost.png).
extern const unsigned char VELDHOST_ICON_PNG[];
extern const unsigned VELDHOST_ICON_PNG_BYTES;

namespace {

constexpr int GRID_LEFT = 4;  // the text grid's place in the client area
constexpr int GRID_TOP = 4;
constexpr int RIGHT_MARGIN = 4;
constexpr int CARET_WIDTH = 2;
// The size of the window the program asks for (and a drawn box's window).
constexpr int CONSOLE_COLS = 80;
constexpr int CONSOLE_ROWS = 25;
constexpr uint32_t INK = 0xFF000000;
constexpr uint32_t PAPER = 0xFFFFFFFF;
// The cell a new canvas shows everywhere: its glyph is blank.
constexpr uint8_t BLANK_CELL = ' ';
// A display this dense (dots per inch) gets the window at twice its size.
constexpr float DENSE_DPI = 144.0f;
constexpr int MAX_DEFAULT_SCALE = 2;
// The largest scale asked for is taken (--scale allows as much).
constexpr int MAX_SCALE = 8;

// The message box answers and flags beyond those of frontend.h.
constexpr int ID_CANCEL = 2;
constexpr int ID_ABORT = 3;
constexpr int ID_RETRY = 4;
constexpr int ID_IGNORE = 5;
constexpr unsigned MB_ICON_MASK = 0xF0;
constexpr unsigned MB_ICON_QUESTION = 0x20;
constexpr unsigned MB_ICON_EXCLAMATION = 0x30;
constexpr unsigned MB_DEFAULT_BUTTON_MASK = 0x300;

// The tone of a beep.
constexpr int TONE_RATE_HZ = 22050;
constexpr int TONE_PITCH_HZ = 880;
constexpr int TONE_MS = 120;

// ---- Keys --------------------------------------------------------------------------------------
// The US PC key at each scan code position; keypad keys give one virtual key with Num Lock on and
// another with it off (0: no key).
struct TKeyPosition {
  SDL_Scancode Scancode;
  uint8_t VirtualKey;
  uint8_t NumLockOff;
};

constexpr uint8_t SAME = 0;       // NumLockOff for keys that Num Lock does not change
constexpr uint8_t NO_KEY = 0xFF;  // NumLockOff for a keypad key that is no key without Num Lock

constexpr TKeyPosition KEY_POSITIONS[] = {
    // scan code                  key            without Num Lock
    {SDL_SCANCODE_RETURN, VK_RETURN, SAME},
    {SDL_SCANCODE_ESCAPE, VK_ESCAPE, SAME},
    {SDL_SCANCODE_BACKSPACE, VK_BACK, SAME},
    {SDL_SCANCODE_TAB, VK_TAB, SAME},
    {SDL_SCANCODE_SPACE, VK_SPACE, SAME},
    {SDL_SCANCODE_MINUS, VK_OEM_MINUS, SAME},
    {SDL_SCANCODE_EQUALS, VK_OEM_PLUS, SAME},
    {SDL_SCANCODE_LEFTBRACKET, VK_OEM_4, SAME},
    {SDL_SCANCODE_RIGHTBRACKET, VK_OEM_6, SAME},
    {SDL_SCANCODE_BACKSLASH, VK_OEM_5, SAME},
    {SDL_SCANCODE_NONUSHASH, VK_OEM_5, SAME},
    {SDL_SCANCODE_SEMICOLON, VK_OEM_1, SAME},
    {SDL_SCANCODE_APOSTROPHE, VK_OEM_7, SAME},
    {SDL_SCANCODE_GRAVE, VK_OEM_3, SAME},
    {SDL_SCANCODE_COMMA, VK_OEM_COMMA, SAME},
    {SDL_SCANCODE_PERIOD, VK_OEM_PERIOD, SAME},
    {SDL_SCANCODE_SLASH, VK_OEM_2, SAME},
    {SDL_SCANCODE_CAPSLOCK, VK_CAPITAL, SAME},
    {SDL_SCANCODE_F1, VK_F1, SAME},
    {SDL_SCANCODE_F2, VK_F2, SAME},
    {SDL_SCANCODE_F3, VK_F3, SAME},
    {SDL_SCANCODE_F4, VK_F4, SAME},
    {SDL_SCANCODE_F5, VK_F5, SAME},
    {SDL_SCANCODE_F6, VK_F6, SAME},
    {SDL_SCANCODE_F7, VK_F7, SAME},
    {SDL_SCANCODE_F8, VK_F8, SAME},
    {SDL_SCANCODE_F9, VK_F9, SAME},
    {SDL_SCANCODE_F10, VK_F10, SAME},
    {SDL_SCANCODE_F11, VK_F11, SAME},
    {SDL_SCANCODE_F12, VK_F12, SAME},
    {SDL_SCANCODE_SCROLLLOCK, VK_SCROLL, SAME},
    {SDL_SCANCODE_PAUSE, VK_PAUSE, SAME},
    {SDL_SCANCODE_INSERT, VK_INSERT, SAME},
    {SDL_SCANCODE_HOME, VK_HOME, SAME},
    {SDL_SCANCODE_PAGEUP, VK_PRIOR, SAME},
    {SDL_SCANCODE_DELETE, VK_DELETE, SAME},
    {SDL_SCANCODE_END, VK_END, SAME},
    {SDL_SCANCODE_PAGEDOWN, VK_NEXT, SAME},
    {SDL_SCANCODE_RIGHT, VK_RIGHT, SAME},
    {SDL_SCANCODE_LEFT, VK_LEFT, SAME},
    {SDL_SCANCODE_DOWN, VK_DOWN, SAME},
    {SDL_SCANCODE_UP, VK_UP, SAME},
    {SDL_SCANCODE_NUMLOCKCLEAR, VK_NUMLOCK, SAME},
    {SDL_SCANCODE_KP_DIVIDE, VK_DIVIDE, SAME},
    {SDL_SCANCODE_KP_MULTIPLY, VK_MULTIPLY, SAME},
    {SDL_SCANCODE_KP_MINUS, VK_SUBTRACT, SAME},
    {SDL_SCANCODE_KP_PLUS, VK_ADD, SAME},
    {SDL_SCANCODE_KP_ENTER, VK_RETURN, SAME},
    {SDL_SCANCODE_KP_1, VK_NUMPAD1, VK_END},
    {SDL_SCANCODE_KP_2, VK_NUMPAD2, VK_DOWN},
    {SDL_SCANCODE_KP_3, VK_NUMPAD3, VK_NEXT},
    {SDL_SCANCODE_KP_4, VK_NUMPAD4, VK_LEFT},
    {SDL_SCANCODE_KP_5, VK_NUMPAD5, NO_KEY},
    {SDL_SCANCODE_KP_6, VK_NUMPAD6, VK_RIGHT},
    {SDL_SCANCODE_KP_7, VK_NUMPAD7, VK_HOME},
    {SDL_SCANCODE_KP_8, VK_NUMPAD8, VK_UP},
    {SDL_SCANCODE_KP_9, VK_NUMPAD9, VK_PRIOR},
    {SDL_SCANCODE_KP_0, VK_NUMPAD0, VK_INSERT},
    {SDL_SCANCODE_KP_PERIOD, VK_DECIMAL, VK_DELETE},
    {SDL_SCANCODE_LCTRL, VK_CONTROL, SAME},
    {SDL_SCANCODE_RCTRL, VK_CONTROL, SAME},
    {SDL_SCANCODE_LSHIFT, VK_SHIFT, SAME},
    {SDL_SCANCODE_RSHIFT, VK_SHIFT, SAME},
    {SDL_SCANCODE_LALT, VK_MENU, SAME},
    {SDL_SCANCODE_RALT, VK_MENU, SAME},
};

// The virtual key of the US key at scan code's position, 0 for none.
uint8_t VirtualKeyAt(SDL_Scancode scancode, bool num_lock) {
  if (scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z)
    return static_cast<uint8_t>('A' + (scancode - SDL_SCANCODE_A));
  if (scancode >= SDL_SCANCODE_1 && scancode <= SDL_SCANCODE_9)
    return static_cast<uint8_t>('1' + (scancode - SDL_SCANCODE_1));
  if (scancode == SDL_SCANCODE_0) return '0';
  for (const TKeyPosition& position : KEY_POSITIONS)
    if (position.Scancode == scancode)
      return num_lock || position.NumLockOff == SAME ? position.VirtualKey
             : position.NumLockOff == NO_KEY         ? 0
                                                     : position.NumLockOff;
  return 0;
}

TModifiers ModifiersOf(uint16_t mod) {
  TModifiers modifiers;
  modifiers.Shift = (mod & KMOD_SHIFT) != 0;
  modifiers.Control = (mod & KMOD_CTRL) != 0;
  modifiers.Alt = (mod & KMOD_ALT) != 0;
  return modifiers;
}

// Whether typed is what the US key gives by itself with Shift as held: a letter key's letter, a
// digit key's digit, the space bar's space. Anything else a key types (a sign, a letter of
// another layout, a capital of Caps Lock) is reported as the character.
bool TypedByUsKey(uint8_t virtual_key, uint32_t typed, bool shift) {
  if (virtual_key >= 'A' && virtual_key <= 'Z')
    return typed == (shift ? virtual_key : virtual_key + 0x20u);
  if (virtual_key >= '0' && virtual_key <= '9') return !shift && typed == virtual_key;
  return virtual_key == VK_SPACE && typed == ' ';
}

// Text is what a key typed while neither Control nor the left Alt is held (the right Alt is the
// AltGr of many layouts).
bool TextCounts(uint16_t mod) { return (mod & (KMOD_CTRL | KMOD_LALT)) == 0; }

// The first character of UTF-8 text, 0 for none or a broken sequence.
uint32_t FirstCodePoint(const char* text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  if (s[0] < 0x80) return s[0];
  int extra = s[0] >= 0xF0 ? 3 : s[0] >= 0xE0 ? 2 : s[0] >= 0xC0 ? 1 : -1;
  if (extra < 0) return 0;
  uint32_t cp = s[0] & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (s[i] & 0x3F);
  }
  return cp;
}

// The code page 1252 byte of a character, 0 for one the code page does not have.
uint8_t Cp1252Of(uint32_t code_point) {
  if (code_point == 0) return 0;
  for (int byte = 0x20; byte < 0x100; ++byte)
    if (Cp1252ToUnicode(static_cast<uint8_t>(byte)) == code_point)
      return static_cast<uint8_t>(byte);
  return 0;
}

// Text in code page 1252 (a title, a box's text) as UTF-8; CR and LF become line ends.
std::string Utf8Of(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if (byte == '\r' || byte == '\n') {
      if (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += '\n';
      continue;
    }
    AppendCellGlyph(out, byte);
  }
  return out;
}

void HangUpAsTermination(int /*signal_number*/) { raise(SIGTERM); }

// A box's text is at most this many columns wide, less where the screen is narrower.
constexpr size_t BOX_TEXT_COLUMNS = 60;
// The width of a character of the display's own box, in pixels, taken generously.
constexpr int BOX_CHAR_WIDTH = 8;
// The display's own box's margins and frame, in characters.
constexpr int BOX_MARGIN_COLUMNS = 6;

// A box's text in lines of at most max_columns characters: broken at its line ends (CR, LF or
// CR LF), and a line too long before the last space that lets it fit (the space not kept), or,
// for a word longer than a line, after max_columns characters.
std::vector<std::string> WrapBoxText(const std::string& text, size_t max_columns) {
  max_columns = std::max<size_t>(max_columns, 1);
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find_first_of("\r\n", start);
    std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    while (line.size() > max_columns) {
      size_t cut = line.rfind(' ', max_columns);
      if (cut == std::string::npos || cut == 0) {
        lines.push_back(line.substr(0, max_columns));
        line.erase(0, max_columns);
        continue;
      }
      lines.push_back(line.substr(0, cut));
      line.erase(0, cut + 1);
    }
    lines.push_back(line);
    if (end == std::string::npos) break;
    if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return lines;
}

std::string JoinedLines(const std::vector<std::string>& lines) {
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\r" : "") + lines[i];
  return joined;
}

// A note on standard error, written straight to its descriptor: no reason for how the run ends,
// which the program's box would show (see windowmodule.cpp).
void SayAside(const std::string& line) {
  std::fflush(stderr);
  for (size_t done = 0; done < line.size();) {
    const ssize_t wrote = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<size_t>(wrote);
  }
}

// The X display gone (its server ended, or the connection killed): said once on standard error,
// and the display left dead instead of the process ended, so that the run ends as a closed window
// does, with its screen dump.
volatile sig_atomic_t display_lost = 0;
// On the thread that waits for a box's answer, on a connection of the box's own: SDL's loop there
// cannot be left but by an answer, so a display lost under a box ends the process as Xlib ends it.
thread_local bool on_box_thread = false;

void DisplayLostGoOn(::Display* /*display*/, void* /*data*/) {}

int DisplayLostHandler(::Display* display) {
  if (on_box_thread) return 0;
  // Each of SDL's connections to the display goes on dead too (it has more than the window's).
  XSetIOErrorExitHandler(display, DisplayLostGoOn, nullptr);
  if (!display_lost) {
    display_lost = 1;
    SayAside("veldhost: the display was lost; the console is closed\n");
  }
  return 0;
}

// The dots per inch that the desktop asks programs to draw at (the X resource Xft.dpi), 0 where
// it says none.
float DesktopDpi(::Display* display) {
  if (display == nullptr) return 0;
  const char* resources = XResourceManagerString(display);
  if (resources == nullptr) return 0;
  XrmInitialize();
  XrmDatabase database = XrmGetStringDatabase(resources);
  if (database == nullptr) return 0;
  float dpi = 0;
  char* type = nullptr;
  XrmValue value{};
  if (XrmGetResource(database, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr)
    dpi = std::strtof(value.addr, nullptr);
  XrmDestroyDatabase(database);
  return dpi > 0 && dpi < 10000 ? dpi : 0;
}

// Room for the frame that a window manager draws around the client area: a caption above it
// and borders, so that a window that fits keeps its caption on the screen.
constexpr int FRAME_ALLOWANCE_WIDTH = 8;
constexpr int FRAME_ALLOWANCE_HEIGHT = 40;

// The screen's area that windows may take (less panels and docks), or false where SDL cannot say.
bool UsableArea(SDL_Rect& usable) {
  return SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0;
}

// The largest scale, from asked down to 1, at which a client area of width x height pixels and
// its frame fit the usable area.
int FittingScale(int asked, int width, int height) {
  int scale = std::max(asked, 1);
  SDL_Rect usable{};
  if (UsableArea(usable))
    while (scale > 1 && (width * scale + FRAME_ALLOWANCE_WIDTH > usable.w ||
                         height * scale + FRAME_ALLOWANCE_HEIGHT > usable.h))
      --scale;
  return scale;
}

}  // namespace

// ---- Opening and closing -----------------------------------------------------------------------

std::unique_ptr<TWindowConsole> TWindowConsole::Open(int scale, std::string& error) {
  error.clear();
  // Drawn in memory and put on the window as it is: no GL context, no renderer thread.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  // The window's close button is the window's Close command, not the end of SDL's event loop.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
  // A console, like a terminal, lets the screen saver and the display's power saving come.
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  // Only drivers that show something: SDL would otherwise fall back to drawing nowhere.
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool desktop = (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
  if (std::getenv("SDL_VIDEODRIVER") == nullptr) {
    std::string drivers;
    if (x11 != nullptr && *x11 != '\0') drivers += "x11,";
    if (wayland != nullptr && *wayland != '\0') drivers += "wayland,";
    drivers += "KMSDRM";
    SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
  }
  // The events first: SIGINT and SIGTERM are the window's Close from here on, through SDL's own
  // handlers, also while the board is made (a listening link may wait long for its peer).
  if (SDL_Init(SDL_INIT_EVENTS) != 0) {
    error = std::string("the window console cannot start (") + SDL_GetError() + ")";
    SDL_Quit();
    return nullptr;
  }
  // Where SDL would take the X display first, that the display opens is all that must be known
  // now; SDL's start on it (some ten round trips to the server, the input method, the screens)
  // is left for the board's reset. The display opened here stays open until SDL has its own, so
  // that an X server that starts afresh once its last client goes does not do so in between.
  ::Display* probe = nullptr;
  if (std::getenv("SDL_VIDEODRIVER") == nullptr && x11 != nullptr && *x11 != '\0')
    probe = XOpenDisplay(nullptr);
  if (probe == nullptr && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    error = std::string("no display for the window console (") +
            (desktop ? "" : "neither DISPLAY nor WAYLAND_DISPLAY is set; ") + SDL_GetError() + ")";
    SDL_Quit();
    return nullptr;
  }
  // A hang-up (the terminal it was started from gone) is the window's Close, as SIGTERM and SIGINT
  // are through SDL's own handlers; one the program was started with ignored stays ignored.
  struct sigaction hang_up {};
  if (sigaction(SIGHUP, nullptr, &hang_up) == 0 && hang_up.sa_handler == SIG_DFL) {
    hang_up.sa_handler = HangUpAsTermination;
    sigemptyset(&hang_up.sa_mask);
    hang_up.sa_flags = 0;
    sigaction(SIGHUP, &hang_up, nullptr);
  }
  std::unique_ptr<TWindowConsole> console(new TWindowConsole(scale));
  console->display_probe_ = probe;
  console->desktop_dpi_ = DesktopDpi(probe);
  return console;
}

bool TWindowConsole::VideoUp() {
  if (display_probe_ != nullptr) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      video_failed_ = true;
      std::fprintf(stderr, "veldhost: no display for the window console (%s)\n", SDL_GetError());
      std::fflush(stderr);
    }
    XCloseDisplay(static_cast<::Display*>(display_probe_));
    display_probe_ = nullptr;
  }
  return !video_failed_;
}

// The console window of the program's CONSOLE_COLS x CONSOLE_ROWS cells is made too, hidden and
// with its surface on the display, so that only its title is left for when it is asked for (a
// window of another size is made then as before).
void TWindowConsole::FinishOpening() {
  if (!VideoUp() || window_ != nullptr || made_window_ != nullptr) return;
  if (scale_ <= 0) scale_ = ChooseScale(CONSOLE_COLS, CONSOLE_ROWS);
  const int scale = scale_;
  made_window_ =
      MakeWindow("", (GRID_LEFT + CONSOLE_COLS * FONT_GLYPH_WIDTH + RIGHT_MARGIN) * scale,
                 (GRID_TOP + CONSOLE_ROWS * FONT_GLYPH_HEIGHT) * scale, made_canvas_);
  // Painted white at once: its memory is then the process's before the first frame copies to it.
  if (made_window_ != nullptr)
    if (SDL_Surface* surface = SDL_GetWindowSurface(made_window_))
      SDL_FillRect(surface, nullptr, PAPER);
}

TWindowConsole::TWindowConsole(int scale) : asked_scale_(std::clamp(scale, 0, MAX_SCALE)) {
  const char* still = std::getenv("VELDHOST_CARET_STILL");
  caret_still_ = still != nullptr && *still != '\0' && std::strcmp(still, "0") != 0;
}

// SDL waits for its own events alone. While the console waits, a thread of this watch polls the
// program's descriptors and pushes an event of no meaning when one is ready, which ends SDL's
// wait; one readiness pushes one event, and the watch is quiet between waits.
class TDescriptorWatch {
 public:
  TDescriptorWatch()
      : stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        event_type_(SDL_RegisterEvents(1)),
        thread_([this] { Run(); }) {}
  ~TDescriptorWatch() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    Signal();
    thread_.join();
    if (stop_ >= 0) close(stop_);
  }
  TDescriptorWatch(const TDescriptorWatch&) = delete;
  TDescriptorWatch& operator=(const TDescriptorWatch&) = delete;

  bool Usable() const { return stop_ >= 0 && event_type_ != static_cast<uint32_t>(-1); }

  void Begin(std::span<const pollfd> fds) {
    std::lock_guard lock(mutex_);
    fds_.assign(fds.begin(), fds.end());
    fds_.push_back({stop_, POLLIN, 0});
    armed_ = true;
    changed_.notify_all();
  }

  void End() {
    Signal();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !armed_; });
    uint64_t count = 0;
    ssize_t drained = read(stop_, &count, sizeof count);
    (void)drained;  // nothing to drain is as good
  }

 private:
  void Signal() {
    const uint64_t one = 1;
    ssize_t written = write(stop_, &one, sizeof one);
    (void)written;  // a counter that is already full wakes the thread just as well
  }

  void Run() {
    // Signals are the main thread's, where the console takes them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return armed_ || quit_; });
      if (quit_) return;
      std::vector<pollfd> fds = fds_;
      lock.unlock();
      while (poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
      }
      if (std::any_of(fds.begin(), fds.end() - 1, [](const pollfd& fd) { return fd.revents; })) {
        SDL_Event wake{};
        wake.type = event_type_;
        SDL_PushEvent(&wake);
        pollfd stop{stop_, POLLIN, 0};
        while (poll(&stop, 1, -1) < 0 && errno == EINTR) {
        }
      }
      lock.lock();
      armed_ = false;
      changed_.notify_all();
    }
  }

  int stop_;
  uint32_t event_type_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<pollfd> fds_;
  bool armed_ = false;
  bool quit_ = false;
  std::thread thread_;
};

TWindowConsole::~TWindowConsole() {
  descriptor_watch_.reset();
  // On a lost display the windows and SDL's video are left as they are: taking them down waits
  // for answers from a display that gives none.
  const bool lost = display_lost != 0;
  if (window_ != nullptr && !lost) {
    Flush();
    SDL_DestroyWindow(window_);
  }
  if (canvas_ != nullptr) SDL_FreeSurface(canvas_);
  if (made_window_ != nullptr && !lost) SDL_DestroyWindow(made_window_);
  if (made_canvas_ != nullptr) SDL_FreeSurface(made_canvas_);
  if (audio_ != 0) SDL_CloseAudioDevice(audio_);
  if (!lost) SDL_Quit();
  if (display_probe_ != nullptr) XCloseDisplay(static_cast<::Display*>(display_probe_));
  struct sigaction hang_up {};
  if (sigaction(SIGHUP, nullptr, &hang_up) == 0 && hang_up.sa_handler == HangUpAsTermination) {
    hang_up.sa_handler = SIG_DFL;
    sigaction(SIGHUP, &hang_up, nullptr);
  }
}

// The program's icon as the window's, decoded from the PNG built into the program.
void TWindowConsole::SetIcon(SDL_Window* window) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, VELDHOST_ICON_PNG, VELDHOST_ICON_PNG_BYTES)) return;
  image.format = PNG_FORMAT_BGRA;  // ARGB8888 as 32-bit words on a little-endian machine
  std::vector<uint32_t> pixels(PNG_IMAGE_SIZE(image) / sizeof(uint32_t) + 1);
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    if (SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(
            pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height), 32,
            static_cast<int>(image.width * 4), SDL_PIXELFORMAT_BGRA32)) {
      SDL_SetWindowIcon(window, icon);
      SDL_FreeSurface(icon);
    }
  }
  png_image_free(&image);
}

// A hidden window of width x height pixels with the program's icon, and its canvas in canvas, both
// white; nullptr when either cannot be made.
SDL_Window* TWindowConsole::MakeWindow(const std::string& title_utf8, int width, int height,
                                       SDL_Surface*& canvas) {
  int x = 0, y = 0;
  PlaceWindow(width, height, x, y);
  SDL_Window* window = SDL_CreateWindow(title_utf8.c_str(), x, y, width, height, SDL_WINDOW_HIDDEN);
  canvas = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_XRGB8888);
  if (window == nullptr || canvas == nullptr) {
    if (window != nullptr) SDL_DestroyWindow(window);
    if (canvas != nullptr) SDL_FreeSurface(canvas);
    canvas = nullptr;
    return nullptr;
  }
  SDL_FillRect(canvas, nullptr, PAPER);
  SetIcon(window);
  // X11 paints a window with its background where it is shown or exposed: paper, so that the
  // window is paper before its first frame and only the cells that are not blank are drawn again.
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  paper_background_ = SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11;
  if (paper_background_) {
    ::Display* display = info.info.x11.display;
    XSetWindowBackground(display, info.info.x11.window,
                         WhitePixel(display, DefaultScreen(display)));
    XSetIOErrorHandler(DisplayLostHandler);
    XSetIOErrorExitHandler(display, DisplayLostGoOn, nullptr);
  }
  return window;
}

int TWindowConsole::ChooseScale(int cols, int rows) {
  const int width = GRID_LEFT + cols * FONT_GLYPH_WIDTH + RIGHT_MARGIN;
  const int height = GRID_TOP + rows * FONT_GLYPH_HEIGHT;
  if (asked_scale_ > 0) {
    const int scale = FittingScale(asked_scale_, width, height);
    if (scale != asked_scale_ && !scale_said_) {
      SayAside("veldhost: --scale=" + std::to_string(asked_scale_) +
               " does not fit the screen; the window is drawn at " + std::to_string(scale) + "\n");
      scale_said_ = true;
    }
    return scale;
  }
  // Twice on a dense display: as dense as the desktop says (Xft.dpi), else as the screen measures.
  float dpi = desktop_dpi_;
  if (dpi <= 0 && SDL_GetDisplayDPI(0, &dpi, nullptr, nullptr) != 0) dpi = 0;
  return FittingScale(dpi >= DENSE_DPI ? MAX_DEFAULT_SCALE : 1, width, height);
}

// Where a window of width x height pixels goes: in the middle of the screen's usable area, its
// frame inside it; where SDL cannot say, where the desktop puts it.
void TWindowConsole::PlaceWindow(int width, int height, int& x, int& y) {
  x = y = SDL_WINDOWPOS_UNDEFINED;
  SDL_Rect usable{};
  if (!UsableArea(usable)) return;
  x = usable.x + std::max((usable.w - width) / 2, FRAME_ALLOWANCE_WIDTH / 2);
  y = usable.y + std::max((usable.h - height) / 2, FRAME_ALLOWANCE_HEIGHT);
}

// ^TConsoleDisplay

void TWindowConsole::CreateWindow(const std::string& title, int cols, int rows) {
  cols_ = std::max(cols, 1);
  rows_ = std::max(rows, 1);
  grid_.assign(static_cast<size_t>(cols_) * rows_, BLANK_CELL);
  drawn_.assign(grid_.size(), BLANK_CELL);  // a new canvas is paper
  if (!VideoUp()) return;
  if (scale_ <= 0) scale_ = ChooseScale(cols_, rows_);
  const int width = (GRID_LEFT + cols_ * FONT_GLYPH_WIDTH + RIGHT_MARGIN) * scale_;
  const int height = (GRID_TOP + rows_ * FONT_GLYPH_HEIGHT) * scale_;
  if (window_ != nullptr) SDL_DestroyWindow(window_);
  if (canvas_ != nullptr) SDL_FreeSurface(canvas_);
  window_ = nullptr;
  canvas_ = nullptr;
  int made_width = 0, made_height = 0;
  if (made_window_ != nullptr) SDL_GetWindowSize(made_window_, &made_width, &made_height);
  if (made_window_ != nullptr && made_width == width && made_height == height) {
    SDL_SetWindowTitle(made_window_, Utf8Of(title).c_str());
    window_ = made_window_;
    canvas_ = made_canvas_;
  } else {
    if (made_window_ != nullptr) SDL_DestroyWindow(made_window_);
    if (made_canvas_ != nullptr) SDL_FreeSurface(made_canvas_);
    window_ = MakeWindow(Utf8Of(title), width, height, canvas_);
    made_window_ = nullptr;
    made_canvas_ = nullptr;
    if (window_ == nullptr) {
      std::fprintf(stderr, "veldhost: the console window cannot be made (%s)\n", SDL_GetError());
      return;
    }
  }
  made_window_ = nullptr;
  made_canvas_ = nullptr;
  window_id_ = SDL_GetWindowID(window_);
  caret_col_ = caret_row_ = 0;
  caret_visible_ = false;
  drawn_caret_col_ = drawn_caret_row_ = -1;
  // Hidden until it is shown, which draws it.
  shown_ = false;
  whole_window_ = false;
  dirty_ = true;
}

void TWindowConsole::ShowWindow() {
  if (window_ == nullptr || shown_) return;
  SDL_ShowWindow(window_);
  shown_ = true;
  MarkAllUnshown();
  Flush();
}

// The last picture stays up until the front end goes, so that a box at the end of the run is shown
// over the console as it was.
void TWindowConsole::DestroyWindow() { Flush(); }

void TWindowConsole::DrawCells(int col, int row, std::span<const uint8_t> cells) {
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return;
  const size_t count = std::min(cells.size(), static_cast<size_t>(cols_ - col));
  std::copy_n(cells.begin(), count, grid_.begin() + static_cast<ptrdiff_t>(row) * cols_ + col);
  dirty_ = true;
}

void TWindowConsole::SetCaret(int col, int row, bool visible) {
  col = std::clamp(col, 0, std::max(cols_ - 1, 0));
  row = std::clamp(row, 0, std::max(rows_ - 1, 0));
  // A caret that moves or appears is shown at once and blinks from then on.
  if (col != caret_col_ || row != caret_row_ || visible != caret_visible_) {
    blink_on_ = true;
    blink_restart_ = true;
  }
  caret_col_ = col;
  caret_row_ = row;
  caret_visible_ = visible;
  dirty_ = true;
}

void TWindowConsole::KeyAwaited(bool awaited) {
  if (awaited) Flush();
}

// ---- Frames ------------------------------------------------------------------------------------

// The clock is read here, once a poll, rather than at each of the many moves of the caret.
void TWindowConsole::AdvanceBlink(TClock::time_point now) {
  if (blink_restart_) {
    blink_restart_ = false;
    next_blink_ = now + std::chrono::milliseconds(CARET_BLINK_MS);
  } else if (caret_visible_ && !caret_still_ && now >= next_blink_) {
    blink_on_ = !blink_on_;
    next_blink_ = now + std::chrono::milliseconds(CARET_BLINK_MS);
    dirty_ = true;
  }
}

bool TWindowConsole::CaretDrawn() const {
  return caret_visible_ && shown_ && (caret_still_ || blink_on_);
}

// The window shows none of the canvas (just shown, exposed, restored). Where the display has
// painted it paper, the cells that are not blank, and the caret's, are drawn again; elsewhere the
// canvas goes to the window whole.
void TWindowConsole::MarkAllUnshown() {
  if (paper_background_) {
    for (int16_t& cell : drawn_)
      if (cell != BLANK_CELL) cell = -1;
    if (drawn_caret_row_ >= 0) drawn_[drawn_caret_row_ * cols_ + drawn_caret_col_] = -1;
  } else {
    whole_window_ = true;
  }
  dirty_ = true;
}

namespace {

// Each byte of a glyph row as its 8 pixels, ink for a set bit, the leftmost pixel the top bit.
const std::array<std::array<uint32_t, FONT_GLYPH_WIDTH>, 256>& RowPixels() {
  static const auto table = [] {
    std::array<std::array<uint32_t, FONT_GLYPH_WIDTH>, 256> pixels{};
    for (int bits = 0; bits < 256; ++bits)
      for (int x = 0; x < FONT_GLYPH_WIDTH; ++x) pixels[bits][x] = bits & (0x80 >> x) ? INK : PAPER;
    return pixels;
  }();
  return table;
}

}  // namespace

void TWindowConsole::DrawCell(int col, int row, uint8_t cell, bool caret) {
  auto* pixels = static_cast<uint32_t*>(canvas_->pixels);
  const int pitch = canvas_->pitch / 4;
  const uint8_t* glyph = FONT_8X16[cell];
  const int x0 = (GRID_LEFT + col * FONT_GLYPH_WIDTH) * scale_;
  const int y0 = (GRID_TOP + row * FONT_GLYPH_HEIGHT) * scale_;
  const int width = FONT_GLYPH_WIDTH * scale_;
  const auto& row_pixels = RowPixels();
  uint32_t scaled[FONT_GLYPH_WIDTH * MAX_SCALE];
  for (int y = 0; y < FONT_GLYPH_HEIGHT; ++y) {
    uint8_t bits = glyph[y];
    // The caret inverts the cell's two leftmost columns.
    if (caret) bits ^= 0xC0;
    // The row's pixels, each scale wide, put on its scale lines.
    const uint32_t* line = row_pixels[bits].data();
    if (scale_ > 1) {
      for (int x = 0; x < FONT_GLYPH_WIDTH; ++x) std::fill_n(scaled + x * scale_, scale_, line[x]);
      line = scaled;
    }
    for (int sy = 0; sy < scale_; ++sy)
      std::copy_n(line, width, pixels + (y0 + y * scale_ + sy) * pitch + x0);
  }
  static_assert(CARET_WIDTH == 2, "the caret's mask above is two columns wide");
}

void TWindowConsole::Flush() {
  last_frame_ = TClock::now();
  if (window_ == nullptr || canvas_ == nullptr || !shown_) return;
  if (!dirty_ && !whole_window_) return;
  dirty_ = false;
  const bool caret = CaretDrawn();
  const int caret_col = caret ? caret_col_ : -1;
  const int caret_row = caret ? caret_row_ : -1;
  // The cells under the old and the new caret are drawn again.
  if (caret_col != drawn_caret_col_ || caret_row != drawn_caret_row_) {
    if (drawn_caret_row_ >= 0) drawn_[drawn_caret_row_ * cols_ + drawn_caret_col_] = -1;
    if (caret_row >= 0) drawn_[caret_row * cols_ + caret_col] = -1;
    drawn_caret_col_ = caret_col;
    drawn_caret_row_ = caret_row;
  }
  std::vector<SDL_Rect> rects;
  for (int row = 0; row < rows_; ++row) {
    int first = -1, last = -1;
    for (int col = 0; col < cols_; ++col) {
      const size_t at = static_cast<size_t>(row) * cols_ + col;
      if (drawn_[at] == grid_[at]) continue;
      DrawCell(col, row, grid_[at], row == caret_row && col == caret_col);
      drawn_[at] = grid_[at];
      if (first < 0) first = col;
      last = col;
    }
    if (first >= 0)
      rects.push_back({(GRID_LEFT + first * FONT_GLYPH_WIDTH) * scale_,
                       (GRID_TOP + row * FONT_GLYPH_HEIGHT) * scale_,
                       (last - first + 1) * FONT_GLYPH_WIDTH * scale_, FONT_GLYPH_HEIGHT * scale_});
  }
  if (whole_window_) {
    rects.assign(1, SDL_Rect{0, 0, canvas_->w, canvas_->h});
    whole_window_ = false;
  }
  if (rects.empty()) return;
  SDL_Surface* surface = SDL_GetWindowSurface(window_);
  if (surface == nullptr) {
    whole_window_ = true;
    return;
  }
  for (SDL_Rect rect : rects) {
    SDL_Rect target = rect;
    SDL_BlitSurface(canvas_, &rect, surface, &target);
  }
  SDL_UpdateWindowSurfaceRects(window_, rects.data(), static_cast<int>(rects.size()));
}

// ---- Input -------------------------------------------------------------------------------------

bool TWindowConsole::HandleKey(const SDL_KeyboardEvent& key, TInputSink& sink) {
  const bool num_lock = (key.keysym.mod & KMOD_NUM) != 0;
  TKeyStroke stroke;
  stroke.VirtualKey = VirtualKeyAt(key.keysym.scancode, num_lock);
  stroke.Modifiers = ModifiersOf(key.keysym.mod);
  stroke.Repeat = key.repeat != 0;
  // The character this key typed comes next as text, where the layout gives one.
  SDL_Event next;
  std::string text;
  if (SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1 &&
      next.type == SDL_TEXTINPUT) {
    SDL_PeepEvents(&next, 1, SDL_GETEVENT, SDL_TEXTINPUT, SDL_TEXTINPUT);
    text = next.text.text;
  }
  // The keypad's keys are what Num Lock makes them, whatever text the layout adds.
  const bool keypad = key.keysym.scancode >= SDL_SCANCODE_KP_DIVIDE &&
                      key.keysym.scancode <= SDL_SCANCODE_KP_PERIOD;
  if (!text.empty() && !keypad && TextCounts(key.keysym.mod) &&
      !TypedByUsKey(stroke.VirtualKey, FirstCodePoint(text.c_str()), stroke.Modifiers.Shift))
    return HandleText(text.c_str(), sink);
  if (stroke.VirtualKey == 0) return false;
  sink.KeyPressed(stroke);
  return true;
}

bool TWindowConsole::HandleText(const char* utf8, TInputSink& sink) {
  const uint8_t c = Cp1252Of(FirstCodePoint(utf8));
  if (c == 0) return false;  // a character the console cannot show
  // The layer makes it the stroke of the US key that types it, or the character alone (é, £).
  TModifiers modifiers;
  modifiers.Shift = (SDL_GetModState() & KMOD_SHIFT) != 0;
  sink.CharTyped(c, modifiers);
  return true;
}

bool TWindowConsole::HandleEvent(const SDL_Event& event, TInputSink& sink) {
  switch (event.type) {
    case SDL_QUIT: sink.CloseCommand(); return true;
    case SDL_WINDOWEVENT:
      if (event.window.windowID != window_id_) return false;
      switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE: sink.CloseCommand(); return true;
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
          MarkAllUnshown();
          sink.RepaintNeeded();
          return true;
        default: return false;
      }
    case SDL_KEYDOWN:
      if (event.key.windowID != window_id_) return false;
      return HandleKey(event.key, sink);
    case SDL_TEXTINPUT:
      if (event.text.windowID != window_id_) return false;
      if (!TextCounts(static_cast<uint16_t>(SDL_GetModState()))) return false;
      return HandleText(event.text.text, sink);
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      if (event.button.windowID != window_id_) return false;
      if (event.button.button != SDL_BUTTON_LEFT && event.button.button != SDL_BUTTON_RIGHT)
        return false;
      TMouseEvent mouse;
      mouse.Button =
          event.button.button == SDL_BUTTON_LEFT ? TMouseButton::Left : TMouseButton::Right;
      mouse.Down = event.type == SDL_MOUSEBUTTONDOWN;
      const int x = event.button.x / std::max(scale_, 1) - GRID_LEFT;
      const int y = event.button.y / std::max(scale_, 1) - GRID_TOP;
      mouse.Col = std::clamp(x < 0 ? 0 : x / FONT_GLYPH_WIDTH, 0, std::max(cols_ - 1, 0));
      mouse.Row = std::clamp(y < 0 ? 0 : y / FONT_GLYPH_HEIGHT, 0, std::max(rows_ - 1, 0));
      mouse.Modifiers = ModifiersOf(static_cast<uint16_t>(SDL_GetModState()));
      sink.MouseButton(mouse);
      return true;
    }
    default: return false;
  }
}

// The display is gone: its window is closed, once; nothing more comes from it.
bool TWindowConsole::DisplayLost(TInputSink& sink) {
  if (!display_lost) return false;
  if (!display_lost_reported_) sink.CloseCommand();
  display_lost_reported_ = true;
  return true;
}

void TWindowConsole::PollInput(TInputSink& sink, int wait_ms) { WaitInput(sink, wait_ms, {}); }

void TWindowConsole::WaitInput(TInputSink& sink, int wait_ms, std::span<const pollfd> wake_on) {
  if (DisplayLost(sink)) return;
  VideoUp();
  auto now = TClock::now();
  AdvanceBlink(now);
  // The server polls between every two requests; looking at the window's events every
  // INPUT_CHECK_MS keeps a key quick and spares the display's round trips.
  if (wait_ms == 0 && now - last_input_check_ < std::chrono::milliseconds(INPUT_CHECK_MS)) {
    if (dirty_ && now - last_frame_ >= std::chrono::milliseconds(FRAME_INTERVAL_MS)) Flush();
    return;
  }
  last_input_check_ = now;
  if (!wake_on.empty() && !descriptor_watch_)
    descriptor_watch_ = std::make_unique<TDescriptorWatch>();
  // A watch that could not be made leaves the program polling, a millisecond at a time.
  const bool watched = !wake_on.empty() && descriptor_watch_->Usable();
  if (!wake_on.empty() && !watched) wait_ms = wait_ms < 0 ? 1 : std::min(wait_ms, 1);
  const auto deadline =
      wait_ms < 0 ? TClock::time_point::max() : now + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (DisplayLost(sink)) return;  // also when it is lost during the wait
    bool reported = false;
    SDL_Event event;
    while (SDL_PollEvent(&event))
      if (HandleEvent(event, sink)) reported = true;
    now = TClock::now();
    AdvanceBlink(now);
    if (dirty_ && now - last_frame_ >= std::chrono::milliseconds(FRAME_INTERVAL_MS)) Flush();
    if (reported) return;
    int left_ms = MillisecondsUntil(deadline);
    if (left_ms <= 0) return;
    if (dirty_)
      left_ms = std::min(
          left_ms, MillisecondsUntil(last_frame_ + std::chrono::milliseconds(FRAME_INTERVAL_MS)));
    if (caret_visible_ && !caret_still_)
      left_ms = std::min(left_ms, MillisecondsUntil(next_blink_));
    // A signal that comes just before the wait begins is seen at the latest this much later.
    constexpr int LONGEST_WAIT_MS = 2000;
    left_ms = std::min(left_ms, LONGEST_WAIT_MS);
    if (watched) descriptor_watch_->Begin(wake_on);
    SDL_WaitEventTimeout(nullptr, std::max(left_ms, 1));
    if (watched) {
      descriptor_watch_->End();
      std::vector<pollfd> ready(wake_on.begin(), wake_on.end());
      if (poll(ready.data(), ready.size(), 0) > 0) return;
    }
  }
}

bool TWindowConsole::WindowRect(TScreenRect& rect) {
  if (window_ == nullptr) return false;
  int x = 0, y = 0, w = 0, h = 0, frame_top = 0, frame_left = 0, frame_bottom = 0, frame_right = 0;
  SDL_GetWindowPosition(window_, &x, &y);
  SDL_GetWindowSize(window_, &w, &h);
  if (SDL_GetWindowBordersSize(window_, &frame_top, &frame_left, &frame_bottom, &frame_right) != 0)
    frame_top = frame_left = frame_bottom = frame_right = 0;
  rect = {x - frame_left, y - frame_top, x + w + frame_right, y + h + frame_bottom};
  return true;
}

bool TWindowConsole::PointerPosition(int& x, int& y) {
  if (window_ == nullptr) return false;
  SDL_GetGlobalMouseState(&x, &y);
  return true;
}

// ---- The beep ----------------------------------------------------------------------------------

void TWindowConsole::OpenAudio() {
  audio_tried_ = true;
  // A machine without sound says so on standard error from inside the sound library; the beep
  // is not worth a message.
  std::fflush(stderr);
  const int saved_stderr = dup(STDERR_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved_stderr >= 0 && null_fd >= 0) dup2(null_fd, STDERR_FILENO);
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
    SDL_AudioSpec want{};
    want.freq = TONE_RATE_HZ;
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = 512;
    audio_ = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
  }
  if (saved_stderr >= 0 && null_fd >= 0) dup2(saved_stderr, STDERR_FILENO);
  if (null_fd >= 0) close(null_fd);
  if (saved_stderr >= 0) close(saved_stderr);
  if (audio_ == 0) return;
  // A square wave that fades out, so that it does not click at its end.
  const int samples = TONE_RATE_HZ * TONE_MS / 1000;
  tone_.resize(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    const bool high = (i * 2 * TONE_PITCH_HZ / TONE_RATE_HZ) % 2 == 0;
    const double fade = 1.0 - static_cast<double>(i) / samples;
    tone_[static_cast<size_t>(i)] = static_cast<int16_t>((high ? 6000 : -6000) * fade);
  }
  SDL_PauseAudioDevice(audio_, 0);
}

void TWindowConsole::Beep() {
  if (!audio_tried_) OpenAudio();
  if (audio_ == 0) {
    // No sound device: the X display's bell, where the window is on one.
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window_ != nullptr && SDL_GetWindowWMInfo(window_, &info) &&
        info.subsystem == SDL_SYSWM_X11) {
      XBell(info.info.x11.display, 0);
      XFlush(info.info.x11.display);
    }
    return;
  }
  // Beeps that come faster than they sound are not queued up behind each other.
  if (SDL_GetQueuedAudioSize(audio_) > tone_.size() * sizeof(int16_t)) return;
  SDL_QueueAudio(audio_, tone_.data(), static_cast<Uint32>(tone_.size() * sizeof(int16_t)));
}

// ---- Message boxes -----------------------------------------------------------------------------

int TWindowConsole::ShowMessageBox(const std::string& caption, const std::string& text,
                                   unsigned flags) {
  // The text goes to standard error as well, as the other consoles put it.
  const std::string log_line = BoxLogLine(caption, text);
  std::fwrite(log_line.data(), 1, log_line.size(), stderr);
  std::fflush(stderr);
  VideoUp();
  Flush();

  std::vector<TButton> buttons;
  switch (flags & MB_TYPEMASK) {
    case 1: buttons = {{IDOK, "OK"}, {ID_CANCEL, "Cancel"}}; break;
    case 2: buttons = {{ID_ABORT, "Abort"}, {ID_RETRY, "Retry"}, {ID_IGNORE, "Ignore"}}; break;
    case 3: buttons = {{IDYES, "Yes"}, {IDNO, "No"}, {ID_CANCEL, "Cancel"}}; break;
    case 4: buttons = {{IDYES, "Yes"}, {IDNO, "No"}}; break;
    case 5: buttons = {{ID_RETRY, "Retry"}, {ID_CANCEL, "Cancel"}}; break;
    default: buttons = {{IDOK, "OK"}}; break;
  }
  const int default_index = std::min(static_cast<int>((flags & MB_DEFAULT_BUTTON_MASK) >> 8),
                                     static_cast<int>(buttons.size()) - 1);
  // Esc is Cancel where there is one, else the last button (No, or OK alone).
  int cancel_index = static_cast<int>(buttons.size()) - 1;
  for (size_t i = 0; i < buttons.size(); ++i)
    if (buttons[i].Id == ID_CANCEL) cancel_index = static_cast<int>(i);

  std::vector<SDL_MessageBoxButtonData> data;
  for (size_t i = 0; i < buttons.size(); ++i) {
    Uint32 button_flags = 0;
    if (static_cast<int>(i) == default_index)
      button_flags |= SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT;
    if (static_cast<int>(i) == cancel_index)
      button_flags |= SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
    data.push_back({button_flags, buttons[i].Id, buttons[i].Label});
  }
  Uint32 box_flags = SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
  switch (flags & MB_ICON_MASK) {
    case MB_ICONHAND: box_flags |= SDL_MESSAGEBOX_ERROR; break;
    case MB_ICON_EXCLAMATION: box_flags |= SDL_MESSAGEBOX_WARNING; break;
    case MB_ICON_QUESTION:
    default: box_flags |= SDL_MESSAGEBOX_INFORMATION; break;
  }
  const std::string title = Utf8Of(caption);
  // The display's box as wide as its text: the text broken to fit the screen.
  size_t columns = BOX_TEXT_COLUMNS;
  SDL_Rect usable{};
  if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0)
    columns = std::clamp<size_t>(
        static_cast<size_t>(std::max(usable.w / BOX_CHAR_WIDTH - BOX_MARGIN_COLUMNS, 1)), 1,
        BOX_TEXT_COLUMNS);
  const std::string message = Utf8Of(JoinedLines(WrapBoxText(text, columns)));
  SDL_MessageBoxData box{};
  box.flags = box_flags;
  // Above the console window where there is one, which keeps drawing itself meanwhile; else
  // owned by no window.
  box.window = window_ != nullptr && shown_ ? window_ : nullptr;
  box.title = title.c_str();
  box.message = message.c_str();
  box.numbuttons = static_cast<int>(data.size());
  box.buttons = data.data();
  const char* forced = std::getenv("VELDHOST_DRAWN_BOXES");
  const bool drawn_only = forced != nullptr && *forced != '\0' && std::strcmp(forced, "0") != 0;
  int answer = -1;
  bool shown = false;
  if (!drawn_only && box.window == nullptr) {
    shown = SDL_ShowMessageBox(&box, &answer) == 0;
  } else if (!drawn_only) {
    static const Uint32 BOX_ANSWERED = SDL_RegisterEvents(1);
    std::atomic<bool> answered{false};
    std::thread waiting([&] {
      on_box_thread = true;
      shown = SDL_ShowMessageBox(&box, &answer) == 0;
      answered = true;
      SDL_Event event{};
      event.type = BOX_ANSWERED;
      SDL_PushEvent(&event);
    });
    std::vector<SDL_Event> held = DrawWhileBoxWaits(answered);
    waiting.join();
    // Keys and clicks meant for the display's box were its; a Close is the console's.
    for (SDL_Event& event : held)
      if (!shown || event.type == SDL_QUIT ||
          (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE))
        SDL_PushEvent(&event);
  }
  if (shown) {
    // Closing the box without a button is Esc.
    if (answer < 0) answer = buttons[static_cast<size_t>(cancel_index)].Id;
    MarkAllUnshown();
    Flush();
    return answer;
  }
  return DrawnMessageBox(caption, text, buttons, default_index, cancel_index);
}

// Keeps the console window drawn while a box waits on a thread of its own (on a display
// connection of its own) until answered: exposed, the window is drawn again (its caret stands
// still). The other events come back, in order, for whoever takes the box's place should the
// display's box not come up (the drawn box), else for their Close alone.
std::vector<SDL_Event> TWindowConsole::DrawWhileBoxWaits(const std::atomic<bool>& answered) {
  std::vector<SDL_Event> held;
  while (!answered) {
    SDL_Event event;
    if (!SDL_WaitEvent(&event)) continue;
    if (event.type == SDL_WINDOWEVENT && event.window.windowID == window_id_ &&
        event.window.event != SDL_WINDOWEVENT_CLOSE) {
      MarkAllUnshown();
      Flush();
    } else if (event.type < SDL_USEREVENT) {
      held.push_back(event);
    }
  }
  return held;
}

// A box drawn over the console window's cells, for a display where SDL cannot show its own (a
// bare X server without fonts, the Linux console): the caption on the top edge, the text, the
// buttons with the chosen one between arrows; Enter or Space takes the chosen button, Esc the
// cancelling one, Left, Right and Tab choose.
int TWindowConsole::DrawnMessageBox(const std::string& caption, const std::string& text,
                                    const std::vector<TButton>& buttons, int default_index,
                                    int cancel_index) {
  const bool had_window = window_ != nullptr;
  if (!had_window) {
    CreateWindow(caption, CONSOLE_COLS, CONSOLE_ROWS);
    if (window_ == nullptr) return buttons[static_cast<size_t>(cancel_index)].Id;
  }
  if (!shown_) ShowWindow();
  const std::vector<uint8_t> saved = grid_;
  const bool saved_caret = caret_visible_;
  caret_visible_ = false;

  const std::vector<std::string> lines =
      WrapBoxText(text, std::min(BOX_TEXT_COLUMNS, static_cast<size_t>(std::max(cols_ - 6, 1))));
  int chosen = default_index;
  auto button_row = [&] {
    std::string row;
    for (size_t i = 0; i < buttons.size(); ++i) {
      const bool on = static_cast<int>(i) == chosen;
      row +=
          std::string(i ? "  " : "") + (on ? "[>" : "[ ") + buttons[i].Label + (on ? "<]" : " ]");
    }
    return row;
  };
  auto draw = [&] {
    grid_ = saved;
    size_t inner = std::max(caption.size() + 2, button_row().size());
    for (const std::string& line : lines) inner = std::max(inner, line.size());
    inner = std::min(inner, static_cast<size_t>(std::max(cols_ - 4, 1)));
    const int width = static_cast<int>(inner) + 4;
    const int shown_lines = std::min(static_cast<int>(lines.size()), std::max(rows_ - 4, 0));
    const int height = shown_lines + 4;
    const int left = std::max((cols_ - width) / 2, 0);
    const int top = std::max((rows_ - height) / 2, 0);
    auto put = [&](int row, const std::string& s) {
      if (row < 0 || row >= rows_) return;
      for (size_t i = 0; i < s.size() && left + static_cast<int>(i) < cols_; ++i)
        grid_[static_cast<size_t>(row) * cols_ + left + i] = static_cast<uint8_t>(s[i]);
    };
    auto framed = [&](const std::string& body, bool centred) {
      std::string s = body.substr(0, inner);
      const size_t pad = inner - s.size();
      const size_t before = centred ? pad / 2 : 0;
      return "| " + std::string(before, ' ') + s + std::string(pad - before, ' ') + " |";
    };
    std::string top_edge = "+- " + caption.substr(0, inner > 2 ? inner - 2 : 0) + " ";
    top_edge += std::string(
        static_cast<size_t>(width) - 1 - std::min(top_edge.size(), size_t(width - 1)), '-');
    top_edge += '+';
    put(top, top_edge);
    for (int i = 0; i < shown_lines; ++i)
      put(top + 1 + i, framed(lines[static_cast<size_t>(i)], false));
    put(top + 1 + shown_lines, framed("", false));
    put(top + 2 + shown_lines, framed(button_row(), true));
    std::string bottom_edge(static_cast<size_t>(width), '-');
    bottom_edge.front() = bottom_edge.back() = '+';
    put(top + 3 + shown_lines, bottom_edge);
    dirty_ = true;
    Flush();
  };
  draw();
  int answer = -1;
  while (answer < 0) {
    SDL_Event event;
    if (display_lost) {
      answer = buttons[static_cast<size_t>(cancel_index)].Id;
      break;
    }
    if (!SDL_WaitEventTimeout(&event, 1000)) continue;
    if (event.type == SDL_QUIT ||
        (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE)) {
      answer = buttons[static_cast<size_t>(cancel_index)].Id;
      SDL_PushEvent(&event);  // the close itself is reported by the next poll
      break;
    }
    if (event.type == SDL_WINDOWEVENT) {
      MarkAllUnshown();
      Flush();
      continue;
    }
    if (event.type != SDL_KEYDOWN) continue;
    switch (event.key.keysym.scancode) {
      case SDL_SCANCODE_RETURN:
      case SDL_SCANCODE_KP_ENTER:
      case SDL_SCANCODE_SPACE: answer = buttons[static_cast<size_t>(chosen)].Id; break;
      case SDL_SCANCODE_ESCAPE: answer = buttons[static_cast<size_t>(cancel_index)].Id; break;
      case SDL_SCANCODE_LEFT:
        chosen = (chosen + static_cast<int>(buttons.size()) - 1) % static_cast<int>(buttons.size());
        draw();
        break;
      case SDL_SCANCODE_RIGHT:
      case SDL_SCANCODE_TAB:
        chosen = (chosen + 1) % static_cast<int>(buttons.size());
        draw();
        break;
      default: break;
    }
  }
  // The text typed for the box is not the network's.
  SDL_FlushEvent(SDL_TEXTINPUT);
  grid_ = saved;
  caret_visible_ = saved_caret;
  dirty_ = true;
  Flush();
  if (!had_window) {
    SDL_DestroyWindow(window_);
    window_ = nullptr;
    SDL_FreeSurface(canvas_);
    canvas_ = nullptr;
    shown_ = false;
    cols_ = rows_ = 0;
    grid_.clear();
    drawn_.clear();
  }
  return answer;
}

// ---- The module's entry ------------------------------------------------------------------------

// What MakeConsoleFrontEnd calls once it has loaded this module: a window console, or nullptr
// with error set to one line.
extern "C" __attribute__((visibility("default"))) TConsoleFrontEnd* VeldhostOpenWindowConsole(
    int scale, std::string* error) {
  return TWindowConsole::Open(scale, *error).release();
}
