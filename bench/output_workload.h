// The console output the console benchmarks compare: 20 MB of 80-column text, written by the
// network to its standard output as SP_WRITE requests of six rows each. One definition, so that
// every console is measured on the same bytes.
#pragma once

#include <cstddef>
#include <string>

inline constexpr size_t OUTPUT_BYTES = 20u << 20;

// Six rows of 79 characters and CR LF (a full row that ends where the next begins), the size of
// one SP_WRITE the network might send.
inline const std::string& Block() {
  static const std::string block = [] {
    std::string text;
    for (int row = 0; row < 6; ++row) {
      std::string line = "row " + std::to_string(row) + " ";
      while (line.size() < 79) line += static_cast<char>('a' + (line.size() + row) % 26);
      text += line + "\r\n";
    }
    return text;
  }();
  return block;
}

// Six rows of 81 bytes.
inline constexpr size_t BLOCK_BYTES = 6 * 81;
inline constexpr size_t BLOCKS = OUTPUT_BYTES / BLOCK_BYTES;

// The network's 20 MB as a veldpeer script: one SP_WRITE per block, then SP_EXIT.
inline std::string OutputScript() {
  // The block in the peer's string escapes.
  std::string block;
  for (char c : Block())
    block += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
  return "repeat " + std::to_string(BLOCKS) + "\n  send SP_WRITE 1 \"" + block +
         "\"\n  expect SPR_OK *\nendrepeat\nsend SP_EXIT SPS_SUCCESS\nexpect SPR_OK\nend\n";
}
