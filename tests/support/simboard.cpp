/*
 * Plays the board's registers from a script of input chunks. Status reads count down a chunk's
 * delay, data reads then consume its bytes, and writes to the output register collect in sent_.
 * Both directions pass through Record, which logs them in call order.
 */
#include "tests/support/simboard.h"

void TSimBoard::AddInput(std::span<const uint8_t> bytes, int not_ready_polls) {
  // An empty chunk must not be queued, because In reads a byte from the front chunk without
  // checking its size.
  if (bytes.empty()) return;
  input_.push_back(TChunk{std::vector<uint8_t>(bytes.begin(), bytes.end()), not_ready_polls});
}

size_t TSimBoard::PendingInput() const {
  size_t pending = 0;
  for (const TChunk& chunk : input_) pending += chunk.Bytes.size();
  return pending - input_pos_;
}

bool TSimBoard::InputWaiting() {
  if (input_.empty()) return false;
  TChunk& front = input_.front();
  if (front.NotReadyPolls > 0) {
    // Only status reads count down: with 2 polls, two reads say not ready and the third says
    // ready.
    --front.NotReadyPolls;
    return false;
  }
  return true;
}

uint8_t TSimBoard::Record(bool write, uint16_t port, uint8_t value) {
  if (recording_) accesses_.push_back(TPortAccess{write, port, value});
  return value;
}

uint8_t TSimBoard::In(uint16_t port) {
  const uint16_t offset = static_cast<uint16_t>(port - base_);
  uint8_t value = 0;
  switch (offset) {
    case B008_INPUT_DATA:
      if (!input_.empty() && input_.front().NotReadyPolls == 0) {
        value = input_.front().Bytes[input_pos_++];
        if (input_pos_ == input_.front().Bytes.size()) {
          input_.pop_front();
          input_pos_ = 0;
        }
      }
      break;
    case B008_INPUT_STATUS: value = InputWaiting() ? ready_byte_ : not_ready_byte_; break;
    case B008_OUTPUT_STATUS: value = output_ready_ ? ready_byte_ : not_ready_byte_; break;
    case B008_RESET_ERROR: value = error_byte_; break;
    default: break;
  }
  return Record(false, port, value);
}

void TSimBoard::Out(uint16_t port, uint8_t value) {
  Record(true, port, value);
  const uint16_t offset = static_cast<uint16_t>(port - base_);
  if (offset == B008_OUTPUT_DATA) {
    sent_.push_back(value);
  } else if (offset == B008_RESET_ERROR) {
    // A pulse counts when bit 0 falls, so 1, 1, 0 is one pulse and a lone 0 is none.
    if (value & 1) {
      reset_asserted_ = true;
    } else if (reset_asserted_) {
      reset_asserted_ = false;
      ++reset_pulses_;
    }
  }
}
