// build/veldnet: an emulated transputer network whose host link (processor 0, link 0) is this
// program's standard input and output. Once standard input has closed it runs until every
// process waits, then ends. When no process of any processor can run it sleeps in poll until host
// input arrives, output can drain, a control line comes, or the next timer is due.
//
// With VELDHOST_CONTROL_FD in the environment, that descriptor carries the board's control
// lines as LF-ended text lines (see USAGE): the host's reset and analyse, this network's error
// line and its word that nothing can run any more, and the post-mortem.
//
// The network file may name links that leave for another veldnet, over TCP (tcplinks.cpp); when
// processor 0's link 0 is one of them, standard input and output carry nothing, and that link
// ending is what ends the run.
//
// Exit status: 0 standard input closed (or standard output gone), 1 a link to another veldnet
// could not be made, 5 a bad command line, 15 a network file that cannot be read or is
// malformed, 70 an internal fault.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transputer/network.h"
#include "transputer/postmortem.h"
#include "transputer/symbols.h"
#include "transputer/tcplinks.h"
#include "version.h"

namespace {

using transputer::TNetwork;
using transputer::TNetworkConfig;
using transputer::TProcessor;
using transputer::TSymbolTable;
using transputer::TTcpLinks;

constexpr int EXIT_LINK_FAILED = 1;
constexpr int EXIT_BAD_COMMAND_LINE = 5;
constexpr int EXIT_BAD_NETWORK_FILE = 15;
constexpr size_t MAX_CONTROL_LINE_BYTES = 4096;
constexpr size_t MAX_CONTROL_OUTPUT_BYTES = 16 << 20;
// While processes run, the control channel is read once in this many rounds (a round is about
// a millisecond of emulated time, or much less when processes wait for the host), and at most
// once in this many microseconds; when the network is quiet it is read at once.
constexpr int CONTROL_READ_ROUNDS = 8;
constexpr uint64_t CONTROL_READ_US = 1000;
// After bytes went up to the host, its answer is awaited this long by reading again and again
// before the network sleeps, so that lock-step requests do not pay a sleep and a wake-up each.
constexpr uint64_t ANSWER_SPIN_US = 100;
// While processes run, standard input is read at most once in this many microseconds.
constexpr uint64_t BUSY_READ_US = 50;
// A deterministic network waits this long for boot bytes it wants before it runs on without
// them (looking again this often).
constexpr uint64_t BOOT_BYTES_WAIT_US = 1000000;
constexpr int64_t BOOT_BYTES_POLL_US = 10000;
constexpr int MAX_THREADS = 1024;
// How long a link to another veldnet may take to be made, unless --link-wait says.
constexpr int DEFAULT_LINK_WAIT_SECONDS = 60;
constexpr int MAX_LINK_WAIT_SECONDS = 86400;
// At the end, what is still to go out to other veldnets is handed over for at most this long.
constexpr int LINK_FLUSH_MS = 1000;

const char USAGE[] =
    "usage: veldnet [--memory=BYTES] [--network=FILE] [--deterministic] [--threads=N]\n"
    "               [--trace=FILE] [--trace-processor=N] [--symbols=FILE] [--post-mortem=FILE]\n"
    "               [--link-wait=SECONDS] [--listen-any-user]\n"
    "       veldnet --help | --version\n"
    "\n"
    "Emulates a network of T425 transputers. Standard input and output are the host link\n"
    "(link 0 of processor 0); every processor boots from the first link that sends it a\n"
    "control byte. Once standard input closes it ends when every process waits.\n"
    "\n"
    "  --memory=BYTES   memory of every processor from the lowest address, K or M suffix\n"
    "                   allowed (default 1M, or the network file's memory line)\n"
    "  --network=FILE   the processors and their link connections (default: one processor);\n"
    "                   \"connect P.L tcp:HOST:PORT\" joins a link to another veldnet that\n"
    "                   listens there, \"connect P.L listen-tcp:[HOST:]PORT\" waits for one to\n"
    "                   connect (HOST 127.0.0.1 unless named; 0.0.0.0 or [::] for any machine)\n"
    "  --deterministic  the clocks follow executed cycles (20 MHz), not the wall clock, and\n"
    "                   stand still while the host owes a reply (not with links to other\n"
    "                   veldnets, which run on the wall clock)\n"
    "  --threads=N      run the processors on N threads (default: every core this program may\n"
    "                   use; never more than the processors); the output, the emulated times\n"
    "                   and the trace are the same for any N\n"
    "  --link-wait=SECONDS  how long a link to another veldnet may take to be made: a\n"
    "                   connection refused is tried again, a listener waits (default 60)\n"
    "  --listen-any-user  a listener on a loopback address takes a connection from any user\n"
    "                   of this machine (without it, from this program's own user only)\n"
    "  --trace=FILE     write one line per executed instruction to FILE: the emulated time in\n"
    "                   microseconds, the processor, the priority, the address (and label),\n"
    "                   the instruction, A, B, C and W\n"
    "  --trace-processor=N  trace processor N only\n"
    "  --symbols=FILE   name addresses in the trace and the post-mortem as label+offset from\n"
    "                   this symbol file (lines \"HHHHHHHH NAME\", as veldasm writes)\n"
    "  --post-mortem=FILE  write the post-mortem (every processor's state, its queues and what\n"
    "                   its processes wait for) to FILE when veldnet ends and on SIGUSR1;\n"
    "                   without it SIGUSR1 writes it on standard error\n"
    "  --help, --version  print this text, or the version, and end\n"
    "\n"
    "A link to another veldnet carries the link's own bytes; an output on it is complete\n"
    "once its bytes are in the connection. When processor 0's link 0 leaves for another\n"
    "veldnet, standard input and output carry nothing, and veldnet ends when that link has\n"
    "ended and every process waits. A link whose far end closes ends; its processes wait.\n"
    "Exit status: 0 the host link closed and every process waits, 1 a link to another\n"
    "veldnet could not be made, 5 a bad command line, 15 a bad network file.\n"
    "\n"
    "Control lines: when the environment names a descriptor in VELDHOST_CONTROL_FD, text lines\n"
    "ending in LF travel on it (a line not known is ignored; one longer than 4096 bytes closes\n"
    "the channel). From the host:\n"
    "  reset            the reset line was pulsed (for information)\n"
    "  analyse          reset in analyse mode: every processor stops with its state kept and\n"
    "                   waits for a control byte (0 poke, 1 peek, n >= 2 boot); answered by\n"
    "                   analysed\n"
    "  post-mortem      answered by post-mortem N and the N bytes of the report\n"
    "  symbols PATH     the symbol file of the program just booted\n"
    "From the network:\n"
    "  error            a processor's error flag is set (the error line is raised)\n"
    "  stopped          no process on any processor can ever run again: none ready, no timer,\n"
    "                   no link moving, no link to another veldnet open or being made, and\n"
    "                   no reply owed by the host to a request sent up\n"
    "  post-mortem N    the report, also sent unasked after error and after stopped\n"
    "  analysed         the answer to analyse\n";

int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "veldnet: %s\n", message.c_str());
  return status;
}

