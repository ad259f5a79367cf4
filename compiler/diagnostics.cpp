#include "compiler/diagnostics.h"

namespace veldocc {

int TDiagnostics::AddFile(const std::string& path, const std::string& text) {
  files_.push_back({path, text});
  return static_cast<int>(files_.size()) - 1;
}

void TDiagnostics::Error(const TPos& pos, const std::string& message) {
  if (count_ >= MAX_ERRORS) return;
  ++count_;
  const TSourceFile& f = files_.at(static_cast<size_t>(pos.File));
  text_ += f.Path + ":" + std::to_string(pos.Line) + ":" + std::to_string(pos.Col) + ": " +
           message + "\n";
  // The line itself, tabs kept so that the caret lines up.
  size_t start = 0;
  for (int line = 1; line < pos.Line && start != std::string::npos; ++line) {
    start = f.Text.find('\n', start);
    if (start != std::string::npos) ++start;
  }
  if (start == std::string::npos || start > f.Text.size()) return;
  size_t end = f.Text.find('\n', start);
  if (end == std::string::npos) end = f.Text.size();
  const std::string line = f.Text.substr(start, end - start);
  if (count_ == MAX_ERRORS) {
    text_ += "too many errors; stopping\n";
  }
  text_ += "  " + line + "\n  ";
  for (int c = 1; c < pos.Col && static_cast<size_t>(c) <= line.size(); ++c)
    text_ += line[static_cast<size_t>(c) - 1] == '\t' ? '\t' : ' ';
  text_ += "^\n";
}

}  // namespace veldocc
