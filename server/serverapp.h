// The application object: the stream table, the console window, the two command lines and the
// flag that decides whether requests are served.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "linkinterface/linkinte.h"
#include "platform/window/appwindow.h"
#include "server/hostprogram.h"
#include "server/sp.h"
#include "textwindows/textwindows.h"

class TTrace;

// The console window: a text window of its own type, so that its window setup is the server's.
class TMainTextWindow : public TTextWindow {
 public:
  using TTextWindow::TTextWindow;
  void SetupWindow() override;
};
using PMainTextWindow = TMainTextWindow*;

enum TStreamType : uint8_t { FILESTREAM = 0, TEXTWINDOWSTREAM = 1 };

// One entry of the stream table.
struct TStreamHandle {
  uint16_t StreamHdl = 0;  // local-heap block holding the stream's file handle; 0: free
  TStreamType StreamType = FILESTREAM;
};

// The application's name, given to Init.
inline constexpr const char* APPLICATION_NAME = "Windows Veldhost";

class ServerApplication : public TApplication {
 public:
  // cmd_line_text: the argument text the program was started with, without its own name.
  explicit ServerApplication(TLinkInterface& link, std::string cmd_line_text = {})
      : Link(link), CmdLineText(std::move(cmd_line_text)) {}
  // Closes the file streams the network left open (their buffered bytes are written) and frees
  // their blocks. The console window is MainWindow's object and goes with it.
  ~ServerApplication() override;

  // The command line, the configuration file, the board reset and boot, the stream table and the
  // console window object.
  void InitMainWindow() override;
  // Window messages first; a request when the link has input; the board's error flag when idle.
  void MessageLoop() override;

  // Receives one request and sends its reply; may clear running, never sets it.
  virtual void ProcessLinkCmd(bool& running);

  // Output to the console: bytes the network wrote to stream 1 or 2, interpreted on the console
  // window, and with new_line the move to the next line that ends a put.
  void ConsoleOutput(int32_t stream_id, const uint8_t* data, int16_t count, bool new_line);

  // The console window object, or nullptr when there is none: before it was made, or after
  // MakeWindow deleted an object whose window it could not create (MainTextWindow then dangles).
  PMainTextWindow ConsoleWindow() const;

  // The console window's event queue while the window exists; nullptr once it is gone (or before
  // it was made), when no key may be read from it.
  TTextWindow* KeyQueue() const;

  // The entry of a table id, MIN_STREAM_ID to MAX_STREAM_ID; callers test the id first.
  TStreamHandle& StreamHandle(int32_t stream_id) {
    return StreamHandles[stream_id - MIN_STREAM_ID];
  }

  TLinkInterface& Link;
  TStreamHandle StreamHandles[MAX_STREAM_HANDLES];
  PMainTextWindow MainTextWindow = nullptr;
  std::string WholeCmdLine;
  std::string NonServerCmdLine;
  bool Serve = false;

  std::string CmdLineText;
  // Where requests and replies are logged; none when nullptr.
  TTrace* Trace = nullptr;
  // Where what the network writes to the console is copied as well; none when nullptr.
  TTranscriptSink* Transcript = nullptr;
  // The environment variables the network may read (SP_GETENV), by exact name; all of them when
  // not set. Any other answers as an unset variable does.
  std::optional<std::vector<std::string>> VisibleEnvironment;
  // Starts the program of an SP_SYSTEM request (StartHostProgram; a stand-in in fuzzing).
  int32_t (*HostProgramStarter)(const std::string& command_line) = StartHostProgram;
};

// The About box's text: the program's name and version and its usage.
std::string AboutText();
