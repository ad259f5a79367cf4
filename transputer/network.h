// A network of processors joined link to link. Processor 0's link 0 is the host link: bytes the
// host sends are offered to it, bytes it sends collect in HostOutput. Each round every processor
// with work runs a slice, then every link moves what it can.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transputer/processor.h"

namespace transputer {

struct TLinkEnd {
  int Processor = -1;
  int Link = -1;
};

struct TConnection {
  TLinkEnd From, To;
};

struct TNetworkConfig {
  int Processors = 1;
  uint32_t MemoryBytes = 1u << 20;
  bool Deterministic = false;
  std::vector<TConnection> Connections;
};

// Parses a network description: '#' comments, then lines "processors N", "memory SIZE" (bytes,
// K or M suffix) and "connect P.L P.L". Returns an empty string, or "LINE: message".
std::string ParseNetwork(const std::string& text, TNetworkConfig* config);
// Parses a size in bytes with an optional K or M suffix; false if malformed or out of range.
bool ParseMemorySize(const std::string& text, uint32_t* bytes);

class TNetwork {
 public:
  static constexpr uint64_t SLICE_CYCLES = 20000;  // one millisecond of a 20 MHz processor
  static constexpr size_t HOST_BUFFER_BYTES = 1 << 16;

  explicit TNetwork(const TNetworkConfig& config);

  TProcessor& Processor(int index) { return *processors_[index]; }
  int Size() const { return static_cast<int>(processors_.size()); }

  // One round; true if any processor ran or any byte moved.
  bool Step();
  // True when no processor can run and no link can move: the network waits for the host or a
  // timer.
  bool Quiet() const { return quiet_; }
  // Microseconds until the earliest timer of any processor, or -1 if none.
  int64_t NextTimerDueUs() const;
  // Deterministic mode: moves every clock to the earliest timer; false if there is none.
  bool SkipToNextTimer();

  // The host side of the root link.
  size_t HostInputSpace() const { return HOST_BUFFER_BYTES - (host_in_.size() - host_in_read_); }
  void HostInput(const uint8_t* bytes, size_t count);
  std::vector<uint8_t>& HostOutput() { return host_out_; }

 private:
  bool Pump();
  bool PumpLink(int processor, int link);

  TNetworkConfig config_;
  std::vector<std::unique_ptr<TProcessor>> processors_;
  std::vector<TLinkEnd> peer_;  // [processor * 4 + link]
  std::vector<uint8_t> host_in_;
  size_t host_in_read_ = 0;
  std::vector<uint8_t> host_out_;
  bool quiet_ = false;
};

}  // namespace transputer
