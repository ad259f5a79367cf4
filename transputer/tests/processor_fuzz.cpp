// Runs random code on the processor: the input is loaded at MemStart and started as a process
// (the first byte's bit 0 picks the priority), with link bytes offered and taken between slices
// and time skipped to the next timer when everything waits. Nothing may crash, trip a sanitizer
// or hang: every run ends after a bounded number of cycles.
#include <cstddef>
#include <cstdint>

#include "transputer/opcodes.h"
#include "transputer/processor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace transputer;
  if (size < 2) return 0;
  Disassemble({data, size}, MEM_START);
  TProcessor p({64 * 1024, true});
  size_t code_bytes = std::min<size_t>(size - 1, 0x4000);
  for (size_t i = 0; i < code_bytes; ++i) {
    p.Memory().SetByte(MEM_START + static_cast<uint32_t>(i), data[1 + i]);
  }
  p.StartProcess(MEM_START, 0x8000C000u, data[0] & 1);
  for (int round = 0; round < 40 && !p.Halted(); ++round) {
    p.Run(5000);
    int link = round % LINK_COUNT;
    uint8_t byte = data[round % size];
    p.LinkInput(link, {&byte, 1});
    for (int l = 0; l < LINK_COUNT; ++l) {
      size_t pending = p.LinkOutputPending(l).size();
      if (pending > 0) p.LinkOutputTaken(l, std::min<size_t>(pending, 64));
    }
    if (!p.HasWork()) p.AdvanceTo(p.NextTimerDueCycles());
  }
  return 0;
}
