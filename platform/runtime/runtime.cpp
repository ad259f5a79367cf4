/*
 * Turns the end of the program into a process exit status. Halt throws a THalt that unwinds to
 * RunProgram, which tells it apart from other exceptions, hands the outcome to the installed exit
 * procedure and maps the code through ExitStatus. The installed procedure and the kept reason are
 * globals that these functions share.
 */
#include "platform/runtime/runtime.h"

#include <cstdio>
#include <exception>
#include <utility>

namespace {
TExitProc installed_exit_proc;
std::string run_reason;
}  // namespace

void SayReason(const std::string& why) {
  std::fprintf(stderr, "veldhost: %s\n", why.c_str());
  run_reason = why;
}

const std::string& RunReason() { return run_reason; }

void Halt(int exit_code) { throw THalt{exit_code, {}, {}}; }

void Halt(int exit_code, std::string exit_error_msg, std::string reason) {
  throw THalt{exit_code, std::move(exit_error_msg), std::move(reason)};
}

TExitProc InstallExitProc(TExitProc exit_proc) {
  return std::exchange(installed_exit_proc, std::move(exit_proc));
}

int RunProgram(const std::function<void()>& body, std::string* reason) {
  TProgramEnd end;
  if (reason != nullptr) reason->clear();
  try {
    body();
  } catch (const THalt& halt) {
    end.ExitCode = halt.ExitCode;
    end.ExitErrorMsg = halt.ExitErrorMsg;
    if (reason != nullptr) *reason = halt.Reason;
    // A halt without a reason keeps the one said earlier through SayReason.
    if (!halt.Reason.empty()) run_reason = halt.Reason;
  } catch (const std::exception& fault) {
    end.RunTimeFault = true;
    end.FaultText = fault.what();
  } catch (...) {
    end.RunTimeFault = true;
    end.FaultText = "unknown exception";
  }

  // Taken out before the call, so the procedure cannot run a second time and a later RunProgram
  // starts with none.
  TExitProc exit_proc = std::exchange(installed_exit_proc, nullptr);
  if (exit_proc) {
    try {
      exit_proc(end);
    } catch (...) {
      // The report cannot fail in a way the program notices.
    }
  }
  if (end.RunTimeFault) {
    std::fprintf(stderr, "veldhost: run-time fault: %s\n", end.FaultText.c_str());
    return RUN_TIME_FAULT_STATUS;
  }
  return ExitStatus(end.ExitCode);
}

int ExitStatus(int exit_code) {
  // A code whose low 8 bits are 0 would report success for a failure; it gets the last status.
  const int status = exit_code & 0xFF;
  // 256 masks to 0 and gives 255, while 0 itself stays 0.
  return status == 0 && exit_code != 0 ? 0xFF : status;
}
