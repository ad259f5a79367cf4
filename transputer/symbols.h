// The symbol file a boot file comes with: one label a line as "HHHHHHHH NAME" (its address once
// booted, eight hexadecimal digits), "processor N" lines that start a section for one
// processor only (the lines before any such header apply to every processor), '#' comments.
// Addresses are then named as label+offset after the nearest label at or below them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace transputer {

class TSymbolTable {
 public:
  static constexpr long MAX_FILE_BYTES = 64L << 20;

  // Reads symbol file text; lines that are not understood are skipped. Returns the labels read.
  size_t Parse(const std::string& text);
  // Reads a regular file of at most MAX_FILE_BYTES; false with the reason in error otherwise.
  bool Load(const std::string& path, std::string* error);
  bool Empty() const { return all_.empty() && by_processor_.empty(); }

  // "label" at the label's own address, "label+#1C" above it, "" when no label lies at or below
  // the address.
  std::string Name(uint32_t address, int processor) const;

 private:
  using TLabels = std::map<uint32_t, std::string>;
  const std::string* Nearest(const TLabels& labels, uint32_t address, uint32_t* base) const;

  TLabels all_;
  std::map<int, TLabels> by_processor_;
};

}  // namespace transputer
