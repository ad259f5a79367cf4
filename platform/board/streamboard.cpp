#include "platform/board/streamboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

constexpr size_t BUFFER_BYTES = 64 * 1024;
constexpr int STATUS_WAIT_MS = 1;
// How long Close lets buffered output drain and a started network end by itself.
constexpr int CLOSE_GRACE_MS = 200;

constexpr uint8_t NOT_READY = 0x00;
constexpr auto ANSWER_SPIN = std::chrono::microseconds(100);

#ifdef POLLRDHUP
constexpr short PEER_CLOSED_EVENTS = POLLRDHUP;
#else
constexpr short PEER_CLOSED_EVENTS = 0;
#endif

// A dead peer must show as a broken link (EPIPE), not end the server with a signal. Pipes have no
// MSG_NOSIGNAL, so the signal is ignored for the whole process; a started network gets the
// default disposition back.
void IgnoreBrokenPipeSignal() {
  static const bool done = [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
    return true;
  }();
  (void)done;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Keeps a descriptor off 0, 1 and 2, which the started network's standard streams are moved to.
int AboveStandardStreams(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// Whether the network, the leader of the process group it was started in, has been reaped and
// no process of that group is left, waiting up to within_ms for both. The group's id stays taken
// while any member is left, so a signal to it reaches none but the network's processes.
bool GroupEnded(pid_t leader, bool& reaped, int within_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(within_ms);
  for (;;) {
    if (!reaped) {
      const pid_t done = waitpid(leader, nullptr, WNOHANG);
      reaped = done == leader || (done < 0 && errno == ECHILD);
    }
    if (reaped && kill(-leader, 0) != 0 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

TStreamBoard::TStreamBoard(TFileDescriptor socket) : in_fd_(std::move(socket)), is_socket_(true) {
  IgnoreBrokenPipeSignal();
  SetNonBlocking(in_fd_.Get());
  in_buf_.resize(BUFFER_BYTES);
  out_buf_.resize(BUFFER_BYTES);
  started_once_ = true;
}

std::unique_ptr<TStreamBoard> TStreamBoard::ForCommand(std::string command) {
  IgnoreBrokenPipeSignal();
  std::unique_ptr<TStreamBoard> board(new TStreamBoard());
  board->command_ = std::move(command);
  board->in_buf_.resize(BUFFER_BYTES);
  board->out_buf_.resize(BUFFER_BYTES);
  return board;
}

TStreamBoard::~TStreamBoard() { Close(); }

// ---- the network's lifetime ----------------------------------------------------------------

bool TStreamBoard::LinkUp() {
  if (in_fd_.Valid()) return true;
  if (!started_once_ && !reset_asserted_ && !closed_) StartNetwork();
  return in_fd_.Valid();
}

void TStreamBoard::StartNetwork() {
  started_once_ = true;
  broken_ = false;
  in_pos_ = in_end_ = 0;
  out_begin_ = out_end_ = 0;

  int down[2];  // the network's standard input
  int up[2];    // its standard output
  if (pipe2(down, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "veldhost: cannot start the network: %s\n", std::strerror(errno));
    return;
  }
  TFileDescriptor down_read(AboveStandardStreams(down[0]));
  TFileDescriptor down_write(AboveStandardStreams(down[1]));
  if (pipe2(up, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "veldhost: cannot start the network: %s\n", std::strerror(errno));
    return;
  }
  TFileDescriptor up_read(AboveStandardStreams(up[0]));
  TFileDescriptor up_write(AboveStandardStreams(up[1]));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, down_read.Get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, up_write.Get(), STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, command_.data(), nullptr};
  pid_t pid = 0;
  int failed = posix_spawn(&pid, sh, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  down_read.Reset();
  up_write.Reset();
  if (failed != 0) {
    std::fprintf(stderr, "veldhost: cannot start the network: %s\n", std::strerror(failed));
    return;
  }
  network_pid_ = pid;
  in_fd_ = std::move(up_read);
  out_fd_ = std::move(down_write);
  SetNonBlocking(in_fd_.Get());
  SetNonBlocking(out_fd_.Get());
}

void TStreamBoard::CloseDescriptors() {
  out_fd_.Reset();
  in_fd_.Reset();
}

// The network sees the end of its input first; what is left of its process group a moment later
// (the network, or what it started in the background, or the command the shell left as its
// child) is asked to end, and a moment after that made to.
void TStreamBoard::EndNetwork() {
  CloseDescriptors();
  if (network_pid_ <= 0) return;
  const pid_t group = network_pid_;
  bool reaped = false;
  if (!GroupEnded(group, reaped, CLOSE_GRACE_MS)) {
    kill(-group, SIGTERM);
    if (!GroupEnded(group, reaped, CLOSE_GRACE_MS)) {
      kill(-group, SIGKILL);
      if (!reaped) waitpid(group, nullptr, 0);
      reaped = true;
      GroupEnded(group, reaped, CLOSE_GRACE_MS);
    }
  }
  network_pid_ = 0;
}

void TStreamBoard::Close() {
  if (closed_) return;
  closed_ = true;
  if (in_fd_.Valid()) FlushWithin(CLOSE_GRACE_MS);
  EndNetwork();
}

// ---- registers -----------------------------------------------------------------------------

// The driver's block loops read a status before every byte: the answers the buffers can give
// come first, without a jump through the register switch.
uint8_t TStreamBoard::In(uint16_t port) {
  const uint16_t offset = static_cast<uint16_t>(port - base_);
  const bool link_intact = in_fd_.Valid() && !broken_;
  if (offset == B008_OUTPUT_STATUS && link_intact && out_end_ < BUFFER_BYTES)
    return B008_STATUS_READY;
  if (offset == B008_INPUT_STATUS && InputWaiting() && !OutputPending()) return B008_STATUS_READY;
  if (offset == B008_INPUT_DATA && InputWaiting()) return in_buf_[in_pos_++];
  switch (offset) {
    case B008_INPUT_DATA: return ReadInputData();
    case B008_INPUT_STATUS: return InputStatus();
    case B008_OUTPUT_STATUS: return OutputStatus();
    case B008_RESET_ERROR: return ResetErrorStatus();
    default: return 0;
  }
}

void TStreamBoard::Out(uint16_t port, uint8_t value) {
  const uint16_t offset = static_cast<uint16_t>(port - base_);
  if (offset == B008_OUTPUT_DATA && in_fd_.Valid() && !broken_ && out_end_ < out_buf_.size()) {
    out_buf_[out_end_++] = value;
    return;
  }
  switch (offset) {
    case B008_OUTPUT_DATA: WriteOutputData(value); break;
    case B008_RESET_ERROR: WriteResetRegister(value); break;
    case B008_ANALYSE: analyse_ = value; break;
    case B008_INTERRUPT_ENABLE: interrupt_enable_ = value; break;
    case B008_INTERRUPT_CHANNEL_SELECT: interrupt_channel_select_ = value; break;
    default: break;
  }
}

// The same conditions as the status fast paths of In: received bytes are ready only once the
// output before them has gone out, and output is taken while the buffer has room on an intact link.
size_t TStreamBoard::TakeReadyInput(uint8_t* bytes, size_t count) {
  if (OutputPending()) return 0;
  const size_t taken = std::min(count, in_end_ - in_pos_);
  std::memcpy(bytes, in_buf_.data() + in_pos_, taken);
  in_pos_ += taken;
  return taken;
}

size_t TStreamBoard::PutReadyOutput(const uint8_t* bytes, size_t count) {
  if (!in_fd_.Valid() || broken_ || out_end_ >= BUFFER_BYTES) return 0;
  const size_t put = std::min(count, BUFFER_BYTES - out_end_);
  std::memcpy(out_buf_.data() + out_end_, bytes, put);
  out_end_ += put;
  return put;
}

void TStreamBoard::PacketSent() {
  if (in_fd_.Valid() && OutputPending()) Flush();
}

void TStreamBoard::WriteResetRegister(uint8_t value) {
  if (value & 1) {
    if (reset_asserted_) return;
    reset_asserted_ = true;
    if (in_fd_.Valid()) Flush();
    if (!command_.empty()) EndNetwork();
  } else if (reset_asserted_) {
    reset_asserted_ = false;
    if (!command_.empty() && !closed_) StartNetwork();
  }
}

// The driver writes only after the output status said ready; a byte written regardless is still
// kept (the buffer grows) rather than lost.
void TStreamBoard::WriteOutputData(uint8_t value) {
  if (!in_fd_.Valid() || broken_) {
    if (!LinkUp() || broken_) return;
  }
  if (out_end_ == out_buf_.size()) {
    Flush();
    if (out_end_ == out_buf_.size()) out_buf_.resize(out_buf_.size() * 2);
  }
  out_buf_[out_end_++] = value;
}

uint8_t TStreamBoard::ReadInputData() {
  if (!InputWaiting() && LinkUp() && !broken_) FillInput();
  return InputWaiting() ? in_buf_[in_pos_++] : 0;
}

uint8_t TStreamBoard::InputStatus() {
  if (OutputPending()) Flush();
  if (InputWaiting()) return B008_STATUS_READY;
  if (!LinkUp() || broken_) return NOT_READY;
  // Just after output went out, the answer usually follows within microseconds: look for it
  // without sleeping for a short while, since waking from a sleep costs more than the answer
  // takes. Otherwise one poll both finds bytes already there and waits for them.
  while (!broken_ && std::chrono::steady_clock::now() < answer_expected_until_) {
    FillInput();
    if (InputWaiting()) return B008_STATUS_READY;
  }
  if (broken_) return NOT_READY;
  pollfd waiting{in_fd_.Get(), POLLIN, 0};
  if (poll(&waiting, 1, STATUS_WAIT_MS) > 0) FillInput();
  return InputWaiting() ? B008_STATUS_READY : NOT_READY;
}

uint8_t TStreamBoard::OutputStatus() {
  if (out_end_ < BUFFER_BYTES && in_fd_.Valid() && !broken_) return B008_STATUS_READY;
  if (!LinkUp() || broken_) return NOT_READY;
  if (out_end_ >= BUFFER_BYTES) {
    Flush();
    if (out_end_ >= BUFFER_BYTES && !broken_) {
      pollfd writable{OutFd(), POLLOUT, 0};
      if (poll(&writable, 1, STATUS_WAIT_MS) > 0) Flush();
    }
  }
  return out_end_ < BUFFER_BYTES && !broken_ ? B008_STATUS_READY : NOT_READY;
}

// Bytes received before the break are still delivered: the flag rises only once they are read.
uint8_t TStreamBoard::ResetErrorStatus() {
  if (!LinkUp()) return 0;
  if (OutputPending()) Flush();
  if (!InputWaiting() && !broken_) FillInput();
  if (!InputWaiting() && !broken_) WaitForHangUp(STATUS_WAIT_MS);
  return broken_ && !InputWaiting() ? 0 : B008_NO_ERROR;
}

// ---- the stream ----------------------------------------------------------------------------

void TStreamBoard::FillInput() {
  if (InputWaiting()) return;
  in_pos_ = in_end_ = 0;
  for (;;) {
    ssize_t got = read(in_fd_.Get(), in_buf_.data(), in_buf_.size());
    if (got > 0) {
      in_end_ = static_cast<size_t>(got);
      return;
    }
    if (got == 0) {
      broken_ = true;
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) broken_ = true;
    return;
  }
}

void TStreamBoard::Flush() {
  while (OutputPending() && !broken_) {
    const uint8_t* from = out_buf_.data() + out_begin_;
    const size_t count = out_end_ - out_begin_;
    ssize_t put =
        is_socket_ ? send(OutFd(), from, count, MSG_NOSIGNAL) : write(OutFd(), from, count);
    if (put > 0) {
      out_begin_ += static_cast<size_t>(put);
      answer_expected_until_ = std::chrono::steady_clock::now() + ANSWER_SPIN;
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    broken_ = true;  // EPIPE, ECONNRESET: the far end is gone
  }
  if (broken_ || !OutputPending()) {
    out_begin_ = out_end_ = 0;
  } else if (out_begin_ > 0) {
    std::memmove(out_buf_.data(), out_buf_.data() + out_begin_, out_end_ - out_begin_);
    out_end_ -= out_begin_;
    out_begin_ = 0;
  }
}

void TStreamBoard::FlushWithin(int wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  Flush();
  while (OutputPending() && !broken_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd writable{OutFd(), POLLOUT, 0};
    poll(&writable, 1, static_cast<int>(left.count()));
    Flush();
  }
}

// Asks only for hang-up (and, on a socket, the peer's end of sending): data that arrives meanwhile
// does not wake the wait, the input status read is there for that.
void TStreamBoard::WaitForHangUp(int wait_ms) {
  pollfd ends[2] = {{in_fd_.Get(), PEER_CLOSED_EVENTS, 0}, {OutFd(), 0, 0}};
  const nfds_t count = out_fd_.Valid() ? 2 : 1;
  if (poll(ends, count, wait_ms) <= 0) return;
  if (ends[0].revents != 0) FillInput();
  if (count == 2 && (ends[1].revents & (POLLERR | POLLHUP)) != 0) broken_ = true;
}
