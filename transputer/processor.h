// One T425-class processor: registers, memory, the two-priority scheduler, timers, channels and
// the four links' engines. It runs instructions in slices; the network around it moves link
// bytes between processors and the host and decides when to sleep.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "transputer/memory.h"
#include "transputer/registers.h"

namespace transputer {

constexpr int LINK_COUNT = 4;

struct TProcessorConfig {
  uint32_t MemoryBytes = 1u << 20;  // from MostNeg upwards; rounded to words, at least 4 KiB
  bool Deterministic = true;        // clocks follow executed cycles instead of the wall clock
};

// A process's transfer on a link, as the link engine holds it.
struct TLinkTransfer {
  uint32_t Wdesc = NOT_PROCESS;  // NotProcess.p: no transfer
  uint32_t Pointer = 0;
  uint32_t Count = 0;
};

struct TLinkIn {
  TLinkTransfer Transfer;
  bool Held = false;  // one byte arrived with no input waiting; not acknowledged yet
  uint8_t HeldByte = 0;
  uint32_t AltWdesc = NOT_PROCESS;  // an ALT that enabled this channel
};

struct TLinkOut {
  TLinkTransfer Transfer;
  uint8_t Reply[4] = {};  // the boot engine's answer to a peek
  uint32_t ReplyLength = 0, ReplySent = 0;
};

// Why a process left the processor without a link transfer or a timer to bring it back: kept
// for the post-mortem, which checks each record against memory before it believes it.
enum class TWaitKind : uint8_t { NONE, INPUT, OUTPUT, ALT, STOPPED, FOREVER };

struct TWait {
  uint32_t Wdesc = NOT_PROCESS;
  uint32_t Channel = 0;  // INPUT, OUTPUT, FOREVER: the channel word
  uint32_t Iptr = 0;     // where it will go on
  TWaitKind Kind = TWaitKind::NONE;
};

// A block copy in progress: move, a 2D move, or an internal in/out's message and time. A copy
// longer than the slice has left goes on in pieces, each ending at the processor's stop, so that
// a high-priority process made ready meanwhile preempts inside it; the copy goes on where it
// stopped when its process runs again.
enum class TCopyKind : uint8_t {
  NONE,
  MOVE,
  MOVE2D_ALL,
  MOVE2D_NON_ZERO,
  MOVE2D_ZERO,
  MESSAGE,  // the second to arrive on an internal channel copies; then Partner is scheduled
  INPUT,    // the first to arrive spends the time of its in; then the input
  OUTPUT,   // the same for an out
};

struct TBlockCopy {
  TCopyKind Kind = TCopyKind::NONE;
  bool Down = false;          // copied from the top down: the destination lies inside the source
  uint32_t To = 0, From = 0;  // the current row's first bytes (a move is one row)
  uint32_t Length = 0;        // its bytes
  uint32_t Left = 0;          // bytes of it still to copy
  uint64_t Owed = 0;          // cycles still to spend before them
  uint32_t Rows = 0;          // 2D: rows after the current one, and the strides between rows
  uint32_t DestStride = 0, SourceStride = 0;
  uint32_t Partner = NOT_PROCESS;                // MESSAGE
  uint32_t Count = 0, Channel = 0, Pointer = 0;  // INPUT, OUTPUT: the instruction's registers
};

class TSymbolTable;

class TProcessor {
 public:
  explicit TProcessor(const TProcessorConfig& config = {});
  ~TProcessor();
  TProcessor(const TProcessor&) = delete;
  TProcessor& operator=(const TProcessor&) = delete;

  // Reset: queues, timers, links and flags to their reset state, then wait for a control byte on
  // any link. With analyse, memory and the error flag are kept and testpranal answers true.
  void Reset(bool analyse = false);

  // Runs up to cycle_budget cycles (a slice), returning early when nothing is left to run or the
  // processor halts. Wakes due timers and preempts low priority before it starts.
  void Run(uint64_t cycle_budget);

  // Starts a low-priority process at iptr with workspace wptr, as after a boot (for tests and
  // tools that load memory themselves).
  void StartProcess(uint32_t iptr, uint32_t wptr, uint32_t pri = LOW);

  // The steady clock in microseconds. A network reads it once a round and hands it to each
  // processor it runs, so that a wall-clock processor does not read the clock itself; one that
  // is never given the time reads it whenever it needs it.
  static uint64_t WallClockUs();
  void SetWallClock(uint64_t us) {
    wall_now_us_ = us;
    wall_given_ = true;
  }

