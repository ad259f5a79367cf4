// The scheduler: two run queues (high and low priority) linked through W@-2, preemption of low
// priority by high with the save area (also inside a block copy), and timeslicing of low
// priority at j and lend.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>

#include "transputer/format.h"
#include "transputer/processor.h"

namespace transputer {

void TProcessor::Enqueue(uint32_t wptr, uint32_t pri) {
  if (fptr_[pri] == NOT_PROCESS) {
    fptr_[pri] = wptr;
  } else {
    memory_.SetWord(bptr_[pri] + PW_LINK, wptr);
  }
  bptr_[pri] = wptr;
}

uint32_t TProcessor::Dequeue(uint32_t pri) {
  uint32_t wptr = fptr_[pri];
  if (wptr == bptr_[pri]) {
    fptr_[pri] = NOT_PROCESS;
  } else {
    fptr_[pri] = memory_.Word(wptr + PW_LINK);
  }
  return wptr;
}

// Makes a process ready. A high-priority process arriving while low priority runs preempts it
// at the next instruction boundary or inside a block copy (Service does it).
void TProcessor::Schedule(uint32_t wdesc) {
  uint32_t pri = wdesc & 1;
  Enqueue(wdesc & ~3u, pri);
  if (pri == HIGH && !idle_ && regs_.Pri == LOW) regs_.Stop = 0;
}

void TProcessor::Deschedule() {
  memory_.SetWord(regs_.W + PW_IPTR, regs_.I);
  RunNext();
}

void TProcessor::Wait(TWaitKind kind, uint32_t channel) {
  // A multiplicative hash of the workspace spreads processes whose workspaces lie at regular
  // distances over the slots.
  uint32_t slot = ((regs_.W >> 2) * 0x9E3779B1u) >> (32 - WAIT_SLOT_BITS);
  waits_[slot] = {regs_.W | regs_.Pri, channel, regs_.I, kind};
  Deschedule();
}

void TProcessor::TraceLine(const char* format, ...) const {
  va_list arguments;
  va_start(arguments, format);
  if (!trace_buffered_) {
    std::fprintf(trace_, "%10" PRIu64 " %d ", NowUs(), number_);
    std::vfprintf(trace_, format, arguments);
  } else {
    AppendFormat(trace_buffer_, "%10" PRIu64 " %d ", NowUs(), number_);
    AppendFormatV(trace_buffer_, format, arguments);
  }
  va_end(arguments);
}

void TProcessor::BufferTrace(bool on) {
  if (!on && trace_buffered_ && trace_ != nullptr && !trace_buffer_.empty()) {
    std::fwrite(trace_buffer_.data(), 1, trace_buffer_.size(), trace_);
  }
  trace_buffer_.clear();
  trace_buffered_ = on && trace_ != nullptr;
}

void TProcessor::RunNext() {
  if (fptr_[HIGH] != NOT_PROCESS) {
    RunProcess(Dequeue(HIGH), HIGH);
  } else if (low_saved_) {
    const TMemory& m = memory_;
    low_saved_ = false;
    idle_ = false;
    regs_.W = m.Word(WDESC_INT_SAVE_LOC) & ~3u;
    regs_.Pri = LOW;
    regs_.I = m.Word(IPTR_INT_SAVE_LOC);
    regs_.A = m.Word(AREG_INT_SAVE_LOC);
    regs_.B = m.Word(BREG_INT_SAVE_LOC);
    regs_.C = m.Word(CREG_INT_SAVE_LOC);
    copy_ = saved_copy_;
    saved_copy_ = {};
    if (copy_.Kind != TCopyKind::NONE) regs_.Stop = 0;  // the slice loop goes on with the copy
  } else if (fptr_[LOW] != NOT_PROCESS) {
    RunProcess(Dequeue(LOW), LOW);
  } else {
    if (trace_ != nullptr && !idle_) TraceLine("idle\n");
    idle_ = true;
    regs_.W = NOT_PROCESS;
    regs_.Pri = LOW;
    regs_.Stop = 0;
  }
}

void TProcessor::RunProcess(uint32_t wptr, uint32_t pri) {
  if (trace_ != nullptr) {
    TraceLine("run %s W=%08" PRIx32 "\n", pri == HIGH ? "high" : "low", wptr);
  }
  idle_ = false;
  regs_.W = wptr;
  regs_.Pri = pri;
  regs_.I = memory_.Word(wptr + PW_IPTR);
  if (pri == LOW) {
    // Timesliced after the second tick of the timeslice period from now.
    slice_end_ = (regs_.Cycles / TIMESLICE_TICK_CYCLES + 2) * TIMESLICE_TICK_CYCLES;
  }
}

void TProcessor::Preempt() {
  const TMemory& m = memory_;
  m.SetWord(WDESC_INT_SAVE_LOC, regs_.W | LOW);
  m.SetWord(IPTR_INT_SAVE_LOC, regs_.I);
  m.SetWord(AREG_INT_SAVE_LOC, regs_.A);
  m.SetWord(BREG_INT_SAVE_LOC, regs_.B);
  m.SetWord(CREG_INT_SAVE_LOC, regs_.C);
  // Inside a block copy: Status 1 and Ereg the bytes of its current row still to copy; the
  // copy's state stays in the processor and goes on when the process is restored.
  saved_copy_ = copy_;
  copy_ = {};
  m.SetWord(STATUS_INT_SAVE_LOC, saved_copy_.Kind != TCopyKind::NONE ? 1 : 0);
  m.SetWord(EREG_INT_SAVE_LOC, saved_copy_.Left);
  low_saved_ = true;
  if (trace_ != nullptr) TraceLine("preempt W=%08" PRIx32 "\n", regs_.W);
  RunProcess(Dequeue(HIGH), HIGH);
}

void TProcessor::Timeslice() {
  if (fptr_[LOW] == NOT_PROCESS) {  // the only low-priority process: it carries on
    slice_end_ = (regs_.Cycles / TIMESLICE_TICK_CYCLES + 2) * TIMESLICE_TICK_CYCLES;
    return;
  }
  memory_.SetWord(regs_.W + PW_IPTR, regs_.I);
  Enqueue(regs_.W, LOW);
  RunNext();
}

void TProcessor::StartProcess(uint32_t iptr, uint32_t wptr, uint32_t pri) {
  booting_ = false;
  memory_.SetWord(wptr + PW_IPTR, iptr);
  if (idle_) {
    RunProcess(wptr & ~3u, pri);
  } else {
    Schedule((wptr & ~3u) | pri);
  }
}

bool TProcessor::HasWork() const {
  return !halted_ &&
         (!idle_ || fptr_[HIGH] != NOT_PROCESS || fptr_[LOW] != NOT_PROCESS || low_saved_);
}

}  // namespace transputer
