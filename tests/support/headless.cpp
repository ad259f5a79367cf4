/*
 * Stands in for the console in memory: drawing lands in Cells, stored row after row, and the
 * readers index it the same way. Input goes the other way, queued by the inject calls and handed
 * to the sink in order by PollInput. CreateWindow has to come first, since draws on the initial 0
 * by 0 grid are dropped.
 */
#include "tests/support/headless.h"

#include <algorithm>
#include <cstring>

void THeadlessFrontEnd::CreateWindow(const std::string& title, int cols, int rows) {
  Title = title;
  Cols = std::max(0, cols);
  Rows = std::max(0, rows);
  Cells.assign(static_cast<size_t>(Cols) * Rows, ' ');
  Created = true;
  Destroyed = false;
}

void THeadlessFrontEnd::DrawCells(int col, int row, std::span<const uint8_t> cells) {
  if (row < 0 || row >= Rows || col < 0 || col >= Cols) return;
  // A run is cut at the right edge, not wrapped: 10 cells at column 75 of 80 store 5, and the draw
  // record keeps those 5.
  const size_t count = std::min(cells.size(), static_cast<size_t>(Cols - col));
  std::memcpy(&Cells[static_cast<size_t>(row) * Cols + col], cells.data(), count);
  if (RecordDraws)
    DrawRuns.push_back({col, row, std::string(cells.begin(), cells.begin() + count)});
}

void THeadlessFrontEnd::SetCaret(int col, int row, bool visible) {
  CaretCol = col;
  CaretRow = row;
  CaretVisible = visible;
}

void THeadlessFrontEnd::PollInput(TInputSink& sink, int /*wait_ms*/) {
  ++Polls;
  while (!pending_.empty()) {
    // Each item leaves the queue before the sink sees it, so input injected from inside a callback
    // is delivered in this same poll.
    auto input = std::move(pending_.front());
    pending_.pop_front();
    if (auto* key = std::get_if<TKeyStroke>(&input))
      sink.KeyPressed(*key);
    else if (auto* typed = std::get_if<TChar>(&input))
      sink.CharTyped(typed->Char, typed->Modifiers);
    else if (auto* mouse = std::get_if<TMouseEvent>(&input))
      sink.MouseButton(*mouse);
    else if (std::holds_alternative<TClose>(input))
      sink.CloseCommand();
    else
      sink.RepaintNeeded();
  }
}

void THeadlessFrontEnd::InjectKey(uint8_t virtual_key, TModifiers modifiers, bool repeat) {
  TKeyStroke key;
  key.VirtualKey = virtual_key;
  key.Modifiers = modifiers;
  key.Repeat = repeat;
  InjectKey(key);
}

void THeadlessFrontEnd::InjectClick(TMouseButton button, int col, int row) {
  TMouseEvent mouse;
  mouse.Button = button;
  mouse.Col = col;
  mouse.Row = row;
  mouse.Down = true;
  InjectMouse(mouse);
  mouse.Down = false;
  InjectMouse(mouse);
}

uint8_t THeadlessFrontEnd::Cell(int col, int row) const {
  // 0 means outside the grid; an undrawn cell reads as a space.
  if (row < 0 || row >= Rows || col < 0 || col >= Cols) return 0;
  return Cells[static_cast<size_t>(row) * Cols + col];
}

std::string THeadlessFrontEnd::Row(int row) const {
  if (row < 0 || row >= Rows) return {};
  auto begin = Cells.begin() + static_cast<ptrdiff_t>(row) * Cols;
  return std::string(begin, begin + Cols);
}

std::string THeadlessFrontEnd::Screen() const {
  std::string screen;
  for (int row = 0; row < Rows; ++row) screen += Row(row) + '\n';
  return screen;
}

int THeadlessFrontEnd::ShowMessageBox(const std::string& caption, const std::string& text,
                                      unsigned flags) {
  // Recorded before an answer is sought, so unanswered boxes show up too.
  MessageBoxes.push_back({caption, text, flags});
  if (BoxAnswers.empty()) return UnansweredBox(flags);
  const int answer = BoxAnswers.front();
  BoxAnswers.pop_front();
  return answer;
}
