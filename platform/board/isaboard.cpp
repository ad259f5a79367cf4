#include "platform/board/isaboard.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
#include <sys/io.h>
#define VELDHOST_PORT_IO 1
#endif

namespace {

// What an absent board reads as: status bits clear (nothing waiting, output never ready), and
// bit 0 of the reset/error register clear, which is the error flag.
constexpr uint8_t ABSENT_BOARD_BYTE = 0x00;

// 0 when access to count ports from first was granted, else the reason.
int AskPortAccess([[maybe_unused]] uint16_t first, [[maybe_unused]] uint16_t count) {
#ifdef VELDHOST_PORT_IO
  if (ioperm(first, count, 1) == 0) return 0;
  return errno;
#else
  return ENOSYS;
#endif
}

}  // namespace

// Only the block at the base in use is ever asked for; a port outside it (no driver of ours
// addresses one) is treated as absent.
bool TIsaBoard::Accessible(uint16_t port) {
  if (port < base_ || port - base_ >= B008_PORT_COUNT) return false;
  auto known = granted_.find(base_);
  if (known != granted_.end()) return known->second;
  const unsigned last = base_ + B008_PORT_COUNT - 1u;
  int reason = last > 0xFFFF ? EINVAL : AskPortAccess(base_, B008_PORT_COUNT);
  if (reason != 0)
    std::fprintf(stderr, "veldhost: no access to the link board's I/O ports 0x%X-0x%X: %s\n",
                 static_cast<unsigned>(base_), last, std::strerror(reason));
  return granted_[base_] = (reason == 0);
}

uint8_t TIsaBoard::In(uint16_t port) {
  if (!Accessible(port)) return ABSENT_BOARD_BYTE;
#ifdef VELDHOST_PORT_IO
  return inb(port);
#else
  return ABSENT_BOARD_BYTE;
#endif
}

void TIsaBoard::Out(uint16_t port, [[maybe_unused]] uint8_t value) {
  if (!Accessible(port)) return;
#ifdef VELDHOST_PORT_IO
  outb(value, port);
#endif
}
