// The one place that knows which console front ends exist.
#include <unistd.h>

#include "platform/console/frontend.h"
#include "platform/console/streamconsole.h"
#include "platform/console/terminalconsole.h"
#include "platform/console/windowmodule.h"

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
  if (kind == "window") return OpenWindowConsole(options, error);
  error = "unknown console \"" + std::string(kind) + "\": use auto, terminal, stream or window";
  return nullptr;
}
