// The four link engines and the boot engine. Each direction of a link holds at most one process
// transfer (descriptor, pointer, count); the network moves bytes between engines. An input link
// with no transfer holds one byte without acknowledging it (the sender stalls). While the
// processor waits to boot, the first byte on any link is the control byte: 0 poke (address,
// word), 1 peek (address; the word goes back on that link), n >= 2 that many bytes of code
// loaded at MemStart and started as a low-priority process.
#include <algorithm>

#include "transputer/processor.h"

namespace transputer {
namespace {

uint32_t LittleEndian(const uint8_t* b) {
  return b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

const uint8_t ZEROS[4096] = {};

}  // namespace

void TProcessor::LinkOut(int link, uint32_t count, uint32_t pointer) {
  uint32_t wdesc = regs_.W | regs_.Pri;
  link_out_[link].Transfer = {wdesc, pointer, count};
  link_started_ = true;
  Deschedule();  // a link transfer always deschedules
  regs_.Stop = 0;
  if (count == 0) {
    link_out_[link].Transfer = {};
    Schedule(wdesc);
  }
}

void TProcessor::LinkIn(int link, uint32_t count, uint32_t pointer) {
  uint32_t wdesc = regs_.W | regs_.Pri;
  TLinkIn& in = link_in_[link];
  in.Transfer = {wdesc, pointer, count};
  link_started_ = true;
  if (in.Held && count > 0) {
    memory_.SetByte(pointer, in.HeldByte);
    in.Held = false;
    ++in.Transfer.Pointer;
    --in.Transfer.Count;
  }
  Deschedule();
  regs_.Stop = 0;
  if (in.Transfer.Count == 0) {
    in.Transfer = {};
    Schedule(wdesc);
  }
}

std::span<const uint8_t> TProcessor::LinkOutputPending(int link) {
  TLinkOut& out = link_out_[link];
  const TLinkTransfer& t = out.Transfer;
  if (t.Wdesc != NOT_PROCESS && t.Count > 0) {
    uint32_t offset = t.Pointer - MOST_NEG;
    if (offset < memory_.Size) {
      return {memory_.Bytes + offset, std::min(t.Count, memory_.Size - offset)};
    }
    return {ZEROS, std::min<size_t>(t.Count, sizeof ZEROS)};  // outside memory: reads as 0
  }
  if (out.ReplySent < out.ReplyLength) {
    return {out.Reply + out.ReplySent, out.ReplyLength - out.ReplySent};
  }
  return {};
}

void TProcessor::LinkOutputTaken(int link, size_t count) {
  TLinkOut& out = link_out_[link];
  TLinkTransfer& t = out.Transfer;
  if (t.Wdesc != NOT_PROCESS && t.Count > 0) {
    t.Pointer += static_cast<uint32_t>(count);
    t.Count -= static_cast<uint32_t>(count);
    if (t.Count == 0) {
      uint32_t wdesc = t.Wdesc;
      t = {};
      Schedule(wdesc);
    }
    return;
  }
  out.ReplySent += static_cast<uint32_t>(count);
  if (out.ReplySent >= out.ReplyLength) out.ReplySent = out.ReplyLength = 0;
}

size_t TProcessor::LinkInput(int link, std::span<const uint8_t> bytes) {
  size_t taken = 0;
  if (booting_ && (boot_link_ < 0 || boot_link_ == link)) {
    while (taken < bytes.size() && booting_) BootByte(link, bytes[taken++]);
    if (taken == bytes.size()) return taken;
  }
  TLinkIn& in = link_in_[link];
  std::span<const uint8_t> rest = bytes.subspan(taken);
  if (rest.empty()) return taken;
  TLinkTransfer& t = in.Transfer;
  if (t.Wdesc != NOT_PROCESS && t.Count > 0) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(rest.size(), t.Count));
    if (uint8_t* dst = memory_.Block(t.Pointer, n)) {
      std::memcpy(dst, rest.data(), n);
    } else {
      for (uint32_t i = 0; i < n; ++i) memory_.SetByte(t.Pointer + i, rest[i]);
    }
    t.Pointer += n;
    t.Count -= n;
    if (t.Count == 0) {
      uint32_t wdesc = t.Wdesc;
      t = {};
      Schedule(wdesc);
    }
    return taken + n;
  }
  if (!in.Held) {
    in.Held = true;
    in.HeldByte = rest[0];
    if (in.AltWdesc != NOT_PROCESS && !booting_) AltReady(in.AltWdesc);
    return taken + 1;
  }
  return taken;
}

uint32_t TProcessor::LinkInputWanted(int link) const {
  if (booting_ && (boot_link_ < 0 || boot_link_ == link)) {
    if (boot_link_ < 0) return 1;                       // the control byte
    if (boot_control_ == 0) return 8 - boot_received_;  // poke
    if (boot_control_ == 1) return 4 - boot_received_;  // peek
    return boot_control_ - boot_received_;
  }
  const TLinkTransfer& t = link_in_[link].Transfer;
  return t.Wdesc != NOT_PROCESS ? t.Count : 0;
}

void TProcessor::BootByte(int link, uint8_t byte) {
  if (boot_link_ < 0) {
    boot_link_ = link;
    boot_control_ = byte;
    boot_received_ = 0;
    return;
  }
  if (boot_control_ == 0) {  // poke: address, word
    boot_buffer_[boot_received_++] = byte;
    if (boot_received_ == 8) {
      memory_.SetWord(LittleEndian(boot_buffer_), LittleEndian(boot_buffer_ + 4));
      boot_link_ = -1;
    }
    return;
  }
  if (boot_control_ == 1) {  // peek: address; the word goes back on the boot link
    boot_buffer_[boot_received_++] = byte;
    if (boot_received_ == 4) {
      uint32_t word = memory_.Word(LittleEndian(boot_buffer_));
      TLinkOut& out = link_out_[link];
      for (int i = 0; i < 4; ++i) out.Reply[i] = static_cast<uint8_t>(word >> (8 * i));
      out.ReplyLength = 4;
      out.ReplySent = 0;
      boot_link_ = -1;
    }
    return;
  }
  memory_.SetByte(MEM_START + boot_received_++, byte);
  if (boot_received_ < boot_control_) return;
  // Boot: the code runs at MemStart at low priority with its workspace just above it.
  if (trace_ != nullptr) TraceLine("boot from link %d, %u bytes\n", link, boot_control_);
  booting_ = false;
  idle_ = false;
  regs_.I = MEM_START;
  regs_.W = MEM_START + ((boot_control_ + 3) & ~3u);
  regs_.Pri = LOW;
  regs_.A = previous_iptr_;
  regs_.B = previous_wdesc_;
  regs_.C = LINK_IN_0 + 4 * static_cast<uint32_t>(link);
  regs_.O = 0;
  slice_end_ = (regs_.Cycles / TIMESLICE_TICK_CYCLES + 2) * TIMESLICE_TICK_CYCLES;
}

}  // namespace transputer
