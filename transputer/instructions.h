// The instructions that work on the registers and memory alone, one small function each, named
// by the documented mnemonic. The executor inlines them; the scheduling, channel, timer and
// error-flag operations that need the whole processor are in operations.cpp.
//
// Undefined registers follow one deterministic rule: a pop leaves C as it was (B' = C' = C), and
// registers an instruction leaves undefined keep their values.
#pragma once

#include <bit>
#include <cstdint>
#include <utility>

#include "transputer/arithmetic.h"
#include "transputer/memory.h"
#include "transputer/registers.h"

namespace transputer::ins {

inline void Push(TRegisters& r, uint32_t v) {
  r.C = r.B;
  r.B = r.A;
  r.A = v;
}
inline void Pop(TRegisters& r) {
  r.A = r.B;
  r.B = r.C;
}
inline void Error(TRegisters& r) {
  r.Error = true;
  r.Stop = 0;  // let the processor look at HaltOnError
}
// Two operands in, one result out: A' = v, B' = C.
inline void Result(TRegisters& r, uint32_t v) {
  r.A = v;
  r.B = r.C;
}

// Bit number of the most significant set bit (0 for 0), for the data-dependent cycle counts.
inline uint32_t HighBit(uint32_t v) { return v == 0 ? 0 : 31 - std::countl_zero(v); }

// Direct functions (the operand is O).
inline void Pfix(TRegisters& r) { r.O <<= 4; }
inline void Nfix(TRegisters& r) { r.O = ~r.O << 4; }
inline void Ldlp(TRegisters& r) { Push(r, r.W + 4 * r.O); }
inline void Ldnl(TRegisters& r, const TMemory& m) { r.A = m.Word(r.A + 4 * r.O); }
inline void Ldc(TRegisters& r) { Push(r, r.O); }
inline void Ldnlp(TRegisters& r) { r.A += 4 * r.O; }
inline void Ldl(TRegisters& r, const TMemory& m) { Push(r, m.Word(r.W + 4 * r.O)); }
inline void Adc(TRegisters& r) {
  if (AddOverflows(r.A, r.O, &r.A)) Error(r);
}
inline void Call(TRegisters& r, const TMemory& m) {
  r.W -= 16;
  m.SetWord(r.W, r.I);
  m.SetWord(r.W + 4, r.A);
  m.SetWord(r.W + 8, r.B);
  m.SetWord(r.W + 12, r.C);
  r.A = r.I;
  r.I += r.O;
}
inline void Cj(TRegisters& r) {  // A stays 0 when the jump is taken
  if (r.A == 0) {
    r.I += r.O;
    r.Cycles += 2;
    return;
  }
  Pop(r);
}
inline void Ajw(TRegisters& r) { r.W += 4 * r.O; }
inline void Eqc(TRegisters& r) { r.A = r.A == r.O; }
inline void Stl(TRegisters& r, const TMemory& m) {
  m.SetWord(r.W + 4 * r.O, r.A);
  Pop(r);
}
inline void Stnl(TRegisters& r, const TMemory& m) {
  m.SetWord(r.A + 4 * r.O, r.B);
  r.A = r.C;
  r.B = r.C;
}

// Integer arithmetic, logic and stack.
inline void Rev(TRegisters& r) { std::swap(r.A, r.B); }
inline void Add(TRegisters& r) {
  uint32_t s;
  if (AddOverflows(r.B, r.A, &s)) Error(r);
  Result(r, s);
}
inline void Sub(TRegisters& r) {
  uint32_t d;
  if (SubOverflows(r.B, r.A, &d)) Error(r);
  Result(r, d);
}
inline void Sum(TRegisters& r) { Result(r, r.B + r.A); }
inline void Diff(TRegisters& r) { Result(r, r.B - r.A); }
inline void Mul(TRegisters& r) {
  int64_t p = int64_t{static_cast<int32_t>(r.B)} * static_cast<int32_t>(r.A);
  if (!FitsSigned32(p)) Error(r);
  Result(r, static_cast<uint32_t>(p));
}
inline void Prod(TRegisters& r) {
  r.Cycles += HighBit(r.A);
  Result(r, r.B * r.A);
}
inline void Div(TRegisters& r) {
  int32_t a = static_cast<int32_t>(r.A), b = static_cast<int32_t>(r.B);
  if (a == 0 || (a == -1 && r.B == MOST_NEG)) {
    Error(r);
    Result(r, 0);
    return;
  }
  Result(r, static_cast<uint32_t>(b / a));
}
inline void Rem(TRegisters& r) {
  int32_t a = static_cast<int32_t>(r.A), b = static_cast<int32_t>(r.B);
  if (a == 0) {
    Error(r);
    Result(r, 0);
    return;
  }
  Result(r, a == -1 ? 0 : static_cast<uint32_t>(b % a));  // MostNeg rem -1 is 0, no error
}
inline void Gt(TRegisters& r) { Result(r, static_cast<int32_t>(r.B) > static_cast<int32_t>(r.A)); }
inline void And(TRegisters& r) { Result(r, r.B & r.A); }
inline void Or(TRegisters& r) { Result(r, r.B | r.A); }
inline void Xor(TRegisters& r) { Result(r, r.B ^ r.A); }
inline void Not(TRegisters& r) { r.A = ~r.A; }
inline void Shl(TRegisters& r) {
  r.Cycles += r.A;
  Result(r, r.A >= 32 ? 0 : r.B << r.A);
}
inline void Shr(TRegisters& r) {
  r.Cycles += r.A;
  Result(r, r.A >= 32 ? 0 : r.B >> r.A);
}
inline void Mint(TRegisters& r) { Push(r, MOST_NEG); }
inline void Dup(TRegisters& r) { Push(r, r.A); }

// Long arithmetic.
inline void Ladd(TRegisters& r) {
  int64_t s = int64_t{static_cast<int32_t>(r.B)} + static_cast<int32_t>(r.A) + (r.C & 1);
  if (!FitsSigned32(s)) Error(r);
  Result(r, static_cast<uint32_t>(s));
}
inline void Lsub(TRegisters& r) {
  int64_t d = int64_t{static_cast<int32_t>(r.B)} - static_cast<int32_t>(r.A) - (r.C & 1);
  if (!FitsSigned32(d)) Error(r);
  Result(r, static_cast<uint32_t>(d));
}
inline void Lsum(TRegisters& r) {
  uint64_t s = uint64_t{r.B} + r.A + (r.C & 1);
  r.A = static_cast<uint32_t>(s);
  r.B = static_cast<uint32_t>(s >> 32);
}
inline void Ldiff(TRegisters& r) {
  uint64_t d = uint64_t{r.B} - r.A - (r.C & 1);
  r.A = static_cast<uint32_t>(d);
  r.B = (d >> 63) & 1;  // borrow out
}
inline void Lmul(TRegisters& r) {
  uint64_t p = uint64_t{r.B} * r.A + r.C;
  r.A = static_cast<uint32_t>(p);
  r.B = static_cast<uint32_t>(p >> 32);
}
inline void Ldiv(TRegisters& r) {
  if (r.C >= r.A) {  // the quotient would not fit (includes A = 0)
    Error(r);
    return;
  }
  uint64_t dividend = Join(r.C, r.B);
  r.B = static_cast<uint32_t>(dividend % r.A);
  r.A = static_cast<uint32_t>(dividend / r.A);
}
inline void Lshl(TRegisters& r) {
  r.Cycles += r.A;
  uint64_t v = ShiftLeft64(Join(r.C, r.B), r.A);
  r.A = static_cast<uint32_t>(v);
  r.B = static_cast<uint32_t>(v >> 32);
}
inline void Lshr(TRegisters& r) {
  r.Cycles += r.A;
  uint64_t v = ShiftRight64(Join(r.C, r.B), r.A);
  r.A = static_cast<uint32_t>(v);
  r.B = static_cast<uint32_t>(v >> 32);
}
inline void Norm(TRegisters& r) {
  uint64_t v = Join(r.B, r.A);
  uint32_t places = v == 0 ? 64 : static_cast<uint32_t>(std::countl_zero(v));
  v = ShiftLeft64(v, places);
  r.A = static_cast<uint32_t>(v);
  r.B = static_cast<uint32_t>(v >> 32);
  r.C = places;
  r.Cycles += places == 64 ? 0 : places;  // 3 cycles for zero, n + 5 otherwise
  if (places == 64) r.Cycles -= 2;
}
inline void Xdble(TRegisters& r) {
  r.C = r.B;
  r.B = static_cast<int32_t>(r.A) < 0 ? 0xFFFFFFFFu : 0;
}
inline void Csngl(TRegisters& r) {
  bool fits = (r.B == 0 && static_cast<int32_t>(r.A) >= 0) ||
              (r.B == 0xFFFFFFFFu && static_cast<int32_t>(r.A) < 0);
  if (!fits) Error(r);
  r.B = r.C;
}

// Part-word conversion and checks.
inline void Xword(TRegisters& r) { Result(r, r.B >= r.A ? r.B - 2 * r.A : r.B); }
inline void Cword(TRegisters& r) {
  int64_t m = r.A, v = static_cast<int32_t>(r.B);
  if (v < -m || v >= m) Error(r);
  Result(r, r.B);
}
inline void Csub0(TRegisters& r) {
  if (r.B >= r.A) Error(r);
  Result(r, r.B);
}
inline void Ccnt1(TRegisters& r) {
  if (r.B == 0 || r.B > r.A) Error(r);
  Result(r, r.B);
}

// Addressing and memory.
inline void Lb(TRegisters& r, const TMemory& m) { r.A = m.Byte(r.A); }
inline void Sb(TRegisters& r, const TMemory& m) {
  m.SetByte(r.A, static_cast<uint8_t>(r.B));
  r.A = r.C;
  r.B = r.C;
}
inline void Bsub(TRegisters& r) { Result(r, r.A + r.B); }
inline void Wsub(TRegisters& r) { Result(r, r.A + 4 * r.B); }
inline void Wsubdb(TRegisters& r) { Result(r, r.A + 8 * r.B); }
inline void Bcnt(TRegisters& r) { r.A *= 4; }
inline void Wcnt(TRegisters& r) {
  r.C = r.B;
  r.B = r.A & 3;
  r.A = static_cast<uint32_t>(static_cast<int32_t>(r.A) >> 2);
}
inline void Ldpi(TRegisters& r) { r.A += r.I; }
// A copy that ends by the stop runs here whole; a longer one returns false and is left to the
// processor, which can interrupt it.
inline bool Move(TRegisters& r, const TMemory& m) {
  uint64_t cycles = WORD_COPY_CYCLES * (uint64_t{r.A} / 4);
  if (r.Cycles + cycles > r.Stop) return false;
  r.Cycles += cycles;
  m.Move(r.B, r.C, r.A);
  return true;
}

// Control.
inline void Gcall(TRegisters& r) { std::swap(r.A, r.I); }
inline void Ret(TRegisters& r, const TMemory& m) {
  r.I = m.Word(r.W);
  r.W += 16;
}
inline void Gajw(TRegisters& r) {
  uint32_t old = r.W;
  r.W = r.A & ~3u;
  r.A = old;
}
inline void Ldpri(TRegisters& r) { Push(r, r.Pri); }

// T425 additions.
inline void Crcword(TRegisters& r) {
  r.Cycles += HighBit(r.A);
  Result(r, CrcStep(r.B, r.A, r.C, 32));
}
inline void Crcbyte(TRegisters& r) {
  r.Cycles += HighBit(r.A);
  Result(r, CrcStep(r.B, r.A, r.C, 8));
}
inline void Bitcnt(TRegisters& r) {
  r.Cycles += HighBit(r.A);
  Result(r, static_cast<uint32_t>(std::popcount(r.A)) + r.B);
}
inline void Bitrevword(TRegisters& r) { r.A = BitReverse(r.A); }
inline void Bitrevnbits(TRegisters& r) {  // more than 32 bits: as 32
  r.Cycles += r.A;
  Result(r, r.A == 0 ? 0 : BitReverse(r.B) >> (32 - (r.A > 32 ? 32 : r.A)));
}
inline void Ldmemstartval(TRegisters& r) { Push(r, MEM_START); }
inline void Lddevid(TRegisters& r) { Push(r, DEVICE_ID); }

// Floating-point support.
inline void Fmul(TRegisters& r) {
  if (r.A == MOST_NEG && r.B == MOST_NEG) Error(r);
  Result(r, FractionalMultiply(r.A, r.B));
}
inline void Ldinf(TRegisters& r) { Push(r, 0x7F800000u); }
inline void Cflerr(TRegisters& r) {
  if ((r.A & 0x7F800000u) == 0x7F800000u) Error(r);
}
// A = single -> A' = fraction (leading one at bit 31), B' = exponent, C' = 4 * B + type.
inline void Unpacksn(TRegisters& r) {
  TUnpacked u = UnpackSingle(r.A);
  r.C = 4 * r.B + u.Type;
  r.B = u.Exponent;
  r.A = u.Fraction;
}
// A = guard, B = fraction, C = exponent -> normalised A' = guard, B' = fraction, C' = exponent.
inline void Postnormsn(TRegisters& r) {
  TNormalised n = PostNormalise(r.B, r.A, static_cast<int32_t>(r.C));
  r.A = n.Guard;
  r.B = n.Fraction;
  r.C = n.Exponent;
}
// A = guard, B = fraction, C = exponent -> A' = the rounded, packed single.
inline void Roundsn(TRegisters& r) {
  r.A = RoundSingle(r.B, r.A, r.C);
  r.B = r.C;
}

}  // namespace transputer::ins
