// A console window of 80 by 25 cells on a headless front end, created and shown, with the helpers
// the window tests share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/window/windowlayer.h"
#include "tests/support/headless.h"
#include "textwindows/textwindows.h"

// Records the length of every Print it is asked for.
class TRecordingTextWindow : public TTextWindow {
 public:
  using TTextWindow::TTextWindow;
  void Print(std::string_view str) override {
    Prints.push_back(static_cast<int>(str.size()));
    TTextWindow::Print(str);
  }
  std::vector<int> Prints;
};

struct TConsoleFixture {
  THeadlessWindowSystem Windows;
  THeadlessFrontEnd& FrontEnd = Windows.FrontEnd;
  TRecordingTextWindow Window{nullptr, "Console", 80, 25, true};

  TConsoleFixture() {
    Window.Create();
    Window.Show(SW_SHOWNORMAL);
    Pump();
    FrontEnd.DrawRuns.clear();
    Window.Prints.clear();
  }

  // Dispatches every message waiting.
  void Pump() {
    TMsg msg;
    while (PeekMessage(msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(msg);
  }

  void Ansi(std::string_view bytes) {
    // A block of exactly these bytes, so that a read past its end is caught.
    std::vector<uint8_t> block(bytes.begin(), bytes.end());
    Window.PrintAnsi(block.data(), static_cast<int>(block.size()));
  }

  // The screen buffer's row, as stored.
  std::string BufferRow(int row) {
    auto* screen = static_cast<const char*>(LocalLock(Window.HScreen));
    std::string text(screen + row * Window.Width, static_cast<size_t>(Window.Width));
    LocalUnlock(Window.HScreen);
    return text;
  }
  std::string Buffer() {
    std::string text;
    for (int row = 0; row < Window.Height; ++row) text += BufferRow(row) + '\n';
    return text;
  }
  void SetBufferRow(int row, const std::string& text) {
    auto* screen = static_cast<char*>(LocalLock(Window.HScreen));
    text.copy(screen + row * Window.Width, static_cast<size_t>(Window.Width));
    LocalUnlock(Window.HScreen);
  }
  // Shows the buffer as it now is, as a repaint would.
  void Repaint() {
    FrontEnd.InjectRepaint();
    Pump();
    FrontEnd.DrawRuns.clear();
  }
};