bool StartsWith(const std::string& s, const char* prefix, std::string* rest) {
  size_t n = std::strlen(prefix);
  if (s.compare(0, n, prefix) != 0) return false;
  *rest = s.substr(n);
  return true;
}

// Writes what the network sent up; false once standard output is gone.
bool DrainOutput(std::vector<uint8_t>& out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = write(1, out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return false;
    }
  }
  out.erase(out.begin(), out.begin() + static_cast<long>(done));
  return true;
}

// Reads what standard input holds, if it holds anything (else -1 with EAGAIN). It looks first
// with poll, which does not take a pipe's lock as a read does, so that looking again and again
// for an answer does not hold up the host writing it.
ssize_t ReadIfReady(uint8_t* to, size_t size) {
  pollfd input{0, POLLIN, 0};
  if (poll(&input, 1, 0) == 0) {
    errno = EAGAIN;
    return -1;
  }
  return read(0, to, size);
}

int SaveFlags(int fd) { return fcntl(fd, F_GETFL); }

int saved_flags[2] = {-1, -1};
void RestoreFlags() {
  for (int fd = 0; fd < 2; ++fd) {
    if (saved_flags[fd] >= 0) fcntl(fd, F_SETFL, saved_flags[fd]);
  }
}

volatile std::sig_atomic_t post_mortem_asked = 0;
volatile std::sig_atomic_t end_asked = 0;
void OnPostMortemSignal(int) { post_mortem_asked = 1; }
void OnEndSignal(int) { end_asked = 1; }

