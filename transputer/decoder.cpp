// The fetch-decode loop: one line per direct function and per operation code, each naming its
// handler. Register-only handlers are inlined on a local copy of the registers; the others run
// with the registers written back to the processor (SLOW) and reloaded after. A code without a
// line is illegal.
#include <array>
#include <cinttypes>

#include "transputer/instructions.h"
#include "transputer/opcodes.h"
#include "transputer/processor.h"
#include "transputer/symbols.h"

namespace transputer {
namespace {

constexpr uint32_t OPERATION_LIMIT = 0x180;

// Fixed cycles of each operation code (the variable part is added by the handler's line).
const std::array<uint8_t, OPERATION_LIMIT>& OperationCycles() {
  static const std::array<uint8_t, OPERATION_LIMIT> cycles = [] {
    std::array<uint8_t, OPERATION_LIMIT> c{};
    for (const TOpInfo& op : OpTable()) {
      if (op.Kind == TOpKind::OPERATION) c[op.Code] = static_cast<uint8_t>(op.Cycles);
    }
    return c;
  }();
  return cycles;
}

// Cycles of the direct functions (cj adds 2 when it jumps; opr counts its operation's).
constexpr uint8_t DIRECT_CYCLES[16] = {3, 1, 1, 2, 1, 1, 1, 2, 1, 7, 2, 1, 2, 1, 2, 0};

}  // namespace

template <bool TRACE>
void TProcessor::Execute() {
  TRegisters r = regs_;
  const TMemory m = memory_;
  const std::array<uint8_t, OPERATION_LIMIT>& op_cycles = OperationCycles();
  uint64_t executed = 0;

#define SLOW(call) \
  do {             \
    regs_ = r;     \
    call;          \
    r = regs_;     \
  } while (false)

  // j: a timeslice point for low priority, and the breakpoint when j0-break is on.
  auto J = [this](TRegisters& r) {
    if (r.O == 0 && j0_break_) {
      SLOW(Break());
      return;
    }
    r.I += r.O;
    if (r.Pri == LOW && r.Cycles >= slice_end_) SLOW(Timeslice());
  };
  // lend: B = the loop control block (index, count left), A = the distance back to the start.
  auto Lend = [this](TRegisters& r, const TMemory& m) {
    uint32_t count = m.Word(r.B + 4) - 1;
    m.SetWord(r.B + 4, count);
    if (static_cast<int32_t>(count) <= 0) {
      r.Cycles -= 5;  // the exit path takes 5 cycles of the 10
      return;
    }
    m.SetWord(r.B, m.Word(r.B) + 1);
    r.I -= r.A;
    if (r.Pri == LOW && r.Cycles >= slice_end_) SLOW(Timeslice());
  };

  while (r.Cycles < r.Stop) {
    if constexpr (TRACE) {
      uint8_t bytes[12];
      for (uint32_t i = 0; i < sizeof bytes; ++i) bytes[i] = m.Byte(r.I + i);
      TDisassembly d = Disassemble(bytes, r.I);
      std::string where;
      if (trace_symbols_ != nullptr) {
        where = trace_symbols_->Name(r.I, number_);
        if (!where.empty()) where = " " + where;
      }
      regs_.Cycles = r.Cycles;  // the time column reads it
      TraceLine("%c %08" PRIx32 "%s %-16s A=%08" PRIx32 " B=%08" PRIx32 " C=%08" PRIx32
                " W=%08" PRIx32 "\n",
                r.Pri == HIGH ? 'H' : 'L', r.I, where.c_str(), d.Text.c_str(), r.A, r.B, r.C, r.W);
    }
  next_byte:
    uint32_t offset = r.I - MOST_NEG;
    if (offset >= m.Size) {
      SLOW(FetchFault());
      break;
    }
    uint8_t byte = m.Bytes[offset];
    ++r.I;
    r.O |= byte & 15u;
    ++executed;
    r.Cycles += DIRECT_CYCLES[byte >> 4];
    switch (byte >> 4) {
      case 0x0: J(r); break;
      case 0x1: ins::Ldlp(r); break;
      case 0x2: ins::Pfix(r); goto next_byte;
      case 0x3: ins::Ldnl(r, m); break;
      case 0x4: ins::Ldc(r); break;
      case 0x5: ins::Ldnlp(r); break;
      case 0x6: ins::Nfix(r); goto next_byte;
      case 0x7: ins::Ldl(r, m); break;
      case 0x8: ins::Adc(r); break;
      case 0x9: ins::Call(r, m); break;
      case 0xA: ins::Cj(r); break;
      case 0xB: ins::Ajw(r); break;
      case 0xC: ins::Eqc(r); break;
      case 0xD: ins::Stl(r, m); break;
      case 0xE: ins::Stnl(r, m); break;
      case 0xF: {  // opr
        uint32_t code = r.O;
        r.Cycles += code < OPERATION_LIMIT ? op_cycles[code] : 0;
        switch (code) {
          case 0x00: ins::Rev(r); break;
          case 0x01: ins::Lb(r, m); break;
          case 0x02: ins::Bsub(r); break;
          case 0x03: SLOW(Endp()); break;
          case 0x04: ins::Diff(r); break;
          case 0x05: ins::Add(r); break;
          case 0x06: ins::Gcall(r); break;
          case 0x07: SLOW(In()); break;
          case 0x08: ins::Prod(r); break;
          case 0x09: ins::Gt(r); break;
          case 0x0A: ins::Wsub(r); break;
          case 0x0B: SLOW(Out()); break;
          case 0x0C: ins::Sub(r); break;
          case 0x0D: SLOW(Startp()); break;
          case 0x0E: SLOW(Outbyte()); break;
          case 0x0F: SLOW(Outword()); break;
          case 0x10: SLOW(SetError()); break;  // seterr
          case 0x12: SLOW(Resetch()); break;
          case 0x13: ins::Csub0(r); break;
          case 0x15: SLOW(Stopp()); break;
          case 0x16: ins::Ladd(r); break;
          case 0x17: SLOW(SetQueueRegister(&bptr_[LOW])); break;   // stlb
          case 0x18: SLOW(SetQueueRegister(&fptr_[HIGH])); break;  // sthf
          case 0x19: ins::Norm(r); break;
          case 0x1A: ins::Ldiv(r); break;
          case 0x1B: ins::Ldpi(r); break;
          case 0x1C: SLOW(SetQueueRegister(&fptr_[LOW])); break;  // stlf
          case 0x1D: ins::Xdble(r); break;
          case 0x1E: ins::Ldpri(r); break;
          case 0x1F: ins::Rem(r); break;
          case 0x20: ins::Ret(r, m); break;
          case 0x21: Lend(r, m); break;
          case 0x22: SLOW(Ldtimer()); break;
          case 0x29: SLOW(Testerr()); break;
          case 0x2A: SLOW(Testpranal()); break;
          case 0x2B: SLOW(Tin()); break;
          case 0x2C: ins::Div(r); break;
          case 0x2E: SLOW(Dist()); break;
          case 0x2F: SLOW(Disc()); break;
          case 0x30: SLOW(Diss()); break;
          case 0x31: ins::Lmul(r); break;
          case 0x32: ins::Not(r); break;
          case 0x33: ins::Xor(r); break;
          case 0x34: ins::Bcnt(r); break;
          case 0x35: ins::Lshr(r); break;
          case 0x36: ins::Lshl(r); break;
          case 0x37: ins::Lsum(r); break;
          case 0x38: ins::Lsub(r); break;
          case 0x39: SLOW(Runp()); break;
          case 0x3A: ins::Xword(r); break;
          case 0x3B: ins::Sb(r, m); break;
          case 0x3C: ins::Gajw(r); break;
          case 0x3D: SLOW(SaveQueue(LOW)); break;   // savel
          case 0x3E: SLOW(SaveQueue(HIGH)); break;  // saveh
          case 0x3F: ins::Wcnt(r); break;
          case 0x40: ins::Shr(r); break;
          case 0x41: ins::Shl(r); break;
          case 0x42: ins::Mint(r); break;
          case 0x43: SLOW(Alt()); break;
          case 0x44: SLOW(Altwt()); break;
          case 0x45: SLOW(Altend()); break;
          case 0x46: ins::And(r); break;
          case 0x47: SLOW(Enbt()); break;
          case 0x48: SLOW(Enbc()); break;
          case 0x49: SLOW(Enbs()); break;
          case 0x4A:  // move: a copy longer than the slice has left goes on in pieces
            if (!ins::Move(r, m)) SLOW(LongMove());
            break;
          case 0x4B: ins::Or(r); break;
          case 0x4C: ins::Csngl(r); break;
          case 0x4D: ins::Ccnt1(r); break;
          case 0x4E: SLOW(Talt()); break;
          case 0x4F: ins::Ldiff(r); break;
          case 0x50: SLOW(SetQueueRegister(&bptr_[HIGH])); break;  // sthb
          case 0x51: SLOW(Taltwt()); break;
          case 0x52: ins::Sum(r); break;
          case 0x53: ins::Mul(r); break;
          case 0x54: SLOW(Sttimer()); break;
          case 0x55: SLOW(Stoperr()); break;
          case 0x56: ins::Cword(r); break;
          case 0x57: halt_on_error_ = false; break;  // clrhalterr
          case 0x58: SLOW(Sethalterr()); break;
          case 0x59: SLOW(Testhalterr()); break;
          case 0x5A: ins::Dup(r); break;
          case 0x5B: SLOW(Move2dinit()); break;
          case 0x5C: SLOW(Move2d(TCopyKind::MOVE2D_ALL)); break;       // move2dall
          case 0x5D: SLOW(Move2d(TCopyKind::MOVE2D_NON_ZERO)); break;  // move2dnonzero
          case 0x5E: SLOW(Move2d(TCopyKind::MOVE2D_ZERO)); break;      // move2dzero
          case 0x63: ins::Unpacksn(r); break;
          case 0x6C: ins::Postnormsn(r); break;
          case 0x6D: ins::Roundsn(r); break;
          case 0x71: ins::Ldinf(r); break;
          case 0x72: ins::Fmul(r); break;
          case 0x73: ins::Cflerr(r); break;
          case 0x74: ins::Crcword(r); break;
          case 0x75: ins::Crcbyte(r); break;
          case 0x76: ins::Bitcnt(r); break;
          case 0x77: ins::Bitrevword(r); break;
          case 0x78: ins::Bitrevnbits(r); break;
          case 0x79: ins::Pop(r); break;
          case 0x7A: timer_enabled_[HIGH] = false; break;  // timerdisableh
          case 0x7B: timer_enabled_[LOW] = false; break;   // timerdisablel
          case 0x7C: timer_enabled_[HIGH] = true; break;   // timerenableh
          case 0x7D: timer_enabled_[LOW] = true; break;    // timerenablel
          case 0x7E: ins::Ldmemstartval(r); break;
          case 0x81: ins::Wsubdb(r); break;
          case 0xB1: SLOW(Break()); break;
          case 0xB2: j0_break_ = false; break;  // clrj0break
          case 0xB3: j0_break_ = true; break;   // setj0break
          case 0xB4: SLOW(Testj0break()); break;
          case 0x17C: ins::Lddevid(r); break;
          default: SLOW(Illegal()); break;
        }
        break;
      }
    }
    r.O = 0;
  }
#undef SLOW
  regs_ = r;
  instructions_ += executed;
}

template void TProcessor::Execute<false>();
template void TProcessor::Execute<true>();

}  // namespace transputer
