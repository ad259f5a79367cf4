// Random code on two joined processors, then the post-mortem of whatever state it left: queues
// and channel words the code has scribbled on must give a bounded report, never a crash or a
// hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transputer/network.h"
#include "transputer/postmortem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace transputer;
  if (size < 2) return 0;
  TNetwork network(TNetworkConfig{2, 64 * 1024, true, {{{0, 1}, {1, 0}}}});
  size_t code_bytes = std::min<size_t>(size - 1, 0x4000);
  for (int p = 0; p < 2; ++p) {
    TProcessor& processor = network.Processor(p);
    for (size_t i = 0; i < code_bytes; ++i) {
      processor.Memory().SetByte(MEM_START + static_cast<uint32_t>(i), data[1 + i]);
    }
    processor.StartProcess(MEM_START, 0x8000C000u, (data[0] >> p) & 1);
  }
  TSymbolTable symbols;
  symbols.Parse("80000070 code\n80000100 later\nprocessor 1\n80000080 other\n");
  for (int round = 0; round < 20; ++round) {
    network.Step();
    if (network.Quiet() && !network.SkipToNextTimer()) break;
  }
  std::string report = PostMortem(network, &symbols);
  if (report.rfind("post-mortem of 2 processors\n", 0) != 0 || report.size() > (1u << 24)) {
    std::abort();
  }
  return 0;
}
