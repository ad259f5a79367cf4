// The operations that need the whole processor: scheduling, channels, ALT, timers, the error
// flags and the debugging support. Registers are in regs_ while they run.
#include <algorithm>

#include "transputer/instructions.h"
#include "transputer/processor.h"

namespace transputer {

void TProcessor::Operate(uint32_t code) {
  TRegisters& r = regs_;
  const TMemory& m = memory_;
  switch (code) {
    case 0x03: {  // endp: the last branch to finish continues as the successor
      uint32_t join = r.A;
      uint32_t count = m.Word(join + 4);
      if (count == 1) {
        r.W = join & ~3u;
        r.I = m.Word(join);
      } else {
        m.SetWord(join + 4, count - 1);
        RunNext();
      }
      break;
    }
    case 0x07:
      r.Cycles += 2 * (uint64_t{r.A} / 4);
      InputMessage(r.A, r.B, r.C);
      break;  // in
    case 0x0B:
      r.Cycles += 2 * (uint64_t{r.A} / 4);
      OutputMessage(r.A, r.B, r.C);
      break;      // out
    case 0x0D: {  // startp
      m.SetWord(r.A + PW_IPTR, r.I + r.B);
      Schedule((r.A & ~3u) | r.Pri);
      break;
    }
    case 0x0E:
      m.SetWord(r.W, r.A & 0xFF);
      OutputMessage(1, r.B, r.W);
      break;  // outbyte
    case 0x0F:
      m.SetWord(r.W, r.A);
      OutputMessage(4, r.B, r.W);
      break;                       // outword
    case 0x10: SetError(); break;  // seterr
    case 0x12: Resetch(); break;
    case 0x15:
      m.SetWord(r.W + PW_IPTR, r.I);
      RunNext();
      break;  // stopp
    case 0x17:
      bptr_[LOW] = r.A;
      ins::Pop(r);
      break;  // stlb
    case 0x18:
      fptr_[HIGH] = r.A;
      ins::Pop(r);
      break;  // sthf
    case 0x1C:
      fptr_[LOW] = r.A;
      ins::Pop(r);
      break;  // stlf
    case 0x50:
      bptr_[HIGH] = r.A;
      ins::Pop(r);
      break;      // sthb
    case 0x3E:    // saveh
    case 0x3D: {  // savel
      uint32_t pri = code == 0x3E ? HIGH : LOW;
      m.SetWord(r.A, fptr_[pri]);
      m.SetWord(r.A + 4, bptr_[pri]);
      ins::Pop(r);
      break;
    }
    case 0x22: ins::Push(r, ClockReg(r.Pri)); break;  // ldtimer
    case 0x29:                                        // testerr
      if (r.Error) r.Cycles += 1;
      ins::Push(r, r.Error ? 0 : 1);
      r.Error = false;
      break;
    case 0x2A: ins::Push(r, analysed_ ? 1 : 0); break;  // testpranal
    case 0x2B: Tin(); break;
    case 0x2E: Dist(); break;
    case 0x2F: Disc(); break;
    case 0x30: {  // diss
      bool selected = r.B != 0 && m.Word(r.W) == NONE_SELECTED_O;
      if (selected) m.SetWord(r.W, r.A);
      r.A = selected;
      r.B = r.C;
      break;
    }
    case 0x39:
      Schedule(r.A);
      ins::Pop(r);
      break;                                                  // runp
    case 0x43: m.SetWord(r.W + PW_STATE, ENABLING_P); break;  // alt
    case 0x44:                                                // altwt
      m.SetWord(r.W + PW_TEMP, NONE_SELECTED_O);
      if (m.Word(r.W + PW_STATE) != READY_P) {
        m.SetWord(r.W + PW_STATE, WAITING_P);
        Deschedule();
      }
      break;
    case 0x45: r.I += m.Word(r.W + PW_TEMP); break;  // altend
    case 0x47:                                       // enbt
      if (r.A != 0) {
        if (m.Word(r.W + PW_TLINK) == TIME_NOT_SET_P) {
          m.SetWord(r.W + PW_TLINK, TIME_SET_P);
          m.SetWord(r.W + PW_TIME, r.B);
        } else if (After(m.Word(r.W + PW_TIME), r.B)) {
          m.SetWord(r.W + PW_TIME, r.B);
        }
      }
      r.B = r.C;
      break;
    case 0x48: Enbc(); break;
    case 0x49:  // enbs
      if (r.A != 0) m.SetWord(r.W + PW_STATE, READY_P);
      break;
    case 0x4E:  // talt
      m.SetWord(r.W + PW_STATE, ENABLING_P);
      m.SetWord(r.W + PW_TLINK, TIME_NOT_SET_P);
      break;
    case 0x51: Taltwt(); break;
    case 0x54: Sttimer(); break;
    case 0x55:  // stoperr
      if (r.Error) {
        m.SetWord(r.W + PW_IPTR, r.I);
        RunNext();
      }
      break;
    case 0x57: halt_on_error_ = false; break;  // clrhalterr
    case 0x58:                                 // sethalterr
      halt_on_error_ = true;
      if (r.Error) Halt();
      break;
    case 0x59: ins::Push(r, halt_on_error_ ? 1 : 0); break;  // testhalterr
    case 0x5B:                                               // move2dinit
      move2d_length_ = r.A;
      move2d_dest_stride_ = r.B;
      move2d_source_stride_ = r.C;
      break;
    case 0x5C:    // move2dall
    case 0x5D:    // move2dnonzero
    case 0x5E: {  // move2dzero
      // The rows (move2dinit's A) of A bytes each, from C to B, each row advancing by the strides.
      // A move of more than 16 times the memory's size in all is cut short there: no correct
      // program comes near, and the work per instruction stays bounded.
      uint32_t width = r.A, dest = r.B, source = r.C;
      uint64_t budget = 16 * uint64_t{m.Size};
      for (uint32_t row = 0; row < move2d_length_ && budget > 0; ++row) {
        budget -= std::min<uint64_t>(budget, std::max<uint64_t>(1, std::min(width, m.Size)));
        if (code == 0x5C) {
          m.Move(dest, source, width);
        } else {
          for (uint32_t i = 0; i < width && i <= m.Size; ++i) {
            uint8_t b = m.Byte(source + i);
            if ((b != 0) == (code == 0x5D)) m.SetByte(dest + i, b);
          }
        }
        dest += move2d_dest_stride_;
        source += move2d_source_stride_;
        r.Cycles += 2 * uint64_t{width} + 23;
      }
      break;
    }
    case 0x7A: timer_enabled_[HIGH] = false; break;     // timerdisableh
    case 0x7B: timer_enabled_[LOW] = false; break;      // timerdisablel
    case 0x7C: timer_enabled_[HIGH] = true; break;      // timerenableh
    case 0x7D: timer_enabled_[LOW] = true; break;       // timerenablel
    case 0xB1: Break(); break;                          // break
    case 0xB2: j0_break_ = false; break;                // clrj0break
    case 0xB3: j0_break_ = true; break;                 // setj0break
    case 0xB4: ins::Push(r, j0_break_ ? 1 : 0); break;  // testj0break
    default: Illegal(); break;
  }
}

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
