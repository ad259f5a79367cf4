#include "platform/board/isaboard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/runtime/privileges.h"
#include "platform/runtime/runtime.h"

#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
#include <sys/io.h>
#define VELDHOST_PORT_IO 1
#endif

namespace {

// What an absent board reads as: status bits clear (nothing waiting, output never ready), and
// bit 0 of the reset/error register clear, which is the error flag.
constexpr uint8_t ABSENT_BOARD_BYTE = 0x00;

struct TPortRange {
  uint16_t First;
  uint16_t Count;
};

int GrantPorts(void* context) {
#ifdef VELDHOST_PORT_IO
  const auto* range = static_cast<const TPortRange*>(context);
  if (ioperm(range->First, range->Count, 1) == 0) return 0;
  return errno;
#else
  (void)context;
  return ENOSYS;
#endif
}

// 0 when access to count ports from first was granted, else the reason. Only this call needs
// root: a process acting as its user takes root up for it alone.
int AskPortAccess(uint16_t first, uint16_t count) {
  TPortRange range{first, count};
  return WithRootForPorts(GrantPorts, &range);
}

}  // namespace

TIsaBoardSetup RealIsaBoardSetup() {
  TIsaBoardSetup setup;
  setup.AfterPortsGranted = GiveUpRoot;
  return setup;
}

// The device is opened once, for every block: /dev/port reaches all ports alike.
int TIsaBoard::OpenPortDevice() {
  if (device_.Valid()) return 0;
  if (device_error_ != 0) return device_error_;
  struct TOpen {
    TIsaBoard* Board;
  } open_device{this};
  device_error_ = WithRootForPorts(
      [](void* context) {
        TIsaBoard& board = *static_cast<TOpen*>(context)->Board;
        board.device_.Reset(open(board.setup_.PortDevice.c_str(), O_RDWR | O_CLOEXEC));
        return board.device_.Valid() ? 0 : errno;
      },
      &open_device);
  return device_error_;
}

namespace {

std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

std::string NoAccess(unsigned first, unsigned last) {
  return "no access to the link board's I/O ports " + Hex(first) + "-" + Hex(last) + ": ";
}

}  // namespace

// Only the block at the base in use is ever asked for; a port outside it (no driver of ours
// addresses one) is treated as absent.
TIsaBoard::TAccess TIsaBoard::Accessible(uint16_t port) {
  if (port < base_ || port - base_ >= B008_PORT_COUNT) return TAccess::NONE;
  auto known = granted_.find(base_);
  if (known != granted_.end()) return known->second;
  const unsigned last = base_ + B008_PORT_COUNT - 1u;
  TAccess access = TAccess::NONE;
  if (last > 0xFFFF) {
    SayReason(NoAccess(base_, last) + std::strerror(EINVAL));
  } else {
    const int reason = setup_.UseIoperm ? AskPortAccess(base_, B008_PORT_COUNT) : ENOSYS;
    if (reason == 0) {
      access = TAccess::IOPERM;
    } else if (OpenPortDevice() == 0) {
      access = TAccess::DEVICE;
    } else {
      SayReason(NoAccess(base_, last) + std::strerror(reason) + "; " + setup_.PortDevice + ": " +
                std::strerror(device_error_));
      if (!setup_.NoAccessAdvice.empty()) SayReason(setup_.NoAccessAdvice);
    }
  }
  return granted_[base_] = access;
}

uint8_t TIsaBoard::In(uint16_t port) {
  switch (Accessible(port)) {
    case TAccess::NONE: return ABSENT_BOARD_BYTE;
    case TAccess::DEVICE: {
      uint8_t value = ABSENT_BOARD_BYTE;
      return pread(device_.Get(), &value, 1, port) == 1 ? value : ABSENT_BOARD_BYTE;
    }
    case TAccess::IOPERM:
#ifdef VELDHOST_PORT_IO
      return inb(port);
#endif
      break;
  }
  return ABSENT_BOARD_BYTE;
}

void TIsaBoard::Out(uint16_t port, [[maybe_unused]] uint8_t value) {
  switch (Accessible(port)) {
    case TAccess::NONE: break;
    case TAccess::DEVICE: {
      ssize_t ignored = pwrite(device_.Get(), &value, 1, port);
      (void)ignored;  // a write the device refuses is lost, as on a board that is not there
      break;
    }
    case TAccess::IOPERM:
#ifdef VELDHOST_PORT_IO
      outb(value, port);
#endif
      break;
  }
  if (!ports_settled_ && port == base_ + B008_RESET_ERROR && (value & 1) != 0) {
    ports_settled_ = true;
    if (setup_.AfterPortsGranted) setup_.AfterPortsGranted();
  }
}
