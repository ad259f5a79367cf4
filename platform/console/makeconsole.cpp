// The one place that knows which console front ends exist.
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/console/frontend.h"
#include "platform/console/streamconsole.h"
#include "platform/console/terminalconsole.h"

namespace {

// The window console lives in a module of its own (SDL and the libraries under it are loaded only
// for it): beside the program (the build tree), else in lib/veldhost beside the program's bin/
// (an installed tree, wherever it was put), else in the module folder of the configured prefix.
std::unique_ptr<TConsoleFrontEnd> OpenWindowConsole(int scale, std::string& error) {
  using TOpen = TConsoleFrontEnd* (*)(int, std::string*);
  static TOpen open = nullptr;
  if (open == nullptr) {
    std::error_code ignored;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ignored);
    const std::filesystem::path installed =
        program.empty() ? std::filesystem::path()
                        : program.parent_path().parent_path() / "lib" / "veldhost";
    std::string tried;
    for (const std::filesystem::path& dir :
         {program.parent_path(), installed, std::filesystem::path(VELDHOST_MODULE_DIR)}) {
      if (dir.empty()) continue;
      const std::string path = (dir / VELDHOST_WINDOW_MODULE).string();
      // Kept loaded for the rest of the run: the console's code is in it.
      if (void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        open = reinterpret_cast<TOpen>(dlsym(module, "VeldhostOpenWindowConsole"));
        if (open != nullptr) break;
      }
      const char* why = dlerror();
      if (!tried.empty()) tried += "; ";
      tried += why != nullptr ? why : path + ": no entry";
    }
    if (open == nullptr) {
      error = "the window console cannot be loaded (" + tried + ")";
      return nullptr;
    }
  }
  return std::unique_ptr<TConsoleFrontEnd>(open(scale, &error));
}

}  // namespace

std::unique_ptr<TConsoleFrontEnd> MakeConsoleFrontEnd(std::string_view kind, std::string& error,
                                                      const TConsoleOptions& options) {
  error.clear();
  // "auto": full screen when someone sits at a terminal, else the stream console.
  if (kind == "auto") kind = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) ? "terminal" : "stream";
  if (kind == "stream") return std::make_unique<TStreamConsole>();
  if (kind == "terminal") {
    // Full screen on files would write escape sequences into them and wait at the end of input.
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
      error = "standard input and output must be a terminal";
      return nullptr;
    }
    return std::make_unique<TTerminalConsole>();
  }
  if (kind == "window") return OpenWindowConsole(options.Scale, error);
  error = "unknown console \"" + std::string(kind) + "\": use auto, terminal, stream or window";
  return nullptr;
}
