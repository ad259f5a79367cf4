// Block copies that a high-priority process can interrupt: move, the 2D moves and the message of
// an internal in/out. A copy whose cycles fit before the processor's stop runs whole in its
// instruction; a longer one is kept in copy_ and goes on in pieces, each ending at the stop (a
// timer due, a high-priority process made ready, the slice's end). Preempted, the copy goes to
// saved_copy_ with the process's registers and goes on where it stopped when the process is
// restored. The pieces add up to the cycles of the copy in one: move and a message 2 a word (the
// bytes after the last whole word free), a 2D move 23 a row before its bytes and 2 a byte.
#include <algorithm>

#include "transputer/processor.h"

namespace transputer {
namespace {

bool IsMove2d(TCopyKind kind) {
  return kind == TCopyKind::MOVE2D_ALL || kind == TCopyKind::MOVE2D_NON_ZERO ||
         kind == TCopyKind::MOVE2D_ZERO;
}

// The bytes of a 2D row that the selective copies write: the non-zero ones or the zero ones.
void CopySelected(const TMemory& m, TCopyKind kind, uint32_t to, uint32_t from, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t b = m.Byte(from + i);
    if ((b != 0) == (kind == TCopyKind::MOVE2D_NON_ZERO)) m.SetByte(to + i, b);
  }
}

}  // namespace

// move: A bytes from C to B.
void TProcessor::LongMove() {
  copy_ = {};
  copy_.Kind = TCopyKind::MOVE;
  StartRow(regs_.B, regs_.C, regs_.A, 0);
  ContinueCopy();
}

// in (input) or out on an internal channel: A bytes, channel B, buffer C. Meeting a process
// that waits there with its buffer, this side copies, resetting the channel first and scheduling
// the partner once the message is across. Otherwise (the first to arrive, or an out meeting an
// ALTing inputter) it spends its time first, then does what the instruction does.
void TProcessor::LongMessage(bool input) {
  const TMemory& m = memory_;
  uint32_t count = regs_.A, channel = regs_.B, pointer = regs_.C;
  copy_ = {};
  uint32_t partner = m.Word(channel);
  if (partner != NOT_PROCESS) {
    uint32_t buffer = m.Word((partner & ~3u) + PW_STATE);
    if (input || !IsAltState(buffer)) {
      m.SetWord(channel, NOT_PROCESS);
      copy_.Kind = TCopyKind::MESSAGE;
      copy_.Partner = partner;
      if (input) {
        StartRow(pointer, buffer, count, 0);
      } else {
        StartRow(buffer, pointer, count, 0);
      }
      ContinueCopy();
      return;
    }
  }
  copy_.Kind = input ? TCopyKind::INPUT : TCopyKind::OUTPUT;
  copy_.Count = count;
  copy_.Channel = channel;
  copy_.Pointer = pointer;
  copy_.Owed = WORD_COPY_CYCLES * (count / 4);
  ContinueCopy();
}

// Begins a row (a whole move or message is one) after cycles of its own. A block not wholly
// inside memory is copied at once, as memory.h copies such blocks, and only its time goes on.
void TProcessor::StartRow(uint32_t to, uint32_t from, uint32_t length, uint64_t cycles) {
  TBlockCopy& c = copy_;
  const TMemory& m = memory_;
  bool move2d = IsMove2d(c.Kind);
  c.To = to;
  c.From = from;
  c.Length = length;
  c.Left = length;
  c.Owed = cycles;
  c.Down = c.Kind != TCopyKind::MOVE2D_NON_ZERO && c.Kind != TCopyKind::MOVE2D_ZERO &&
           to - from < length && to != from;
  if (m.Block(to, length) != nullptr && m.Block(from, length) != nullptr) return;
  if (c.Kind == TCopyKind::MOVE2D_NON_ZERO || c.Kind == TCopyKind::MOVE2D_ZERO) {
    CopySelected(m, c.Kind, to, from, std::min(length, m.Size + 1));
  } else {
    m.Move(to, from, length);
  }
  c.Owed += move2d ? MOVE2D_BYTE_CYCLES * uint64_t{length} : WORD_COPY_CYCLES * (length / 4);
  c.Left = 0;
}

// Copies the current row's next bytes, as many as take room cycles (at least a word or a byte,
// at most what is left): from the bottom up, or from the top down where the destination lies
// inside the source, so that the pieces copy as one memmove would.
void TProcessor::CopyPiece(uint64_t room) {
  TBlockCopy& c = copy_;
  uint32_t bytes;
  uint64_t cycles;
  if (IsMove2d(c.Kind)) {
    bytes = static_cast<uint32_t>(
        std::min<uint64_t>(c.Left, (room + MOVE2D_BYTE_CYCLES - 1) / MOVE2D_BYTE_CYCLES));
    cycles = MOVE2D_BYTE_CYCLES * bytes;
  } else {
    uint64_t words =
        std::min<uint64_t>(c.Left / 4, (room + WORD_COPY_CYCLES - 1) / WORD_COPY_CYCLES);
    bytes = static_cast<uint32_t>(4 * words);
    if (c.Left - bytes < 4) bytes = c.Left;  // the last word takes the odd bytes with it
    cycles = WORD_COPY_CYCLES * words;
  }
  uint32_t offset = c.Down ? c.Left - bytes : c.Length - c.Left;
  if (c.Kind == TCopyKind::MOVE2D_NON_ZERO || c.Kind == TCopyKind::MOVE2D_ZERO) {
    CopySelected(memory_, c.Kind, c.To + offset, c.From + offset, bytes);
  } else {
    memory_.Move(c.To + offset, c.From + offset, bytes);
  }
  c.Left -= bytes;
  regs_.Cycles += cycles;
}

bool TProcessor::ContinueCopy() {
  TBlockCopy& c = copy_;
  TRegisters& r = regs_;
  for (;;) {
    uint64_t room = r.Stop > r.Cycles ? r.Stop - r.Cycles : 0;
    uint64_t spent = std::min(c.Owed, room);
    c.Owed -= spent;
    r.Cycles += spent;
    room -= spent;
    if (c.Owed > 0) return false;
    if (c.Left > 0) {
      if (room == 0) return false;
      CopyPiece(room);
      if (c.Left > 0) return false;
    }
    if (c.Rows == 0) break;
    --c.Rows;
    StartRow(c.To + c.DestStride, c.From + c.SourceStride, c.Length, MOVE2D_ROW_CYCLES);
  }
  // Done: what follows may switch processes, and the next process may have a copy of its own.
  TBlockCopy done = c;
  copy_ = {};
  if (done.Kind == TCopyKind::MESSAGE) {
    Schedule(done.Partner);
  } else if (done.Kind == TCopyKind::INPUT) {
    InputMessage(done.Count, done.Channel, done.Pointer);
  } else if (done.Kind == TCopyKind::OUTPUT) {
    OutputMessage(done.Count, done.Channel, done.Pointer);
  }
  return true;
}

}  // namespace transputer
