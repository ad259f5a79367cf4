// Random symbol files: the reader takes any text, and every address it is then asked about gets
// a name that is empty or starts with a label it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transputer/symbols.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  transputer::TSymbolTable symbols;
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t labels = symbols.Parse(text);
  if (labels == 0 && !symbols.Empty()) std::abort();
  for (uint32_t address : {0u, 0x80000000u, 0x80000170u, 0xFFFFFFFFu}) {
    for (int processor : {0, 1, 7}) {
      std::string name = symbols.Name(address, processor);
      if (!name.empty() && text.find(name.substr(0, name.find("+#"))) == std::string::npos) {
        std::abort();
      }
    }
  }
  return 0;
}
