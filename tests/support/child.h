// Waiting for a child process a test started, with a deadline: a program that hangs fails its
// test instead of hanging the suite.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

// The child's wait status, or, when it has not ended within limit, the status of the SIGKILL
// that ends it then (timed_out is set).
inline int WaitOrKill(pid_t pid, std::chrono::seconds limit, bool& timed_out) {
  timed_out = false;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}
