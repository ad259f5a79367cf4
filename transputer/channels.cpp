// Channels: internal channels (a word holding NotProcess.p or the one waiting process), the
// output that meets an ALTing inputter, and the channel guards of ALT. Link channels (the nine
// reserved words) are handed to the link engines in links.cpp.
#include "transputer/instructions.h"
#include "transputer/processor.h"

namespace transputer {
// in: A = count, B = channel, C = destination; out the same with C the source. outbyte and
// outword stage the value in W@0 and send it from there.
// Each side spends 2 cycles a word; an internal message longer than the slice has left goes on
// in pieces (blockcopy.cpp). A link's are spent at once: the link engine moves its bytes, and the
// network moves them only once the transfer has begun.
void TProcessor::In() {
  uint64_t cycles = WORD_COPY_CYCLES * (uint64_t{regs_.A} / 4);
  if (regs_.Cycles + cycles > regs_.Stop && !IsLinkChannel(regs_.B)) {
    LongMessage(true);
    return;
  }
  regs_.Cycles += cycles;
  InputMessage(regs_.A, regs_.B, regs_.C);
}

void TProcessor::Out() {
  uint64_t cycles = WORD_COPY_CYCLES * (uint64_t{regs_.A} / 4);
  if (regs_.Cycles + cycles > regs_.Stop && !IsLinkChannel(regs_.B)) {
    LongMessage(false);
    return;
  }
  regs_.Cycles += cycles;
  OutputMessage(regs_.A, regs_.B, regs_.C);
}

void TProcessor::Outbyte() {
  memory_.SetWord(regs_.W, regs_.A & 0xFF);
  OutputMessage(1, regs_.B, regs_.W);
}

void TProcessor::Outword() {
  memory_.SetWord(regs_.W, regs_.A);
  OutputMessage(4, regs_.B, regs_.W);
}

void TProcessor::InputMessage(uint32_t count, uint32_t channel, uint32_t pointer) {
  const TMemory& m = memory_;
  if (IsLinkChannel(channel)) {
    uint32_t index = (channel - MOST_NEG) / 4;
    if (index >= 4 && index < 8) {
      LinkIn(static_cast<int>(index - 4), count, pointer);
    } else {
      Wait(TWaitKind::FOREVER, channel);  // the event channel (no source here) or an output link
    }
    return;
  }
  uint32_t partner = m.Word(channel);
  if (partner == NOT_PROCESS) {
    m.SetWord(regs_.W + PW_STATE, pointer);
    m.SetWord(channel, regs_.W | regs_.Pri);
    Wait(TWaitKind::INPUT, channel);
    return;
  }
  uint32_t source = m.Word((partner & ~3u) + PW_STATE);
  m.Move(pointer, source, count);
  m.SetWord(channel, NOT_PROCESS);
  Schedule(partner);
}

void TProcessor::OutputMessage(uint32_t count, uint32_t channel, uint32_t pointer) {
  const TMemory& m = memory_;
  if (IsLinkChannel(channel)) {
    uint32_t index = (channel - MOST_NEG) / 4;
    if (index < 4) {
      LinkOut(static_cast<int>(index), count, pointer);
    } else {
      Wait(TWaitKind::FOREVER, channel);  // output on an input link or the event channel
    }
    return;
  }
  uint32_t partner = m.Word(channel);
  if (partner != NOT_PROCESS) {
    uint32_t state = m.Word((partner & ~3u) + PW_STATE);
    if (!IsAltState(state)) {
      m.Move(state, pointer, count);
      m.SetWord(channel, NOT_PROCESS);
      Schedule(partner);
      return;
    }
    // The partner is ALTing on this channel: mark it ready, then wait for its input.
    AltReady(partner);
  }
  m.SetWord(regs_.W + PW_STATE, pointer);
  m.SetWord(channel, regs_.W | regs_.Pri);
  Wait(TWaitKind::OUTPUT, channel);
}

// A guard of the ALTing process became ready. A waiting process is scheduled; one waiting on a
// timer guard leaves the timer queue, and W@-5 gets the time it became ready, so that dist
// selects exactly the timer guards whose time had passed then.
void TProcessor::AltReady(uint32_t wdesc) {
  const TMemory& m = memory_;
  uint32_t wptr = wdesc & ~3u;
  uint32_t state = m.Word(wptr + PW_STATE);
  if (state == ENABLING_P) {
    m.SetWord(wptr + PW_STATE, READY_P);
  } else if (state == WAITING_P) {
    m.SetWord(wptr + PW_STATE, READY_P);
    uint32_t pri = wdesc & 1;
    if (TimerRemove(pri, wptr)) m.SetWord(wptr + PW_TIME, ClockReg(pri));
    Schedule(wdesc);
  }
}

void TProcessor::Resetch() {
  TRegisters& r = regs_;
  uint32_t channel = r.A;
  if (IsLinkChannel(channel)) {
    uint32_t index = (channel - MOST_NEG) / 4;
    TLinkTransfer* transfer = nullptr;
    if (index < 4) {
      transfer = &link_out_[index].Transfer;
    } else if (index < 8) {
      transfer = &link_in_[index - 4].Transfer;
      link_in_[index - 4].Held = false;
      link_in_[index - 4].AltWdesc = NOT_PROCESS;
    }
    r.A = transfer != nullptr ? transfer->Wdesc : NOT_PROCESS;
    if (transfer != nullptr) *transfer = {};
    return;
  }
  r.A = memory_.Word(channel);
  memory_.SetWord(channel, NOT_PROCESS);
}

void TProcessor::Enbc() {
  TRegisters& r = regs_;
  const TMemory& m = memory_;
  if (r.A != 0) {
    uint32_t channel = r.B, me = r.W | r.Pri;
    if (IsLinkChannel(channel)) {
      uint32_t index = (channel - MOST_NEG) / 4;
      if (index >= 4 && index < 8) {
        TLinkIn& link = link_in_[index - 4];
        if (link.Held) {
          m.SetWord(r.W + PW_STATE, READY_P);
        } else {
          link.AltWdesc = me;
        }
      }
    } else {
      uint32_t word = m.Word(channel);
      if (word == NOT_PROCESS) {
        m.SetWord(channel, me);
      } else if (word != me) {
        m.SetWord(r.W + PW_STATE, READY_P);
      }
    }
  }
  r.B = r.C;
}

void TProcessor::Disc() {
  TRegisters& r = regs_;
  const TMemory& m = memory_;
  uint32_t offset = r.A, channel = r.C, me = r.W | r.Pri;
  bool ready = false;
  if (r.B != 0) {
    if (IsLinkChannel(channel)) {
      uint32_t index = (channel - MOST_NEG) / 4;
      if (index >= 4 && index < 8) {
        TLinkIn& link = link_in_[index - 4];
        if (link.AltWdesc == me) link.AltWdesc = NOT_PROCESS;
        ready = link.Held;
      }
    } else {
      uint32_t word = m.Word(channel);
      if (word == me) {
        m.SetWord(channel, NOT_PROCESS);
      } else {
        ready = word != NOT_PROCESS;
      }
    }
  }
  bool selected = ready && m.Word(r.W + PW_TEMP) == NONE_SELECTED_O;
  if (selected) m.SetWord(r.W + PW_TEMP, offset);
  r.A = selected;
}

}  // namespace transputer
