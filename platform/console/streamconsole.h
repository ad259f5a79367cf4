// The stream console: shows no screen. What the network writes to its standard output and error
// streams is copied byte for byte to standard output and standard error, message boxes go to
// standard error, and keys are read from standard input as a terminal sends them, through the
// terminal console's key decoder (a line feed, which a terminal in canonical mode sends for Enter,
// is Enter). While it is live, SIGHUP, SIGTERM and SIGINT are each the window's Close command, as
// in the terminal console; a second one before the first was taken ends the process.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/console/frontend.h"
#include "platform/console/keydecoderhandle.h"

class TStreamConsole final : public TConsoleFrontEnd, private TTranscriptSink {
 public:
  // An ESC followed by nothing for this long is the Esc key.
  static constexpr int LONE_ESC_MS = 25;

  // term: the terminal type whose key sequences the input holds (nullptr: $TERM).
  explicit TStreamConsole(int input_fd = 0, int output_fd = 1, int error_fd = 2,
                          const char* term = nullptr);
  ~TStreamConsole() override;
  TStreamConsole(const TStreamConsole&) = delete;
  TStreamConsole& operator=(const TStreamConsole&) = delete;

  // ^TConsoleFrontEnd
  TTranscriptSink* Transcript() override { return this; }
  // Nobody answers a box on standard error: it returns UnansweredBox(flags) at once.
  int ShowMessageBox(const std::string& caption, const std::string& text, unsigned flags) override;
  // The end of input is the Close command, once per key wait, while a key is awaited.
  void PollInput(TInputSink& sink, int wait_ms) override;
  void WaitInput(TInputSink& sink, int wait_ms, std::span<const pollfd> wake_on) override;
  void KeyAwaited(bool awaited) override;

 private:
  // ^TTranscriptSink
  void TranscribeOutput(int stream_id, std::span<const uint8_t> bytes, bool new_line) override;

  void ReadInput(int wait_ms, std::span<const pollfd> wake_on);
  // True when it reported a Close.
  bool TakeCloseSignals(TInputSink& sink);
  void Write(int fd, const void* data, size_t size);

  int input_fd_;
  int output_fd_;
  int error_fd_;
  TTermKeyDecoder keys_;
  std::vector<uint8_t> pending_;  // bytes read and not yet handed to the decoder
  bool held_ = false;             // the decoder holds the start of a sequence
  uint32_t last_input_ms_ = 0;
  bool end_of_input_ = false;
  bool key_awaited_ = false;
  bool close_sent_ = false;
  // Whether the network's last output left a line unended: on standard error, and on whichever
  // stream it wrote last.
  bool error_line_open_ = false;
  bool last_line_open_ = false;
};
