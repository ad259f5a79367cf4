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
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/runtime/runtime.h"

extern char** environ;

namespace {

constexpr size_t BUFFER_BYTES = 64 * 1024;
constexpr int STATUS_WAIT_MS = 1;
// How long Close lets buffered output drain and a started network end by itself.
constexpr int CLOSE_GRACE_MS = 200;

constexpr uint8_t NOT_READY = 0x00;

// The control channel: the descriptor the started network finds it on, the variable that names
// it, the longest line either side sends and the largest report taken.
constexpr int CONTROL_FD = 3;
constexpr const char* CONTROL_FD_VARIABLE = "VELDHOST_CONTROL_FD";
constexpr size_t MAX_CONTROL_LINE_BYTES = 4096;
constexpr size_t MAX_REPORT_BYTES = 16 * 1024 * 1024;
// Where the network's own end of the channel waits until it is moved to CONTROL_FD: above it, so
// that the move is a real one and drops close-on-exec.
constexpr int CONTROL_STAGING_FD = 10;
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

// The environment the network is started with: ours, with the control channel's variable set to
// its descriptor when it has one, and removed when it has none.
std::vector<char*> NetworkEnvironment(std::string& control_entry, bool with_control) {
  std::vector<char*> entries;
  const std::string prefix = std::string(CONTROL_FD_VARIABLE) + "=";
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) entries.push_back(*entry);
  control_entry = prefix + std::to_string(CONTROL_FD);
  if (with_control) entries.push_back(control_entry.data());
  entries.push_back(nullptr);
  return entries;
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
    SayReason(std::string("cannot start the network: ") + std::strerror(errno));
    return;
  }
  TFileDescriptor down_read(AboveStandardStreams(down[0]));
  TFileDescriptor down_write(AboveStandardStreams(down[1]));
  if (pipe2(up, O_CLOEXEC) != 0) {
    SayReason(std::string("cannot start the network: ") + std::strerror(errno));
    return;
  }
  TFileDescriptor up_read(AboveStandardStreams(up[0]));
  TFileDescriptor up_write(AboveStandardStreams(up[1]));
  // Without a control channel (no descriptor left for it) the network runs as one that ignores it.
  TFileDescriptor control_ours;
  TFileDescriptor control_theirs;
  int control[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) == 0) {
    control_ours.Reset(AboveStandardStreams(control[0]));
    control_theirs.Reset(fcntl(control[1], F_DUPFD_CLOEXEC, CONTROL_STAGING_FD));
    close(control[1]);
    if (!control_ours.Valid() || !control_theirs.Valid()) {
      control_ours.Reset();
      control_theirs.Reset();
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, down_read.Get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, up_write.Get(), STDOUT_FILENO);
  if (control_theirs.Valid())
    posix_spawn_file_actions_adddup2(&actions, control_theirs.Get(), CONTROL_FD);
  std::string control_entry;
  std::vector<char*> environment = NetworkEnvironment(control_entry, control_theirs.Valid());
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
  int failed = posix_spawn(&pid, sh, &actions, &attributes, argv, environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  down_read.Reset();
  up_write.Reset();
  control_theirs.Reset();
  if (failed != 0) {
    SayReason(std::string("cannot start the network: ") + std::strerror(failed));
    return;
  }
  network_pid_ = pid;
  in_fd_ = std::move(up_read);
  out_fd_ = std::move(down_write);
  SetNonBlocking(in_fd_.Get());
  SetNonBlocking(out_fd_.Get());
  control_fd_ = std::move(control_ours);
  if (control_fd_.Valid()) SetNonBlocking(control_fd_.Get());
}

void TStreamBoard::CloseDescriptors() {
  out_fd_.Reset();
  in_fd_.Reset();
  EndControl();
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

// A reset in analyse mode keeps a network that has a control channel: it is told, and stops its
// processors with their state kept, as a real one does. Any other reset starts a fresh network.
void TStreamBoard::WriteResetRegister(uint8_t value) {
  if (value & 1) {
    if (reset_asserted_) return;
    reset_asserted_ = true;
    if (in_fd_.Valid()) Flush();
    analyse_reset_ = analyse_ != 0 && in_fd_.Valid() && !broken_ && control_fd_.Valid();
    if (!command_.empty() && !analyse_reset_) EndNetwork();
  } else if (reset_asserted_) {
    reset_asserted_ = false;
    ClearControlState();
    if (command_.empty() || closed_) return;
    if (analyse_reset_) {
      in_pos_ = in_end_ = 0;
      SendControl("analyse");
    } else {
      StartNetwork();
      SendControl("reset");
    }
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
// The network's error line reads the same as a broken link. The read does not wait: a server
// with nothing to do waits on WakeDescriptors instead.
uint8_t TStreamBoard::ResetErrorStatus() {
  if (!LinkUp()) return 0;
  if (OutputPending()) Flush();
  ReadControl();
  if (error_raised_) return 0;
  if (!InputWaiting() && !broken_) FillInput();
  if (!InputWaiting() && !broken_) WaitForHangUp(0);
  return broken_ && !InputWaiting() ? 0 : B008_NO_ERROR;
}

bool TStreamBoard::LinkEnded() {
  return started_once_ && !reset_asserted_ && (!in_fd_.Valid() || broken_) && !InputWaiting();
}

size_t TStreamBoard::WakeDescriptors(pollfd* fds, bool link_input) {
  // What the board holds already (bytes a status read took in, a control line read with them)
  // is no reason to wait: the descriptors would not wake for it. None are offered then, and the
  // caller looks again at once.
  if (error_raised_ || (link_input && (InputWaiting() || stopped_))) return 0;
  size_t count = 0;
  if (in_fd_.Valid() && !broken_)
    fds[count++] = {in_fd_.Get(), static_cast<short>(link_input ? POLLIN : PEER_CLOSED_EVENTS), 0};
  if (out_fd_.Valid() && !broken_) fds[count++] = {out_fd_.Get(), 0, 0};  // its hang-up alone
  if (control_fd_.Valid()) fds[count++] = {control_fd_.Get(), POLLIN, 0};
  return count;
}

// ---- the control channel -------------------------------------------------------------------

bool TStreamBoard::NetworkStopped() {
  ReadControl();
  return stopped_;
}

void TStreamBoard::NetworkSymbols(const std::string& path) {
  if (path.find('\n') == std::string::npos) SendControl("symbols " + path);
}

void TStreamBoard::AskPostMortem() {
  if (!control_fd_.Valid()) return;
  report_asked_ = true;
  SendControl("post-mortem");
}

bool TStreamBoard::PostMortem(std::string& text, int wait_ms) {
  ReadControl();
  if (!have_report_ && !report_asked_) AskPostMortem();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while ((report_asked_ || !have_report_) && control_fd_.Valid()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable{control_fd_.Get(), POLLIN, 0};
    poll(&readable, 1, static_cast<int>(left.count()));
    ReadControl();
  }
  if (!have_report_) return false;
  text = report_;
  return true;
}

void TStreamBoard::ClearControlState() {
  error_raised_ = false;
  stopped_ = false;
  have_report_ = false;
  report_asked_ = false;
  report_.clear();
}

void TStreamBoard::EndControl() {
  control_fd_.Reset();
  control_in_.clear();
  report_missing_ = 0;
  report_coming_.clear();
  report_asked_ = false;
}

void TStreamBoard::SendControl(const std::string& line) {
  if (!control_fd_.Valid()) return;
  const std::string bytes = line + "\n";
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put =
        send(control_fd_.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (put > 0) {
      done += static_cast<size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A network that does not read its channel: the line waits a moment, then is dropped.
      pollfd writable{control_fd_.Get(), POLLOUT, 0};
      if (poll(&writable, 1, STATUS_WAIT_MS) <= 0) return;
    } else {
      EndControl();
      return;
    }
  }
}

// Takes what the channel holds without waiting: lines, and the bytes of a report after its line.
void TStreamBoard::ReadControl() {
  while (control_fd_.Valid()) {
    char bytes[4096];
    const ssize_t got = read(control_fd_.Get(), bytes, sizeof bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      EndControl();
      return;
    }
    control_in_.append(bytes, static_cast<size_t>(got));
    size_t taken = 0;
    while (control_fd_.Valid() && taken < control_in_.size()) {
      if (report_missing_ > 0) {
        const size_t part = std::min(report_missing_, control_in_.size() - taken);
        report_coming_.append(control_in_, taken, part);
        taken += part;
        report_missing_ -= part;
        if (report_missing_ == 0) {
          report_ = std::move(report_coming_);
          report_coming_.clear();
          have_report_ = true;
          report_asked_ = false;
        }
        continue;
      }
      const size_t end = control_in_.find('\n', taken);
      if (end == std::string::npos) break;
      if (end - taken > MAX_CONTROL_LINE_BYTES) break;
      const std::string line = control_in_.substr(taken, end - taken);
      taken = end + 1;
      TakeControlLine(line);
    }
    if (!control_fd_.Valid()) return;
    control_in_.erase(0, taken);
    if (report_missing_ == 0 && control_in_.size() > MAX_CONTROL_LINE_BYTES) {
      EndControl();
      return;
    }
  }
}

void TStreamBoard::TakeControlLine(const std::string& line) {
  const size_t space = line.find(' ');
  const std::string word = line.substr(0, space);
  const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
  if (word == "error") {
    error_raised_ = true;
  } else if (word == "stopped") {
    stopped_ = true;
  } else if (word == "post-mortem") {
    size_t count = 0;
    const auto [end, failed] =
        std::from_chars(argument.data(), argument.data() + argument.size(), count);
    if (argument.empty() || failed != std::errc{} || end != argument.data() + argument.size() ||
        count > MAX_REPORT_BYTES) {
      EndControl();
      return;
    }
    report_coming_.clear();
    report_missing_ = count;
    if (count == 0) {
      report_.clear();
      have_report_ = true;
      report_asked_ = false;
    }
  }
  // "analysed" and lines of later kinds need nothing here.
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
