// The one place that knows which board is live: the --link= value names it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/board/board.h"
#include "platform/board/isaboard.h"
#include "platform/board/streamboard.h"
#include "platform/net/peer.h"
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

// A listening socket and, for a Unix socket, the directory it is bound in (held open), its name
// there and the file it made: when the wait ends the socket is closed and that file removed, found
// through the directory, and only while the name still refers to it.
class TListener {
 public:
  ~TListener() { Close(); }
  void Close() {
    Fd.Reset();
    if (Directory.Valid() && !Name.empty()) {
      struct stat status;
      if (fstatat(Directory.Get(), Name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISSOCK(status.st_mode) && status.st_dev == Device && status.st_ino == Inode)
        unlinkat(Directory.Get(), Name.c_str(), 0);
    }
    Name.clear();
    Directory.Reset();
  }
  TFileDescriptor Fd;
  TFileDescriptor Directory;
  std::string Name;
  dev_t Device = 0;
  ino_t Inode = 0;
};

// Whether the connection comes from the server's own user; the first refusal is said.
bool OwnUsersPeer(int fd, const std::string& where, int& refusals) {
  uid_t user = 0;
  std::string failure;
  if (LoopbackPeerUser(fd, user, failure) && user == geteuid()) return true;
  if (refusals++ == 0) {
    if (failure.empty())
      std::fprintf(stderr,
                   "veldhost: refused a connection to %s of another user (uid %u); "
                   "--listen-any-user serves any\n",
                   where.c_str(), static_cast<unsigned>(user));
    else
      std::fprintf(stderr,
                   "veldhost: refused a connection to %s whose user is not known (%s); "
                   "--listen-any-user serves any\n",
                   where.c_str(), failure.c_str());
    std::fflush(stderr);
  }
  return false;
}

// Whether every address a listening link would bind is one of this machine's loopback ones.
bool AllLoopback(const addrinfo* found) {
  for (const addrinfo* candidate = found; candidate; candidate = candidate->ai_next) {
    if (!IsLoopbackAddress(candidate->ai_addr)) return false;
  }
  return true;
}

std::string WaitText(int wait_ms) {
  return wait_ms % 1000 == 0 ? std::to_string(wait_ms / 1000) + " s"
                             : std::to_string(wait_ms) + " ms";
}

// Says where the link waits, waits up to wait_ms for one network, and makes the board for it.
std::unique_ptr<TBoard> AcceptNetwork(TWaitSignals& signals, TListener& listener,
                                      std::string_view link_value, const std::string& where,
                                      int wait_ms, bool tcp, bool any_user, std::string& error,
                                      bool* link_down) {
  std::fprintf(stderr, "veldhost: waiting up to %s for a network to connect to %s\n",
               WaitText(wait_ms).c_str(), where.c_str());
  std::fflush(stderr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  TFileDescriptor accepted;
  int reason = 0;
  int refusals = 0;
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
    // Anybody on this machine may connect to a loopback port: another user's network is sent
    // away, and the wait goes on for the server's own.
    if (accepted.Valid() && tcp && !any_user && !OwnUsersPeer(accepted.Get(), where, refusals))
      accepted.Reset();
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

// Whether a user other than the server's (and root) may change the directory: own it, or write
// in it without the sticky bit's protection of the names of others.
bool OthersMayChange(const struct stat& status) {
  const bool owner_trusted = status.st_uid == geteuid() || status.st_uid == 0;
  const bool others_write = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !owner_trusted || (others_write && (status.st_mode & S_ISVTX) == 0);
}

// Where a directory held open is, as the kernel names it.
std::string PathOf(int fd) {
  char target[4096];
  const ssize_t length =
      readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : "a directory above it";
}

// The first directory on the way to the socket that another user may change: each one the path
// names, as written, and each one the directory it leads to really sits in, up to the root.
// Empty when there is none, or when one cannot be looked at (the bind then says why).
std::string DirectoryOthersMayChange(const std::string& directory_path, int directory_fd) {
  struct stat status;
  std::string prefix = directory_path.front() == '/' ? "/" : "";
  for (size_t start = 0; start <= directory_path.size();) {
    const size_t slash = std::min(directory_path.find('/', start), directory_path.size());
    if (slash > start) {
      if (!prefix.empty() && prefix.back() != '/') prefix += '/';
      prefix.append(directory_path, start, slash - start);
    }
    if (!prefix.empty() && lstat(prefix.c_str(), &status) == 0 &&
        (S_ISLNK(status.st_mode) ? status.st_uid != geteuid() && status.st_uid != 0
                                 : OthersMayChange(status)))
      return prefix;
    start = slash + 1;
  }
  TFileDescriptor here(fcntl(directory_fd, F_DUPFD_CLOEXEC, 0));
  for (int depth = 0; here.Valid() && depth < 4096; ++depth) {
    struct stat parent;
    if (fstat(here.Get(), &status) != 0) break;
    if (OthersMayChange(status)) return PathOf(here.Get());
    TFileDescriptor up(openat(here.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up.Valid() || fstat(up.Get(), &parent) != 0) break;
    if (parent.st_dev == status.st_dev && parent.st_ino == status.st_ino) break;  // the root
    here = std::move(up);
  }
  return {};
}

// Runs action with the working directory moved to directory_fd, and moved back after: a Unix
// socket is bound or reached there by its name alone, whatever becomes of the path meanwhile.
template <class TAction>
int InDirectory(int directory_fd, TAction action) {
  TFileDescriptor old_directory(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!old_directory.Valid() || fchdir(directory_fd) != 0) return -1;
  const int result = action();
  const int reason = errno;
  if (fchdir(old_directory.Get()) != 0) {
    // The old directory is held open, so going back fails only if the system is broken.
  }
  errno = reason;
  return result;
}

// A socket file that nobody listens on any more: what a server that was killed leaves behind.
bool StaleSocket(int directory_fd, const sockaddr_un& name) {
  struct stat status;
  if (fstatat(directory_fd, name.sun_path, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISSOCK(status.st_mode))
    return false;
  TFileDescriptor probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.Valid()) return false;
  return InDirectory(directory_fd,
                     [&] {
                       return connect(probe.Get(), reinterpret_cast<const sockaddr*>(&name),
                                      sizeof name);
                     }) != 0 &&
         errno == ECONNREFUSED;
}

// The socket's file gets the user's permissions only, whatever the umask the server inherited.
int BindPrivately(int fd, int directory_fd, const sockaddr_un& name) {
  const mode_t old_mask = umask(077);
  const int result = InDirectory(directory_fd, [&] {
    return bind(fd, reinterpret_cast<const sockaddr*>(&name), sizeof name);
  });
  const int reason = errno;
  umask(old_mask);
  errno = reason;
  return result;
}

std::unique_ptr<TBoard> ListenUnix(std::string_view link_value, std::string_view path, int wait_ms,
                                   std::string& error, bool* link_down) {
  sockaddr_un address;
  if (!UnixAddress(link_value, path, address, error)) return nullptr;
  const std::string full_path = address.sun_path;
  const size_t slash = full_path.rfind('/');
  const std::string directory_path = slash == std::string::npos ? "."
                                     : slash == 0               ? "/"
                                                                : full_path.substr(0, slash);
  const std::string name = slash == std::string::npos ? full_path : full_path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return Refuse(error, Quoted(link_value) + ": the socket path names a directory");
  sockaddr_un name_address{};
  name_address.sun_family = AF_UNIX;
  std::memcpy(name_address.sun_path, name.data(), name.size());

  TWaitSignals signals;
  TListener listener;
  listener.Directory.Reset(open(directory_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!listener.Directory.Valid())
    return LinkDown(error, Quoted(link_value) + ": cannot listen: " + std::strerror(errno),
                    link_down);
  // Another user who may change a directory on the way could swap the socket's name for another
  // file between the bind and its removal.
  if (const std::string open_to_others =
          DirectoryOthersMayChange(directory_path, listener.Directory.Get());
      !open_to_others.empty())
    return LinkDown(
        error, Quoted(link_value) + ": cannot listen: another user may change " + open_to_others,
        link_down);
  listener.Fd.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.Fd.Valid())
    return LinkDown(error, Quoted(link_value) + ": " + std::strerror(errno), link_down);
  const int directory_fd = listener.Directory.Get();
  int bound = BindPrivately(listener.Fd.Get(), directory_fd, name_address);
  if (bound != 0 && errno == EADDRINUSE && StaleSocket(directory_fd, name_address)) {
    unlinkat(directory_fd, name.c_str(), 0);
    bound = BindPrivately(listener.Fd.Get(), directory_fd, name_address);
  }
  if (bound != 0) {
    const int reason = errno;
    return LinkDown(error,
                    Quoted(link_value) + ": cannot listen: " +
                        (reason == EADDRINUSE ? std::string("the path is in use")
                                              : std::string(std::strerror(reason))),
                    link_down);
  }
  struct stat made;
  if (fstatat(directory_fd, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0) {
    listener.Name = name;
    listener.Device = made.st_dev;
    listener.Inode = made.st_ino;
  }
  if (listen(listener.Fd.Get(), 1) != 0)
    return LinkDown(error, Quoted(link_value) + ": cannot listen: " + std::strerror(errno),
                    link_down);
  return AcceptNetwork(signals, listener, link_value, "unix:" + full_path, wait_ms, false, false,
                       error, link_down);
}

std::unique_ptr<TBoard> ListenTcp(std::string_view link_value, std::string_view host_port,
                                  int wait_ms, bool any_user, std::string& error, bool* link_down) {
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
  if (!any_user && !AllLoopback(found.get()))
    return Refuse(error, Quoted(link_value) + ": '" + host_name +
                             "' is not a loopback address, so anybody who reaches it could "
                             "connect; --listen-any-user allows that");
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
  return AcceptNetwork(signals, listener, link_value, where, wait_ms, true, any_user, error,
                       link_down);
}

}  // namespace

std::unique_ptr<TBoard> MakeBoard(std::string_view link_value, std::string& error, bool* link_down,
                                  int listen_wait_ms, bool listen_any_user, bool link_chosen) {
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
      return ListenTcp(link_value, rest, listen_wait_ms, listen_any_user, error, link_down);
    }
  }
  if (kind == "exec" || kind == "unix" || kind == "tcp" || kind == "listen-unix" ||
      kind == "listen-tcp")
    return Refuse(error,
                  Quoted(link_value) + ": missing ':' (expected " + std::string(LINK_FORMS) + ")");
  return Refuse(error,
                Quoted(link_value) + ": unknown link (expected " + std::string(LINK_FORMS) + ")");
}
