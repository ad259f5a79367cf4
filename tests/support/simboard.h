// A simulated board for tests: the far end of the link is a script, and every register access is
// recorded, so a test can assert the exact sequence a driver produced.
//
// Registers decode relative to the base last given by UseBase (0x150 until then), as on a board:
//   input data     the next scripted byte (0 when none is waiting)
//   output data    appended to Sent()
//   input status   the ready byte while a scripted byte is waiting, else the not-ready byte
//   output status  the ready byte while output is ready, else the not-ready byte
//   reset / error  ErrorByte() (0x01: no error); writes of 1 then 0 count one reset pulse
//   the rest       writes kept in the log only; reads give 0
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "platform/board/board.h"

struct TPortAccess {
  bool Write = false;
  uint16_t Port = 0;
  uint8_t Value = 0;  // the byte written, or the byte the read returned

  bool operator==(const TPortAccess&) const = default;
};

class TSimBoard : public TBoard {
 public:
  TSimBoard() = default;

  // ^TBoard
  uint8_t In(uint16_t port) override;
  void Out(uint16_t port, uint8_t value) override;
  void UseBase(uint16_t base) override { base_ = base; }
  void Close() override { closed_ = true; }

  // ^far end
  // Bytes the network sends. A chunk becomes visible only after not_ready_polls reads of the
  // input status have found it missing, so input can be made to arrive in steps; input that was
  // never scripted never arrives.
  void AddInput(std::span<const uint8_t> bytes, int not_ready_polls = 0);
  // Forgets the scripted bytes not yet read, as a network that was reset.
  void DropInput() {
    input_.clear();
    input_pos_ = 0;
  }
  void SetOutputReady(bool ready) { output_ready_ = ready; }
  // The bytes the status registers read as; only bit 0 is meant to matter.
  void SetStatusBytes(uint8_t ready, uint8_t not_ready) {
    ready_byte_ = ready;
    not_ready_byte_ = not_ready;
  }
  void SetErrorByte(uint8_t value) { error_byte_ = value; }
  void SetError(bool raised) { error_byte_ = raised ? 0x00 : B008_NO_ERROR; }

  // ^observation
  const std::vector<TPortAccess>& Accesses() const { return accesses_; }
  void ClearAccesses() { accesses_.clear(); }
  // Recording every access costs memory on long runs (fuzzing); it can be switched off.
  void SetRecording(bool on) { recording_ = on; }
  const std::vector<uint8_t>& Sent() const { return sent_; }
  void ClearSent() { sent_.clear(); }
  size_t PendingInput() const;
  uint16_t Base() const { return base_; }
  int ResetPulses() const { return reset_pulses_; }
  bool Closed() const { return closed_; }

 private:
  struct TChunk {
    std::vector<uint8_t> Bytes;
    int NotReadyPolls = 0;
  };

  bool InputWaiting();
  uint8_t Record(bool write, uint16_t port, uint8_t value);

  uint16_t base_ = 0x150;
  std::deque<TChunk> input_;
  size_t input_pos_ = 0;  // within the front chunk
  bool output_ready_ = true;
  uint8_t ready_byte_ = B008_STATUS_READY;
  uint8_t not_ready_byte_ = 0x00;
  uint8_t error_byte_ = B008_NO_ERROR;
  bool reset_asserted_ = false;
  int reset_pulses_ = 0;
  bool closed_ = false;
  bool recording_ = true;
  std::vector<TPortAccess> accesses_;
  std::vector<uint8_t> sent_;
};
