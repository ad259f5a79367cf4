// Random source text through the whole compiler, in process (veldocc::Compile: every stage,
// then the assembler and the boot file), with the io library and a library made of the same
// bytes to #USE, once alone and once with a network of four processors: errors are fine;
// crashes, hangs and sanitizer reports are not.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "compiler/compile.h"

namespace {

const std::string& IoLibrary() {
  static const std::string text = [] {
    std::ifstream in(VELDOCC_IO_LIBRARY, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return text;
}

constexpr const char* GRID =
    "processors 4\nconnect 0.1 1.0\nconnect 0.2 2.0\nconnect 1.1 3.0\nconnect 3.1 2.1\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  veldocc::TCompileOptions options;
  options.LibraryDirs = {"lib"};
  options.Listing = true;
  options.ReadFile = [&text](const std::string& path) -> std::optional<std::string> {
    if (path == "lib/io.occ") return IoLibrary();
    if (path == "./self.occ" || path == "self.occ") return text;
    return std::nullopt;
  };
  veldocc::Compile("main.occ", text, options);
  options.NetworkText = GRID;
  options.NetworkPath = "grid.net";
  veldocc::Compile("main.occ", text, options);
  return 0;
}
