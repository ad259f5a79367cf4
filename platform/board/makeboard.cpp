// The one place that knows which board is live: the --link= value names it.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/board/board.h"
#include "platform/board/isaboard.h"
#include "platform/board/streamboard.h"
#include "platform/runtime/privileges.h"

namespace {

constexpr std::string_view LINK_FORMS =
    "isa, exec:COMMAND, unix:PATH, tcp:HOST:PORT, listen-unix:PATH or listen-tcp:[HOST:]PORT";

// Where a listening TCP link binds when no host is named: only this machine can connect.
constexpr const char* LISTEN_HOST = "127.0.0.1";

std::string Quoted(std::string_view link_value) { return "--link=" + std::string(link_value); }

std::unique_ptr<TBoard> Refuse(std::string& error, std::string message) {
  error = std::move(message);
  return nullptr;
}

// A good value whose link could not be made.
std::unique_ptr<TBoard> LinkDown(std::string& error, std::string message, bool* link_down) {
  if (link_down != nullptr) *link_down = true;
  return Refuse(error, std::move(message));
}

bool Blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

bool Wrong(std::string& error, std::string message) {
  error = std::move(message);
  return false;
}

bool UnixAddress(std::string_view link_value, std::string_view path, sockaddr_un& address,
                 std::string& error) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty()) return Wrong(error, Quoted(link_value) + ": the socket path is empty");
  if (path.size() >= sizeof address.sun_path)
    return Wrong(error, Quoted(link_value) + ": the socket path is longer than " +
                            std::to_string(sizeof address.sun_path - 1) + " bytes");
  if (path.find('\0') != std::string_view::npos)
    return Wrong(error, Quoted(link_value) + ": the socket path holds a zero byte");
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// The host and port of a TCP link value: an IPv6 address's brackets taken off, the port a number
// from lowest_port to 65535 (expected says which in the message); false with error set otherwise.
bool TcpAddress(std::string_view link_value, std::string_view host, std::string_view port_text,
                unsigned lowest_port, const char* expected, std::string& host_name, unsigned& port,
                std::string& error) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return Wrong(error, Quoted(link_value) + ": the host is empty");
  port = 0;
  auto [end, failed] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || failed != std::errc{} || end != port_text.data() + port_text.size() ||
      port < lowest_port || port > 65535)
    return Wrong(error, Quoted(link_value) + ": bad port '" + std::string(port_text) + "' (" +
                            expected + ")");
  host_name = host;
  return true;
}

using TAddresses = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// The stream addresses of host_name and port, looked up with flags; empty, with failure set, when
// the host cannot be resolved.
TAddresses Resolve(std::string_view link_value, const std::string& host_name, unsigned port,
                   int flags, std::string& failure) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  if (int failed_lookup =
          getaddrinfo(host_name.c_str(), std::to_string(port).c_str(), &hints, &found)) {
    failure =
        Quoted(link_value) + ": cannot resolve '" + host_name + "': " + gai_strerror(failed_lookup);
    found = nullptr;
  }
  return TAddresses(found, &freeaddrinfo);
}

std::unique_ptr<TBoard> ConnectUnix(std::string_view link_value, std::string_view path,
                                    std::string& error, bool* link_down) {
  sockaddr_un address;
  if (!UnixAddress(link_value, path, address, error)) return nullptr;

  TFileDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid())
    return LinkDown(error, Quoted(link_value) + ": " + std::strerror(errno), link_down);
  if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int reason = errno;
    return LinkDown(error, Quoted(link_value) + ": cannot connect: " + std::strerror(reason),
                    link_down);
  }
  return std::make_unique<TStreamBoard>(std::move(fd));
}

