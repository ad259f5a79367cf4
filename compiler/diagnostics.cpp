/*
 * Turns each error into its final text when it is reported, and sorts the texts by position only
 * when they are asked for. Files must be added first, since a position names its file by the index
 * AddFile returned.
 */
#include "compiler/diagnostics.h"

#include <algorithm>

namespace veldocc {

int TDiagnostics::AddFile(const std::string& path, const std::string& text) {
  files_.push_back({path, text});
  return static_cast<int>(files_.size()) - 1;
}

void TDiagnostics::Error(const TPos& pos, const std::string& message) {
  if (count_ >= MAX_ERRORS) return;
  ++count_;
  std::string text_;
  const TSourceFile& f = files_.at(static_cast<size_t>(pos.File));
  text_ += f.Path + ":" + std::to_string(pos.Line) + ":" + std::to_string(pos.Col) + ": " +
           message + "\n";
  // The line itself, tabs kept so that the caret lines up.
  size_t start = 0;
  for (int line = 1; line < pos.Line && start != std::string::npos; ++line) {
    start = f.Text.find('\n', start);
    if (start != std::string::npos) ++start;
  }
  // A position without a source line still gets its message, without the caret.
  if (start == std::string::npos || start > f.Text.size() || pos.Line <= 0) {
    entries_.push_back({pos, text_});
    return;
  }
  size_t end = f.Text.find('\n', start);
  if (end == std::string::npos) end = f.Text.size();
  const std::string line = f.Text.substr(start, end - start);
  text_ += "  " + line + "\n  ";
  // Column 5 needs four characters of padding; the caret goes no further than just past the line's
  // end.
  for (int c = 1; c < pos.Col && static_cast<size_t>(c) <= line.size(); ++c)
    text_ += line[static_cast<size_t>(c) - 1] == '\t' ? '\t' : ' ';
  text_ += "^\n";
  entries_.push_back({pos, text_});
}

std::string TDiagnostics::Text() const {
  std::vector<TEntry> sorted = entries_;
  // The sort is stable, so errors at one position stay in the order found.
  std::stable_sort(sorted.begin(), sorted.end(), [](const TEntry& a, const TEntry& b) {
    if (a.Pos.File != b.Pos.File) return a.Pos.File < b.Pos.File;
    if (a.Pos.Line != b.Pos.Line) return a.Pos.Line < b.Pos.Line;
    return a.Pos.Col < b.Pos.Col;
  });
  std::string out;
  for (const TEntry& e : sorted) out += e.Text;
  if (count_ >= MAX_ERRORS) out += "too many errors; stopping\n";
  return out;
}

}  // namespace veldocc