// The control channel to the host: lines in, lines and reports out, never blocking the link.
class TControl {
 public:
  // Takes the descriptor named in the environment, if it is one.
  void Open() {
    const char* text = std::getenv("VELDHOST_CONTROL_FD");
    if (text == nullptr) return;
    int fd = -1;
    const char* end = text + std::strlen(text);
    auto [next, ec] = std::from_chars(text, end, fd);
    if (ec != std::errc() || next != end || fd < 0 || fcntl(fd, F_GETFD) < 0) return;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fd_ = fd;
  }
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  bool WantsToWrite() const { return !out_.empty(); }

  void Send(const std::string& text) {
    if (fd_ < 0) return;
    out_ += text;
    if (out_.size() > MAX_CONTROL_OUTPUT_BYTES) {
      Close();  // the host reads nothing: give the channel up rather than grow without end
      return;
    }
    Flush();
  }
  void SendReport(const std::string& report) {
    Send("post-mortem " + std::to_string(report.size()) + "\n" + report);
  }

  void Flush() {
    while (fd_ >= 0 && !out_.empty()) {
      ssize_t n = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out_.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else if (n < 0 && errno == ENOTSOCK) {
        n = write(fd_, out_.data(), out_.size());
        if (n > 0) {
          out_.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          return;
        } else {
          Close();
        }
      } else {
        Close();
      }
    }
  }

  // Before the end: what is still queued, waiting at most a second for the host to take it.
  void FlushBeforeEnd() {
    for (int tries = 0; tries < 100 && fd_ >= 0 && !out_.empty(); ++tries) {
      Flush();
      pollfd fds{fd_, POLLOUT, 0};
      if (!out_.empty()) poll(&fds, 1, 10);
    }
  }

  // Reads what has come; each complete line goes to handle. A line too long or a read error
  // closes the channel.
  template <typename THandle>
  void Read(THandle handle) {
    char buffer[4096];
    while (fd_ >= 0) {
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        Close();
        return;
      }
      in_.append(buffer, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t lf; (lf = in_.find('\n', start)) != std::string::npos; start = lf + 1) {
        if (lf - start > MAX_CONTROL_LINE_BYTES) {
          Close();
          return;
        }
        handle(in_.substr(start, lf - start));
        if (fd_ < 0) return;
      }
      in_.erase(0, start);
      if (in_.size() > MAX_CONTROL_LINE_BYTES) {
        Close();
        return;
      }
    }
  }

 private:
  void Close() {
    close(fd_);
    fd_ = -1;
    in_.clear();
    out_.clear();
  }

  int fd_ = -1;
  std::string in_, out_;
};

struct TServeOptions {
  bool Deterministic = false;
  std::string PostMortemFile;
};

class TServer {
 public:
  TServer(TNetwork& network, TSymbolTable& symbols, TTcpLinks& links, const TServeOptions& options)
      : network_(network), symbols_(symbols), links_(links), options_(options) {}

  int Serve() {
    control_.Open();
    for (int fd = 0; fd < 2; ++fd) {
      saved_flags[fd] = SaveFlags(fd);
      if (saved_flags[fd] >= 0) fcntl(fd, F_SETFL, saved_flags[fd] | O_NONBLOCK);
    }
    std::atexit(RestoreFlags);
    int status = Loop();
    control_.FlushBeforeEnd();
    WritePostMortemFile();
    return status;
  }

