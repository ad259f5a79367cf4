// Test fixture: one processor, code assembled from mnemonics ("ldc 5; add"), a process started
// at a known workspace, and run until it settles.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "transputer/opcodes.h"
#include "transputer/processor.h"

namespace transputer::test {

constexpr uint32_t CODE = 0x80000400u;
constexpr uint32_t WORKSPACE = 0x80004000u;
constexpr uint32_t DATA = 0x80008000u;

// The shortest prefix sequence for function fn with operand v.
inline void Encode(uint8_t fn, int64_t v, std::vector<uint8_t>& out) {
  if (v >= 0 && v < 16) {
    out.push_back(static_cast<uint8_t>(fn << 4 | v));
  } else if (v >= 16) {
    Encode(0x2, v >> 4, out);
    out.push_back(static_cast<uint8_t>(fn << 4 | (v & 15)));
  } else {
    Encode(0x6, (~v) >> 4, out);
    out.push_back(static_cast<uint8_t>(fn << 4 | (v & 15)));
  }
}

// "ldc 5; add; opr 0x82; j -2": mnemonics with an optional operand (decimal or 0x hex, signed).
inline std::vector<uint8_t> Assemble(const std::string& source) {
  std::vector<uint8_t> out;
  std::stringstream lines(source);
  std::string item;
  while (std::getline(lines, item, ';')) {
    std::stringstream words(item);
    std::string mnemonic, operand;
    if (!(words >> mnemonic)) continue;
    words >> operand;
    int64_t v = operand.empty() ? 0 : std::stoll(operand, nullptr, 0);
    if (v > INT32_MAX) v -= int64_t{1} << 32;  // 0x80000000 and up as negative words
    const TOpInfo* op = FindOp(mnemonic);
    if (op == nullptr) throw std::runtime_error("unknown mnemonic " + mnemonic);
    if (op->Kind == TOpKind::DIRECT) {
      Encode(static_cast<uint8_t>(op->Code), v, out);
    } else {
      Encode(0xF, op->Code, out);
    }
  }
  return out;
}

struct TMachine {
  TProcessor Processor;

  explicit TMachine(bool deterministic = true) : Processor({1u << 20, deterministic}) {}

  void Load(uint32_t address, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      Processor.Memory().SetByte(address + static_cast<uint32_t>(i), bytes[i]);
    }
  }
  // Loads the code followed by a jump to itself, and starts it as a process.
  void Start(const std::string& source, uint32_t pri = LOW, uint32_t at = CODE,
             uint32_t wptr = WORKSPACE) {
    std::vector<uint8_t> code = Assemble(source + "; j -2");
    Load(at, code);
    end_ = at + static_cast<uint32_t>(code.size()) - 2;
    Processor.StartProcess(at, wptr, pri);
  }
  // The address of the closing self-jump of the code last started.
  uint32_t End() const { return end_; }
  void Run(uint64_t cycles = 4000) { Processor.Run(cycles); }
  uint32_t Word(uint32_t address) const { return Processor.Memory().Word(address); }
  void SetWord(uint32_t address, uint32_t v) { Processor.Memory().SetWord(address, v); }
  TRegisters& Regs() { return Processor.Registers(); }

 private:
  uint32_t end_ = 0;
};

}  // namespace transputer::test
