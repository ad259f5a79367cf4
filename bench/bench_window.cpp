// PrintAnsi of 80-column lines ending in CR LF into the headless front end, against a copy of the
// same bytes: every line scrolls the full screen twice (the line fills the last row, then LF).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/window/windowlayer.h"
#include "tests/support/headless.h"
#include "textwindows/textwindows.h"

namespace {

// 64 KiB of lines: 80 printable characters, CR, LF; given to PrintAnsi in 512-byte blocks, the
// largest a link request carries.
constexpr size_t LINE_BYTES = 82;
constexpr size_t LINES = 800;
constexpr size_t BLOCK_BYTES = 512;

std::vector<uint8_t> Lines() {
  std::vector<uint8_t> bytes;
  for (size_t line = 0; line < LINES; ++line) {
    for (size_t col = 0; col < 80; ++col)
      bytes.push_back(static_cast<uint8_t>(' ' + (line + col) % 95));
    bytes.push_back('\r');
    bytes.push_back('\n');
  }
  return bytes;
}

void BM_PrintAnsiLines(benchmark::State& state) {
  const std::vector<uint8_t> bytes = Lines();
  THeadlessWindowSystem windows;
  THeadlessFrontEnd& front_end = windows.FrontEnd;
  front_end.RecordDraws = false;
  TTextWindow window(nullptr, "bench", 80, 25, true);
  window.Create();
  window.Show(SW_SHOWNORMAL);
  window.GotoXY(0, 24);
  for (auto _ : state) {
    for (size_t at = 0; at < bytes.size(); at += BLOCK_BYTES) {
      const size_t count = std::min(BLOCK_BYTES, bytes.size() - at);
      window.PrintAnsi(bytes.data() + at, static_cast<int>(count));
    }
    benchmark::DoNotOptimize(front_end.Cells.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PrintAnsiLines);

void BM_MemcpyBaseline(benchmark::State& state) {
  const std::vector<uint8_t> bytes = Lines();
  std::vector<uint8_t> copy(bytes.size());
  for (auto _ : state) {
    for (size_t at = 0; at < bytes.size(); at += BLOCK_BYTES) {
      const size_t count = std::min(BLOCK_BYTES, bytes.size() - at);
      std::memcpy(copy.data() + at, bytes.data() + at, count);
    }
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MemcpyBaseline);

}  // namespace

BENCHMARK_MAIN();
