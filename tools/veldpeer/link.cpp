/*
 * Gives the caller one byte stream to the far end of a link. ConnectTo or ListenOn turns a target
 * string into a connected descriptor, or main hands over standard input and output, and TPeerLink
 * then owns whatever it is given. Reads pass through one buffer: Read and WaitForEnd take from it
 * and call Fill when it is empty. A timeout is turned into a deadline once per call, so repeated
 * waits share one limit. Writes go straight to the descriptor and have no deadline.
 */
#include "tools/veldpeer/link.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace veldpeer {
namespace {

// Bounds what one Fill can take from the kernel. Larger reads still work, because Read empties and
// refills the buffer until it has its count.
constexpr size_t BUFFER_BYTES = 64 * 1024;

// The steady clock is used so that setting the system time cannot shorten or stretch a deadline.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A timeout of 250 at clock 1000 gives 1250. Zero or less gives -1, which PollWait passes on as a
// wait without end.
long long DeadlineFor(int timeout_ms) { return timeout_ms <= 0 ? -1 : NowMs() + timeout_ms; }

// What is left until the deadline, for poll(): -1 for none, 0 when it has passed.
int PollWait(long long deadline_ms) {
  if (deadline_ms < 0) return -1;
  const long long left = deadline_ms - NowMs();
  // A negative number would make poll() wait for ever, so a deadline in the past becomes 0. The
  // cast cannot overflow, as the deadline was made by adding an int to an earlier reading of the
  // clock.
  return left <= 0 ? 0 : static_cast<int>(left);
}

// A reply usually follows its request within microseconds; looking for it a little while before
// sleeping spares the wake-up, which costs more than the answer takes.
constexpr auto QUICK_ANSWER_WINDOW = std::chrono::microseconds(100);

// Polls with a zero timeout in a loop, so it spends processor time instead of sleeping. A hang-up
// also counts as an arrival, which lets the read that follows report the end of the stream.
bool ArrivesQuickly(int fd) {
  const auto until = std::chrono::steady_clock::now() + QUICK_ANSWER_WINDOW;
  do {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 0) return true;
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// Takes what has come without waiting: a socket by its flag, a pipe or a file by RWF_NOWAIT.
// Where neither works (a terminal, an older kernel) it fails with EOPNOTSUPP or EINVAL.
ssize_t ReadWithoutWaiting(int fd, bool is_socket, char* to, size_t size) {
  // The flag holds for this one call, so the descriptor itself stays in blocking mode for the
  // other reads and writes.
  if (is_socket) return recv(fd, to, size, MSG_DONTWAIT);
  // The offset -1 makes preadv2 read at the current position, as read() does; a pipe has no other
  // position to give.
  iovec part{to, size};
  return preadv2(fd, &part, 1, -1, RWF_NOWAIT);
}

// Must run before any further call that may change errno, which is why callers build the text
// before they close a descriptor.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on unix sockets
}

// A path as long as sun_path is refused as well: the last byte has to stay zero from the memset to
// end the string.
bool UnixAddress(std::string_view path, sockaddr_un& address, std::string& error) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = "unix socket path is empty or longer than " +
            std::to_string(sizeof address.sun_path - 1) + " bytes";
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// Splits at the last colon, so an IPv6 address keeps its own: "[::1]:8080" gives host "::1",
// without the brackets, and port "8080". The port must be all digits, so service names are
// refused, and so is an empty host.
bool SplitHostPort(std::string_view rest, std::string& host, std::string& port,
                   std::string& error) {
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) {
    error = "expected tcp:HOST:PORT";
    return false;
  }
  host = std::string(rest.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  port = std::string(rest.substr(colon + 1));
  for (char c : port) {
    if (c < '0' || c > '9') {
      error = "bad port " + port;
      return false;
    }
  }
  return true;
}

// The list returned belongs to the caller, who must pass it to freeaddrinfo. It may hold both IPv4
// and IPv6 addresses, so callers go through it until one works.
addrinfo* Resolve(const std::string& host, const std::string& port, bool passive,
                  std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    error = "cannot resolve " + host + ": " + gai_strerror(rc);
    return nullptr;
  }
  return found;
}

// Waits for one connection on a listening socket, then closes the listener.
int AcceptOne(int listener, int timeout_ms, std::string& error) {
  pollfd p{listener, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, timeout_ms <= 0 ? -1 : timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) {
    error = "no connection within " + std::to_string(timeout_ms) + " ms";
    close(listener);
    return -1;
  }
  int fd;
  do {
    fd = accept(listener, nullptr, nullptr);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) error = Errno("accept");
  close(listener);
  if (fd >= 0) NoDelay(fd);
  return fd;
}

}  // namespace

