// The application object: the stream table, the console window, the two command lines and the
// flag that decides whether requests are served.
#pragma once

#include <cstdint>
#include <string>

#include "linkinterface/linkinte.h"
#include "server/sp.h"

class TMainTextWindow;
using PMainTextWindow = TMainTextWindow*;

enum TStreamType : uint8_t { FILESTREAM = 0, TEXTWINDOWSTREAM = 1 };

// One entry of the stream table.
struct TStreamHandle {
  uint16_t StreamHdl = 0;  // local-heap block holding the stream's file handle; 0: free
  TStreamType StreamType = FILESTREAM;
};

class ServerApplication {
 public:
  explicit ServerApplication(TLinkInterface& link) : Link(link) {}
  virtual ~ServerApplication() = default;

  // Receives one request and sends its reply; may clear running, never sets it.
  virtual void ProcessLinkCmd(bool& running);

  // Output to the console: bytes the network wrote to stream 1 or 2, interpreted on the console
  // window, and with new_line the move to the next line that ends a put.
  void ConsoleOutput(int32_t stream_id, const uint8_t* data, int16_t count, bool new_line);

  // The entry of a table id, MIN_STREAM_ID to MAX_STREAM_ID; callers test the id first.
  TStreamHandle& StreamHandle(int32_t stream_id) { return StreamHandles[stream_id - MIN_STREAM_ID]; }

  TLinkInterface& Link;
  TStreamHandle StreamHandles[MAX_STREAM_HANDLES];
  PMainTextWindow MainTextWindow = nullptr;
  std::string WholeCmdLine;
  std::string NonServerCmdLine;
  bool Serve = false;
};
