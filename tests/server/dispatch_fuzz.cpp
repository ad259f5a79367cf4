// Arbitrary bytes as what the network sends, served by the dispatcher on a simulated board with a
// console window on a front end that shows nothing. A halt is a fine ending; a fault, a read or
// write outside a buffer, or a hang is not.
//
// The run happens in a temporary directory, and every '/' of the input is made '_' first, so the
// file commands reach no file outside it; programs are not started.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/window/windowlayer.h"
#include "server/serverapp.h"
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

std::filesystem::path work_dir;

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
  app.MainWindow = new TMainTextWindow(nullptr, "Server", 80, 25, true);
  app.MainTextWindow = static_cast<PMainTextWindow>(app.MainWindow);
  if (!app.MainWindow->Create()) return;
  board.AddInput(bytes);

  bool running = true;
  try {
    for (int i = 0; i < MAX_REQUESTS && running && board.PendingInput() > 0; ++i)
      if (link.LinkInputReady()) app.ProcessLinkCmd(running);
  } catch (const THalt&) {
  }
  // Streams left open are closed through the dispatcher, as a network would close them.
  for (uint8_t id = MIN_STREAM_ID; id <= MAX_STREAM_ID; ++id) {
    if (app.StreamHandle(id).StreamHdl == 0) continue;
    board.AddInput(std::vector<uint8_t>{5, 0, SP_CLOSE, id, 0, 0, 0});
    try {
      bool keep = true;
      app.ProcessLinkCmd(keep);
    } catch (const THalt&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (std::filesystem::temp_directory_path() / "veldhost-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) abort();
  work_dir = pattern;
  if (chdir(pattern.c_str()) != 0) abort();
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(work_dir, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ServeInput(std::vector<uint8_t>(data, data + size));
  static unsigned runs = 0;
  if (++runs % 256 == 0) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(work_dir, ignored))
      std::filesystem::remove_all(entry.path(), ignored);
  }
  return 0;
}
