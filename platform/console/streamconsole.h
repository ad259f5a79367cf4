// The stream console: shows no screen. What the network writes to its standard output and error
// streams is copied byte for byte to standard output and standard error, message boxes go to
// standard error, and keys are read from standard input as a terminal sends them. While it is
// live, SIGHUP, SIGTERM and SIGINT are each the window's Close command, as in the terminal console;
// a second one before the first was taken ends the process.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/console/frontend.h"

class TStreamConsole final : public TConsoleFrontEnd {
 public:
  // An ESC followed by nothing for this long is the Esc key.
  static constexpr int LONE_ESC_MS = 25;

  explicit TStreamConsole(int input_fd = 0, int output_fd = 1, int error_fd = 2);
  ~TStreamConsole() override;
  TStreamConsole(const TStreamConsole&) = delete;
  TStreamConsole& operator=(const TStreamConsole&) = delete;

  // ^window
  void CreateWindow(const std::string& /*title*/, int /*cols*/, int /*rows*/) override {}
  void ShowWindow() override {}
  void DestroyWindow() override {}

  // ^drawing
  void DrawCells(int /*col*/, int /*row*/, std::span<const uint8_t> /*cells*/) override {}
  void SetCaret(int /*col*/, int /*row*/, bool /*visible*/) override {}
  void Beep() override {}
  void ShowMessageBox(const std::string& caption, const std::string& text, unsigned flags) override;

  // ^input
  // The end of input is the Close command, once per key wait, while a key is awaited.
  void PollInput(TInputSink& sink, int wait_ms) override;
  void KeyAwaited(bool awaited) override;

  // ^transcript
  void TranscribeOutput(int stream_id, std::span<const uint8_t> bytes, bool new_line) override;

 private:
  void ReadInput(int wait_ms);
  void TakeCloseSignals(TInputSink& sink);
  void Write(int fd, const void* data, size_t size);

  int input_fd_;
  int output_fd_;
  int error_fd_;
  std::vector<uint8_t> pending_;  // bytes read and not yet decoded
  uint32_t last_input_ms_ = 0;
  bool end_of_input_ = false;
  bool key_awaited_ = false;
  bool close_sent_ = false;
  // Whether the network's last output left a line unended: on standard error, and on whichever
  // stream it wrote last.
  bool error_line_open_ = false;
  bool last_line_open_ = false;
};
