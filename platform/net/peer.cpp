/*
 * Asks the kernel, over a netlink socket, which user owns the other end of a local TCP connection,
 * and tests addresses for loopback. The lookup reads both addresses of the connected socket, swaps
 * them to describe the peer's own socket, sends one request and scans the reply. The two functions
 * are independent: the lookup does not itself check that the connection is loopback.
 */
#include "platform/net/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/runtime/filedescriptor.h"

// Writes user only when a matching reply is found, so it is unchanged on false; fd stays open and
// remains the caller's.
bool LoopbackPeerUser(int fd, uid_t& user, std::string& failure) {
  sockaddr_storage local{}, peer{};
  socklen_t local_length = sizeof local, peer_length = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
      local.ss_family != peer.ss_family ||
      (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
    failure = std::strerror(errno != 0 ? errno : EAFNOSUPPORT);
    return false;
  }
  struct {
    nlmsghdr Header;
    inet_diag_req_v2 Request;
  } query{};
  query.Header.nlmsg_len = sizeof query;
  query.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.Header.nlmsg_flags = NLM_F_REQUEST;
  query.Request.sdiag_family = static_cast<uint8_t>(local.ss_family);
  query.Request.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, and no cookie is given below, so the socket is identified by its
  // addresses and ports alone.
  query.Request.idiag_states = ~0U;
  query.Request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.Request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The far end's socket: its source is our peer, its destination us.
  if (local.ss_family == AF_INET) {
    const auto& near = reinterpret_cast<const sockaddr_in&>(local);
    const auto& far = reinterpret_cast<const sockaddr_in&>(peer);
    // Ports and addresses are copied as they are: both structures hold them in network byte order.
    query.Request.id.idiag_sport = far.sin_port;
    query.Request.id.idiag_dport = near.sin_port;
    std::memcpy(query.Request.id.idiag_src, &far.sin_addr, sizeof far.sin_addr);
    std::memcpy(query.Request.id.idiag_dst, &near.sin_addr, sizeof near.sin_addr);
  } else {
    const auto& near = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& far = reinterpret_cast<const sockaddr_in6&>(peer);
    query.Request.id.idiag_sport = far.sin6_port;
    query.Request.id.idiag_dport = near.sin6_port;
    std::memcpy(query.Request.id.idiag_src, &far.sin6_addr, sizeof far.sin6_addr);
    std::memcpy(query.Request.id.idiag_dst, &near.sin6_addr, sizeof near.sin6_addr);
  }
  TFileDescriptor diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  // The kernel answers at once; a second is the most the wait for a network may lose to it.
  const timeval answer_wait{1, 0};
  // With the timeout set, a missing reply makes recv fail, and the function returns false instead
  // of blocking.
  if (diag.Valid())
    setsockopt(diag.Get(), SOL_SOCKET, SO_RCVTIMEO, &answer_wait, sizeof answer_wait);
  if (!diag.Valid() || send(diag.Get(), &query, sizeof query, 0) != sizeof query) {
    failure = std::strerror(errno);
    return false;
  }
  alignas(nlmsghdr) uint8_t answer[8192];
  const ssize_t got = recv(diag.Get(), answer, sizeof answer, 0);
  if (got < 0) {
    failure = std::strerror(errno);
    return false;
  }
  // NLMSG_NEXT reduces length as it advances, so this must be a modifiable variable.
  auto length = static_cast<unsigned>(got);
  for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      // Netlink reports errors as negative errno values, hence the sign change; a zero code or a
      // truncated message carries no reason to report.
      failure = header->nlmsg_len >= NLMSG_LENGTH(sizeof *error) && error->error != 0
                    ? std::strerror(-error->error)
                    : "no answer";
      return false;
    }
    // The length is checked before the payload is read as an inet_diag_msg.
    if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      user = static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
      return true;
    }
  }
  failure = "no answer";
  return false;
}

bool IsLoopbackAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}
