#include "server/serverprocess.h"

#include <utility>

#include "fileio/fileio.h"

TServerProcess::TServerProcess(std::unique_ptr<TConsoleFrontEnd> front_end)
    : saved_file_mode_(std::exchange(FileMode, READWRITE)),
      saved_exit_proc_(InstallExitProc(nullptr)),
      Windows(std::move(front_end)) {}

TServerProcess::~TServerProcess() {
  InstallExitProc(std::move(saved_exit_proc_));
  FileMode = saved_file_mode_;
}
