#include "platform/console/streamconsole.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/console/termkeys.h"
#include "platform/runtime/ticks.h"

TStreamConsole::TStreamConsole(int input_fd, int output_fd, int error_fd)
    : input_fd_(input_fd), output_fd_(output_fd), error_fd_(error_fd) {}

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

void TStreamConsole::ShowMessageBox(const std::string& caption, const std::string& text,
                                    unsigned /*flags*/) {
  std::string line = caption + ": " + text;
  for (char& c : line)
    if (c == '\r') c = '\n';
  line += '\n';
  Write(error_fd_, line.data(), line.size());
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
    pending_.insert(pending_.end(), buffer, buffer + count);
    last_input_ms_ = GetTickCount();
  } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
    end_of_input_ = true;
  }
}

void TStreamConsole::PollInput(TInputSink& sink, int wait_ms) {
  // Bytes held back as the start of a sequence are waited for no longer than LONE_ESC_MS.
  if (!pending_.empty()) wait_ms = std::min(wait_ms, LONE_ESC_MS);
  ReadInput(wait_ms);
  const bool paused = GetTickCount() - last_input_ms_ >= static_cast<uint32_t>(LONE_ESC_MS);
  size_t used = 0;
  while (used < pending_.size()) {
    TKeyStroke stroke;
    size_t consumed = 0;
    const TTerminalDecode result =
        DecodeTerminalKey(std::span<const uint8_t>(pending_).subspan(used), end_of_input_ || paused,
                          stroke, consumed);
    if (result == TTerminalDecode::Incomplete) break;
    used += consumed;
    if (result == TTerminalDecode::Key) sink.KeyPressed(stroke);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(used));
  if (end_of_input_ && pending_.empty() && key_awaited_ && !close_sent_) {
    close_sent_ = true;
    sink.CloseCommand();
  }
}
