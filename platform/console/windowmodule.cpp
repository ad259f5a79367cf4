#include "platform/console/windowmodule.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client-core.h>
#include <xcb/xcb.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"

namespace {

using TOpen = TConsoleFrontEnd* (*)(int, std::string*);

bool Named(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

// ---- The module ------------------------------------------------------------------------------

// Beside the program (the build tree), else in lib/veldhost beside the program's bin/ (an
// installed tree, wherever it was put), else in the module folder of the configured prefix.
std::vector<std::string> ModulePaths() {
  std::error_code ignored;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ignored);
  const std::filesystem::path installed =
      program.empty() ? std::filesystem::path()
                      : program.parent_path().parent_path() / "lib" / "veldhost";
  std::vector<std::string> paths;
  for (const std::filesystem::path& dir :
       {program.parent_path(), installed, std::filesystem::path(VELDHOST_MODULE_DIR)})
    if (!dir.empty()) paths.push_back((dir / VELDHOST_WINDOW_MODULE).string());
  return paths;
}

std::string NotLoaded(const std::string& tried) {
  return "the window console cannot be loaded (" + tried + ")";
}

// That there is a module to load, without loading it: false with error set when there is none.
bool ModuleThere(std::string& error) {
  std::string tried;
  for (const std::string& path : ModulePaths()) {
    if (access(path.c_str(), R_OK) == 0) return true;
    tried += (tried.empty() ? "" : "; ") + path + ": " + std::strerror(errno);
  }
  error = NotLoaded(tried);
  return false;
}

// The module's entry, the module loaded and kept for the rest of the run (the console's code is
// in it); nullptr with error set when no module loads.
TOpen ModuleEntry(std::string& error) {
  static TOpen open = nullptr;
  if (open != nullptr) return open;
  std::string tried;
  for (const std::string& path : ModulePaths()) {
    if (void* module = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
      open = reinterpret_cast<TOpen>(dlsym(module, "VeldhostOpenWindowConsole"));
      if (open != nullptr) return open;
    }
    const char* why = dlerror();
    tried +=
        (tried.empty() ? "" : "; ") + (why != nullptr ? std::string(why) : path + ": no entry");
  }
  error = NotLoaded(tried);
  return nullptr;
}

std::unique_ptr<TConsoleFrontEnd> OpenModuleConsole(int scale, std::string& error) {
  TOpen open = ModuleEntry(error);
  return std::unique_ptr<TConsoleFrontEnd>(open != nullptr ? open(scale, &error) : nullptr);
}

// ---- Whether the display answers -------------------------------------------------------------

// A connection to the display's server, made to learn that it answers, through the display's own
// client library (loaded only for this). It is held until SDL has its own, so that an X server
// that starts afresh once its last client goes does not do so in between.
class TDisplayProbe {
 public:
  TDisplayProbe() = default;
  TDisplayProbe(const TDisplayProbe&) = delete;
  TDisplayProbe& operator=(const TDisplayProbe&) = delete;
  ~TDisplayProbe() { Close(); }

  // True when the display SDL tries first answers, or else the one it tries next.
  bool Answers() {
    return (Named("DISPLAY") && ConnectX()) || (Named("WAYLAND_DISPLAY") && ConnectWayland());
  }

  void Close() {
    if (close_) std::exchange(close_, nullptr)();
  }

 private:
  template <typename TFunction>
  static TFunction* Symbol(void* library, const char* name) {
    return library != nullptr ? reinterpret_cast<TFunction*>(dlsym(library, name)) : nullptr;
  }

  bool ConnectX() {
    void* xcb = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
    auto* connect = Symbol<decltype(xcb_connect)>(xcb, "xcb_connect");
    auto* has_error = Symbol<decltype(xcb_connection_has_error)>(xcb, "xcb_connection_has_error");
    auto* disconnect = Symbol<decltype(xcb_disconnect)>(xcb, "xcb_disconnect");
    if (connect == nullptr || has_error == nullptr || disconnect == nullptr) return false;
    xcb_connection_t* connection = connect(nullptr, nullptr);
    close_ = [disconnect, connection] { disconnect(connection); };
    if (has_error(connection) == 0) return true;
    Close();
    return false;
  }

