// Who is at the far end of a TCP connection on this machine, and whether an address is one of
// this machine's loopback ones: what a listening link needs to serve its own user alone.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

// The user owning the far end of a TCP connection on this machine, looked up with the kernel's
// socket diagnostics by the connection's two addresses as the far end sees them; false, with
// failure set, when the kernel does not say.
bool LoopbackPeerUser(int fd, uid_t& user, std::string& failure);

// 127.0.0.0/8, ::1, or an IPv4 loopback address mapped into IPv6.
bool IsLoopbackAddress(const sockaddr* address);
