// The real B008 board, through the PC's I/O ports (the register table is in board.h).
//
// Port access is asked of the kernel for the 0x20-port block at the base in use, at the first
// access to that block. When it is refused (no privilege, or a kernel or machine without port
// I/O) one line on standard error says so, and the board then reads as an absent one would: no
// byte waiting, output never ready, the error flag raised. Writes to it are dropped.
#pragma once

#include <cstdint>
#include <map>

#include "platform/board/board.h"

class TIsaBoard : public TBoard {
 public:
  TIsaBoard() = default;

  // ^TBoard
  uint8_t In(uint16_t port) override;
  void Out(uint16_t port, uint8_t value) override;
  void UseBase(uint16_t base) override { base_ = base; }

 private:
  bool Accessible(uint16_t port);

  uint16_t base_ = 0x150;
  std::map<uint16_t, bool> granted_;  // by block base: whether the kernel allowed access
};