  bool ConnectWayland() {
    void* wayland = dlopen("libwayland-client.so.0", RTLD_LAZY | RTLD_LOCAL);
    auto* connect = Symbol<decltype(wl_display_connect)>(wayland, "wl_display_connect");
    auto* disconnect = Symbol<decltype(wl_display_disconnect)>(wayland, "wl_display_disconnect");
    if (connect == nullptr || disconnect == nullptr) return false;
    wl_display* display = connect(nullptr);
    if (display == nullptr) return false;
    close_ = [disconnect, display] { disconnect(display); };
    return true;
  }

  std::function<void()> close_;
};

// ---- Signals before SDL's handlers -------------------------------------------------------------

// SIGINT, SIGTERM and SIGHUP are the window's Close once SDL is up (SIGHUP through the module's
// own handler). Until then a signal of these that would end the program is held here, and raised
// again once SDL's handlers are in place, so that it closes the window at its first poll as it
// would have later (a listening link may wait long for its peer).
constexpr std::array<int, 3> HELD_SIGNALS = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t held_signal = 0;

extern "C" void HoldSignal(int signal) { held_signal = signal; }

class TSignalHold {
 public:
  TSignalHold() {
    held_signal = 0;
    for (size_t i = 0; i < HELD_SIGNALS.size(); ++i) {
      struct sigaction action {};
      if (sigaction(HELD_SIGNALS[i], nullptr, &action) != 0 || action.sa_handler != SIG_DFL)
        continue;
      action.sa_handler = HoldSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = 0;
      holding_[i] = sigaction(HELD_SIGNALS[i], &action, nullptr) == 0;
    }
  }
  TSignalHold(const TSignalHold&) = delete;
  TSignalHold& operator=(const TSignalHold&) = delete;
  ~TSignalHold() { Release(); }

  // The signals held back to their default handling, for SDL's handlers to take over.
  void Release() {
    for (size_t i = 0; i < HELD_SIGNALS.size(); ++i)
      if (std::exchange(holding_[i], false)) signal(HELD_SIGNALS[i], SIG_DFL);
  }
  // A signal that came while held, raised again.
  static void Replay() {
    if (const int held = std::exchange(held_signal, 0); held != 0) raise(held);
  }

 private:
  std::array<bool, HELD_SIGNALS.size()> holding_{};
};

// ---- The console, opened at its first use ----------------------------------------------------

// The window console whose module is loaded and SDL started at the first call that needs them:
// FinishOpening, in the board's reset, or else whatever comes first.
class TWindowConsoleLater final : public TConsoleFrontEnd, public TConsoleDisplay {
 public:
  TWindowConsoleLater(const TConsoleOptions& options, std::unique_ptr<TDisplayProbe> probe)
      : options_(options), probe_(std::move(probe)) {}

  // ^TConsoleFrontEnd (the window console keeps no transcript)
  // Once open, the console's own display, so that drawing does not go through this one.
  TConsoleDisplay* Display() override { return console_ ? console_->Display() : this; }
  int ShowMessageBox(const std::string& caption, const std::string& text, unsigned flags) override {
    // The exit report's box for a console that could not start: the line alone.
    if (TConsoleFrontEnd* console = Console(false)) {
      // A stop box (how the run ends) shows the reason said for it under its own text: a
      // desktop user never sees standard error.
      if ((flags & MB_ICONHAND) != 0 && !RunReason().empty())
        return console->ShowMessageBox(caption, text + "\r\r" + RunReason(), flags);
      return console->ShowMessageBox(caption, text, flags);
    }
    return BoxOnStandardError(caption, text, flags);
  }
  void PollInput(TInputSink& sink, int wait_ms) override {
    if (TConsoleFrontEnd* console = Console(true)) return console->PollInput(sink, wait_ms);
    if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  }
  void WaitInput(TInputSink& sink, int wait_ms, std::span<const pollfd> wake_on) override {
    if (TConsoleFrontEnd* console = Console(true))
      return console->WaitInput(sink, wait_ms, wake_on);
    TConsoleFrontEnd::WaitInput(sink, wait_ms, wake_on);
  }
  void KeyAwaited(bool awaited) override {
    if (TConsoleFrontEnd* console = Console(true)) console->KeyAwaited(awaited);
  }
  void FinishOpening() override { Console(true); }

