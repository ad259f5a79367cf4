// Random source text (and an included file made of the same bytes) through the assembler and
// the boot file writer: errors are fine, crashes, hangs and sanitizer reports are not.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/veldasm/assembler.h"
#include "tools/veldasm/bootfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  veldasm::TAssemblerOptions options;
  options.Listing = true;
  options.ReadFile = [&text](const std::string& path) -> std::optional<std::string> {
    if (path == "main.s" || path == "inc.s" || path == "bin") return text;
    return std::nullopt;
  };
  const veldasm::TAssembly result = veldasm::Assemble("main.s", options);
  if (result.Ok) {
    std::vector<uint8_t> boot;
    std::string error;
    veldasm::MakeBootFile(result, boot, error);
  }
  return 0;
}