TPeerLink::TPeerLink(int read_fd, int write_fd, bool is_socket)
    : read_fd_(read_fd), write_fd_(write_fd), is_socket_(is_socket), buffer_(BUFFER_BYTES) {}

// A socket has the same descriptor for both directions and must be closed once: a second close
// could hit an unrelated descriptor that had reused the number. After CloseSending only the
// reading side is left to close.
TPeerLink::~TPeerLink() {
  if (write_fd_ >= 0 && write_fd_ != read_fd_) close(write_fd_);
  if (read_fd_ >= 0) close(read_fd_);
}

// Unread bytes lie in [begin_, end_), and new ones are added at end_. There must be room behind
// them, since a read into zero bytes returns 0 and would pass for the end of the stream; both
// callers come here with the buffer drained.
TReadResult TPeerLink::Fill(long long deadline_ms) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Looking for the reply by reading it, where the link allows, spares the poll before the read.
  const auto until = std::chrono::steady_clock::now() + QUICK_ANSWER_WINDOW;
  while (reads_without_waiting_) {
    const ssize_t n =
        ReadWithoutWaiting(read_fd_, is_socket_, buffer_.data() + end_, buffer_.size() - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return TReadResult::Ok;
    }
    if (n == 0 || errno == ECONNRESET) return TReadResult::Eof;
    // The link cannot be read this way at all, so the flag stays off for its lifetime and later
    // calls go straight to polling.
    if (errno == EOPNOTSUPP || errno == EINVAL) {
      reads_without_waiting_ = false;
      break;
    }
    // EAGAIN only means that nothing has come yet, and EINTR that a signal cut in; both lead to
    // another try while the window lasts.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      last_error_ = Errno("read");
      return TReadResult::Error;
    }
    if (std::chrono::steady_clock::now() >= until) break;
  }
  // Only a link that cannot be read without waiting needs this look; for the others the loop above
  // has already used up the window. A true result skips just the first poll below, and every retry
  // polls again.
  bool quick = !reads_without_waiting_ && ArrivesQuickly(read_fd_);
  while (true) {
    pollfd p{read_fd_, POLLIN, 0};
    const int rc = quick ? 1 : poll(&p, 1, PollWait(deadline_ms));
    quick = false;
    if (rc < 0) {
      if (errno == EINTR) continue;
      last_error_ = Errno("poll");
      return TReadResult::Error;
    }
    if (rc == 0) return TReadResult::Timeout;
    const ssize_t n = read(read_fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return TReadResult::Eof;
      last_error_ = Errno("read");
      return TReadResult::Error;
    }
    if (n == 0) return TReadResult::Eof;
    end_ += static_cast<size_t>(n);
    return TReadResult::Ok;
  }
}

// With 4 bytes buffered and a count of 10, it takes the 4, fills, takes 6 more and leaves the rest
// for the next call. A count of 0 returns Ok without touching the link.
TReadResult TPeerLink::Read(size_t count, std::string& out, int timeout_ms) {
  const long long deadline = DeadlineFor(timeout_ms);
  while (count > 0) {
    if (begin_ == end_) {
      const TReadResult result = Fill(deadline);
      if (result != TReadResult::Ok) return result;
    }
    const size_t take = std::min(count, end_ - begin_);
    out.append(buffer_.data() + begin_, take);
    begin_ += take;
    count -= take;
  }
  return TReadResult::Ok;
}

// Bytes still in the buffer count as having come, so they are returned at once without waiting. On
// any result but Ok, came is left as it was.
TReadResult TPeerLink::WaitForEnd(int timeout_ms, std::string& came) {
  const long long deadline = DeadlineFor(timeout_ms);
  if (begin_ == end_) {
    const TReadResult result = Fill(deadline);
    if (result != TReadResult::Ok) return result;
  }
  came.assign(buffer_.data() + begin_, end_ - begin_);
  begin_ = end_;
  return TReadResult::Ok;
}

// An Error gives false too, with came unchanged and the reason in LastError().
bool TPeerLink::StaysQuiet(int timeout_ms, std::string& came) {
  const TReadResult result = WaitForEnd(timeout_ms, came);
  return result == TReadResult::Timeout || result == TReadResult::Eof;
}

