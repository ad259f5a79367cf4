// The server protocol's constants: command tags, result codes, open modes, file types, seek
// origins, standard stream ids, exit statuses and the stream id limits.
#pragma once

#include <cstdint>

// Command tags. Their names, handlers and fields are rows of the command table (commands.h).
inline constexpr int32_t SP_OPEN = 10;
inline constexpr int32_t SP_CLOSE = 11;
inline constexpr int32_t SP_READ = 12;
inline constexpr int32_t SP_WRITE = 13;
inline constexpr int32_t SP_GETS = 14;
inline constexpr int32_t SP_PUTS = 15;
inline constexpr int32_t SP_FLUSH = 16;
inline constexpr int32_t SP_SEEK = 17;
inline constexpr int32_t SP_TELL = 18;
inline constexpr int32_t SP_EOF = 19;
inline constexpr int32_t SP_ERROR = 20;
inline constexpr int32_t SP_REMOVE = 21;
inline constexpr int32_t SP_RENAME = 22;
inline constexpr int32_t SP_GETKEY = 30;
inline constexpr int32_t SP_POLLKEY = 31;
inline constexpr int32_t SP_GETENV = 32;
inline constexpr int32_t SP_TIME = 33;
inline constexpr int32_t SP_SYSTEM = 34;
inline constexpr int32_t SP_EXIT = 35;
inline constexpr int32_t SP_CMDLINE = 40;
inline constexpr int32_t SP_CORE = 41;     // not served: ends the server
inline constexpr int32_t SP_VERSION = 42;  // not served: ends the server

// Result codes.
inline constexpr int32_t SPR_OK = 0;
inline constexpr int32_t SPR_NOT_IMPLEMENTED = 1;
inline constexpr int32_t SPR_BAD_NAME = 2;
inline constexpr int32_t SPR_BAD_TYPE = 3;
inline constexpr int32_t SPR_BAD_MODE = 4;
inline constexpr int32_t SPR_INVALID_STREAM_ID = 5;
inline constexpr int32_t SPR_BAD_STREAM_USE = 6;
inline constexpr int32_t SPR_BUFFER_OVERFLOW = 7;
inline constexpr int32_t SPR_BAD_PACKET_SIZE = 8;
inline constexpr int32_t SPR_BAD_ORIGIN = 9;
inline constexpr int32_t SPR_NOTOK = 127;
inline constexpr int32_t SPR_OPERATION_FAILED = 128;
inline constexpr int32_t SPR_ERROR = 129;

struct TResultName {
  int32_t Result;
  const char* Name;
};
inline constexpr TResultName RESULT_NAMES[] = {
    {SPR_OK, "SPR_OK"},
    {SPR_NOT_IMPLEMENTED, "SPR_NOT_IMPLEMENTED"},
    {SPR_BAD_NAME, "SPR_BAD_NAME"},
    {SPR_BAD_TYPE, "SPR_BAD_TYPE"},
    {SPR_BAD_MODE, "SPR_BAD_MODE"},
    {SPR_INVALID_STREAM_ID, "SPR_INVALID_STREAM_ID"},
    {SPR_BAD_STREAM_USE, "SPR_BAD_STREAM_USE"},
    {SPR_BUFFER_OVERFLOW, "SPR_BUFFER_OVERFLOW"},
    {SPR_BAD_PACKET_SIZE, "SPR_BAD_PACKET_SIZE"},
    {SPR_BAD_ORIGIN, "SPR_BAD_ORIGIN"},
    {SPR_NOTOK, "SPR_NOTOK"},
    {SPR_OPERATION_FAILED, "SPR_OPERATION_FAILED"},
    {SPR_ERROR, "SPR_ERROR"},
};

// The name of a result code, or nullptr for a value the protocol does not name.
constexpr const char* ResultName(int32_t result) {
  for (const TResultName& name : RESULT_NAMES)
    if (name.Result == result) return name.Name;
  return nullptr;
}

// Open modes and file types of SP_OPEN.
inline constexpr int32_t SPM_INPUT = 1;
inline constexpr int32_t SPM_OUTPUT = 2;
inline constexpr int32_t SPM_APPEND = 3;
inline constexpr int32_t SPM_EXISTING_UPDATE = 4;
inline constexpr int32_t SPM_NEW_UPDATE = 5;
inline constexpr int32_t SPM_APPEND_UPDATE = 6;
inline constexpr int32_t SPT_BINARY = 1;
inline constexpr int32_t SPT_TEXT = 2;

// Seek origins of SP_SEEK.
inline constexpr int32_t SPO_START = 1;
inline constexpr int32_t SPO_CURRENT = 2;
inline constexpr int32_t SPO_END = 3;

// Standard streams.
inline constexpr int32_t SPID_STDIN = 0;
inline constexpr int32_t SPID_STDOUT = 1;
inline constexpr int32_t SPID_STDERR = 2;

// Selectors of SP_CMDLINE.
inline constexpr int32_t SP_SHORT_COMMANDLINE = 0;
inline constexpr int32_t SP_WHOLE_COMMANDLINE = 1;

// Exit statuses; the server does not interpret the status of SP_EXIT.
inline constexpr int32_t SPS_SUCCESS = 999999999;
inline constexpr int32_t SPS_FAILURE = -999999999;

// Defined by the protocol; no command of this server uses them.
inline constexpr int32_t SPOPT_NEVER = 0;
inline constexpr int32_t SPOPT_MAYBE = 1;
inline constexpr int32_t SPOPT_ALWAYS = 2;
inline constexpr int32_t SPH_HOST = 1;
inline constexpr int32_t SPB_BOARD = 2;
inline constexpr int32_t SPO_OS = 200;

// Stream ids: 3 to 12 are the file streams of the stream table.
inline constexpr int32_t MIN_STREAM_ID = 3;
inline constexpr int32_t MAX_STREAM_ID = 12;
inline constexpr int32_t MAX_STREAM_HANDLES = 10;
inline constexpr int32_t NUL_STREAM_ID = -1;
