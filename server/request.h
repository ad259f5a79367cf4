// One request in service: the packet that arrives, is popped, reset and refilled with the reply,
// and the working variables the command handlers share. Everything here lives for one call of
// ProcessLinkCmd.
#pragma once

#include <cstdint>
#include <string>

#include "fileio/fileio.h"
#include "linkinterface/linkinte.h"

struct TRequest {
  explicit TRequest(bool& running) : Running(running) {}
  TRequest(const TRequest&) = delete;
  TRequest& operator=(const TRequest&) = delete;

  // The packet starts zeroed for every request, so a field read beyond the bytes that arrived
  // reads zeros, never bytes of an earlier request.
  TLinkPacket Packet;
  PLinkPacket PPacket = &Packet;
  uint16_t Index = 1;  // pop cursor; the tag in data byte 0 is not popped

  int32_t StreamId = 0;
  TLinkString LinkString;
  std::string S;
  int16_t I = 0;
  uint8_t B = 0;
  int32_t ExitStatus = 0;
  int32_t Offset = 0;
  int32_t Origin = 0;
  uint8_t FileType = 0;
  uint8_t FileModeId = 0;
  uint8_t FileError = 0;  // the result byte a file command is building
  TFileMode FileStr;
  PFileHandle FileHandlePtr = nullptr;  // the handle locked for the current command

  bool& Running;  // the main loop's keep-running flag; handlers may clear it, never set it
};

class ServerApplication;
using TRequestHandler = void (*)(ServerApplication& self, TRequest& request);
