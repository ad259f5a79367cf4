// What the network reaches of the host itself: its environment variables and its programs.
#pragma once

#include <cstdint>
#include <string>

// The value of the first NAME=value entry of env (a null-terminated array of entries) whose name
// equals name, ASCII letters compared without regard to case; nullptr when none matches. The name
// counts up to its first zero byte.
const char* FindEnvironmentValue(const std::string& name, char* const* env);

// Error codes of a program start that failed: the status SP_SYSTEM answers, in the numbering
// network programs test for (a missing file is 2, a refused one 5).
inline constexpr int32_t START_FILE_NOT_FOUND = 2;
inline constexpr int32_t START_PATH_NOT_FOUND = 3;
inline constexpr int32_t START_ACCESS_DENIED = 5;
inline constexpr int32_t START_OUT_OF_MEMORY = 8;
inline constexpr int32_t START_BAD_FORMAT = 11;
// A started program's status is this plus its process id folded into 31 bits, so it is never
// below 32 and never negative.
inline constexpr int32_t START_STATUS_BASE = 32;

// The start error code for an errno value of a failed exec, fork or pipe.
int32_t StartErrorCode(int error_number);

// Starts command_line's program without waiting for it: the words between spaces are the program
// (looked up on PATH when it holds no slash) and its arguments; no shell sees them. The program
// runs in a session of its own, with standard input, output and error on /dev/null and none of
// the server's other files open, and nobody waits for it. Returns START_STATUS_BASE or more when
// it started, an error code below 32 when it did not.
int32_t StartHostProgram(const std::string& command_line);

// What SP_SYSTEM starts with when the person refused host programs (--no-system): nothing, and
// the answer of a program that could not be started, START_ACCESS_DENIED.
int32_t RefuseHostProgram(const std::string& command_line);
