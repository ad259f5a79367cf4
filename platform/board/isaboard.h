// The real B008 board, through the PC's I/O ports (the register table is in board.h).
//
// Port access is asked of the kernel for the 0x20-port block at the base in use, at the first
// access to that block: ioperm where the machine has port I/O, else byte reads and writes of
// /dev/port at the port's offset. When both are refused (no privilege, or a kernel or machine
// without port I/O) one line on standard error says so, and the board then reads as an absent
// one would: no byte waiting, output never ready, the error flag raised. Writes to it are dropped.
//
// The first reset of the network (1 written to the reset register, at the base the configuration
// settled on) is the moment the ports are ours for the run: ioperm's grant and an open /dev/port
// both outlive a change of user. The board then calls its AfterPortsGranted, which for the real
// board gives up root (GiveUpRoot), before the boot file is read or any request served.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/board/board.h"
#include "platform/runtime/filedescriptor.h"

struct TIsaBoardSetup {
  bool UseIoperm = true;
  std::string PortDevice = "/dev/port";
  std::function<void()> AfterPortsGranted;  // empty: nothing
  // A line said after the one on refused port access; empty: none.
  std::string NoAccessAdvice;
};

// The setup of the board that --link=isa names: ioperm, /dev/port, then GiveUpRoot.
TIsaBoardSetup RealIsaBoardSetup();

class TIsaBoard : public TBoard {
 public:
  explicit TIsaBoard(TIsaBoardSetup setup = {}) : setup_(std::move(setup)) {}
  TIsaBoard(const TIsaBoard&) = delete;
  TIsaBoard& operator=(const TIsaBoard&) = delete;

  // ^TBoard
  uint8_t In(uint16_t port) override;
  void Out(uint16_t port, uint8_t value) override;
  void UseBase(uint16_t base) override { base_ = base; }

 private:
  enum class TAccess : uint8_t { NONE, IOPERM, DEVICE };

  TAccess Accessible(uint16_t port);
  int OpenPortDevice();

  TIsaBoardSetup setup_;
  uint16_t base_ = 0x150;
  std::map<uint16_t, TAccess> granted_;  // by block base: how the kernel allowed access
  TFileDescriptor device_;
  int device_error_ = 0;  // why the device could not be opened; 0 before the first try
  bool ports_settled_ = false;
};