  // ^TConsoleDisplay
  void CreateWindow(const std::string& title, int cols, int rows) override {
    if (TConsoleDisplay* display = Shown()) display->CreateWindow(title, cols, rows);
  }
  void ShowWindow() override {
    if (TConsoleDisplay* display = Shown()) display->ShowWindow();
  }
  void DestroyWindow() override {
    if (TConsoleDisplay* display = Shown()) display->DestroyWindow();
  }
  void DrawCells(int col, int row, std::span<const uint8_t> cells) override {
    if (TConsoleDisplay* display = Shown()) display->DrawCells(col, row, cells);
  }
  void SetCaret(int col, int row, bool visible) override {
    if (TConsoleDisplay* display = Shown()) display->SetCaret(col, row, visible);
  }
  void Beep() override {
    if (TConsoleDisplay* display = Shown()) display->Beep();
  }
  bool WindowRect(TScreenRect& rect) override {
    TConsoleDisplay* display = Shown();
    return display != nullptr && display->WindowRect(rect);
  }
  bool PointerPosition(int& x, int& y) override {
    TConsoleDisplay* display = Shown();
    return display != nullptr && display->PointerPosition(x, y);
  }

 private:
  // The console, loaded and started on the first call. When it cannot be, the failure is
  // reported once: through Unavailable where the caller may end the program (may_end), else on
  // standard error. nullptr then and from then on.
  TConsoleFrontEnd* Console(bool may_end) {
    if (!opened_) {
      opened_ = true;
      signals_.Release();
      console_ = OpenModuleConsole(options_.Scale, failure_);
      probe_.reset();  // SDL holds its own connection now, or none is needed
      if (console_) {
        console_->FinishOpening();
        TSignalHold::Replay();
      }
    }
    if (!console_ && !failure_.empty()) {
      const std::string why = std::exchange(failure_, std::string());
      if (may_end && options_.Unavailable) options_.Unavailable(why);
      std::fprintf(stderr, "veldhost: %s\n", why.c_str());
      std::fflush(stderr);
    }
    return console_.get();
  }
  TConsoleDisplay* Shown() {
    TConsoleFrontEnd* console = Console(true);
    return console != nullptr ? console->Display() : nullptr;
  }

  TConsoleOptions options_;
  std::unique_ptr<TDisplayProbe> probe_;
  TSignalHold signals_;
  bool opened_ = false;
  std::unique_ptr<TConsoleFrontEnd> console_;
  std::string failure_;  // why the console could not be opened, until reported
};

}  // namespace

std::unique_ptr<TConsoleFrontEnd> OpenWindowConsole(const TConsoleOptions& options,
                                                    std::string& error) {
  error.clear();
  // Where a desktop's display is named and SDL left to choose, that it answers is all that must
  // be known now. Where SDL is told its driver, or only the bare console's is left, SDL must say.
  if (std::getenv("SDL_VIDEODRIVER") == nullptr && (Named("DISPLAY") || Named("WAYLAND_DISPLAY"))) {
    auto probe = std::make_unique<TDisplayProbe>();
    if (probe->Answers()) {
      if (!ModuleThere(error)) return nullptr;
      return std::make_unique<TWindowConsoleLater>(options, std::move(probe));
    }
  }
  return OpenModuleConsole(options.Scale, error);
}
