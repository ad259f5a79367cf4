// Positions in the sources and the errors found in them, reported as FILE:LINE:COL: message
// with the line and a caret under the column.
#pragma once

#include <string>
#include <vector>

namespace veldocc {

struct TPos {
  int File = 0;
  int Line = 0;
  int Col = 0;
};

// Compilation stops collecting errors after this many, so that no input floods the output.
constexpr size_t MAX_ERRORS = 100;

struct TSourceFile {
  std::string Path;
  std::string Text;
};

class TDiagnostics {
 public:
  void Error(const TPos& pos, const std::string& message);
  bool Failed() const { return count_ > 0; }
  bool Full() const { return count_ >= MAX_ERRORS; }
  int AddFile(const std::string& path, const std::string& text);
  const TSourceFile& File(int i) const { return files_[i]; }
  // Every error as FILE:LINE:COL: message, the source line and a caret, in the order found.
  std::string Text() const;

 private:
  struct TEntry {
    TPos Pos;
    std::string Text;
  };
  std::vector<TSourceFile> files_;
  std::vector<TEntry> entries_;
  size_t count_ = 0;
};

}  // namespace veldocc
