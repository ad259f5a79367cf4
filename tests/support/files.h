// A file's presence and its bytes, for tests and benchmarks alike.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

inline bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

// The whole file, or nothing when it cannot be read.
inline std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
