// The window console under the window layer and the console window, as the server runs it, for
// tests and benchmarks on a display.
//
//   window-console-driver LOG              takes the window's input as the network's key requests
//                                          do, logging every event as "event ID KEY SYSKEYS X Y"
//                                          (mouse buttons included) until the window is closed
//   window-console-driver --print FILE     writes FILE to the console in blocks of 510 bytes, as
//                                          the network's writes arrive, and ends
//   window-console-driver --box FLAGS TEXT [REASON]
//                                          shows a message box with the flags (a number) over the
//                                          console window and prints "answer N"; with REASON,
//                                          says it as the reason the run fails first (with
//                                          "note:TEXT", writes TEXT to standard error alone)
//   window-console-driver --box-over-text FLAGS TEXT
//                                          the same over a console with text on every row
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/console/frontend.h"
#include "platform/runtime/runtime.h"
#include "platform/window/messagebox.h"
#include "platform/window/windowlayer.h"
#include "tests/platform/console/driver.h"
#include "textwindows/textwindows.h"

int main(int argc, char** argv) {
  const bool print = argc == 3 && std::strcmp(argv[1], "--print") == 0;
  const bool over_text = std::strcmp(argc > 1 ? argv[1] : "", "--box-over-text") == 0;
  const bool box = (argc == 4 || argc == 5) && (std::strcmp(argv[1], "--box") == 0 || over_text);
  if (argc != 2 && !print && !box) {
    std::fprintf(stderr,
                 "usage: window-console-driver LOG | --print FILE | --box FLAGS TEXT [REASON]\n");
    return 2;
  }
  std::string error;
  TConsoleOptions options;
  options.Scale = 1;
  std::unique_ptr<TConsoleFrontEnd> console = MakeConsoleFrontEnd("window", error, options);
  if (!console) {
    std::fprintf(stderr, "window-console-driver: %s\n", error.c_str());
    return 1;
  }
  TWindowSystem system(std::move(console));
  TTextWindow window(nullptr, "Window Driver", 80, 25, true);
  window.Create();
  window.Show(SW_SHOWNORMAL);
  Pump(window);
  if (print) {
    if (!PrintFile(window, argv[2])) return 0;
    TKeyWait drawn;  // a key wait draws what is left
    return 0;
  }
  if (box) {
    // --box-over-text: text on every row, so that what the box covered is seen drawn again.
    for (int row = 0; row < (over_text ? 24 : 1); ++row) {
      const std::string line = (over_text ? "Row " + std::to_string(row) + ": " : "") +
                               "Answer the box below." + (over_text && row < 23 ? "\r\n" : "");
      window.PrintAnsi(reinterpret_cast<const uint8_t*>(line.data()),
                       static_cast<int>(line.size()));
    }
    if (argc == 5) {
      const std::string said = argv[4];
      if (said.starts_with("note:"))
        std::fprintf(stderr, "veldhost: %s\n", said.substr(5).c_str());
      else
        SayReason(said);
    }
    const int answer = MessageBox(nullptr, argv[3], "Driver box",
                                  static_cast<unsigned>(std::strtoul(argv[2], nullptr, 0)));
    std::printf("answer %d\n", answer);
    return 0;
  }

  std::FILE* log = std::fopen(argv[1], "w");
  if (log == nullptr) return 2;
  std::fprintf(log, "ready\n");
  std::fflush(log);
  TakeEventsUntilClosed(window, [log](const TEvent& event) {
    std::fprintf(log, "event %d %d %d %d %d\n", event.EventId, event.Key, event.SysKeys,
                 event.Pointer.X, event.Pointer.Y);
    std::fflush(log);
  });
  std::fprintf(log, "closed\n");
  std::fclose(log);
  return 0;
}
