/*
 * Runs the server from its command line to its end. InitMainWindow reads the configuration, boots
 * the network and only then makes the console window; MessageLoop then shares one thread between
 * window messages and link requests, sleeping in WaitForWork when there are neither. Console
 * output goes to the window and to the transcript, each only if present.
 */
#include "server/serverapp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "platform/window/messagebox.h"
#include "server/config.h"
#include "server/options.h"
#include "server/streamtable.h"
#include "version.h"

// The text may still be buffered after fwrite, so a failing fclose counts as a failed write. errno
// is copied before fclose can change it.
bool WritePostMortem(const std::string& file, const std::string& text, std::string* why) {
  std::FILE* out = std::fopen(file.c_str(), "w");
  bool written = out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size();
  const int error = errno;
  if (out != nullptr && std::fclose(out) != 0) written = false;
  if (!written && why != nullptr) *why = std::strerror(error != 0 ? error : EIO);
  return written;
}

void TMainTextWindow::SetupWindow() { TTextWindow::SetupWindow(); }

// The file is closed while its block is locked, and the block is unlocked before it is released.
ServerApplication::~ServerApplication() {
  for (int32_t stream_id = MIN_STREAM_ID; stream_id <= MAX_STREAM_ID; ++stream_id) {
    if (!IsOpenStream(*this, stream_id)) continue;
    FileClose(LockStreamHandle(*this, stream_id));
    UnlockStreamHandle(*this, stream_id);
    ReleaseStreamHandle(*this, stream_id);
  }
}

// At 60 columns the first line holds only [--link=LINK]: 22 columns are used, and the console
// option would bring it to 62.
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
  // Taken before the move empties window; MainWindow owns the object.
  MainTextWindow = window.get();
  MainWindow = std::move(window);
}

// Link errors are looked at only when no input waits, so requests already received are served
// before Halt.
void ServerApplication::MessageLoop() {
  bool running = true;
  while (running) {
    TMsg msg;
    if (PeekMessage(msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.Message == WM_QUIT) running = false;
      if (msg.Message == WM_POSTMORTEM)
        ShowPostMortem();
      else
        DispatchMessage(msg);
    } else if (Link.LinkInputReady()) {
      ProcessLinkCmd(running);
    } else if (Link.LinkError()) {
      Halt(B008_BOARD_ERROR);
    } else if (Link.NetworkStopped()) {
      Halt(NETWORK_STOPPED_ERROR);
    } else {
      WaitForWork(true);
    }
  }
  if (NetworkFailed) Halt(NETWORK_FAILURE_ERROR);
}

// The substitute text is shown but not written to PostMortemFile.
void ServerApplication::ShowPostMortem() {
  constexpr int WAIT_MS = 1000;
  std::string text;
  TBoardControlLines* control = Link.ControlLines();
  if (control != nullptr) control->AskPostMortem();
  if (control == nullptr || !control->PostMortem(text, WAIT_MS))
    text =
        "The network gave no post-mortem: its link has no control channel, or it did not "
        "answer.\n";
  else if (!PostMortemFile.empty())
    WritePostMortem(PostMortemFile, text);
  if (TWindowSystem* windows = TWindowSystem::Current())
    windows->FrontEnd().ShowReport("The network's post-mortem", text);
}

// With no descriptors this returns at once, and MessageLoop goes on polling.
void ServerApplication::WaitForWork(bool link_input) {
  pollfd wake_on[TBoard::MAX_WAKE_DESCRIPTORS];
  const size_t count = Link.Board().WakeDescriptors(wake_on, link_input);
  if (count > 0) WaitMessage(std::span<const pollfd>(wake_on, count));
}

PMainTextWindow ServerApplication::ConsoleWindow() const {
  // Only addresses are compared, so a dangling MainTextWindow is never followed.
  return MainTextWindow != nullptr && MainWindow.get() == MainTextWindow ? MainTextWindow : nullptr;
}

TTextWindow* ServerApplication::KeyQueue() const {
  PMainTextWindow window = ConsoleWindow();
  return window != nullptr && window->HWindow != nullptr ? window : nullptr;
}

void ServerApplication::ConsoleOutput(int32_t stream_id, const uint8_t* data, int16_t count,
                                      bool new_line) {
  // A negative count becomes 0; cast to size_t, -1 would make an enormous span. new_line still
  // takes effect with no bytes.
  const int size_bytes = count > 0 ? count : 0;
  if (PMainTextWindow window = ConsoleWindow()) {
    window->PrintAnsi(data, size_bytes);
    if (new_line) window->NewLine();
  }
  if (Transcript)
    Transcript->TranscribeOutput(
        stream_id, std::span<const uint8_t>(data, static_cast<size_t>(size_bytes)), new_line);
}