std::unique_ptr<TBoard> ConnectTcp(std::string_view link_value, std::string_view host_port,
                                   std::string& error, bool* link_down) {
  const size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos)
    return Refuse(error, Quoted(link_value) + ": missing ':PORT' (expected tcp:HOST:PORT)");
  std::string host_name, failure;
  unsigned port = 0;
  if (!TcpAddress(link_value, host_port.substr(0, colon), host_port.substr(colon + 1), 1,
                  "expected 1 to 65535", host_name, port, error))
    return nullptr;
  const TAddresses found = Resolve(link_value, host_name, port, 0, failure);
  if (!found) return LinkDown(error, std::move(failure), link_down);
  int reason = 0;
  TFileDescriptor fd;
  for (addrinfo* candidate = found.get(); candidate && !fd.Valid();
       candidate = candidate->ai_next) {
    fd.Reset(socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC,
                    candidate->ai_protocol));
    if (!fd.Valid()) {
      reason = errno;
      continue;
    }
    if (connect(fd.Get(), candidate->ai_addr, candidate->ai_addrlen) != 0) {
      reason = errno;
      fd.Reset();
    }
  }
  if (!fd.Valid())
    return LinkDown(error, Quoted(link_value) + ": cannot connect: " + std::strerror(reason),
                    link_down);
  // Requests and replies go in lock step; waiting to fill a segment would only add latency.
  int on = 1;
  setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return std::make_unique<TStreamBoard>(std::move(fd));
}

// ---- links that wait for their network ---------------------------------------------------------

// The signal that ended a wait, to be raised again once the listener is gone.
volatile sig_atomic_t wait_ending_signal = 0;
void NoteEndingSignal(int signal_number) { wait_ending_signal = signal_number; }

// From before a listening socket is made until the wait for its network ends, the signals that
// would end the program are held back, so that the socket's name is removed first; then the
// signal is raised again and ends the program as it would have. Declared before the listener, so
// that it outlives it on every way out.
class TWaitSignals {
 public:
  TWaitSignals() {
    wait_ending_signal = 0;
    struct sigaction action {};
    action.sa_handler = NoteEndingSignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
      sigaction(ENDING_SIGNALS[i], nullptr, &old_[i]);
      // A signal the person chose to ignore (nohup) stays ignored.
      if (old_[i].sa_handler != SIG_IGN) sigaction(ENDING_SIGNALS[i], &action, nullptr);
    }
  }
  ~TWaitSignals() { EndWait(); }
  TWaitSignals(const TWaitSignals&) = delete;
  TWaitSignals& operator=(const TWaitSignals&) = delete;

  bool Noted() const { return wait_ending_signal != 0; }
  // The old handling back, and the signal that came meanwhile raised again.
  void EndWait() {
    if (ended_) return;
    ended_ = true;
    for (size_t i = 0; i < std::size(ENDING_SIGNALS); ++i)
      sigaction(ENDING_SIGNALS[i], &old_[i], nullptr);
    if (wait_ending_signal != 0) raise(wait_ending_signal);
  }

 private:
  static constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction old_[std::size(ENDING_SIGNALS)] = {};
  bool ended_ = false;
};

// A listening socket, and the name it is bound to when that is a Unix socket's: both go when the
// wait ends.
class TListener {
 public:
  ~TListener() { Close(); }
  void Close() {
    Fd.Reset();
    if (!Path.empty()) unlink(Path.c_str());
    Path.clear();
  }
  TFileDescriptor Fd;
  std::string Path;
};

std::string WaitText(int wait_ms) {
  return wait_ms % 1000 == 0 ? std::to_string(wait_ms / 1000) + " s"
                             : std::to_string(wait_ms) + " ms";
}

