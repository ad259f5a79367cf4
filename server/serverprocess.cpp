#include "server/serverprocess.h"

#include <utility>

#include "fileio/fileio.h"
#include "platform/runtime/ticks.h"

TServerProcess::TServerProcess(std::unique_ptr<TConsoleFrontEnd> front_end)
    : saved_file_mode_(std::exchange(FileMode, READWRITE)),
      saved_exit_proc_(InstallExitProc(nullptr)),
      Windows(std::move(front_end)) {
  // The front end finishes its start (the window console its display's) while the board's reset
  // is waited out.
  SetDelayWork([this] { Windows.FinishOpening(); });
}

TServerProcess::~TServerProcess() {
  SetDelayWork(nullptr);
  InstallExitProc(std::move(saved_exit_proc_));
  FileMode = saved_file_mode_;
}
