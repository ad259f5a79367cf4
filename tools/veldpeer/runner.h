// Runs a parsed script against the link, top to bottom. Everything it reports goes to the report
// stream (standard error or the --log file), never to the link.
#pragma once

#include <cstdio>
#include <string>

#include "tools/veldpeer/link.h"
#include "tools/veldpeer/script.h"

namespace veldpeer {

inline constexpr int EXIT_HELD = 0;     // every expectation held
inline constexpr int EXIT_FAILED = 1;   // an expectation failed; the run stopped there
inline constexpr int EXIT_BAD_USE = 2;  // a bad script or bad arguments

inline constexpr int DEFAULT_TIMEOUT_MS = 10000;
inline constexpr int DEFAULT_EOF_WAIT_MS = 2000;

struct TRunOptions {
  std::string ScriptName;  // for messages: "NAME:LINE: ..."
  std::FILE* Report = stderr;
  int TimeoutMs = DEFAULT_TIMEOUT_MS;  // for each read of boot bytes or a reply; 0 waits for ever
  bool Trace = false;                  // one line for each packet that goes or comes
};

// EXIT_HELD, EXIT_FAILED or EXIT_BAD_USE (a script fault that shows only when it runs, such as
// an expectation for a field that the reply's layout does not have).
int RunScript(const TScript& script, TPeerLink& link, TVariables variables,
              const TRunOptions& options);

}  // namespace veldpeer
