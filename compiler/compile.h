// One compilation: source text to a boot file, every stage in order, in process. The program
// and the tests and the fuzz target drive the compiler through it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veldocc {

// Reads a whole file, or nothing when it cannot be read.
using TReadFile = std::function<std::optional<std::string>(const std::string& path)>;

struct TCompileOptions {
  std::vector<std::string> IncludeDirs;  // searched by #USE after the using file's folder
  std::vector<std::string> LibraryDirs;  // searched last: the installed library
  std::string NetworkText;               // a network file's text, or empty for none
  std::string NetworkPath;               // its name, for its errors
  bool Listing = false;
  TReadFile ReadFile;  // libraries' text; empty: the host's files
};

struct TCompileResult {
  bool Ok = false;
  std::string Errors;  // FILE:LINE:COL: message, the line and a caret, for each error
  std::vector<uint8_t> Boot;
  std::string Assembly;  // the generated assembler source
  std::string Listing;
  // The symbol file of processor 0's program (every processor's code is its own, so its labels
  // are named for processor 0 alone).
  std::string Symbols;
};

TCompileResult Compile(const std::string& path, const std::string& text,
                       const TCompileOptions& options);

}  // namespace veldocc
