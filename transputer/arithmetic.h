// Arithmetic that several operations share: overflow checks, double-length shifts, the CRC step,
// bit reversal and the single-precision support steps.
#pragma once

#include <bit>
#include <cstdint>

namespace transputer {

inline bool AddOverflows(uint32_t a, uint32_t b, uint32_t* sum) {
  int32_t s;
  bool overflow = __builtin_add_overflow(static_cast<int32_t>(a), static_cast<int32_t>(b), &s);
  *sum = static_cast<uint32_t>(s);
  return overflow;
}

inline bool SubOverflows(uint32_t a, uint32_t b, uint32_t* difference) {
  int32_t d;
  bool overflow = __builtin_sub_overflow(static_cast<int32_t>(a), static_cast<int32_t>(b), &d);
  *difference = static_cast<uint32_t>(d);
  return overflow;
}

inline bool FitsSigned32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

inline uint64_t ShiftLeft64(uint64_t v, uint32_t n) { return n >= 64 ? 0 : v << n; }
inline uint64_t ShiftRight64(uint64_t v, uint32_t n) { return n >= 64 ? 0 : v >> n; }

inline uint64_t Join(uint32_t high, uint32_t low) {
  return (static_cast<uint64_t>(high) << 32) | low;
}

// One CRC step over the top bits of data, data bits taken from bit 31 downwards.
inline uint32_t CrcStep(uint32_t crc, uint32_t data, uint32_t generator, int bits) {
  for (int i = 1; i <= bits; ++i) {
    uint32_t top = crc >> 31;
    crc = (crc << 1) | ((data >> (32 - i)) & 1);
    if (top) crc ^= generator;
  }
  return crc;
}

inline uint32_t BitReverse(uint32_t v) {
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
  v = ((v >> 8) & 0x00FF00FFu) | ((v & 0x00FF00FFu) << 8);
  return (v >> 16) | (v << 16);
}

// Fractional multiply: value = word / 2^31; the product rounded to nearest.
inline uint32_t FractionalMultiply(uint32_t a, uint32_t b) {
  int64_t p = static_cast<int64_t>(static_cast<int32_t>(a)) * static_cast<int32_t>(b);
  return static_cast<uint32_t>(static_cast<uint64_t>(p + (int64_t{1} << 30)) >> 31);
}

// Single-precision support. A value is carried as a fraction with its leading one at bit 31, a
// guard word of the bits below it, and a biased exponent.
constexpr uint32_t SN_ZERO = 0, SN_NUMBER = 1, SN_INFINITY = 2, SN_NAN = 3;

struct TUnpacked {
  uint32_t Fraction, Exponent, Type;
};

inline TUnpacked UnpackSingle(uint32_t value) {
  uint32_t exponent = (value >> 23) & 0xFF;
  uint32_t fraction = value & 0x7FFFFF;
  if (exponent == 0xFF) return {fraction << 8, exponent, fraction == 0 ? SN_INFINITY : SN_NAN};
  if (exponent == 0)
    return {fraction << 8, fraction == 0 ? 0u : 1u, fraction == 0 ? SN_ZERO : SN_NUMBER};
  return {(fraction | 0x800000) << 8, exponent, SN_NUMBER};
}

struct TNormalised {
  uint32_t Fraction, Guard, Exponent;
};

// Shifts {fraction:guard} left until bit 31 of the fraction is set, lowering the exponent; a
// result below the smallest exponent is shifted back right into the denormal range (exponent 0),
// the bits lost kept as a sticky bit in the guard word.
inline TNormalised PostNormalise(uint32_t fraction, uint32_t guard, int64_t exponent) {
  uint64_t v = Join(fraction, guard);
  if (v == 0) return {0, 0, 0};
  int shift = std::countl_zero(v);
  v <<= shift;
  exponent -= shift;
  if (exponent < 1) {
    uint64_t places = static_cast<uint64_t>(1 - exponent);
    uint64_t lost = places >= 64 ? v : v & ((uint64_t{1} << places) - 1);
    v = places >= 64 ? 0 : v >> places;
    if (lost != 0) v |= 1;
    exponent = 0;
  }
  return {static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v),
          static_cast<uint32_t>(exponent)};
}

// Rounds {fraction:guard} (leading one at bit 31) to 24 bits, to nearest with ties to even, and
// packs it with the exponent into a positive single; an exponent of 255 or more gives infinity.
inline uint32_t RoundSingle(uint32_t fraction, uint32_t guard, uint32_t exponent) {
  uint32_t mantissa = fraction >> 8;
  uint32_t rest = fraction & 0xFF;
  bool sticky = guard != 0;
  if (rest > 0x80 || (rest == 0x80 && (sticky || (mantissa & 1)))) ++mantissa;
  if (mantissa == 0x1000000) {
    mantissa >>= 1;
    ++exponent;
  }
  if (exponent == 0 && (mantissa & 0x800000)) exponent = 1;  // a denormal rounded up to normal
  if (exponent >= 0xFF) return 0x7F800000u;
  return (exponent << 23) | (mantissa & 0x7FFFFF);
}

}  // namespace transputer
