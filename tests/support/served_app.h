// One server as the program builds it, on a simulated board and a headless console: a booted
// configuration in a temporary directory, the application initialised, requests scripted on the
// board and the replies read back from it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/window/windowlayer.h"
#include "server/serverapp.h"
#include "tests/support/halt.h"
#include "tests/support/headless.h"
#include "tests/support/request.h"
#include "tests/support/simboard.h"
#include "tests/support/tempdir.h"

// The headless console, with a hook run when the server starts waiting for a key.
class THookedFrontEnd final : public TConsoleFrontEnd {
 public:
  explicit THookedFrontEnd(THeadlessFrontEnd& inner) : inner_(inner) {}
  std::function<void()> OnKeyAwaited;

  // ^TConsoleFrontEnd
  void CreateWindow(const std::string& title, int cols, int rows) override {
    inner_.CreateWindow(title, cols, rows);
  }
  void ShowWindow() override { inner_.ShowWindow(); }
  void DestroyWindow() override { inner_.DestroyWindow(); }
  void DrawCells(int col, int row, std::span<const uint8_t> cells) override {
    inner_.DrawCells(col, row, cells);
  }
  void SetCaret(int col, int row, bool visible) override { inner_.SetCaret(col, row, visible); }
  void Beep() override { inner_.Beep(); }
  void ShowMessageBox(const std::string& caption, const std::string& text,
                      unsigned flags) override {
    inner_.ShowMessageBox(caption, text, flags);
  }
  void PollInput(TInputSink& sink, int wait_ms) override { inner_.PollInput(sink, wait_ms); }
  void KeyAwaited(bool awaited) override {
    inner_.KeyAwaited(awaited);
    if (awaited && OnKeyAwaited) OnKeyAwaited();
  }
  void TranscribeOutput(int stream_id, std::span<const uint8_t> bytes, bool new_line) override {
    inner_.TranscribeOutput(stream_id, bytes, new_line);
  }

 private:
  THeadlessFrontEnd& inner_;
};

struct TServedApp {
  TTempDir Dir;
  TSimBoard Board;
  TLinkInterface Link{Board};
  THeadlessFrontEnd Headless;
  THookedFrontEnd FrontEnd{Headless};
  TWindowSystem WindowSystem{FrontEnd};
  std::unique_ptr<ServerApplication> App;

  // A configuration that boots an empty file.
  std::string BootConfig() {
    return Dir.Write("net.cfg", "BOOT " + Dir.Write("net.btl", "") + "\r\n");
  }

  // Init with the argument text; the halt it ended with, if any.
  std::optional<THalt> Start(const std::string& cmd_line_text) {
    App = std::make_unique<ServerApplication>(Link, cmd_line_text);
    return HaltOf([&] { App->Init(APPLICATION_NAME); });
  }
  std::optional<THalt> Serve() {
    return HaltOf([&] {
      if (App->Serve) App->Run();
    });
  }

  void Request(const TBytes& data) { Board.AddInput(Framed(data)); }
  static TBytes WithString(const TBytes& head, const std::string& s) {
    return TFields().Raw(head).Str(s);
  }

  // The replies sent so far, each as its data bytes (filler included).
  std::vector<TBytes> Replies() const {
    std::vector<TBytes> replies;
    const TBytes& sent = Board.Sent();
    for (size_t i = 0; i + 2 <= sent.size();) {
      const size_t size = sent[i] | sent[i + 1] << 8;
      replies.emplace_back(sent.begin() + static_cast<long>(i + 2),
                           sent.begin() + static_cast<long>(std::min(sent.size(), i + 2 + size)));
      i += 2 + size;
    }
    return replies;
  }
  static TBytes Head(const TBytes& reply, size_t n) {
    return TBytes(reply.begin(), reply.begin() + static_cast<long>(std::min(n, reply.size())));
  }
};
