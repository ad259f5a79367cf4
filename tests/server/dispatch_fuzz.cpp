// Arbitrary bytes as what the network sends, served by the dispatcher on a simulated board with a
// console window on a front end that shows nothing. A halt is a fine ending; a fault, a read or
// write outside a buffer, or a hang is not.
//
// Each input runs in a temporary directory of its own, and every '/' of the input is made '_'
// first, so the file commands reach no file outside it; programs are not started.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/window/windowlayer.h"
#include "server/serverapp.h"
#include "tests/support/fuzz_workdir.h"
#include "tests/support/simboard.h"

namespace {

// Requests served from one input, at most.
constexpr int MAX_REQUESTS = 256;

// Shows nothing; hands over a key whenever one is awaited, so that a key wait ends.
class TFuzzFrontEnd final : public TConsoleFrontEnd {
 public:
  int ShowMessageBox(const std::string&, const std::string&, unsigned flags) override {
    return UnansweredBox(flags);
  }
  void PollInput(TInputSink& sink, int) override {
    if (!key_awaited_) return;
    sink.KeyPressed(TKeyStroke{VK_F1, {}, false});
    key_awaited_ = false;
  }
  void KeyAwaited(bool awaited) override { key_awaited_ = awaited; }

 private:
  bool key_awaited_ = false;
};

int32_t NoProgram(const std::string&) { return 32; }

void ServeInput(std::vector<uint8_t> bytes) {
  for (uint8_t& b : bytes)
    if (b == '/') b = '_';
  TSimBoard board;
  board.SetRecording(false);
  TLinkInterface link(board);
  TWindowSystem window_system(std::make_unique<TFuzzFrontEnd>());
  ServerApplication app(link);
  app.HostProgramStarter = NoProgram;
  app.WholeCmdLine = "fuzz.cfg";
  app.MainWindow = std::make_unique<TMainTextWindow>(nullptr, "Server", 80, 25, true);
  app.MainTextWindow = static_cast<PMainTextWindow>(app.MainWindow.get());
  if (!app.MainWindow->Create()) return;
  board.AddInput(bytes);

  bool running = true;
  try {
    for (int i = 0; i < MAX_REQUESTS && running && board.PendingInput() > 0; ++i)
      if (link.LinkInputReady()) app.ProcessLinkCmd(running);
  } catch (const THalt&) {
  }
  // Streams left open are closed through the dispatcher, as a network would close them; what the
  // input left unread (a halt may come in the middle of a request) goes first, so that each close
  // is read as the request it is. A close that leaves its stream open is a fault.
  board.DropInput();
  for (uint8_t id = MIN_STREAM_ID; id <= MAX_STREAM_ID; ++id) {
    if (app.StreamHandle(id).StreamHdl == 0) continue;
    board.AddInput(std::vector<uint8_t>{5, 0, SP_CLOSE, id, 0, 0, 0});
    try {
      bool keep = true;
      app.ProcessLinkCmd(keep);
    } catch (const THalt&) {
    }
    if (app.StreamHandle(id).StreamHdl != 0 || board.PendingInput() != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  TFuzzWorkDir::AnchorArtifacts(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzWorkDir work_dir;
  ServeInput(std::vector<uint8_t>(data, data + size));
  return 0;
}
