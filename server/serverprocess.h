// The process-wide single instances that one run of the server needs, built by main (and by a
// test for each server it runs): the window system on the run's console front end, the file-open
// mode at its start value, the exit procedure's slot, and the work for the board's reset wait (the
// front end's FinishOpening). When the object goes, each is as it was before it was made, so
// nothing of one run is left for the next.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/console/frontend.h"
#include "platform/runtime/runtime.h"
#include "platform/window/windowlayer.h"

class TServerProcess {
 private:
  uint8_t saved_file_mode_;
  TExitProc saved_exit_proc_;

 public:
  explicit TServerProcess(std::unique_ptr<TConsoleFrontEnd> front_end);
  ~TServerProcess();
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  // The current window system while this object lives; it owns the front end.
  TWindowSystem Windows;
};
