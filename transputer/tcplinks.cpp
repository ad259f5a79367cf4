/*
 * Drives each external link from address lookup to a byte stream over TCP. Open comes first: it
 * resolves addresses and binds listeners. The caller then repeats Transfer, which accepts or
 * connects without blocking and, once a link is up, lets Move shift bytes between socket and
 * network; AddPollFds and NextEventUs tell it what to wait for between calls. A link's state
 * decides which of its descriptors is in use, and its index in links_ is also its number in the
 * network. FlushBeforeEnd pushes out the remaining output at the end.
 */
#include "transputer/tcplinks.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/net/peer.h"

namespace transputer {
namespace {

// While the far end refuses (it is not listening yet), a connection is tried again this often.
constexpr uint64_t RETRY_US = 100000;

// Whole seconds print as seconds, anything else as milliseconds: 30000000 gives "30 s", 1500000
// gives "1500 ms".
std::string Seconds(uint64_t us) {
  uint64_t ms = us / 1000;
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Resets the descriptor to -1, so a second call does nothing and a later test for >= 0 tells
// whether one is open.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void NoDelay(int fd) {
  // A link's bytes often go in lock step; waiting to fill a segment would only add latency.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The address a socket is bound to, as tcp:HOST:PORT with numbers.
std::string BoundAddress(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
  }
  bool v6 = bound.ss_family == AF_INET6;
  return std::string("tcp:") + (v6 ? "[" : "") + host + (v6 ? "]" : "") + ":" + port;
}

// A connection to a port of this machine that nobody listens on can meet itself (the port it
// was given as its own is the one it connects to): that is a refusal too.
bool ConnectedToItself(int fd) {
  // Both are zeroed first, so bytes the kernel leaves unset compare equal in the memcmp.
  sockaddr_storage near{}, far{};
  socklen_t near_length = sizeof near, far_length = sizeof far;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&near), &near_length) == 0 &&
         getpeername(fd, reinterpret_cast<sockaddr*>(&far), &far_length) == 0 &&
         near_length == far_length && std::memcmp(&near, &far, near_length) == 0;
}

}  // namespace

TTcpLinks::TTcpLinks(const std::vector<TExternalLink>& links, uint64_t wait_us, bool any_user)
    : wait_us_(wait_us), any_user_(any_user) {
  for (const TExternalLink& config : links) {
    TLink link;
    link.Config = config;
    links_.push_back(std::move(link));
  }
}

TTcpLinks::~TTcpLinks() {
  for (TLink& link : links_) {
    CloseFd(link.Fd);
    CloseFd(link.Listener);
  }
}

std::string TTcpLinks::Name(const TLink& link) const {
  return "link " + std::to_string(link.Config.End.Processor) + "." +
         std::to_string(link.Config.End.Link);
}