  // State for the network and for tests.
  bool Halted() const { return halted_; }
  bool Booting() const { return booting_; }
  bool HasWork() const;  // a process is running or runnable
  bool TimerDue() const { return !halted_ && NextTimerDueUs() == 0; }
  uint64_t Cycles() const { return regs_.Cycles; }
  uint64_t Instructions() const { return instructions_; }
  // Moves the clocks forward to at least the given cycle count (deterministic idle time).
  void AdvanceTo(uint64_t cycles);
  // Microseconds from now until the earliest timer-queue entry is due, or -1 if none.
  int64_t NextTimerDueUs() const;
  // The cycle count at which NextTimerDueUs falls in deterministic mode, or UINT64_MAX.
  uint64_t NextTimerDueCycles() const;

  TRegisters& Registers() { return regs_; }
  const TRegisters& Registers() const { return regs_; }
  const TMemory& Memory() const { return memory_; }
  bool HaltOnError() const { return halt_on_error_; }
  uint32_t Fptr(uint32_t pri) const { return fptr_[pri]; }
  uint32_t Bptr(uint32_t pri) const { return bptr_[pri]; }
  bool Idle() const { return idle_; }
  uint32_t ClockReg(uint32_t pri) const;
  bool ErrorFlag() const { return regs_.Error; }
  bool Analysed() const { return analysed_; }
  bool TimerEnabled(uint32_t pri) const { return timer_enabled_[pri]; }
  bool LowSaved() const { return low_saved_; }
  // The copy the running process is inside, and the one the preempted process was inside.
  const TBlockCopy& Copy() const { return copy_; }
  const TBlockCopy& SavedCopy() const { return saved_copy_; }
  const TLinkIn& LinkInState(int link) const { return link_in_[link]; }
  const TLinkOut& LinkOutState(int link) const { return link_out_[link]; }
  // The latest waits on channels, ALTs and stopp: one slot per workspace hash, a later wait
  // taking the slot of an earlier one.
  std::span<const TWait> Waits() const { return waits_; }

  // Link seam. Output: the bytes ready to leave on a link (empty if none), then how many left.
  std::span<const uint8_t> LinkOutputPending(int link);
  void LinkOutputTaken(int link, size_t count);
  // Whether LinkOutputPending would give bytes, without looking at memory.
  bool LinkOutputWaiting(int link) const {
    const TLinkOut& out = link_out_[link];
    return (out.Transfer.Wdesc != NOT_PROCESS && out.Transfer.Count > 0) ||
           out.ReplySent < out.ReplyLength;
  }
  // Input: offers bytes arriving on a link; returns how many were taken (acknowledged or held).
  size_t LinkInput(int link, std::span<const uint8_t> bytes);
  bool LinkInputHeld(int link) const { return link_in_[link].Held; }
  // How many more bytes the link's input needs before what waits on it can go on: the rest of
  // a process's transfer, or of the boot engine's control byte, poke, peek or code; 0 when
  // nothing waits on the link.
  uint32_t LinkInputWanted(int link) const;

  // Instruction and scheduling trace to the file, each line prefixed with the emulated time in
  // microseconds and the number; with symbols, addresses also as label+offset.
  void SetTrace(std::FILE* file, int number, const TSymbolTable* symbols = nullptr) {
    trace_ = file;
    number_ = number;
    trace_symbols_ = symbols;
  }
  bool Tracing() const { return trace_ != nullptr; }
  // While on, trace lines collect in memory instead (a processor run on another thread); when
  // turned off, what collected is written to the trace file.
  void BufferTrace(bool on);

 private:
  template <bool TRACE>
  void Execute();
  void Service();
  void Halt();
  void FetchFault();

