// The operations that need the whole processor, one function each named by its mnemonic:
// processes, queue registers, ALT, the error flags, the 2D moves, timer control and
// breakpoints. The registers are in regs_ while they run. Channels are in channels.cpp, timers
// in timers.cpp.
#include <algorithm>

#include "transputer/instructions.h"
#include "transputer/processor.h"

namespace transputer {

// endp: the last branch to finish continues as the successor, with W = A and I = [A].
void TProcessor::Endp() {
  TRegisters& r = regs_;
  uint32_t join = r.A;
  uint32_t count = memory_.Word(join + 4);
  if (count == 1) {
    r.W = join & ~3u;
    r.I = memory_.Word(join);
  } else {
    memory_.SetWord(join + 4, count - 1);
    RunNext();
  }
}

// startp: A = the new workspace, B = its code's offset from next; queued at this priority.
void TProcessor::Startp() {
  memory_.SetWord(regs_.A + PW_IPTR, regs_.I + regs_.B);
  Schedule((regs_.A & ~3u) | regs_.Pri);
}

void TProcessor::Runp() {
  Schedule(regs_.A);
  ins::Pop(regs_);
}

void TProcessor::Stopp() { Wait(TWaitKind::STOPPED, 0); }

void TProcessor::Stoperr() {
  if (regs_.Error) Stopp();
}

void TProcessor::SetQueueRegister(uint32_t* reg) {
  *reg = regs_.A;
  ins::Pop(regs_);
}

void TProcessor::SaveQueue(uint32_t pri) {
  memory_.SetWord(regs_.A, fptr_[pri]);
  memory_.SetWord(regs_.A + 4, bptr_[pri]);
  ins::Pop(regs_);
}

void TProcessor::Ldtimer() { ins::Push(regs_, ClockReg(regs_.Pri)); }

void TProcessor::Testerr() {
  if (regs_.Error) regs_.Cycles += 1;
  ins::Push(regs_, regs_.Error ? 0 : 1);
  regs_.Error = false;
}

void TProcessor::Testpranal() { ins::Push(regs_, analysed_ ? 1 : 0); }

void TProcessor::Sethalterr() {
  halt_on_error_ = true;
  if (regs_.Error) Halt();
}

void TProcessor::Testhalterr() { ins::Push(regs_, halt_on_error_ ? 1 : 0); }

void TProcessor::Alt() { memory_.SetWord(regs_.W + PW_STATE, ENABLING_P); }

void TProcessor::Talt() {
  memory_.SetWord(regs_.W + PW_STATE, ENABLING_P);
  memory_.SetWord(regs_.W + PW_TLINK, TIME_NOT_SET_P);
}

void TProcessor::Enbs() {
  if (regs_.A != 0) memory_.SetWord(regs_.W + PW_STATE, READY_P);
}

// enbt: A = guard, B = time; keeps the earliest enabled time in W@-5.
void TProcessor::Enbt() {
  TRegisters& r = regs_;
  const TMemory& m = memory_;
  if (r.A != 0) {
    if (m.Word(r.W + PW_TLINK) == TIME_NOT_SET_P) {
      m.SetWord(r.W + PW_TLINK, TIME_SET_P);
      m.SetWord(r.W + PW_TIME, r.B);
    } else if (After(m.Word(r.W + PW_TIME), r.B)) {
      m.SetWord(r.W + PW_TIME, r.B);
    }
  }
  r.B = r.C;
}

void TProcessor::Altwt() {
  memory_.SetWord(regs_.W + PW_TEMP, NONE_SELECTED_O);
  if (memory_.Word(regs_.W + PW_STATE) != READY_P) {
    memory_.SetWord(regs_.W + PW_STATE, WAITING_P);
    Wait(TWaitKind::ALT, 0);
  }
}

// diss: A = offset, B = guard; the first ready guard disabled is selected.
void TProcessor::Diss() {
  TRegisters& r = regs_;
  bool selected = r.B != 0 && memory_.Word(r.W + PW_TEMP) == NONE_SELECTED_O;
  if (selected) memory_.SetWord(r.W + PW_TEMP, r.A);
  r.A = selected;
  r.B = r.C;
}

void TProcessor::Altend() { regs_.I += memory_.Word(regs_.W + PW_TEMP); }

void TProcessor::Move2dinit() {
  move2d_length_ = regs_.A;
  move2d_dest_stride_ = regs_.B;
  move2d_source_stride_ = regs_.C;
}

// The rows (move2dinit's A) of A bytes each, from C to B, each row advancing by the strides:
// all bytes, only the non-zero ones, or only the zero ones; 23 cycles a row and 2 a byte. A move
// of more than 16 times the memory's size in all is cut short there: no correct program comes
// near, and the work per instruction stays bounded. The copy itself is in blockcopy.cpp, which
// lets a high-priority process interrupt it.
void TProcessor::Move2d(TCopyKind kind) {
  const TRegisters& r = regs_;
  uint32_t width = r.A;
  uint64_t row_work = std::max<uint64_t>(1, std::min(width, memory_.Size));
  uint64_t rows =
      std::min<uint64_t>(move2d_length_, (16 * uint64_t{memory_.Size} + row_work - 1) / row_work);
  if (rows == 0) return;
  copy_ = {};
  copy_.Kind = kind;
  copy_.Rows = static_cast<uint32_t>(rows - 1);
  copy_.DestStride = move2d_dest_stride_;
  copy_.SourceStride = move2d_source_stride_;
  StartRow(r.B, r.C, width, MOVE2D_ROW_CYCLES);
  ContinueCopy();
}

// Breakpoint: swaps the running Wptr and Iptr with the context stored for this priority. The
// contexts are the first words at MemStart (high: W, I; low: W, I), where a debugger puts them.
void TProcessor::Break() {
  const TMemory& m = memory_;
  uint32_t slot = MEM_START + 8 * regs_.Pri;
  uint32_t w = m.Word(slot), i = m.Word(slot + 4);
  m.SetWord(slot, regs_.W);
  m.SetWord(slot + 4, regs_.I);
  regs_.W = w & ~3u;
  regs_.I = i;
}

void TProcessor::Testj0break() { ins::Push(regs_, j0_break_ ? 1 : 0); }

// A code the processor does not have (including the T800's floating-point codes and negative
// operands): the error flag is set and execution continues after it.
void TProcessor::Illegal() { SetError(); }

void TProcessor::SetError() {
  regs_.Error = true;
  if (halt_on_error_) Halt();
}

void TProcessor::Halt() {
  halted_ = true;
  regs_.Stop = 0;
}

void TProcessor::FetchFault() {
  regs_.Error = true;
  Halt();
}

}  // namespace transputer
