// The two clocks (high priority: one tick per microsecond; low priority: one per 64) and the
// timer queues, whose heads are at TPtrLoc0/1 and whose entries are linked through W@-4 with
// the alarm time in W@-5. In deterministic mode time is the executed cycles at 20 MHz.
#include <algorithm>
#include <chrono>

#include "transputer/instructions.h"
#include "transputer/processor.h"

namespace transputer {
namespace {

uint32_t TimerHead(uint32_t pri) { return pri == HIGH ? TPTR_LOC_0 : TPTR_LOC_1; }

// The most entries a timer queue can hold: every waiting process has a workspace of at least six
// words. Walks stop there, so a queue that corrupted memory made circular cannot hang them.
uint32_t MaxEntries(const TMemory& m) { return m.Size / 24 + 1; }

}  // namespace

uint64_t TProcessor::WallClockUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint64_t TProcessor::NowUs() const {
  if (config_.Deterministic) return regs_.Cycles / CYCLES_PER_US;
  uint64_t wall = wall_given_ ? wall_now_us_ : WallClockUs();
  return wall > wall_origin_us_ ? wall - wall_origin_us_ : 0;
}

uint32_t TProcessor::ClockReg(uint32_t pri) const {
  uint64_t elapsed = NowUs() - clock_start_us_;
  return clock_base_ + static_cast<uint32_t>(pri == HIGH ? elapsed : elapsed / 64);
}

// Inserts before the first entry whose time is after the alarm, so equal times keep their order.
void TProcessor::TimerInsert(uint32_t pri, uint32_t wptr, uint32_t alarm) {
  const TMemory& m = memory_;
  uint32_t link = TimerHead(pri);
  for (uint32_t guard = 0; guard < MaxEntries(m); ++guard) {
    uint32_t entry = m.Word(link);
    if (entry == NOT_PROCESS || After(m.Word(entry + PW_TIME), alarm)) {
      m.SetWord(wptr + PW_TLINK, entry);
      m.SetWord(link, wptr);
      timers_queued_[pri] = true;
      // The slice being executed ends in time for the new alarm.
      if (config_.Deterministic) regs_.Stop = std::min(regs_.Stop, NextTimerDueCycles());
      return;
    }
    link = entry + PW_TLINK;
  }
}

bool TProcessor::TimerRemove(uint32_t pri, uint32_t wptr) {
  const TMemory& m = memory_;
  uint32_t link = TimerHead(pri);
  for (uint32_t guard = 0; guard < MaxEntries(m); ++guard) {
    uint32_t entry = m.Word(link);
    if (entry == NOT_PROCESS) return false;
    if (entry == wptr) {
      m.SetWord(link, m.Word(entry + PW_TLINK));
      return true;
    }
    link = entry + PW_TLINK;
  }
  return false;
}

// Makes ready every entry whose alarm time has come. A process waiting in tin is scheduled; one
// waiting in taltwt (W@-3 = Waiting.p) becomes Ready.p and is scheduled.
void TProcessor::TimerWake() {
  const TMemory& m = memory_;
  for (uint32_t pri = HIGH; pri <= LOW; ++pri) {
    if (!timer_enabled_[pri] || !timers_queued_[pri]) continue;
    uint32_t head = TimerHead(pri);
    uint32_t clock = ClockReg(pri);
    for (uint32_t guard = 0; guard < MaxEntries(m); ++guard) {
      uint32_t entry = m.Word(head);
      if (entry == NOT_PROCESS) timers_queued_[pri] = false;
      if (entry == NOT_PROCESS || After(m.Word(entry + PW_TIME), clock)) break;
      // The woken entry's link is cleared, so that a queue made circular by corrupted memory
      // unwinds instead of waking the same processes forever.
      uint32_t next = m.Word(entry + PW_TLINK);
      m.SetWord(entry + PW_TLINK, NOT_PROCESS);
      m.SetWord(head, next == entry ? NOT_PROCESS : next);
      uint32_t state = m.Word(entry + PW_STATE);
      if (state == WAITING_P) {
        m.SetWord(entry + PW_STATE, READY_P);
        Schedule(entry | pri);
      } else if (state != READY_P) {
        Schedule(entry | pri);
      }
    }
  }
}

int64_t TProcessor::NextTimerDueUs() const {
  const TMemory& m = memory_;
  int64_t due = -1;
  for (uint32_t pri = HIGH; pri <= LOW; ++pri) {
    if (!timer_enabled_[pri] || !timers_queued_[pri]) continue;
    uint32_t entry = m.Word(TimerHead(pri));
    if (entry == NOT_PROCESS) continue;
    int64_t ticks = static_cast<int32_t>(m.Word(entry + PW_TIME) - ClockReg(pri));
    int64_t us = 0;
    if (ticks > 0) {
      us =
          pri == HIGH ? ticks : ticks * 64 - static_cast<int64_t>((NowUs() - clock_start_us_) % 64);
    }
    if (due < 0 || us < due) due = us;
  }
  return due;
}

uint64_t TProcessor::NextTimerDueCycles() const {
  int64_t due = NextTimerDueUs();
  if (due < 0) return UINT64_MAX;
  return (NowUs() + static_cast<uint64_t>(due)) * CYCLES_PER_US;
}

void TProcessor::AdvanceTo(uint64_t cycles) {
  if (cycles > regs_.Cycles && cycles != UINT64_MAX) regs_.Cycles = cycles;
}

void TProcessor::Tin() {
  TRegisters& r = regs_;
  uint32_t t = r.A;
  if (After(ClockReg(r.Pri), t)) {
    r.Cycles -= 26;  // 4 cycles when it does not wait
    return;
  }
  // W@-3 is set to a value no ALT uses, so that the wake-up knows this is not a timer ALT.
  memory_.SetWord(r.W + PW_STATE, NOT_PROCESS);
  memory_.SetWord(r.W + PW_TIME, t + 1);
  TimerInsert(r.Pri, r.W, t + 1);
  Deschedule();
}

void TProcessor::Taltwt() {
  TRegisters& r = regs_;
  const TMemory& m = memory_;
  uint32_t clock = ClockReg(r.Pri);
  m.SetWord(r.W + PW_TEMP, NONE_SELECTED_O);
  if (m.Word(r.W + PW_STATE) == READY_P) {
    m.SetWord(r.W + PW_TIME, clock);
  } else if (m.Word(r.W + PW_TLINK) == TIME_NOT_SET_P) {
    m.SetWord(r.W + PW_STATE, WAITING_P);
    Wait(TWaitKind::ALT, 0);
  } else if (After(clock, m.Word(r.W + PW_TIME))) {
    m.SetWord(r.W + PW_STATE, READY_P);
    m.SetWord(r.W + PW_TIME, clock);
  } else {
    uint32_t alarm = m.Word(r.W + PW_TIME) + 1;
    m.SetWord(r.W + PW_TIME, alarm);
    m.SetWord(r.W + PW_STATE, WAITING_P);
    TimerInsert(r.Pri, r.W, alarm);
    Deschedule();
  }
}

void TProcessor::Dist() {
  TRegisters& r = regs_;
  const TMemory& m = memory_;
  TimerRemove(r.Pri, r.W);  // still queued only if nothing woke it (not in correct programs)
  bool selected =
      r.B != 0 && After(m.Word(r.W + PW_TIME), r.C) && m.Word(r.W + PW_TEMP) == NONE_SELECTED_O;
  if (selected) m.SetWord(r.W + PW_TEMP, r.A);
  r.A = selected;
}

void TProcessor::Sttimer() {
  clock_base_ = regs_.A;
  clock_start_us_ = NowUs();
  ins::Pop(regs_);
}

}  // namespace transputer
