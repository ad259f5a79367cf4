// Construction, reset and the slice loop: wake due timers, preempt low priority when high
// priority is ready, pick a process when idle, go on with a block copy the process is inside,
// then execute until the slice ends.
#include "transputer/processor.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace transputer {

TProcessor::TProcessor(const TProcessorConfig& config) : config_(config) {
  uint32_t size = std::max<uint32_t>(config.MemoryBytes & ~3u, 4096);
  size = std::min<uint32_t>(size, 0x80000000u);  // at most half the address space
  config_.MemoryBytes = size;
  // Reserved, not committed: pages cost the host only once a program touches them, so a large
  // network of large memories costs what its programs use.
  void* bytes = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (bytes == MAP_FAILED) throw std::bad_alloc();
  memory_ = {static_cast<uint8_t*>(bytes), size};
  wall_origin_us_ = WallClockUs();
  Reset();
}

TProcessor::~TProcessor() { munmap(memory_.Bytes, memory_.Size); }

void TProcessor::Reset(bool analyse) {
  previous_iptr_ = regs_.I;
  previous_wdesc_ = regs_.W | regs_.Pri;
  bool error = analyse && regs_.Error;
  uint64_t cycles = regs_.Cycles;
  regs_ = TRegisters{};
  regs_.Cycles = cycles;
  regs_.Error = error;
  regs_.W = NOT_PROCESS;
  fptr_[HIGH] = fptr_[LOW] = bptr_[HIGH] = bptr_[LOW] = NOT_PROCESS;
  idle_ = true;
  halted_ = false;
  low_saved_ = false;
  copy_ = saved_copy_ = {};
  halt_on_error_ = false;
  analysed_ = analyse;
  j0_break_ = false;
  link_started_ = false;
  timer_enabled_[HIGH] = timer_enabled_[LOW] = true;
  clock_base_ = 0;
  clock_start_us_ = NowUs();  // the clocks run from 0 at reset; sttimer sets them
  waits_ = {};
  for (int i = 0; i < LINK_COUNT; ++i) {
    link_in_[i] = {};
    link_out_[i] = {};
  }
  for (uint32_t a = LINK_OUT_0; a <= TPTR_LOC_1; a += 4) memory_.SetWord(a, NOT_PROCESS);
  timers_queued_[HIGH] = timers_queued_[LOW] = false;
  booting_ = true;
  boot_link_ = -1;
  boot_control_ = boot_received_ = 0;
}

void TProcessor::Service() {
  if (halted_) return;
  TimerWake();
  if (!idle_ && regs_.Pri == LOW && fptr_[HIGH] != NOT_PROCESS) Preempt();
  if (idle_) RunNext();
}

void TProcessor::Run(uint64_t cycle_budget) {
  uint64_t end = regs_.Cycles + cycle_budget;
  while (!halted_ && !booting_) {
    Service();
    if (idle_ || halted_ || regs_.Cycles >= end) break;
    uint64_t stop = end;
    if (config_.Deterministic) {
      stop = std::min(stop, std::max(NextTimerDueCycles(), regs_.Cycles + 1));
    }
    regs_.Stop = stop;
    if (copy_.Kind != TCopyKind::NONE && !ContinueCopy()) continue;  // still inside it
    if (trace_ != nullptr) {
      Execute<true>();
    } else {
      Execute<false>();
    }
    if (regs_.Error && halt_on_error_) Halt();
    if (link_started_) {  // back to the network, which moves the bytes at once
      link_started_ = false;
      break;
    }
  }
}

}  // namespace transputer
