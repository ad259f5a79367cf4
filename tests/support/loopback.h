// TCP sockets on this machine's loopback address, for tests that play a network or a server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// A TCP socket bound to 127.0.0.1 on a port the kernel chose, which it stores in port; -1 when
// none could be made. The caller listens on it, or closes it to have a port nobody listens on.
inline int BoundLoopbackSocket(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// A loopback port free a moment ago: nobody listens on it when it is returned.
inline uint16_t FreeLoopbackPort() {
  uint16_t port = 0;
  const int fd = BoundLoopbackSocket(port);
  if (fd >= 0) close(fd);
  return port;
}