 private:
  int Loop() {
    std::vector<uint8_t>& out = network_.HostOutput();
    static uint8_t buffer[TNetwork::HOST_BUFFER_BYTES];
    // Processor 0's link 0 is standard input and output, unless it leaves for another veldnet:
    // then that link plays their part, and its end is the host's going.
    const int host_link = links_.HostLink();
    bool input_open = true;
    std::vector<pollfd> fds;
    int rounds = 0;
    uint64_t answer_until_us = 0;       // the host's answer is awaited by reading until then
    uint64_t link_answer_until_us = 0;  // and another veldnet's, likewise
    uint64_t awaiting_boot_since_us = 0;
    uint64_t next_read_us = 0;     // while processes run, standard input is read from then
    uint64_t next_control_us = 0;  // and the control channel from then
    for (;;) {
      // A deterministic network stands still while it waits for the host's bytes; boot bytes
      // are waited for a bounded time, as a program may read the host before it writes.
      bool hold = input_open && network_.AwaitsHost();
      if (hold && network_.RepliesOwed() == 0) {
        uint64_t now = TProcessor::WallClockUs();
        if (awaiting_boot_since_us == 0) awaiting_boot_since_us = now;
        hold = now - awaiting_boot_since_us < BOOT_BYTES_WAIT_US;
      } else if (!hold) {
        awaiting_boot_since_us = 0;
      }
      if (!hold) network_.Step();
      if (end_asked) return 128 + SIGTERM;
      if (post_mortem_asked) AnswerSignal();
      Lines();
      if (control_.IsOpen() && ++rounds >= CONTROL_READ_ROUNDS) {  // also while host bytes flow
        rounds = 0;
        uint64_t now = TProcessor::WallClockUs();
        if (now >= next_control_us) {
          next_control_us = now + CONTROL_READ_US;
          ReadControl();
        }
      }
      std::string failure;
      bool links_moved = links_.Transfer(network_, &failure);
      if (!failure.empty()) return Fail(EXIT_LINK_FAILED, failure);
      if (links_.TakeSent()) link_answer_until_us = TProcessor::WallClockUs() + ANSWER_SPIN_US;
      if (host_link >= 0) input_open = !links_.Ended(host_link);
      if (!out.empty()) {
        size_t before = out.size();
        if (!DrainOutput(out)) return 0;
        if (out.size() < before) answer_until_us = TProcessor::WallClockUs() + ANSWER_SPIN_US;
      }
      // The host names the symbol file before the boot file's bytes: taken first, the trace
      // names addresses from the boot on.
      if (control_.IsOpen() && network_.RootBooting()) ReadControl();
      // While processes run, standard input is looked at only once in a while (a read that
      // finds nothing costs more than the work between two requests); a quiet network, or one
      // that waits for the host, looks at once.
      bool look = hold || network_.Quiet();
      if (!look && input_open) {
        uint64_t now = TProcessor::WallClockUs();
        look = now >= next_read_us;
        if (look) next_read_us = now + BUSY_READ_US;
      }
      if (look && input_open && host_link < 0 && network_.HostInputSpace() > 0) {
        ssize_t n = read(0, buffer, network_.HostInputSpace());
        if (n > 0) {
          network_.HostInput(buffer, static_cast<size_t>(n));
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          input_open = false;
        }
      }
      if (links_moved) continue;
      if (hold) {
        if (control_.IsOpen()) ReadControl();
        Sleep(awaiting_boot_since_us == 0 ? -1 : BOOT_BYTES_POLL_US, host_link, fds);
        continue;
      }
      bool quiet = network_.Quiet();
      // While the host's answer is awaited the control channel is left to the round count and
      // to the end of the wait: a read that finds nothing would cost about what the answer takes.
      bool awaiting = answer_until_us != 0 && input_open && network_.HostInputSpace() > 0;
      if (control_.IsOpen() && quiet && !awaiting) {
        ReadControl();
        if (!network_.Quiet()) continue;  // an analyse made work
      }
      if (!quiet) {
        stopped_sent_ = false;
        continue;
      }
      if (!stopped_sent_ && network_.Stopped()) {
        stopped_sent_ = true;
        SendUnasked("stopped\n");
      }
      if (!input_open) {
        // The host has gone (or reset the board) and every process waits: hand over what is
        // left, then end.
        if (saved_flags[1] >= 0) fcntl(1, F_SETFL, saved_flags[1]);
        DrainOutput(out);
        links_.FlushBeforeEnd(network_, LINK_FLUSH_MS);
        return 0;
      }
      int64_t due_us = network_.NextTimerDueUs();
      if (due_us >= 0 && options_.Deterministic) {
        network_.SkipToNextTimer();
        continue;
      }
      if (answer_until_us != 0 && input_open && network_.HostInputSpace() > 0) {
        // A short, bounded wait for the host's answer, ended early by a timer falling due.
        uint64_t now = TProcessor::WallClockUs();
        uint64_t until = answer_until_us;
        if (due_us >= 0) until = std::min(until, now + static_cast<uint64_t>(due_us));
        answer_until_us = 0;
        bool answered = false;
        while (!answered && now < until) {
          ssize_t n = ReadIfReady(buffer, network_.HostInputSpace());
          if (n > 0) network_.HostInput(buffer, static_cast<size_t>(n));
          answered = n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          now = TProcessor::WallClockUs();
        }
        if (answered || now >= until) continue;
      }
      if (link_answer_until_us != 0) {
        // Bytes went to another veldnet: its answer is awaited the same way.
        uint64_t now = TProcessor::WallClockUs();
        uint64_t until = link_answer_until_us;
        if (due_us >= 0) until = std::min(until, now + static_cast<uint64_t>(due_us));
        link_answer_until_us = 0;
        bool answered = false;
        while (!answered && now < until) {
          answered = links_.Transfer(network_, &failure);
          if (!failure.empty()) return Fail(EXIT_LINK_FAILED, failure);
          now = TProcessor::WallClockUs();
        }
        continue;
      }
      // Asleep until exactly the next timer's time (or a link's next try or deadline).
      if (int64_t link_us = links_.NextEventUs();
          link_us >= 0 && (due_us < 0 || link_us < due_us)) {
        due_us = link_us;
      }
      Sleep(due_us, host_link, fds);
    }
  }

