// Arbitrary blocks through PrintAnsi, on a blank or a full screen with the cursor anywhere. After
// every block the cursor must lie in the grid and what is shown must be what is stored; the blocks
// are copied to buffers of exactly their size, so any read beyond one is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/window/windowlayer.h"
#include "tests/support/headless.h"
#include "textwindows/textwindows.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  THeadlessWindowSystem windows;
  THeadlessFrontEnd& front_end = windows.FrontEnd;
  front_end.RecordDraws = false;
  TTextWindow window(nullptr, "fuzz", 80, 25, true);
  window.Create();
  window.Show(SW_SHOWNORMAL);
  // Byte 0: bit 0 fills the screen first; bytes 1 and 2 place the cursor.
  if (data[0] & 1) {
    std::vector<uint8_t> full(2000, '#');
    window.PrintAnsi(full.data(), static_cast<int>(full.size()));
  }
  window.GotoXY(static_cast<int16_t>(data[1] % 80), static_cast<int16_t>(data[2] % 25));
  size_t at = 3;
  // Then blocks: a length byte and that many bytes (fewer at the end).
  while (at < size) {
    const size_t wanted = data[at++];
    const size_t length = std::min(wanted, size - at);
    std::vector<uint8_t> block(data + at, data + at + length);
    at += length;
    window.PrintAnsi(block.empty() ? nullptr : block.data(), static_cast<int>(block.size()));
    Check(window.CursorX >= 0 && window.CursorX < window.Width);
    Check(window.CursorY >= 0 && window.CursorY < window.Height);
    Check(front_end.CaretCol == window.CursorX && front_end.CaretRow == window.CursorY);
    auto* screen = static_cast<const uint8_t*>(LocalLock(window.HScreen));
    Check(std::memcmp(screen, front_end.Cells.data(), 2000) == 0);
    LocalUnlock(window.HScreen);
  }
  return 0;
}
