// A console front end that shows nothing: it keeps what was drawn as a grid of cells, records the
// draw runs, the caret, beeps, message boxes and the transcript, answers boxes as a test scripts,
// and delivers the input a test injects.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "platform/console/frontend.h"
#include "platform/window/windowlayer.h"

class THeadlessFrontEnd final : public TConsoleFrontEnd,
                                public TConsoleDisplay,
                                public TTranscriptSink {
 public:
  struct TDrawRun {
    int Col = 0;
    int Row = 0;
    std::string Text;
  };
  struct TMessageBoxRecord {
    std::string Caption;
    std::string Text;
    unsigned Flags = 0;
  };
  struct TTranscript {
    int StreamId = 0;
    std::string Bytes;
    bool NewLine = false;
  };

  // ^TConsoleFrontEnd
  TConsoleDisplay* Display() override { return this; }
  TTranscriptSink* Transcript() override { return this; }
  // Answers with the front of BoxAnswers, or as a box nobody answers when it is empty.
  int ShowMessageBox(const std::string& caption, const std::string& text, unsigned flags) override;
  void PollInput(TInputSink& sink, int wait_ms) override;
  void KeyAwaited(bool awaited) override {
    KeyWaits.push_back(awaited);
    if (awaited && OnKeyAwaited) OnKeyAwaited();
  }

  // ^TConsoleDisplay
  void CreateWindow(const std::string& title, int cols, int rows) override;
  void ShowWindow() override { Shown = true; }
  void DestroyWindow() override { Destroyed = true; }
  void DrawCells(int col, int row, std::span<const uint8_t> cells) override;
  void SetCaret(int col, int row, bool visible) override;
  void Beep() override { ++Beeps; }
  // Where a test says the window and the pointer are, as a real window's display would.
  bool WindowRect(TScreenRect& rect) override {
    if (RealWindowRect) rect = *RealWindowRect;
    return RealWindowRect.has_value();
  }
  bool PointerPosition(int& x, int& y) override {
    if (RealPointer) std::tie(x, y) = *RealPointer;
    return RealPointer.has_value();
  }

  // ^TTranscriptSink
  void TranscribeOutput(int stream_id, std::span<const uint8_t> bytes, bool new_line) override {
    Transcripts.push_back({stream_id, std::string(bytes.begin(), bytes.end()), new_line});
  }

  // Input delivered, in order, at the next PollInput.
  void InjectKey(const TKeyStroke& key) { pending_.emplace_back(key); }
  void InjectKey(uint8_t virtual_key, TModifiers modifiers = {}, bool repeat = false);
  void InjectChar(uint8_t c, TModifiers modifiers = {}) {
    pending_.emplace_back(TChar{c, modifiers});
  }
  void InjectMouse(const TMouseEvent& mouse) { pending_.emplace_back(mouse); }
  // A press and release of a button at a cell.
  void InjectClick(TMouseButton button, int col, int row);
  void InjectClose() { pending_.emplace_back(TClose{}); }
  void InjectRepaint() { pending_.emplace_back(TRepaint{}); }
  bool InputPending() const { return !pending_.empty(); }

  // The cells as drawn.
  uint8_t Cell(int col, int row) const;
  std::string Row(int row) const;
  // Every row, each followed by LF.
  std::string Screen() const;

  std::optional<TScreenRect> RealWindowRect;
  std::optional<std::pair<int, int>> RealPointer;
  std::string Title;
  int Cols = 0;
  int Rows = 0;
  bool Created = false;
  bool Shown = false;
  bool Destroyed = false;
  std::vector<uint8_t> Cells;
  int CaretCol = 0;
  int CaretRow = 0;
  bool CaretVisible = false;
  int Beeps = 0;
  bool RecordDraws = true;  // benchmarks turn the draw record off
  std::vector<TDrawRun> DrawRuns;
  std::vector<TMessageBoxRecord> MessageBoxes;
  std::deque<int> BoxAnswers;  // the buttons the next boxes are answered with
  std::vector<bool> KeyWaits;
  std::vector<TTranscript> Transcripts;
  int Polls = 0;
  // Run when the program starts waiting for a key.
  std::function<void()> OnKeyAwaited;

 private:
  struct TChar {
    uint8_t Char;
    TModifiers Modifiers;
  };
  struct TClose {};
  struct TRepaint {};
  std::deque<std::variant<TKeyStroke, TChar, TMouseEvent, TClose, TRepaint>> pending_;
};

// A window system on a headless front end that it owns and the test reads; current while it
// lives.
class THeadlessWindowSystem {
 public:
  THeadlessWindowSystem() : THeadlessWindowSystem(std::make_unique<THeadlessFrontEnd>()) {}

  THeadlessFrontEnd& FrontEnd;
  TWindowSystem System;

 private:
  explicit THeadlessWindowSystem(std::unique_ptr<THeadlessFrontEnd> front_end)
      : FrontEnd(*front_end), System(std::move(front_end)) {}
};
