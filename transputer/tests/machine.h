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
// Room for a second and a third process, and a channel word.
constexpr uint32_t CODE2 = CODE + 0x400;
constexpr uint32_t CODE3 = CODE + 0x800;
constexpr uint32_t WORKSPACE2 = WORKSPACE + 0x1000;
constexpr uint32_t WORKSPACE3 = WORKSPACE + 0x2000;
constexpr uint32_t CHANNEL = DATA + 0x100;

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

// A ring of n processors that boots itself from the host: processor 0's boot message carries
// the code every other processor runs. Each booted processor takes its number from its boot
// link (link 2), boots the next over link 1 with its own code and sends it number + 1 unless
// it is the last, then passes a word on, adding one; processor 0 sends the word 0 and keeps
// what comes back (n - 1) at Result. Every workspace is moved up clear of its code, which the
// words below a waiting process's workspace would overwrite.
struct TRingBoot {
  std::vector<uint8_t> Message;  // the host's boot message for processor 0
  uint32_t Result = 0;
};

inline TRingBoot RingBoot(int n) {
  const std::string chan_out = "0x80000004", chan_in = "0x80000018";
  const std::string pass = "ldlp 2; ldc " + chan_in +
                           "; ldc 4; in; ldl 2; adc 1; stl 2; ldlp 2; ldc " + chan_out +
                           "; ldc 4; out; stopp";
  std::vector<uint8_t> code;
  for (size_t length = 0; code.empty() || code.size() != length;) {  // code that holds its size
    length = code.empty() ? 64 : code.size();
    const std::vector<uint8_t> boot_next =
        Assemble("ldc " + chan_out + "; ldc " + std::to_string(length) + "; outbyte; ldc " +
                 std::to_string(MEM_START) + "; ldc " + chan_out + "; ldc " +
                 std::to_string(length) + "; out; ldlp 1; ldc " + chan_out + "; ldc 4; out");
    code = Assemble("ajw 8; ldlp 0; ldc " + chan_in + "; ldc 4; in; ldl 0; adc 1; stl 1; ldc " +
                    std::to_string(n) + "; ldl 1; gt; cj " + std::to_string(boot_next.size()));
    code.insert(code.end(), boot_next.begin(), boot_next.end());
    const std::vector<uint8_t> rest = Assemble(pass);
    code.insert(code.end(), rest.begin(), rest.end());
  }
  std::vector<uint8_t> root;
  for (size_t length = 0; root.empty() || root.size() != length;) {
    length = root.empty() ? 64 : root.size();
    const uint32_t data = MEM_START + static_cast<uint32_t>(length);
    root = Assemble("ajw 8; ldc 1; stl 1; ldc " + chan_out + "; ldc " +
                    std::to_string(code.size()) + "; outbyte; ldc " + std::to_string(data) +
                    "; ldc " + chan_out + "; ldc " + std::to_string(code.size()) +
                    "; out; ldlp 1; ldc " + chan_out + "; ldc 4; out; ldc 0; stl 2; ldlp 2; ldc " +
                    chan_out + "; ldc 4; out; ldlp 2; ldc " + chan_in + "; ldc 4; in; stopp");
  }
  root.insert(root.end(), code.begin(), code.end());
  TRingBoot boot;
  boot.Result = MEM_START + ((static_cast<uint32_t>(root.size()) + 3) & ~3u) + 32 + 8;
  boot.Message = root;
  boot.Message.insert(boot.Message.begin(), static_cast<uint8_t>(root.size()));
  return boot;
}

}  // namespace transputer::test
