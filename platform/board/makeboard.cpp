// The one place that knows which board is live: the --link= value names it.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/board/board.h"
#include "platform/board/isaboard.h"
#include "platform/board/streamboard.h"

namespace {

constexpr std::string_view LINK_FORMS = "isa, exec:COMMAND, unix:PATH or tcp:HOST:PORT";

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

std::unique_ptr<TBoard> ConnectUnix(std::string_view link_value, std::string_view path,
                                    std::string& error, bool* link_down) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty()) return Refuse(error, Quoted(link_value) + ": the socket path is empty");
  if (path.size() >= sizeof address.sun_path)
    return Refuse(error, Quoted(link_value) + ": the socket path is longer than " +
                             std::to_string(sizeof address.sun_path - 1) + " bytes");
  if (path.find('\0') != std::string_view::npos)
    return Refuse(error, Quoted(link_value) + ": the socket path holds a zero byte");
  std::memcpy(address.sun_path, path.data(), path.size());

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
  std::string_view host = host_port.substr(0, colon);
  std::string_view port_text = host_port.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);  // an IPv6 address in brackets
  if (host.empty()) return Refuse(error, Quoted(link_value) + ": the host is empty");
  unsigned port = 0;
  auto [end, failed] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || failed != std::errc{} || end != port_text.data() + port_text.size() ||
      port == 0 || port > 65535)
    return Refuse(error, Quoted(link_value) + ": bad port '" + std::string(port_text) +
                             "' (expected 1 to 65535)");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string host_name(host);
  const std::string service = std::to_string(port);
  if (int failed_lookup = getaddrinfo(host_name.c_str(), service.c_str(), &hints, &found))
    return LinkDown(
        error,
        Quoted(link_value) + ": cannot resolve '" + host_name + "': " + gai_strerror(failed_lookup),
        link_down);
  int reason = 0;
  TFileDescriptor fd;
  for (addrinfo* candidate = found; candidate && !fd.Valid(); candidate = candidate->ai_next) {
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
  freeaddrinfo(found);
  if (!fd.Valid())
    return LinkDown(error, Quoted(link_value) + ": cannot connect: " + std::strerror(reason),
                    link_down);
  // Requests and replies go in lock step; waiting to fill a segment would only add latency.
  int on = 1;
  setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return std::make_unique<TStreamBoard>(std::move(fd));
}

}  // namespace

std::unique_ptr<TBoard> MakeBoard(std::string_view link_value, std::string& error,
                                  bool* link_down) {
  error.clear();
  if (link_down != nullptr) *link_down = false;
  if (link_value == "isa") return std::make_unique<TIsaBoard>();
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
  }
  if (kind == "exec" || kind == "unix" || kind == "tcp")
    return Refuse(error,
                  Quoted(link_value) + ": missing ':' (expected " + std::string(LINK_FORMS) + ")");
  return Refuse(error,
                Quoted(link_value) + ": unknown link (expected " + std::string(LINK_FORMS) + ")");
}