  // Asleep until the host, another veldnet or the control channel has something, output can
  // drain, a signal comes, or exactly due_us from now (-1: no time limit).
  void Sleep(int64_t due_us, int host_link, std::vector<pollfd>& fds) {
    timespec timeout{};
    if (due_us >= 0) {
      int64_t seconds = std::min<int64_t>(due_us / 1000000, int64_t{1} << 30);
      timeout = {static_cast<time_t>(seconds), static_cast<long>(due_us % 1000000) * 1000};
    }
    // Standard input is watched only while there is room for its bytes (a hang-up would
    // otherwise wake the poll at once, again and again).
    fds.assign(
        {{host_link < 0 && network_.HostInputSpace() > 0 ? 0 : -1, POLLIN, 0},
         {network_.HostOutput().empty() ? -1 : 1, POLLOUT, 0},
         {control_.Fd(), static_cast<short>(POLLIN | (control_.WantsToWrite() ? POLLOUT : 0)), 0}});
    links_.AddPollFds(network_, &fds);
    sigset_t handled, previous;
    sigemptyset(&handled);
    for (int s : {SIGUSR1, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, s);
    // The signals that ask for something are let in only while poll waits, so that one
    // coming just before it is not slept through.
    sigprocmask(SIG_BLOCK, &handled, &previous);
    if (!post_mortem_asked && !end_asked) {
      ppoll(fds.data(), fds.size(), due_us < 0 ? nullptr : &timeout, &previous);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (control_.WantsToWrite()) control_.Flush();
  }

  std::string Report() const { return transputer::PostMortem(network_, &symbols_); }

  void ReadControl() {
    control_.Read([this](const std::string& line) { Command(line); });
  }

  // A report sent unasked: the lines the host has sent are taken first, so that a symbol file
  // named just after the boot file names the addresses even of a program that failed at once.
  void SendUnasked(const char* line) {
    ReadControl();
    control_.Send(line);
    control_.SendReport(Report());
  }

  // The error line is raised on each rise of the processors' error flags.
  void Lines() {
    bool raised = network_.ErrorRaised();
    if (raised && !error_sent_) SendUnasked("error\n");
    error_sent_ = raised;
  }

  void Command(const std::string& line) {
    std::string rest;
    if (line == "analyse") {
      network_.Analyse();
      stopped_sent_ = false;
      control_.Send("analysed\n");
    } else if (line == "post-mortem") {
      control_.SendReport(Report());
    } else if (StartsWith(line, "symbols ", &rest)) {
      TSymbolTable loaded;
      std::string error;
      if (loaded.Load(rest, &error)) symbols_ = std::move(loaded);
    }
    // "reset" needs nothing here (the host starts a new network for it); other words are
    // ignored, as a later host may send more.
  }

  void AnswerSignal() {
    post_mortem_asked = 0;
    if (options_.PostMortemFile.empty()) {
      std::string report = Report();
      std::fwrite(report.data(), 1, report.size(), stderr);
    } else {
      WritePostMortemFile();
    }
  }

  void WritePostMortemFile() const {
    if (options_.PostMortemFile.empty()) return;
    std::string report = Report();
    std::FILE* file = std::fopen(options_.PostMortemFile.c_str(), "w");
    if (file == nullptr || std::fwrite(report.data(), 1, report.size(), file) != report.size()) {
      std::fprintf(stderr, "veldnet: --post-mortem=%s: %s\n", options_.PostMortemFile.c_str(),
                   std::strerror(errno));
    }
    if (file != nullptr) std::fclose(file);
  }

  TNetwork& network_;
  TSymbolTable& symbols_;
  TTcpLinks& links_;
  TServeOptions options_;
  TControl control_;
  bool error_sent_ = false;
  bool stopped_sent_ = false;
};

// The whole file, or false with the reason in error. A network file is read to its end, so one
// that never ends (a device) is refused at its limit.
bool ReadFile(const std::string& path, std::string* text, std::string* error) {
  constexpr size_t MAX_NETWORK_FILE_BYTES = 16 << 20;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0 &&
         text->size() <= MAX_NETWORK_FILE_BYTES) {
    text->append(buffer, n);
  }
  bool ok = !std::ferror(file);
  *error = ok ? "larger than a network file can be" : std::strerror(errno);
  std::fclose(file);
  return ok && text->size() <= MAX_NETWORK_FILE_BYTES;
}

bool ParseProcessor(const std::string& text, int* number) {
  const char* end = text.data() + text.size();
  auto [next, ec] = std::from_chars(text.data(), end, *number);
  return !text.empty() && ec == std::errc() && next == end && *number >= 0;
}

void Handle(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  TNetworkConfig config;
  bool memory_given = false;
  uint32_t memory = 0;
  int trace_processor = -1;
  int threads = transputer::TWorkers::AvailableCores();
  int link_wait_seconds = DEFAULT_LINK_WAIT_SECONDS;
  bool listen_any_user = false;
  std::vector<transputer::TExternalLink> external_links;
  std::string network_file, trace_file, symbols_file;
  TServeOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    if (arg == "--help") {
      std::fputs(USAGE, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("veldnet %s\n", VELDHOST_VERSION);
      return 0;
    } else if (arg == "--deterministic") {
      config.Deterministic = true;
    } else if (arg == "--listen-any-user") {
      listen_any_user = true;
    } else if (StartsWith(arg, "--threads=", &value)) {
      if (!ParseProcessor(value, &threads) || threads < 1 || threads > MAX_THREADS) {
        return Fail(EXIT_BAD_COMMAND_LINE, "--threads=" + value +
                                               ": a number of threads from 1 to " +
                                               std::to_string(MAX_THREADS));
      }
    } else if (StartsWith(arg, "--memory=", &value)) {
      if (!transputer::ParseMemorySize(value, &memory)) {
        return Fail(EXIT_BAD_COMMAND_LINE,
                    "--memory=" + value + ": a size in bytes from 4K to 1024M (K or M suffix)");
      }
      memory_given = true;
    } else if (StartsWith(arg, "--network=", &value)) {
      if (value.empty()) return Fail(EXIT_BAD_COMMAND_LINE, "--network= needs a file name");
      network_file = value;
    } else if (StartsWith(arg, "--trace=", &value)) {
      if (value.empty()) return Fail(EXIT_BAD_COMMAND_LINE, "--trace= needs a file name");
      trace_file = value;
    } else if (StartsWith(arg, "--trace-processor=", &value)) {
      if (!ParseProcessor(value, &trace_processor)) {
        return Fail(EXIT_BAD_COMMAND_LINE, "--trace-processor=" + value + ": a processor number");
      }
    } else if (StartsWith(arg, "--symbols=", &value)) {
      if (value.empty()) return Fail(EXIT_BAD_COMMAND_LINE, "--symbols= needs a file name");
      symbols_file = value;
    } else if (StartsWith(arg, "--link-wait=", &value)) {
      if (!ParseProcessor(value, &link_wait_seconds) || link_wait_seconds < 1 ||
          link_wait_seconds > MAX_LINK_WAIT_SECONDS) {
        return Fail(EXIT_BAD_COMMAND_LINE, "--link-wait=" + value + ": seconds from 1 to " +
                                               std::to_string(MAX_LINK_WAIT_SECONDS));
      }
    } else if (StartsWith(arg, "--post-mortem=", &value)) {
      if (value.empty()) return Fail(EXIT_BAD_COMMAND_LINE, "--post-mortem= needs a file name");
      options.PostMortemFile = value;
    } else {
      return Fail(EXIT_BAD_COMMAND_LINE, "unknown option '" + arg + "' (see veldnet --help)");
    }
  }
  if (trace_processor >= 0 && trace_file.empty()) {
    return Fail(EXIT_BAD_COMMAND_LINE, "--trace-processor needs --trace=FILE");
  }
  if (!network_file.empty()) {
    std::string text, reason;
    if (!ReadFile(network_file, &text, &reason)) {
      return Fail(EXIT_BAD_NETWORK_FILE, network_file + ": " + reason);
    }
    bool deterministic = config.Deterministic;
    std::string error = transputer::ParseNetwork(text, &config, &external_links);
    if (!error.empty()) return Fail(EXIT_BAD_NETWORK_FILE, network_file + ":" + error);
    config.Deterministic = deterministic;
    if (deterministic && !external_links.empty()) {
      const transputer::TExternalLink& link = external_links.front();
      return Fail(EXIT_BAD_COMMAND_LINE, "--deterministic: " + network_file + ":" +
                                             std::to_string(link.Line) +
                                             ": a link to another veldnet (" + link.Address +
                                             ") runs on the wall clock only");
    }
  }
  if (memory_given) config.MemoryBytes = memory;
  config.Threads = threads;
  if (trace_processor >= config.Processors) {
    return Fail(EXIT_BAD_COMMAND_LINE, "--trace-processor=" + std::to_string(trace_processor) +
                                           ": the network has processors 0 to " +
                                           std::to_string(config.Processors - 1));
  }
  if (!options.PostMortemFile.empty()) {
    // Written only at the end and on request, but a path that cannot be written is a bad command
    // line now rather than a lost report then (opened to append, so nothing is cut short).
    std::FILE* file = std::fopen(options.PostMortemFile.c_str(), "a");
    if (file == nullptr) {
      return Fail(EXIT_BAD_COMMAND_LINE, "--post-mortem=" + options.PostMortemFile +
                                             ": cannot be written (" + std::strerror(errno) + ")");
    }
    std::fclose(file);
  }
  TSymbolTable symbols;
  if (!symbols_file.empty()) {
    std::string error;
    if (!symbols.Load(symbols_file, &error)) {
      return Fail(EXIT_BAD_COMMAND_LINE, "--symbols=" + symbols_file + ": " + error);
    }
  }
  std::FILE* trace = nullptr;
  if (!trace_file.empty()) {
    trace = std::fopen(trace_file.c_str(), "w");
    if (trace == nullptr) {
      return Fail(EXIT_BAD_COMMAND_LINE,
                  "--trace=" + trace_file + ": cannot be written (" + std::strerror(errno) + ")");
    }
    // Whole lines reach the file at once: the server ends this program with a signal at a
    // board reset, and the trace must show what came before.
    std::setvbuf(trace, nullptr, _IOLBF, 1 << 16);
  }
  Handle(SIGUSR1, OnPostMortemSignal);
  if (!options.PostMortemFile.empty()) {
    // The report is written on the way out, also when the host ends this program.
    for (int s : {SIGTERM, SIGINT, SIGHUP}) Handle(s, OnEndSignal);
  }
  std::vector<transputer::TLinkEnd> external_ends;
  for (const transputer::TExternalLink& link : external_links) external_ends.push_back(link.End);
  TNetwork network(config, external_ends);
  TTcpLinks links(external_links, static_cast<uint64_t>(link_wait_seconds) * 1000000,
                  listen_any_user);
  if (std::string error; !links.Open(&error)) return Fail(EXIT_LINK_FAILED, error);
  if (trace != nullptr) {
    for (int i = 0; i < network.Size(); ++i) {
      if (trace_processor < 0 || trace_processor == i)
        network.Processor(i).SetTrace(trace, i, &symbols);
    }
  }
  options.Deterministic = config.Deterministic;
  int status = TServer(network, symbols, links, options).Serve();
  if (trace != nullptr) std::fclose(trace);
  return status;
}
