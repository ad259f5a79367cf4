// The terminal console under the window layer and the console window, as the server runs it,
// for tests and benchmarks in a real terminal.
//
//   terminal-console-driver LOG [TEXT]     shows TEXT through the ANSI interpreter, then takes
//                                          keys as the network's key requests do, logging each
//                                          byte ("key N") until the window is closed
//   terminal-console-driver --print FILE   writes FILE to the console in blocks of 510 bytes, as
//                                          the network's writes arrive, and ends
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/console/terminalconsole.h"
#include "platform/window/windowlayer.h"
#include "tests/platform/console/driver.h"
#include "textwindows/textwindows.h"

int main(int argc, char** argv) {
  if (argc < 2 || (std::strcmp(argv[1], "--print") == 0 && argc < 3)) {
    std::fprintf(stderr, "usage: terminal-console-driver LOG [TEXT] | --print FILE\n");
    return 2;
  }
  auto owned_console = std::make_unique<TTerminalConsole>();
  TTerminalConsole& console = *owned_console;
  TWindowSystem system(std::move(owned_console));
  TTextWindow window(nullptr, "Console Driver", 80, 25, true);
  window.Create();
  window.Show(SW_SHOWNORMAL);
  Pump(window);
  if (std::strcmp(argv[1], "--print") == 0) {
    PrintFile(window, argv[2]);
    console.Flush();
    return 0;
  }

  std::FILE* log = std::fopen(argv[1], "w");
  if (log == nullptr) return 2;
  if (argc > 2) PrintFile(window, argv[2]);
  std::fprintf(log, "ready\n");
  std::fflush(log);
  TakeEventsUntilClosed(window, [log](const TEvent& event) {
    if (event.Key == NO_KEY) return;
    std::fprintf(log, "key %u\n", event.Key);
    std::fflush(log);
  });
  std::fprintf(log, "closed\n");
  std::fclose(log);
  return 0;
}