int TTcpLinks::HostLink() const {
  for (size_t i = 0; i < links_.size(); ++i) {
    if (links_[i].Config.End.Processor == 0 && links_[i].Config.End.Link == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool TTcpLinks::Open(std::string* error) {
  // One deadline for all links, taken before any name is resolved, so time spent in lookups counts
  // against the wait.
  uint64_t deadline = TProcessor::WallClockUs() + wait_us_;
  for (TLink& link : links_) {
    const TExternalLink& c = link.Config;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (c.Listen ? AI_PASSIVE : 0);
    addrinfo* found = nullptr;
    // On failure the links already opened keep their listeners; the destructor closes them.
    if (int failed = getaddrinfo(c.Host.c_str(), std::to_string(c.Port).c_str(), &hints, &found)) {
      *error = Name(link) + ": cannot resolve '" + c.Host + "' of " + c.Address + ": " +
               gai_strerror(failed);
      return false;
    }
    link.DeadlineUs = deadline;
    int reason = 0;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (!c.Listen) {
        TAddress address{};
        // Copied because freeaddrinfo below releases the list, while TryNext goes back to these
        // addresses on each retry.
        std::memcpy(&address.Address, a->ai_addr, a->ai_addrlen);
        address.Length = a->ai_addrlen;
        link.Addresses.push_back(address);
        continue;
      }
      // The first address that binds is kept and the rest are passed over.
      if (link.Listener >= 0) continue;
      // Non-blocking, since Transfer calls accept4 without knowing that anyone has connected.
      link.Listener = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (link.Listener < 0) {
        reason = errno;
        continue;
      }
      // A veldnet started again at once may take the port its last run left in TIME_WAIT.
      int on = 1;
      setsockopt(link.Listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (bind(link.Listener, a->ai_addr, a->ai_addrlen) != 0 || listen(link.Listener, 1) != 0) {
        reason = errno;
        // Back to -1, so the next address gets its turn and, if none is left, the test after the
        // loop sees the failure.
        CloseFd(link.Listener);
      }
    }
    freeaddrinfo(found);
    if (c.Listen) {
      if (link.Listener < 0) {
        *error = Name(link) + ": cannot listen on " + c.Address + ": " + std::strerror(reason);
        return false;
      }
      link.State = TState::LISTENING;
      std::fprintf(stderr, "veldnet: %s waits up to %s for a connection to %s\n",
                   Name(link).c_str(), Seconds(wait_us_).c_str(),
                   BoundAddress(link.Listener).c_str());
      std::fflush(stderr);
    }
  }
  return true;
}

// Tries the addresses from the one at Next until a connection is made or under way. When every
// one failed, a link some address refused waits to try again; any other failure is the link's.
void TTcpLinks::TryNext(TLink& link, uint64_t now_us) {
  // Leaves the link in one of three states: CONNECTED when connect succeeds at once, CONNECTING
  // when it is under way, RETRYING when the list is used up. The caller must act on CONNECTED by
  // calling Connected, as the network is not told here.
  while (link.Next < link.Addresses.size()) {
    const TAddress& a = link.Addresses[link.Next];
    link.Fd = socket(a.Address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (link.Fd >= 0) {
      if (connect(link.Fd, reinterpret_cast<const sockaddr*>(&a.Address), a.Length) == 0) {
        if (!ConnectedToItself(link.Fd)) {
          link.State = TState::CONNECTED;
          return;
        }
        // Counted as a refusal so that the link tries again later instead of failing for good.
        errno = ECONNREFUSED;
      }
      if (errno == EINPROGRESS) {
        link.State = TState::CONNECTING;
        return;
      }
    }
    link.Reason = errno;
    // Gathered over the whole turn: if the first address refuses and the second is unreachable,
    // the link still retries, though Reason holds the second error.
    link.Refused |= errno == ECONNREFUSED;
    CloseFd(link.Fd);
    ++link.Next;
  }
  link.Next = 0;
  link.State = TState::RETRYING;
  // UINT64_MAX marks a link that will not be retried; Transfer reports it as a failure. Otherwise
  // a turn that ends at 1000000 is tried again from 1100000.
  link.RetryUs = link.Refused ? now_us + RETRY_US : UINT64_MAX;
  link.Refused = false;
}

// Link.Fd must already hold the connected socket. The network's end is opened here, so this comes
// before the first Move.
void TTcpLinks::Connected(TNetwork& network, int number) {
  TLink& link = links_[number];
  link.State = TState::CONNECTED;
  NoDelay(link.Fd);
  network.SetExternalState(number, TNetwork::TExternalState::OPEN);
}

// The ENDED state makes later Transfer, poll and timer passes skip the link; its descriptor is
// already closed and must not be used again.
void TTcpLinks::End(TNetwork& network, int number, const std::string& why) {
  TLink& link = links_[number];
  CloseFd(link.Fd);
  link.State = TState::ENDED;
  network.SetExternalState(number, TNetwork::TExternalState::ENDED);
  std::fprintf(stderr, "veldnet: %s (%s) has ended: %s\n", Name(link).c_str(),
               link.Config.Address.c_str(), why.c_str());
  std::fflush(stderr);
}

// Moves what the connection and the network's end take now; true if a byte moved or it ended.
bool TTcpLinks::Move(TNetwork& network, int number) {
  TLink& link = links_[number];
  bool moved = false;
  while (!network.ExternalOutput(number).empty()) {
    // Fetched anew on each pass, because ExternalOutputTaken changes what is left after a partial
    // send.
    const std::vector<uint8_t>& out = network.ExternalOutput(number);
    // MSG_NOSIGNAL turns a write to a closed connection into an error that ends this link; without
    // it SIGPIPE could end the whole program.
    ssize_t n = send(link.Fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      network.ExternalOutputTaken(number, static_cast<size_t>(n));
      moved = true;
      sent_ = true;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      End(network, number, std::strerror(errno));
      return true;
    }
  }
  uint8_t buffer[16384];
  // Never reads more than the network has room for. With no room left, the bytes stay in the
  // socket, and a close by the far end goes unnoticed until there is room again.
  while (size_t space = network.ExternalInputSpace(number)) {
    ssize_t n = recv(link.Fd, buffer, std::min(space, sizeof buffer), 0);
    if (n > 0) {
      network.ExternalInput(number, buffer, static_cast<size_t>(n));
      moved = true;
    } else if (n == 0) {
      End(network, number, "the far end closed the connection");
      return true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else {
      End(network, number, std::strerror(errno));
      return true;
    }
  }
  return moved;
}

// Whether a listener takes this connection: on a loopback address only from this program's
// own user (another user on the machine could otherwise join the network), the first refusal
// said.
bool TTcpLinks::Welcome(const TLink& link, int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (any_user_ || getsockname(link.Listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
      !IsLoopbackAddress(reinterpret_cast<const sockaddr*>(&bound))) {
    return true;
  }
  uid_t user = 0;
  std::string failure;
  if (LoopbackPeerUser(fd, user, failure) && user == geteuid()) return true;
  // The count is shared by all links, so one message is printed for the whole object, not one for
  // each listener.
  if (refusals_++ == 0) {
    std::fprintf(stderr,
                 "veldnet: %s: refused a connection to %s %s; --listen-any-user takes any\n",
                 Name(link).c_str(), link.Config.Address.c_str(),
                 failure.empty() ? ("of another user (uid " + std::to_string(user) + ")").c_str()
                                 : ("whose user is not known (" + failure + ")").c_str());
  }
  return false;
}

bool TTcpLinks::Transfer(TNetwork& network, std::string* failure) {
  bool changed = false;
  // Read at most once per call, and not at all when every link is connected or ended, which keeps
  // the usual pass free of a clock call.
  uint64_t now = 0;
  for (size_t i = 0; i < links_.size(); ++i) {
    TLink& link = links_[i];
    int number = static_cast<int>(i);
    if (link.State == TState::CONNECTED) {
      changed |= Move(network, number);
      continue;
    }
    if (link.State == TState::ENDED) continue;
    if (now == 0) now = TProcessor::WallClockUs();
    if (link.State == TState::LISTENING) {
      int fd = accept4(link.Listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0 && !Welcome(link, fd)) {
        CloseFd(fd);
        continue;
      }
      if (fd >= 0) {
        // The accepted socket stays open on its own; closing the listener turns later callers
        // away.
        CloseFd(link.Listener);  // exactly one connection
        link.Fd = fd;
        Connected(network, number);
        // Bytes may already be waiting on either side, so they move now instead of after another
        // poll.
        Move(network, number);
        changed = true;
        continue;
      }
      // Nobody waiting, an interrupted call, or a caller that gave up before being accepted are
      // all passing conditions: the listener goes on until its deadline.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        *failure = Name(link) + ": cannot accept a connection to " + link.Config.Address + ": " +
                   std::strerror(errno);
        return changed;
      }
      if (now >= link.DeadlineUs) {
        *failure = Name(link) + ": nobody connected to " + BoundAddress(link.Listener) +
                   " within " + Seconds(wait_us_);
        return changed;
      }
      continue;
    }
    if (link.State == TState::CONNECTING) {
      pollfd done{link.Fd, POLLOUT, 0};
      // A zero timeout only asks whether the attempt has finished. Writable does not mean
      // connected, so SO_ERROR below gives the actual result.
      if (poll(&done, 1, 0) == 1) {
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(link.Fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error == 0 && ConnectedToItself(link.Fd)) error = ECONNREFUSED;
        if (error == 0) {
          Connected(network, number);
          Move(network, number);
          changed = true;
          continue;
        }
        link.Reason = error;
        link.Refused |= error == ECONNREFUSED;
        CloseFd(link.Fd);
        ++link.Next;
        // Goes straight on to the following address in the same pass; when this was the last one,
        // TryNext sets the retry time.
        TryNext(link, now);
      }
    } else if (link.State == TState::RETRYING && now >= link.RetryUs) {
      TryNext(link, now);
    }
    // True here only when TryNext connected at once, since links connected earlier were handled at
    // the top of the loop.
    if (link.State == TState::CONNECTED) {
      Connected(network, number);
      Move(network, number);
      changed = true;
    } else if (link.State == TState::RETRYING && link.RetryUs == UINT64_MAX) {
      *failure = Name(link) + ": cannot connect to " + link.Config.Address + ": " +
                 std::strerror(link.Reason);
      return changed;
    } else if (now >= link.DeadlineUs) {
      *failure = Name(link) + ": no connection to " + link.Config.Address + " within " +
                 Seconds(wait_us_) + " (" + std::strerror(link.Reason) + ")";
      return changed;
    }
  }
  return changed;
}

void TTcpLinks::FlushBeforeEnd(TNetwork& network, int wait_ms) {
  uint64_t until = TProcessor::WallClockUs() + static_cast<uint64_t>(wait_ms) * 1000;
  for (;;) {
    std::vector<pollfd> fds;
    for (size_t i = 0; i < links_.size(); ++i) {
      int number = static_cast<int>(i);
      if (links_[i].State != TState::CONNECTED || network.ExternalOutput(number).empty()) continue;
      Move(network, number);
      // Looked at again because Move may have ended the link, leaving no descriptor to wait on.
      if (links_[i].State == TState::CONNECTED && !network.ExternalOutput(number).empty()) {
        fds.push_back({links_[i].Fd, POLLOUT, 0});
      }
    }
    uint64_t now = TProcessor::WallClockUs();
    if (fds.empty() || now >= until) return;
    // Waits for room in a socket for at most 10 ms at a time, then tries every link again: with
    // 250 ms left it waits 10, with 4 ms left it waits 4.
    poll(fds.data(), fds.size(), static_cast<int>(std::min<uint64_t>((until - now) / 1000, 10)));
  }
}

void TTcpLinks::AddPollFds(const TNetwork& network, std::vector<pollfd>* fds) const {
  for (size_t i = 0; i < links_.size(); ++i) {
    const TLink& link = links_[i];
    int number = static_cast<int>(i);
    if (link.State == TState::LISTENING) {
      fds->push_back({link.Listener, POLLIN, 0});
    } else if (link.State == TState::CONNECTING) {
      fds->push_back({link.Fd, POLLOUT, 0});
    } else if (link.State == TState::CONNECTED) {
      // Watched for input only while there is room for it, so that a full buffer holds the far
      // end back through the connection's own flow control.
      short events = static_cast<short>((network.ExternalInputSpace(number) > 0 ? POLLIN : 0) |
                                        (network.ExternalOutput(number).empty() ? 0 : POLLOUT));
      // A link with nothing to do is left out altogether, because poll reports hang-ups and errors
      // even when no events are asked for and would wake the caller again and again.
      if (events != 0) fds->push_back({link.Fd, events, 0});
    }
  }
}

int64_t TTcpLinks::NextEventUs() const {
  uint64_t next = UINT64_MAX;
  for (const TLink& link : links_) {
    // Connected and ended links have no timer; their bytes are signalled through the descriptors.
    if (link.State == TState::CONNECTED || link.State == TState::ENDED) continue;
    next = std::min(next, link.DeadlineUs);
    if (link.State == TState::RETRYING) next = std::min(next, link.RetryUs);
  }
  if (next == UINT64_MAX) return -1;
  uint64_t now = TProcessor::WallClockUs();
  // A time already past gives 0, so the subtraction cannot wrap and the caller does not wait. A
  // retry due in 40000 with the deadline 900000 away gives 40000.
  return next <= now ? 0 : static_cast<int64_t>(next - now);
}

}  // namespace transputer