// Says where the link waits, waits up to wait_ms for one network, and makes the board for it.
std::unique_ptr<TBoard> AcceptNetwork(TWaitSignals& signals, TListener& listener,
                                      std::string_view link_value, const std::string& where,
                                      int wait_ms, bool tcp, std::string& error, bool* link_down) {
  std::fprintf(stderr, "veldhost: waiting up to %s for a network to connect to %s\n",
               WaitText(wait_ms).c_str(), where.c_str());
  std::fflush(stderr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  TFileDescriptor accepted;
  int reason = 0;
  while (!accepted.Valid() && reason == 0 && !signals.Noted()) {
    const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now())
                             .count();
    if (left_ms <= 0) {
      reason = ETIMEDOUT;
      break;
    }
    pollfd ready{listener.Fd.Get(), POLLIN, 0};
    const int count = poll(&ready, 1, static_cast<int>(left_ms));
    if (count < 0 && errno != EINTR) reason = errno;
    if (count <= 0) continue;
    // The listener does not block, so a connection that went away before it was taken costs
    // nothing; the accepted socket blocks, as a connected link's does.
    accepted.Reset(accept4(listener.Fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted.Valid() && errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
      reason = errno;
  }
  listener.Close();
  if (signals.Noted()) accepted.Reset();
  signals.EndWait();
  // Only a signal the program survives gets here.
  if (signals.Noted())
    return LinkDown(error, Quoted(link_value) + ": the wait for a network was interrupted",
                    link_down);
  if (reason == ETIMEDOUT)
    return LinkDown(
        error,
        Quoted(link_value) + ": no network connected to " + where + " within " + WaitText(wait_ms),
        link_down);
  if (!accepted.Valid())
    return LinkDown(error, Quoted(link_value) + ": cannot accept: " + std::strerror(reason),
                    link_down);
  if (tcp) {
    int on = 1;
    setsockopt(accepted.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return std::make_unique<TStreamBoard>(std::move(accepted));
}

// A socket file that nobody listens on any more: what a server that was killed leaves behind.
bool StaleSocket(const sockaddr_un& address) {
  struct stat status;
  if (lstat(address.sun_path, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool refused =
      connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno == ECONNREFUSED;
  close(probe);
  return refused;
}

// The socket's file gets the user's permissions only, whatever the umask the server inherited.
int BindPrivately(int fd, const sockaddr_un& address) {
  const mode_t old_mask = umask(077);
  const int result = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  umask(old_mask);
  return result;
}

std::unique_ptr<TBoard> ListenUnix(std::string_view link_value, std::string_view path, int wait_ms,
                                   std::string& error, bool* link_down) {
  sockaddr_un address;
  if (!UnixAddress(link_value, path, address, error)) return nullptr;
  TWaitSignals signals;
  TListener listener;
  listener.Fd.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.Fd.Valid())
    return LinkDown(error, Quoted(link_value) + ": " + std::strerror(errno), link_down);
  int bound = BindPrivately(listener.Fd.Get(), address);
  if (bound != 0 && errno == EADDRINUSE && StaleSocket(address)) {
    unlink(address.sun_path);
    bound = BindPrivately(listener.Fd.Get(), address);
  }
  if (bound != 0) {
    const int reason = errno;
    return LinkDown(error,
                    Quoted(link_value) + ": cannot listen: " +
                        (reason == EADDRINUSE ? std::string("the path is in use")
                                              : std::string(std::strerror(reason))),
                    link_down);
  }
  listener.Path = address.sun_path;
  if (listen(listener.Fd.Get(), 1) != 0)
    return LinkDown(error, Quoted(link_value) + ": cannot listen: " + std::strerror(errno),
                    link_down);
  return AcceptNetwork(signals, listener, link_value, "unix:" + listener.Path, wait_ms, false,
                       error, link_down);
}

std::unique_ptr<TBoard> ListenTcp(std::string_view link_value, std::string_view host_port,
                                  int wait_ms, std::string& error, bool* link_down) {
  const size_t colon = host_port.rfind(':');
  const bool host_named = colon != std::string_view::npos;
  std::string host_name, failure;
  unsigned port = 0;
  if (!TcpAddress(link_value, host_named ? host_port.substr(0, colon) : LISTEN_HOST,
                  host_named ? host_port.substr(colon + 1) : host_port, 0,
                  "expected 0 to 65535, 0 for any free one", host_name, port, error))
    return nullptr;
  const TAddresses found =
      Resolve(link_value, host_name, port, AI_PASSIVE | AI_NUMERICSERV, failure);
  if (!found) return LinkDown(error, std::move(failure), link_down);
  TWaitSignals signals;
  TListener listener;
  int reason = 0;
  for (addrinfo* candidate = found.get(); candidate && !listener.Fd.Valid();
       candidate = candidate->ai_next) {
    listener.Fd.Reset(socket(candidate->ai_family,
                             candidate->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                             candidate->ai_protocol));
    if (!listener.Fd.Valid()) {
      reason = errno;
      continue;
    }
    // A server started again at once may take the port its last run left in TIME_WAIT.
    int on = 1;
    setsockopt(listener.Fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener.Fd.Get(), candidate->ai_addr, candidate->ai_addrlen) != 0 ||
        listen(listener.Fd.Get(), 1) != 0) {
      reason = errno;
      listener.Close();
    }
  }
  if (!listener.Fd.Valid())
    return LinkDown(error, Quoted(link_value) + ": cannot listen: " + std::strerror(reason),
                    link_down);

  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  char numeric_host[NI_MAXHOST] = "?";
  char numeric_port[NI_MAXSERV] = "?";
  if (getsockname(listener.Fd.Get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0)
    getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, numeric_host, sizeof numeric_host,
                numeric_port, sizeof numeric_port, NI_NUMERICHOST | NI_NUMERICSERV);
  const bool v6 = bound.ss_family == AF_INET6;
  const std::string where =
      std::string("tcp:") + (v6 ? "[" : "") + numeric_host + (v6 ? "]" : "") + ":" + numeric_port;
  return AcceptNetwork(signals, listener, link_value, where, wait_ms, true, error, link_down);
}

}  // namespace

std::unique_ptr<TBoard> MakeBoard(std::string_view link_value, std::string& error, bool* link_down,
                                  int listen_wait_ms, bool link_chosen) {
  error.clear();
  if (link_down != nullptr) *link_down = false;
  if (link_value == "isa") {
    // From here on the files the server opens are opened with the rights of the person who
    // started it; root is kept only for granting the ports.
    std::string why;
    if (!ActAsUserUntilPorts(why)) return Refuse(error, Quoted(link_value) + ": " + why);
    TIsaBoardSetup setup = RealIsaBoardSetup();
    if (!link_chosen)
      setup.NoAccessAdvice =
          "no --link was given, so the link is the board in the I/O ports; "
          "the emulated network is --link=exec:veldnet";
    return std::make_unique<TIsaBoard>(std::move(setup));
  }
  const size_t colon = link_value.find(':');
  const std::string_view kind = link_value.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? "" : link_value.substr(colon + 1);
  if (colon != std::string_view::npos) {
    if (kind == "exec") {
      if (Blank(rest)) return Refuse(error, Quoted(link_value) + ": the command is empty");
      return TStreamBoard::ForCommand(std::string(rest));
    }
    if (kind == "unix") return ConnectUnix(link_value, rest, error, link_down);
    if (kind == "tcp") return ConnectTcp(link_value, rest, error, link_down);
    if (kind == "listen-unix")
      return ListenUnix(link_value, rest, listen_wait_ms, error, link_down);
    if (kind == "listen-tcp") {
      if (rest.empty()) return Refuse(error, Quoted(link_value) + ": the port is empty");
      return ListenTcp(link_value, rest, listen_wait_ms, error, link_down);
    }
  }
  if (kind == "exec" || kind == "unix" || kind == "tcp" || kind == "listen-unix" ||
      kind == "listen-tcp")
    return Refuse(error,
                  Quoted(link_value) + ": missing ':' (expected " + std::string(LINK_FORMS) + ")");
  return Refuse(error,
                Quoted(link_value) + ": unknown link (expected " + std::string(LINK_FORMS) + ")");
}
