#include "server/serverapp.h"

#include <span>

#include "platform/window/messagebox.h"
#include "server/config.h"
#include "server/options.h"
#include "server/streamtable.h"
#include "version.h"

void TMainTextWindow::SetupWindow() { TTextWindow::SetupWindow(); }

ServerApplication::~ServerApplication() {
  for (int32_t stream_id = MIN_STREAM_ID; stream_id <= MAX_STREAM_ID; ++stream_id) {
    if (!IsOpenStream(*this, stream_id)) continue;
    FileClose(LockStreamHandle(*this, stream_id));
    UnlockStreamHandle(*this, stream_id);
    ReleaseStreamHandle(*this, stream_id);
  }
}

std::string AboutText() {
  // Lines no wider than a box's text, so that the box breaks none of them.
  constexpr size_t USAGE_COLUMNS = 60;
  return std::string("VELDHOST ") + VELDHOST_VERSION +
         ", host file server for a transputer network\r\rUsage:\r" +
         UsageSynopsis("[--] CONFIGURATION-FILE", USAGE_COLUMNS);
}

void ServerApplication::InitMainWindow() {
  WholeCmdLine = CmdLineText.substr(0, MAX_STRING_LENGTH);
  StripSpace(WholeCmdLine);
  if (WholeCmdLine.empty()) {
    MessageBox(nullptr, AboutText().c_str(), "VELDHOST", MB_ICONINFORMATION);
    Halt(0);
  }

  TConfiguration config;
  config.WholeCmdLine = WholeCmdLine;
  ReadConfigFile(config, Link);
  WholeCmdLine = config.WholeCmdLine;
  NonServerCmdLine = config.NonServerCmdLine;
  Serve = config.Serve;
  if (config.DoReset) BootNetwork(config.BootFileName, Link);

  for (TStreamHandle& entry : StreamHandles) entry.StreamHdl = 0;

  auto window =
      std::make_unique<TMainTextWindow>(nullptr, config.MainWindowTitle.c_str(), 80, 25, true);
  MainTextWindow = window.get();
  MainWindow = std::move(window);
}

void ServerApplication::MessageLoop() {
  bool running = true;
  while (running) {
    TMsg msg;
    if (PeekMessage(msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.Message == WM_QUIT) running = false;
      DispatchMessage(msg);
    } else if (Link.LinkInputReady()) {
      ProcessLinkCmd(running);
    } else if (Link.LinkError()) {
      Halt(B008_BOARD_ERROR);
    }
  }
}

PMainTextWindow ServerApplication::ConsoleWindow() const {
  return MainTextWindow != nullptr && MainWindow.get() == MainTextWindow ? MainTextWindow : nullptr;
}

TTextWindow* ServerApplication::KeyQueue() const {
  PMainTextWindow window = ConsoleWindow();
  return window != nullptr && window->HWindow != nullptr ? window : nullptr;
}

void ServerApplication::ConsoleOutput(int32_t stream_id, const uint8_t* data, int16_t count,
                                      bool new_line) {
  const int size_bytes = count > 0 ? count : 0;
  if (PMainTextWindow window = ConsoleWindow()) {
    window->PrintAnsi(data, size_bytes);
    if (new_line) window->NewLine();
  }
  if (Transcript)
    Transcript->TranscribeOutput(
        stream_id, std::span<const uint8_t>(data, static_cast<size_t>(size_bytes)), new_line);
}
