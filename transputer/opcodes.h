// The processor's instruction set as data: every direct function and every operation with its
// documented mnemonic, code and cycle count, and the disassembler that the trace and the
// assembler's listing share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace transputer {

enum class TOpKind : uint8_t { DIRECT, OPERATION };

struct TOpInfo {
  std::string_view Mnemonic;
  TOpKind Kind;
  uint32_t Code;  // DIRECT: the function 0..15; OPERATION: the operand of opr
  uint32_t
      Cycles;  // processor cycles (fixed part where the time depends on the data), 0 if unknown
};

// Every direct function and every operation the processor implements (T414 and the T425's
// additions); the T800's floating-point codes are not among them.
std::span<const TOpInfo> OpTable();

// Case-insensitive; nullptr if the mnemonic is unknown.
const TOpInfo* FindOp(std::string_view mnemonic);
// 0..15; nullptr above.
const TOpInfo* FindDirect(uint8_t function);
// nullptr if the code is not an operation of this processor.
const TOpInfo* FindOperation(uint32_t code);

struct TDisassembly {
  size_t Length;     // bytes consumed, prefixes included; at least 1
  std::string Text;  // "ldc 0x1234", "j -5", "add"; an unknown operation as "opr 0x1ff"
};

// Decodes one instruction with its prefixes folded into the operand. Operands are written in
// decimal when -256 < n < 256, otherwise in hexadecimal ("0x1234", "-0x1000"). Input that ends
// inside a prefix chain gives the first prefix alone ("pfix 2"); empty input gives Length 1 and
// the text "?".
TDisassembly Disassemble(std::span<const uint8_t> bytes, uint32_t address);

// The operand formatting Disassemble uses, for listings that print operands themselves.
std::string FormatOperand(int32_t value);

}  // namespace transputer