bool TPeerLink::Write(std::string_view bytes, std::string& error) {
  if (write_fd_ < 0) {
    error = "the link's sending side is closed";
    return false;
  }
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a broken socket into EPIPE. write() has no such flag, so on a pipe the
    // same result depends on the process ignoring SIGPIPE, as main does.
    const ssize_t n = is_socket_ ? send(write_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                 : write(write_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error = errno == EPIPE || errno == ECONNRESET ? std::string("the server closed the link")
                                                    : Errno("write");
      return false;
    }
    // The kernel may take less than was offered: if 600 of 1000 bytes go, the loop comes round
    // with the other 400.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void TPeerLink::CloseSending() {
  if (write_fd_ < 0) return;
  // Closing a shared descriptor would end reading as well, so only the sending half is shut down
  // and the destructor closes the rest through read_fd_.
  if (is_socket_ && write_fd_ == read_fd_) {
    shutdown(write_fd_, SHUT_WR);
  } else {
    close(write_fd_);
  }
  write_fd_ = -1;
}

int ConnectTo(std::string_view target, int timeout_ms, std::string& error) {
  // The far end may still be starting: a refused or missing socket is tried again until the
  // deadline.
  const long long deadline = NowMs() + (timeout_ms <= 0 ? 5000 : timeout_ms);
  // At least one attempt is made whatever the deadline, and each uses a new socket. Here a timeout
  // of 0 means 5000 ms, not for ever.
  while (true) {
    int fd = -1;
    bool retry = false;
    if (target.starts_with("unix:")) {
      sockaddr_un address;
      if (!UnixAddress(target.substr(5), address, error)) return -1;
      fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        error = Errno("socket");
        return -1;
      }
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
      // Has to look at errno before close() can change it. ENOENT means that the path is not there
      // yet, ECONNREFUSED that nobody is listening on it.
      retry = errno == ENOENT || errno == ECONNREFUSED;
      error = Errno("connect");
      close(fd);
    } else if (target.starts_with("tcp:")) {
      std::string host, port;
      if (!SplitHostPort(target.substr(4), host, port, error)) return -1;
      addrinfo* found = Resolve(host, port, false, error);
      if (found == nullptr) return -1;
      for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        // One refused address is enough to make the whole round worth repeating, even if others in
        // the list failed differently.
        retry = retry || errno == ECONNREFUSED;
        error = Errno("connect");
        close(fd);
        fd = -1;
      }
      freeaddrinfo(found);
      if (fd >= 0) {
        NoDelay(fd);
        return fd;
      }
    } else {
      error = "expected unix:PATH or tcp:HOST:PORT";
      return -1;
    }
    if (!retry || NowMs() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int ListenOn(std::string_view target, int timeout_ms, std::FILE* report, std::string& error) {
  if (target.starts_with("unix:")) {
    const std::string path(target.substr(5));
    sockaddr_un address;
    if (!UnixAddress(path, address, error)) return -1;
    // A socket left by an earlier run is replaced; any other file at the path is not touched.
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) unlink(path.c_str());
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
      error = Errno("socket");
      return -1;
    }
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0) {
      error = Errno(path.c_str());
      close(listener);
      return -1;
    }
    std::fprintf(report, "veldpeer: listening on unix:%s\n", path.c_str());
    // Flushed before the wait for a connection, so that whoever watches the report learns where to
    // connect.
    std::fflush(report);
    const int fd = AcceptOne(listener, timeout_ms, error);
    // Removing the name does not disturb a connection already made.
    unlink(path.c_str());
    return fd;
  }
  if (target.starts_with("tcp:")) {
    std::string host, port;
    if (!SplitHostPort(target.substr(4), host, port, error)) return -1;
    addrinfo* found = Resolve(host, port, true, error);
    if (found == nullptr) return -1;
    int listener = -1;
    for (addrinfo* a = found; a != nullptr && listener < 0; a = a->ai_next) {
      listener = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (listener < 0) continue;
      int one = 1;
      // Lets the port be bound again while old connections on it are still in TIME_WAIT.
      setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(listener, a->ai_addr, a->ai_addrlen) != 0 || listen(listener, 1) != 0) {
        error = Errno("bind");
        close(listener);
        listener = -1;
      }
    }
    freeaddrinfo(found);
    if (listener < 0) return -1;
    // Asks the kernel for the port, because with port 0 in the target it picks a free one and only
    // this call tells which.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
    const int bound_port = bound.ss_family == AF_INET6
                               ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    std::fprintf(report, "veldpeer: listening on tcp:%s:%d\n", host.c_str(), bound_port);
    std::fflush(report);
    return AcceptOne(listener, timeout_ms, error);
  }
  error = "expected unix:PATH or tcp:HOST:PORT";
  return -1;
}

}  // namespace veldpeer
