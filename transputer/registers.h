// The processor's registers and the fixed values of its machine model.
#pragma once

#include <cstdint>

namespace transputer {

// Addresses are unsigned here; the lowest address is MostNeg.
constexpr uint32_t MOST_NEG = 0x80000000u;
constexpr uint32_t MOST_POS = 0x7FFFFFFFu;
constexpr uint32_t NOT_PROCESS = MOST_NEG;   // NotProcess.p: empty queue, empty channel
constexpr uint32_t MEM_START = 0x80000070u;  // T425: first free word above the reserved words
constexpr uint32_t DEVICE_ID = 0;            // lddevid: a T425 (0..9)

// Reserved words at the bottom of memory.
constexpr uint32_t LINK_OUT_0 = 0x80000000u;  // links 0..3 output channels, one word each
constexpr uint32_t LINK_IN_0 = 0x80000010u;   // links 0..3 input channels
constexpr uint32_t EVENT_CHANNEL = 0x80000020u;
constexpr uint32_t TPTR_LOC_0 = 0x80000024u;  // heads of the timer queues, high and low
constexpr uint32_t TPTR_LOC_1 = 0x80000028u;
constexpr uint32_t WDESC_INT_SAVE_LOC = 0x8000002Cu;  // the preempted low-priority process
constexpr uint32_t IPTR_INT_SAVE_LOC = 0x80000030u;
constexpr uint32_t AREG_INT_SAVE_LOC = 0x80000034u;
constexpr uint32_t BREG_INT_SAVE_LOC = 0x80000038u;
constexpr uint32_t CREG_INT_SAVE_LOC = 0x8000003Cu;
constexpr uint32_t STATUS_INT_SAVE_LOC = 0x80000040u;
constexpr uint32_t EREG_INT_SAVE_LOC = 0x80000044u;

// ALT states (in W@-3), timer-ALT states (in W@-4), and the "no branch chosen" offset (in W@0).
constexpr uint32_t ENABLING_P = 0x80000001u;
constexpr uint32_t WAITING_P = 0x80000002u;
constexpr uint32_t READY_P = 0x80000003u;
constexpr uint32_t TIME_SET_P = 0x80000001u;
constexpr uint32_t TIME_NOT_SET_P = 0x80000002u;
constexpr uint32_t NONE_SELECTED_O = 0xFFFFFFFFu;
// An inputter whose W@-3 holds one of these is ALTing, not waiting with a buffer.
constexpr bool IsAltState(uint32_t state) { return state >= ENABLING_P && state <= READY_P; }

// Workspace slots below W used by the scheduler and the channels, as byte offsets.
constexpr uint32_t PW_TEMP = 0;
constexpr uint32_t PW_IPTR = -4u;
constexpr uint32_t PW_LINK = -8u;
constexpr uint32_t PW_STATE = -12u;
constexpr uint32_t PW_TLINK = -16u;
constexpr uint32_t PW_TIME = -20u;

constexpr uint32_t HIGH = 0;
constexpr uint32_t LOW = 1;

// Processor cycles per microsecond of the clocks (a 20 MHz part) and the timeslice tick.
constexpr uint64_t CYCLES_PER_US = 20;
constexpr uint64_t TIMESLICE_TICK_CYCLES = 1024 * CYCLES_PER_US;
// Block copies: move and an internal message cost 2 cycles a word, a 2D move 23 a row and 2 a
// byte.
constexpr uint64_t WORD_COPY_CYCLES = 2;
constexpr uint64_t MOVE2D_ROW_CYCLES = 23;
constexpr uint64_t MOVE2D_BYTE_CYCLES = 2;

// The registers the instructions work on. The executor keeps a copy in locals while it runs.
struct TRegisters {
  uint32_t A = 0, B = 0, C = 0;  // evaluation stack
  uint32_t I = 0;                // Iptr
  uint32_t W = 0;                // Wptr, word aligned
  uint32_t O = 0;                // Oreg
  uint32_t Pri = LOW;            // 0 high, 1 low
  bool Error = false;
  uint64_t Cycles = 0;  // processor cycles since reset
  uint64_t Stop = 0;    // the executor returns once Cycles reaches this
};

// a after b: (a - b) as a signed number is positive.
constexpr bool After(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace transputer
