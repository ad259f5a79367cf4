// The assembler: source files to a memory image, with every prefix chain as short as the final
// label distances allow, and an optional listing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veldasm {

// Where a program is loaded when it is booted: MemStart of the T425 holds the primary bootstrap
// (at most 255 bytes), the program follows at a fixed address above it.
constexpr uint32_t MEM_START = 0x80000070;
constexpr uint32_t DEFAULT_ORIGIN = MEM_START + 256;
// Bytes between the end of the program and its initial workspace pointer, unless .stack says.
constexpr uint32_t DEFAULT_STACK_BYTES = 4096;
constexpr size_t MAX_ERRORS = 50;

// Reads a whole file, or nothing when it cannot be read.
using TReadFile = std::function<std::optional<std::string>(const std::string& path)>;

struct TAssemblerOptions {
  uint32_t Origin = DEFAULT_ORIGIN;
  std::vector<std::string> IncludeDirs;  // searched after the including file's folder
  std::vector<std::pair<std::string, int64_t>> Defines;  // constants defined before the source
  bool Listing = false;
  TReadFile ReadFile;  // empty: the host's files
};

struct TAssembly {
  bool Ok = false;
  std::vector<std::string> Errors;  // "FILE:LINE: message", in source order
  uint32_t Origin = DEFAULT_ORIGIN;
  std::vector<uint8_t> Image;  // the bytes from Origin on
  uint32_t ReservedBytes = 0;  // uninitialised bytes (.space without a fill) after Image
  uint32_t StackBytes = DEFAULT_STACK_BYTES;
  std::string Listing;                     // address, bytes, disassembly and source of every line
  std::map<std::string, int64_t> Symbols;  // labels and constants with their final values
  // The labels alone with their addresses, in the order the source defines them.
  std::vector<std::pair<std::string, int64_t>> Labels;
};

TAssembly Assemble(const std::string& path, const TAssemblerOptions& options);

// The bytes of a direct function with operand: the shortest pfix/nfix chain, then the function.
std::vector<uint8_t> EncodeDirect(uint8_t function, int32_t operand);

}  // namespace veldasm
