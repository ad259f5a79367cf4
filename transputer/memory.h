// Memory: one flat byte array from MostNeg upwards (internal RAM then external memory, as one
// block). An access outside it never touches the host: a read gives 0, a write is dropped, and
// an instruction fetch outside it halts the processor with the error flag set. Word accesses
// ignore the two low address bits.
#pragma once

#include <cstdint>
#include <cstring>

#include "transputer/registers.h"

namespace transputer {

struct TMemory {
  uint8_t* Bytes = nullptr;
  uint32_t Size = 0;  // a multiple of 4, at least 4 KiB

  uint32_t Word(uint32_t address) const {
    uint32_t offset = (address & ~3u) - MOST_NEG;
    if (offset >= Size) return 0;
    uint32_t v;
    std::memcpy(&v, Bytes + offset, 4);
    return v;
  }
  void SetWord(uint32_t address, uint32_t value) const {
    uint32_t offset = (address & ~3u) - MOST_NEG;
    if (offset >= Size) return;
    std::memcpy(Bytes + offset, &value, 4);
  }
  uint8_t Byte(uint32_t address) const {
    uint32_t offset = address - MOST_NEG;
    return offset < Size ? Bytes[offset] : 0;
  }
  void SetByte(uint32_t address, uint8_t value) const {
    uint32_t offset = address - MOST_NEG;
    if (offset < Size) Bytes[offset] = value;
  }
  // The host pointer to count bytes from address if they all lie inside memory, else nullptr.
  uint8_t* Block(uint32_t address, uint32_t count) const {
    uint32_t offset = address - MOST_NEG;
    if (offset > Size || count > Size - offset) return nullptr;
    return Bytes + offset;
  }
  // Copies count bytes inside emulated memory (overlap allowed), byte by byte where a block
  // runs outside it.
  void Move(uint32_t to, uint32_t from, uint32_t count) const {
    uint8_t* dst = Block(to, count);
    uint8_t* src = Block(from, count);
    if (dst != nullptr && src != nullptr) {
      std::memmove(dst, src, count);
      return;
    }
    if (count > Size) {
      // More bytes than memory holds: only destination bytes inside memory can change, so visit
      // those (a bounded loop, whatever the count).
      uint32_t to_offset = to - MOST_NEG;
      for (uint32_t k = 0; k < Size; ++k) {
        uint32_t i = k - to_offset;
        if (i < count) Bytes[k] = Byte(from + i);
      }
    } else if (to - from < count && to != from) {  // destination inside the source: copy down
      for (uint32_t i = count; i-- > 0;) SetByte(to + i, Byte(from + i));
    } else {
      for (uint32_t i = 0; i < count; ++i) SetByte(to + i, Byte(from + i));
    }
  }
};

}  // namespace transputer