  // operations.cpp: operations that need more than the registers (the executor calls them with
  // the registers saved to regs_).
  void Endp();
  void Startp();
  void Runp();
  void Stopp();
  void Stoperr();
  void SetQueueRegister(uint32_t* reg);  // sthf, sthb, stlf, stlb
  void SaveQueue(uint32_t pri);          // saveh, savel
  void Ldtimer();
  void Testerr();
  void Testpranal();
  void Sethalterr();
  void Testhalterr();
  void Alt();
  void Talt();
  void Enbs();
  void Enbt();
  void Altwt();
  void Diss();
  void Altend();
  void Move2dinit();
  void Move2d(TCopyKind kind);  // MOVE2D_ALL, MOVE2D_NON_ZERO, MOVE2D_ZERO
  // blockcopy.cpp
  void LongMove();
  void LongMessage(bool input);
  void StartRow(uint32_t to, uint32_t from, uint32_t length, uint64_t cycles);
  void CopyPiece(uint64_t room);
  bool ContinueCopy();  // true when the copy is done (its process may have moved on)
  void Break();
  void Testj0break();
  void Illegal();
  void SetError();
  // scheduler.cpp
  void Schedule(uint32_t wdesc);
  void Enqueue(uint32_t wptr, uint32_t pri);
  uint32_t Dequeue(uint32_t pri);
  void Deschedule();                            // stores I in W@-1, runs the next process
  void Wait(TWaitKind kind, uint32_t channel);  // notes the wait, then deschedules
  void TraceLine(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void RunNext();
  void RunProcess(uint32_t wptr, uint32_t pri);
  void Preempt();
  void Timeslice();
  // channels.cpp
  void InputMessage(uint32_t count, uint32_t channel, uint32_t pointer);
  void OutputMessage(uint32_t count, uint32_t channel, uint32_t pointer);
  void In();
  void Out();
  void Outbyte();
  void Outword();
  void AltReady(uint32_t wdesc);
  void Resetch();
  void Enbc();
  void Disc();
  // timers.cpp
  uint64_t NowUs() const;
  void TimerInsert(uint32_t pri, uint32_t wptr, uint32_t alarm);
  bool TimerRemove(uint32_t pri, uint32_t wptr);
  void TimerWake();
  void Tin();
  void Taltwt();
  void Dist();
  void Sttimer();
  // links.cpp
  static bool IsLinkChannel(uint32_t channel) { return channel - MOST_NEG <= 0x20; }
  void LinkIn(int link, uint32_t count, uint32_t pointer);
  void LinkOut(int link, uint32_t count, uint32_t pointer);
  void BootByte(int link, uint8_t byte);

  TProcessorConfig config_;
  TMemory memory_;
  TRegisters regs_;
  uint64_t instructions_ = 0;
  uint64_t wall_origin_us_ = 0;
  uint64_t wall_now_us_ = 0;
  bool wall_given_ = false;

  uint32_t fptr_[2] = {NOT_PROCESS, NOT_PROCESS};
  uint32_t bptr_[2] = {NOT_PROCESS, NOT_PROCESS};
  bool idle_ = true;
  bool halted_ = false;
  bool low_saved_ = false;  // a preempted low-priority process is in the save area
  uint64_t slice_end_ = 0;  // cycle count after which a low-priority process may be timesliced
  bool halt_on_error_ = false;
  bool analysed_ = false;
  bool j0_break_ = false;
  bool link_started_ = false;  // a link transfer began: end the slice so the network moves it

  bool timer_enabled_[2] = {true, true};
  // A timer queue may hold entries: set when one is inserted, cleared when its head is found
  // empty, so that a processor with no timers is asked for its next one without a look at its
  // memory (the queue heads are reserved words no program writes).
  bool timers_queued_[2] = {false, false};
  uint32_t clock_base_ = 0;      // value given by the last sttimer
  uint64_t clock_start_us_ = 0;  // time of the last sttimer

  uint32_t move2d_length_ = 0, move2d_dest_stride_ = 0, move2d_source_stride_ = 0;
  TBlockCopy copy_;        // the running process is inside this copy
  TBlockCopy saved_copy_;  // the preempted low-priority process was inside this one

  TLinkIn link_in_[LINK_COUNT];
  TLinkOut link_out_[LINK_COUNT];
  // Boot engine: waiting for a control byte, or collecting a poke, a peek or code.
  bool booting_ = true;
  int boot_link_ = -1;
  uint32_t boot_control_ = 0, boot_received_ = 0;
  uint8_t boot_buffer_[8] = {};
  uint32_t previous_iptr_ = 0, previous_wdesc_ = 0;

  static constexpr int WAIT_SLOT_BITS = 6;
  static constexpr size_t WAIT_SLOTS = size_t{1} << WAIT_SLOT_BITS;
  std::array<TWait, WAIT_SLOTS> waits_{};

  std::FILE* trace_ = nullptr;
  int number_ = 0;
  const TSymbolTable* trace_symbols_ = nullptr;
  bool trace_buffered_ = false;
  mutable std::string trace_buffer_;
};

}  // namespace transputer
