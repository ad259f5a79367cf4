// The program: the command line, the board and the console front end it names, then the server.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "fileio/fileroot.h"
#include "platform/board/board.h"
#include "platform/console/frontend.h"
#include "platform/runtime/filedescriptor.h"
#include "platform/runtime/runtime.h"
#include "platform/window/windowlayer.h"
#include "server/options.h"
#include "server/serverapp.h"
#include "server/serverprocess.h"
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
    TFileDescriptor null_fd(open("/dev/null", O_RDWR));
    if (null_fd.Get() == fd)
      null_fd.Release();  // it took the free number itself
    else if (null_fd.Valid())
      dup2(null_fd.Get(), fd);
  }
}

// A good --link= value whose link could not be made ends the run as a broken link does; the line
// with the address and the system's reason follows the exit report.
int LinkNotMade(const std::string& what) {
  InstallExitProc(LinkExit);
  const int status = RunProgram([] { Halt(B008_BOARD_ERROR); });
  std::fprintf(stderr, "veldhost: %s\n", what.c_str());
  return status;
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

  // A window console whose start was left for the board's reset, and that cannot start then,
  // ends the run as one that cannot start now does.
  const std::string console = options.Console;
  std::unique_ptr<TConsoleFrontEnd> front_end = MakeConsoleFrontEnd(
      options.Console, error,
      {.Scale = options.Scale, .Unavailable = [console](const std::string& why) {
         Halt(BAD_CMD_LINE_ERROR, {}, "--console=" + console + ": " + why);
       }});
  if (!front_end) return BadCommandLine("--console=" + options.Console + ": " + error);

  bool link_down = false;
  std::unique_ptr<TBoard> board = MakeBoard(
      options.Link, error, &link_down, options.ListenWaitSeconds * 1000, options.ListenAnyUser);
  if (!board) return link_down ? LinkNotMade(error) : BadCommandLine(error);

  // The trace and the root are opened once the board is made: with the real board, the server
  // opens files from then on with the rights of the person who started it.
  std::optional<TTrace> trace;
  if (!options.Trace.empty()) {
    trace.emplace(options.Trace);
    if (!trace->Open())
      return BadCommandLine("--trace=" + options.Trace +
                            ": cannot open: " + std::strerror(trace->OpenError()));
  }

  // What the network may touch is the person's to say, here, before anything is served.
  if (!options.Root.empty() && !SetFileRoot(options.Root))
    return BadCommandLine("--root=" + options.Root + ": " + std::strerror(errno));
  SetFilesReadOnly(options.ReadOnly);

  int status = 0;
  std::string reason;        // what failed and why, for after the exit report
  std::string dump_failure;  // why the screen dump could not be written
  {
    TServerProcess process(std::move(front_end));
    TWindowSystem& window_system = process.Windows;
    // Both outlive the exit report, so that the console is still up while its box is shown.
    std::optional<TLinkInterface> link;
    std::unique_ptr<ServerApplication> app;
    status = RunProgram(
        [&] {
          link.emplace(*board);
          app = std::make_unique<ServerApplication>(*link, options.ArgumentText);
          if (trace) app->Trace = &*trace;
          if (options.NoSystem) app->HostProgramStarter = RefuseHostProgram;
          app->VisibleEnvironment = options.Env;
          app->Transcript = window_system.Transcript();
          app->Init(APPLICATION_NAME);
          if (app->Serve) app->Run();
        },
        &reason);
    errno = 0;
    if (!options.DumpScreen.empty() && !window_system.DumpScreen(options.DumpScreen))
      dump_failure = std::strerror(errno != 0 ? errno : EIO);
    app.reset();
  }
  // Written once the console (owned by the process above) has given the terminal back, so that
  // they stay on the screen.
  if (!reason.empty()) std::fprintf(stderr, "veldhost: %s\n", reason.c_str());
  if (!dump_failure.empty()) {
    std::fprintf(stderr, "veldhost: --dump-screen=%s: cannot write: %s\n",
                 options.DumpScreen.c_str(), dump_failure.c_str());
    // A run that went well but whose dump was lost is no success; a failed run keeps its status.
    if (status == 0) status = ExitStatus(BAD_CMD_LINE_ERROR);
  }
  if (trace && trace->WriteError() != 0) {
    std::fprintf(stderr, "veldhost: --trace=%s: cannot write: %s\n", options.Trace.c_str(),
                 std::strerror(trace->WriteError()));
    if (status == 0) status = ExitStatus(BAD_CMD_LINE_ERROR);
  }
  std::fflush(stderr);
  board->Close();
  return status;
}
