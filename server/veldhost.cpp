// The program: the command line, the board and the console front end it names, then the server.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "platform/board/board.h"
#include "platform/console/frontend.h"
#include "platform/runtime/runtime.h"
#include "platform/window/windowlayer.h"
#include "server/options.h"
#include "server/serverapp.h"
#include "server/trace.h"

namespace {

// A command line the program cannot run with: one line on what was wrong, then the exit report.
int BadCommandLine(const std::string& what) {
  std::fprintf(stderr, "veldhost: %s\n", what.c_str());
  std::fflush(stderr);
  InstallExitProc(LinkExit);
  return RunProgram([] { Halt(BAD_CMD_LINE_ERROR); });
}

// A program started with a standard stream closed would hand that number to the first file the
// network opens, and the console would then read its keys from that file or write into it.
void KeepStandardStreamsTaken() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  KeepStandardStreamsTaken();
  TOptions options;
  std::string error;
  switch (ParseOptions(argc, argv, options, error)) {
    case TOptionsResult::Help: std::fputs(UsageText().c_str(), stdout); return 0;
    case TOptionsResult::Version: std::fputs(VersionText().c_str(), stdout); return 0;
    case TOptionsResult::Bad: return BadCommandLine(error + " (see veldhost --help)");
    case TOptionsResult::Run: break;
  }

  std::unique_ptr<TConsoleFrontEnd> front_end =
      MakeConsoleFrontEnd(options.Console, error, {.Scale = options.Scale});
  if (!front_end) return BadCommandLine("--console=" + options.Console + ": " + error);

  std::optional<TTrace> trace;
  if (!options.Trace.empty()) {
    trace.emplace(options.Trace);
    if (!trace->Open()) return BadCommandLine("--trace: cannot open " + options.Trace);
  }

  std::unique_ptr<TBoard> board = MakeBoard(options.Link, error);
  if (!board) return BadCommandLine(error);

  int status = 0;
  {
    TWindowSystem window_system(std::move(front_end));
    // Both outlive the exit report, so that the console is still up while its box is shown.
    std::optional<TLinkInterface> link;
    std::unique_ptr<ServerApplication> app;
    status = RunProgram([&] {
      link.emplace(*board);
      app = std::make_unique<ServerApplication>(*link, options.ArgumentText);
      if (trace) app->Trace = &*trace;
      app->Transcript = window_system.Transcript();
      app->Init(APPLICATION_NAME);
      if (app->Serve) app->Run();
    });
    if (!options.DumpScreen.empty() && !window_system.DumpScreen(options.DumpScreen))
      std::fprintf(stderr, "veldhost: cannot write the screen dump %s\n",
                   options.DumpScreen.c_str());
    app.reset();
  }
  board->Close();
  return status;
}
