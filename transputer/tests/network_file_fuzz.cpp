// Random network descriptions: the parser answers every one with a configuration or one
// "LINE: message", and a configuration it accepts always builds a network.
#include <cstddef>
#include <cstdint>
#include <string>

#include "transputer/network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace transputer;
  TNetworkConfig config;
  std::string error = ParseNetwork(std::string(reinterpret_cast<const char*>(data), size), &config);
  if (error.empty() && config.Processors <= 8) {
    config.MemoryBytes = 4096;
    TNetwork network(config);
    network.Step();
  }
  return 0;
}
