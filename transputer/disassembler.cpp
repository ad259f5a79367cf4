// The disassembler: one instruction with its prefixes folded into the operand, as the trace and
// the assembler's listing show it.
#include "transputer/opcodes.h"

namespace transputer {
namespace {

std::string Hex(uint32_t v) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), DIGITS[v & 15]);
    v >>= 4;
  } while (v != 0);
  return "0x" + s;
}

}  // namespace

std::string FormatOperand(int32_t value) {
  if (value > -256 && value < 256) return std::to_string(value);
  if (value < 0) return "-" + Hex(0u - static_cast<uint32_t>(value));
  return Hex(static_cast<uint32_t>(value));
}

TDisassembly Disassemble(std::span<const uint8_t> bytes, uint32_t /*address*/) {
  if (bytes.empty()) return {1, "?"};
  uint32_t oreg = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t function = bytes[i] >> 4;
    oreg |= bytes[i] & 15u;
    if (function == 0x2) {
      oreg <<= 4;
      continue;
    }
    if (function == 0x6) {
      oreg = ~oreg << 4;
      continue;
    }
    if (function == 0xF) {
      if (const TOpInfo* op = FindOperation(oreg)) return {i + 1, std::string(op->Mnemonic)};
      return {i + 1, "opr " + FormatOperand(static_cast<int32_t>(oreg))};
    }
    return {i + 1, std::string(FindDirect(function)->Mnemonic) + " " +
                       FormatOperand(static_cast<int32_t>(oreg))};
  }
  // The input ends inside a prefix chain: show the first prefix on its own.
  return {1,
          std::string(FindDirect(bytes[0] >> 4)->Mnemonic) + " " + std::to_string(bytes[0] & 15)};
}

}  // namespace transputer
