#include "platform/console/streamconsole.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/console/keydecoder.h"
#include "platform/runtime/ticks.h"

TStreamConsole::TStreamConsole(int input_fd, int output_fd, int error_fd, const char* term)
    : input_fd_(input_fd),
      output_fd_(output_fd),
      error_fd_(error_fd),
      keys_(NewTerminalKeyDecoder(-1, term)) {}

void TStreamConsole::Write(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // An output that someone else made non-blocking waits for its reader, as a blocking one does.
      pollfd writable{fd, POLLOUT, 0};
      if (::poll(&writable, 1, -1) < 0 && errno != EINTR) return;
      continue;
    }
    if (written <= 0) return;  // a closed output: the transcript is lost, the run goes on
    bytes += written;
    size -= static_cast<size_t>(written);
  }
}

int TStreamConsole::ShowMessageBox(const std::string& caption, const std::string& text,
                                   unsigned flags) {
  std::string line = caption + ": " + text;
  for (char& c : line)
    if (c == '\r') c = '\n';
  line += '\n';
  Write(error_fd_, line.data(), line.size());
  return UnansweredBox(flags);
}

void TStreamConsole::TranscribeOutput(int stream_id, std::span<const uint8_t> bytes,
                                      bool new_line) {
  const int fd = stream_id == 2 ? error_fd_ : output_fd_;
  Write(fd, bytes.data(), bytes.size());
  if (new_line) Write(fd, "\n", 1);
}

void TStreamConsole::KeyAwaited(bool awaited) {
  key_awaited_ = awaited;
  if (awaited) close_sent_ = false;
}

void TStreamConsole::ReadInput(int wait_ms) {
  if (input_fd_ < 0) end_of_input_ = true;
  if (end_of_input_) {
    if (wait_ms > 0) ::poll(nullptr, 0, wait_ms);
    return;
  }
  pollfd fd{input_fd_, POLLIN, 0};
  const int ready = ::poll(&fd, 1, wait_ms);
  if (ready < 0) {
    if (errno != EINTR) end_of_input_ = true;
    return;
  }
  if (ready == 0) return;
  if (fd.revents & POLLNVAL) {
    end_of_input_ = true;
    return;
  }
  uint8_t buffer[4096];
  const ssize_t count = ::read(input_fd_, buffer, sizeof buffer);
  if (count > 0) {
    // A line feed is Enter here: a terminal in canonical mode, or a file of lines, sends it so.
    std::replace(buffer, buffer + count, uint8_t{'\n'}, uint8_t{'\r'});
    pending_.insert(pending_.end(), buffer, buffer + count);
    last_input_ms_ = GetTickCount();
  } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
    end_of_input_ = true;
  }
}

void TStreamConsole::PollInput(TInputSink& sink, int wait_ms) {
  // Bytes held back as the start of a sequence are waited for no longer than LONE_ESC_MS.
  if (held_ || !pending_.empty()) wait_ms = std::min(wait_ms, LONE_ESC_MS);
  ReadInput(wait_ms);
  const bool paused = GetTickCount() - last_input_ms_ >= static_cast<uint32_t>(LONE_ESC_MS);
  if (!keys_) pending_.clear();
  while (keys_) {
    const size_t pushed = termkey_push_bytes(
        keys_.get(), reinterpret_cast<const char*>(pending_.data()), pending_.size());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(pushed));
    TermKeyKey key;
    TermKeyResult result;
    bool decoded = false;
    while ((result = termkey_getkey(keys_.get(), &key)) == TERMKEY_RES_KEY) {
      ReportTermKey(key, sink);
      decoded = true;
    }
    held_ = result == TERMKEY_RES_AGAIN;
    if (held_ && (end_of_input_ || paused || (pushed == 0 && !decoded))) {
      // Nothing more is coming soon, or the decoder is full of one sequence: take it as it is.
      held_ = false;
      if (termkey_getkey_force(keys_.get(), &key) != TERMKEY_RES_KEY) break;
      ReportTermKey(key, sink);
      continue;
    }
    if (pending_.empty() || (pushed == 0 && !decoded)) break;
  }
  if (end_of_input_ && pending_.empty() && !held_ && key_awaited_ && !close_sent_) {
    close_sent_ = true;
    sink.CloseCommand();
  }
}
