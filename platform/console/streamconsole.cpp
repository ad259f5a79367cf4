#include "platform/console/streamconsole.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>

#include "platform/console/keydecoder.h"
#include "platform/runtime/ticks.h"

namespace {

// Signals that end the run as the window's Close command. The handlers count them; the console
// that is live turns each new one into a Close at its next poll. A signal that the program was
// started with ignored (nohup, a background job) stays ignored. The first console made installs
// the handlers, the last one gone gives the previous actions back.
constexpr int CLOSE_SIGNALS[] = {SIGHUP, SIGTERM, SIGINT};
struct sigaction saved_close_actions[std::size(CLOSE_SIGNALS)];
volatile sig_atomic_t close_signals_noted = 0;
volatile sig_atomic_t close_signals_taken = 0;
int live_consoles = 0;
// Each noted signal also writes a byte here, which ends a wait that began just before the signal
// came (a wait with no limit would otherwise miss it); made once, kept for the process.
int signal_pipe[2] = {-1, -1};

void MakeSignalPipe() {
  if (signal_pipe[0] >= 0) return;
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) signal_pipe[0] = signal_pipe[1] = -1;
}

void DrainSignalPipe() {
  char bytes[64];
  while (signal_pipe[0] >= 0 && read(signal_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

// A signal that comes while the Close of an earlier one still waits to be taken finds the run
// where no poll comes (a boot file that never ends, a full output): it ends the process with the
// action the signal had before, as a second Ctrl+C is expected to.
void NoteCloseSignal(int signal_number) {
  if (close_signals_noted == close_signals_taken) {
    close_signals_noted = close_signals_noted + 1;
    const int saved_errno = errno;
    const char byte = 0;
    if (signal_pipe[1] >= 0) {
      ssize_t ignored = write(signal_pipe[1], &byte, 1);
      (void)ignored;  // a full pipe wakes the wait as well
    }
    errno = saved_errno;
    return;
  }
  for (size_t i = 0; i < std::size(CLOSE_SIGNALS); ++i)
    if (CLOSE_SIGNALS[i] == signal_number)
      sigaction(signal_number, &saved_close_actions[i], nullptr);
  raise(signal_number);
}

}  // namespace

TStreamConsole::TStreamConsole(int input_fd, int output_fd, int error_fd, const char* term)
    : input_fd_(input_fd),
      output_fd_(output_fd),
      error_fd_(error_fd),
      keys_(NewTerminalKeyDecoder(-1, term)) {
  if (live_consoles++ > 0) return;
  MakeSignalPipe();
  close_signals_taken = close_signals_noted;
  struct sigaction note {};
  note.sa_handler = NoteCloseSignal;
  sigemptyset(&note.sa_mask);
  note.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(CLOSE_SIGNALS); ++i) {
    sigaction(CLOSE_SIGNALS[i], &note, &saved_close_actions[i]);
    if (saved_close_actions[i].sa_handler == SIG_IGN)
      sigaction(CLOSE_SIGNALS[i], &saved_close_actions[i], nullptr);
  }
}

TStreamConsole::~TStreamConsole() {
  if (--live_consoles > 0) return;
  for (size_t i = 0; i < std::size(CLOSE_SIGNALS); ++i)
    sigaction(CLOSE_SIGNALS[i], &saved_close_actions[i], nullptr);
}

// A wait for input is cut short by the signal itself, so a Close comes within one poll.
bool TStreamConsole::TakeCloseSignals(TInputSink& sink) {
  DrainSignalPipe();
  bool taken = false;
  while (close_signals_taken != close_signals_noted) {
    close_signals_taken = close_signals_taken + 1;
    sink.CloseCommand();
    taken = true;
  }
  return taken;
}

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

namespace {

bool SameFile(int fd_a, int fd_b) {
  if (fd_a == fd_b) return true;
  struct stat a {};
  struct stat b {};
  return fstat(fd_a, &a) == 0 && fstat(fd_b, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

// A box starts on a line of its own: after an unended line on standard error or, when standard
// output goes to the same place, after whatever the network wrote last.
int TStreamConsole::ShowMessageBox(const std::string& caption, const std::string& text,
                                   unsigned flags) {
  const bool same_file = SameFile(output_fd_, error_fd_);
  const bool line_open = same_file ? last_line_open_ : error_line_open_;
  std::string line = line_open ? "\n" : "";
  line += BoxLogLine(caption, text);
  Write(error_fd_, line.data(), line.size());
  error_line_open_ = false;
  if (same_file) last_line_open_ = false;
  return UnansweredBox(flags);
}

void TStreamConsole::TranscribeOutput(int stream_id, std::span<const uint8_t> bytes,
                                      bool new_line) {
  const int fd = stream_id == 2 ? error_fd_ : output_fd_;
  Write(fd, bytes.data(), bytes.size());
  if (new_line) Write(fd, "\n", 1);
  if (bytes.empty() && !new_line) return;
  last_line_open_ = !new_line && bytes.back() != '\n';
  if (stream_id == 2) error_line_open_ = last_line_open_;
}

void TStreamConsole::KeyAwaited(bool awaited) {
  key_awaited_ = awaited;
  if (awaited) close_sent_ = false;
}

// Waits on the input (until its end) and on wake_on together; a signal cuts the wait short.
void TStreamConsole::ReadInput(int wait_ms, std::span<const pollfd> wake_on) {
  if (input_fd_ < 0) end_of_input_ = true;
  std::vector<pollfd> fds;
  if (!end_of_input_) fds.push_back({input_fd_, POLLIN, 0});
  fds.insert(fds.end(), wake_on.begin(), wake_on.end());
  if (signal_pipe[0] >= 0 && wait_ms != 0) fds.push_back({signal_pipe[0], POLLIN, 0});
  if (fds.empty()) {
    if (wait_ms > 0) ::poll(nullptr, 0, wait_ms);
    return;
  }
  const int ready = ::poll(fds.data(), fds.size(), wait_ms);
  if (end_of_input_) return;
  pollfd& fd = fds.front();
  if (ready < 0) {
    if (errno != EINTR) end_of_input_ = true;
    return;
  }
  if (ready == 0 || fd.revents == 0) return;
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

void TStreamConsole::PollInput(TInputSink& sink, int wait_ms) { WaitInput(sink, wait_ms, {}); }

void TStreamConsole::WaitInput(TInputSink& sink, int wait_ms, std::span<const pollfd> wake_on) {
  // A Close just reported is the program's to take first: no wait then.
  if (TakeCloseSignals(sink)) wait_ms = 0;
  // Bytes held back as the start of a sequence are waited for no longer than LONE_ESC_MS.
  if (held_ || !pending_.empty())
    wait_ms = wait_ms < 0 ? LONE_ESC_MS : std::min(wait_ms, LONE_ESC_MS);
  // With the input ended, only a descriptor to wake on can end a wait without a limit; and a
  // Close that the end of input owes a key wait is not waited for.
  const bool ended = end_of_input_ || input_fd_ < 0;
  if (wait_ms < 0 && ((wake_on.empty() && ended) || (ended && key_awaited_ && !close_sent_)))
    wait_ms = 0;
  ReadInput(wait_ms, wake_on);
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
  TakeCloseSignals(sink);
  if (end_of_input_ && pending_.empty() && !held_ && key_awaited_ && !close_sent_) {
    close_sent_ = true;
    sink.CloseCommand();
  }
}
