// The run time's end of a program: a halt with an exit code, the one exit procedure, and the
// report of a fault that the run time catches itself.
//
// A halt unwinds the stack as a THalt, so the objects of the ending program are destroyed in order
// and a test can catch the halt and look at its code. RunProgram, at the bottom of the stack, runs
// the installed exit procedure exactly once, whatever ended the body.
#pragma once

#include <functional>
#include <string>

struct THalt {
  int ExitCode = 0;
  std::string ExitErrorMsg;  // the message a halt through ErrorExit leaves; empty otherwise
  // What failed and why, for a person to act on ("boot.bin: No such file or directory"); the
  // program writes it to standard error after the exit report. Empty for none.
  std::string Reason;
};

// Why the run will fail, said where it is known ahead of the failure (a board that cannot reach
// its ports, a network that cannot be started): written at once to standard error as
// "veldhost: WHY", and kept, so that a box reporting how the run ends can show it to a person
// who never sees standard error. A halt's reason (THalt::Reason) is kept the same way when the
// halt reaches RunProgram.
void SayReason(const std::string& why);
// The reason said last, or that of the halt that ended the run; empty for none.
const std::string& RunReason();

// Ends the program with an exit code. Never returns.
[[noreturn]] void Halt(int exit_code);
// Ends the program with an exit code, a message for the exit procedure and, where there is one,
// a reason (see THalt). Never returns.
[[noreturn]] void Halt(int exit_code, std::string exit_error_msg, std::string reason = {});

// How the program ended, as the exit procedure sees it.
struct TProgramEnd {
  int ExitCode = 0;
  std::string ExitErrorMsg;
  bool RunTimeFault = false;  // a fault the run time caught (an exception nobody handled)
  std::string FaultText;
};

using TExitProc = std::function<void(const TProgramEnd&)>;

// The program's exit procedure; installing one replaces the one before, which is returned.
TExitProc InstallExitProc(TExitProc exit_proc);

// The exit status a fault caught by the run time ends the process with (after one line on
// standard error and no exit box).
inline constexpr int RUN_TIME_FAULT_STATUS = 70;

// Runs body as the main program, then the exit procedure, and returns the process's exit status:
// ExitStatus of the exit code (a normal return is code 0), or RUN_TIME_FAULT_STATUS. The halt's
// reason, if any, is handed to reason when given.
int RunProgram(const std::function<void()>& body, std::string* reason = nullptr);

// The process's exit status for an exit code: its low 8 bits (9999 gives 15), except that a
// non-zero code whose low 8 bits are 0 gives 255, so that no failure ends as a success.
int ExitStatus(int exit_code);
