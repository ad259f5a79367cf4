// The TCP connections of the links that leave a veldnet for another one. Each carries its link's
// own bytes, unframed, between the connection and the network's end of the link (TNetwork's
// external links). A listening link binds its address at the start and takes exactly one
// connection; a connecting link tries again while the far end refuses (it is not listening
// yet). Either gives up after the wait it was given. Nothing here polls on a timer once the
// links are made: the descriptors join the caller's poll.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "transputer/network.h"

namespace transputer {

class TTcpLinks {
 public:
  // A listener on a loopback address takes a connection only from this program's own user,
  // unless any_user.
  TTcpLinks(const std::vector<TExternalLink>& links, uint64_t wait_us, bool any_user = false);
  ~TTcpLinks();
  TTcpLinks(const TTcpLinks&) = delete;
  TTcpLinks& operator=(const TTcpLinks&) = delete;

  // Resolves every address and binds the listeners, saying on standard error where each waits;
  // false with the first failure in error.
  bool Open(std::string* error);
  // Connects, accepts and moves what can move without waiting; true if anything moved or a
  // link changed state. A link that could not be made sets failure (the run cannot go on); a
  // connection that ends is said on standard error and its link ends.
  bool Transfer(TNetwork& network, std::string* failure);
  // Hands over what is still to go out, waiting at most wait_ms in all.
  void FlushBeforeEnd(TNetwork& network, int wait_ms);
  // The descriptors to wait on, and how long until a retry or a deadline (-1: none).
  void AddPollFds(const TNetwork& network, std::vector<pollfd>* fds) const;
  int64_t NextEventUs() const;
  // The number of the link at processor 0's link 0, or -1 when the host link is this program's.
  int HostLink() const;
  bool Ended(int number) const { return links_[number].State == TState::ENDED; }
  // Whether bytes went out on a connection since the last call.
  bool TakeSent() { return std::exchange(sent_, false); }

 private:
  enum class TState { LISTENING, CONNECTING, RETRYING, CONNECTED, ENDED };
  struct TAddress {
    sockaddr_storage Address;
    socklen_t Length;
  };
  struct TLink {
    TExternalLink Config;
    TState State = TState::RETRYING;
    int Fd = -1;
    int Listener = -1;
    std::vector<TAddress> Addresses;  // where a connecting link tries, in turn
    size_t Next = 0;                  // the address being tried
    bool Refused = false;             // some address refused in this turn
    int Reason = 0;                   // why the last try failed
    uint64_t RetryUs = 0, DeadlineUs = 0;
  };

  std::string Name(const TLink& link) const;
  void TryNext(TLink& link, uint64_t now_us);
  void Connected(TNetwork& network, int number);
  void End(TNetwork& network, int number, const std::string& why);
  bool Move(TNetwork& network, int number);
  bool Welcome(const TLink& link, int fd);

  std::vector<TLink> links_;
  uint64_t wait_us_;
  bool any_user_;
  bool sent_ = false;
  int refusals_ = 0;
};

}  // namespace transputer
