// Block copies a high-priority process interrupts: a timer falls due in the middle of a long
// move, 2D move or internal message; the woken process runs on its tick, the copy goes on where
// it stopped, and what it leaves (bytes, registers, cycles) is what it leaves uninterrupted.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "transputer/network.h"
#include "transputer/postmortem.h"
#include "transputer/tests/machine.h"

namespace transputer {
namespace {

using test::Assemble;
using test::CHANNEL;
using test::CODE;
using test::CODE2;
using test::CODE3;
using test::DATA;
using test::TMachine;
using test::WORKSPACE;
using test::WORKSPACE2;
using test::WORKSPACE3;

// 256 KiB from SOURCE to DEST: 131,072 cycles (6.6 ms) of a move or of either side of a message.
constexpr uint32_t SOURCE = 0x80010000u;
constexpr uint32_t DEST = 0x80060000u;
constexpr uint32_t COUNT = 0x40000u;
constexpr uint32_t REGION = DEST + COUNT - SOURCE;  // the bytes a copy may change
// 2D: 200 rows of 1000 bytes, 20.2 ms.
constexpr uint32_t ROWS = 200, WIDTH = 1000, SOURCE_STRIDE = 1100, DEST_STRIDE = 1000;
// The waker's delay when its timer falls due after every copy: as many digits as the delays in
// the rows, so that both runs execute the same instructions in the same cycles.
constexpr uint32_t LATE_US = 0xFFFF;

std::string Hex(uint32_t v) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%x", v);
  return s;
}

// Records the time, waits delay_us, records the time again and stops.
std::string Waker(uint32_t delay_us) {
  return "ldtimer; stl 1; ldl 1; adc " + Hex(delay_us) + "; tin; ldtimer; stl 2; stopp";
}

// Stores A, B and C (the copy's registers) in W@1..3 and stops.
constexpr const char* KEEP_REGISTERS = "; stl 1; stl 2; stl 3; stopp";

std::string Move(uint32_t to, uint32_t from) {
  return "ldc " + Hex(from) + "; ldc " + Hex(to) + "; ldc " + Hex(COUNT) + "; move" +
         KEEP_REGISTERS;
}

std::string Move2d(const char* copy) {
  return "ldc " + Hex(SOURCE_STRIDE) + "; ldc " + Hex(DEST_STRIDE) + "; ldc " + Hex(ROWS) +
         "; move2dinit; ldc " + Hex(SOURCE) + "; ldc " + Hex(DEST) + "; ldc " + Hex(WIDTH) + "; " +
         copy + KEEP_REGISTERS;
}

std::string Message(const char* direction, uint32_t buffer) {
  return "ldc " + Hex(buffer) + "; ldc " + Hex(CHANNEL) + "; ldc " + Hex(COUNT) + "; " + direction +
         KEEP_REGISTERS;
}

// The region's bytes as an image, offset 0 at SOURCE.
using TImage = std::vector<uint8_t>;

void CopyRows(TImage& image, bool all, bool non_zero) {
  for (uint32_t row = 0; row < ROWS; ++row) {
    for (uint32_t i = 0; i < WIDTH; ++i) {
      uint8_t b = image[row * SOURCE_STRIDE + i];
      if (all || (b != 0) == non_zero) image[DEST - SOURCE + row * DEST_STRIDE + i] = b;
    }
  }
}

struct TOutcome {
  TImage Image;
  uint32_t Registers[3];
  uint32_t Wake, Due;   // the waker's clock when it ran, and the tick it was due
  uint64_t BusyCycles;  // the clock less the time skipped while everything waited
  uint32_t Status, Ereg;
};

struct TRow {
  const char* Name;
  uint32_t Pri;        // of the copying processes
  std::string First;   // at WORKSPACE, runs first
  std::string Second;  // at WORKSPACE2, or none
  uint32_t Copier;     // the workspace whose W@1..3 keep the copy's registers
  uint32_t Registers[3];
  uint32_t DelayUs;  // the waker's timer falls due inside the copy
  std::function<void(TImage&)> Expect;
};

TOutcome RunRow(const TRow& row, uint32_t delay_us) {
  TMachine m;
  TMemory memory = m.Processor.Memory();
  for (uint32_t i = 0; i < REGION; ++i) {
    memory.SetByte(SOURCE + i, i < COUNT ? static_cast<uint8_t>(i * 7 + 1) : 0xEE);
  }
  m.SetWord(CHANNEL, NOT_PROCESS);
  m.Start(Waker(delay_us), HIGH, CODE3, WORKSPACE3);
  m.Start(row.First, row.Pri, CODE, WORKSPACE);
  if (!row.Second.empty()) m.Start(row.Second, row.Pri, CODE2, WORKSPACE2);
  uint64_t skipped = 0;
  for (int round = 0; round < 1000 && !m.Processor.Halted(); ++round) {
    m.Run(20000);
    if (m.Processor.HasWork()) continue;
    uint64_t due = m.Processor.NextTimerDueCycles();
    if (due == UINT64_MAX) break;
    if (due > m.Processor.Cycles()) skipped += due - m.Processor.Cycles();
    m.Processor.AdvanceTo(due);
  }
  EXPECT_FALSE(m.Processor.HasWork()) << row.Name << ": every process stopped";
  TOutcome o;
  o.Image.assign(memory.Block(SOURCE, REGION), memory.Block(SOURCE, REGION) + REGION);
  for (uint32_t i = 0; i < 3; ++i) o.Registers[i] = m.Word(row.Copier + 4 * (i + 1));
  o.Wake = m.Word(WORKSPACE3 + 8);
  o.Due = m.Word(WORKSPACE3 + 4) + delay_us + 1;  // tin waits until the clock is after its time
  o.BusyCycles = m.Processor.Cycles() - skipped;
  o.Status = m.Word(STATUS_INT_SAVE_LOC);
  o.Ereg = m.Word(EREG_INT_SAVE_LOC);
  return o;
}

TEST(BlockCopies, AHighPriorityTimerInterruptsTheCopyWhichGoesOnWhereItStopped) {
  auto move = [](uint32_t to) {
    return [to](TImage& image) { std::memmove(&image[to - SOURCE], &image[0], COUNT); };
  };
  TRow rows[] = {
      {"move", LOW, Move(DEST, SOURCE), "", WORKSPACE, {COUNT, DEST, SOURCE}, 0x1000, move(DEST)},
      {"move onto itself shifted up (copied from the top down)",
       LOW,
       Move(SOURCE + 0x1234, SOURCE),
       "",
       WORKSPACE,
       {COUNT, SOURCE + 0x1234, SOURCE},
       0x1000,
       move(SOURCE + 0x1234)},
      {"move2dall",
       LOW,
       Move2d("move2dall"),
       "",
       WORKSPACE,
       {WIDTH, DEST, SOURCE},
       0x2000,
       [](TImage& image) { CopyRows(image, true, false); }},
      {"move2dnonzero",
       LOW,
       Move2d("move2dnonzero"),
       "",
       WORKSPACE,
       {WIDTH, DEST, SOURCE},
       0x2000,
       [](TImage& image) { CopyRows(image, false, true); }},
      {"out waits, then in copies: the timer inside the in's copy",
       LOW,
       Message("out", SOURCE),
       Message("in", DEST),
       WORKSPACE2,
       {COUNT, CHANNEL, DEST},
       0x2800,
       move(DEST)},
      {"in waits, then out copies: the timer inside the out's copy",
       LOW,
       Message("in", DEST),
       Message("out", SOURCE),
       WORKSPACE2,
       {COUNT, CHANNEL, SOURCE},
       0x2800,
       move(DEST)},
      {"out waits: the timer inside the time the first to arrive spends",
       LOW,
       Message("out", SOURCE),
       Message("in", DEST),
       WORKSPACE2,
       {COUNT, CHANNEL, DEST},
       0x1000,
       move(DEST)},
  };
  for (const TRow& row : rows) {
    TOutcome late = RunRow(row, LATE_US);
    TOutcome early = RunRow(row, row.DelayUs);
    TImage expected(REGION);
    for (uint32_t i = 0; i < REGION; ++i) {
      expected[i] = i < COUNT ? static_cast<uint8_t>(i * 7 + 1) : 0xEE;
    }
    row.Expect(expected);
    EXPECT_TRUE(early.Image == expected) << row.Name << ": the bytes after the interrupted copy";
    EXPECT_TRUE(late.Image == expected) << row.Name << ": the bytes after the copy alone";
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(early.Registers[i], row.Registers[i]) << row.Name << ": register " << i;
      EXPECT_EQ(late.Registers[i], row.Registers[i]) << row.Name << ": register " << i;
    }
    EXPECT_GE(early.Wake, early.Due) << row.Name;
    EXPECT_LE(early.Wake, early.Due + 1) << row.Name << ": the waker runs on its tick";
    EXPECT_EQ(early.Status, 1u) << row.Name << ": preempted inside the copy";
    EXPECT_EQ(early.BusyCycles, late.BusyCycles) << row.Name << ": the copy took its own cycles";
  }
}

TEST(BlockCopies, AHighPriorityCopyIsNotInterruptedByHighPriority) {
  TMachine m;
  m.Start(Waker(0x1000), HIGH, CODE3, WORKSPACE3);
  m.Start(Move(DEST, SOURCE), HIGH, CODE, WORKSPACE);
  for (int round = 0; round < 20; ++round) m.Run(20000);
  EXPECT_EQ(m.Word(WORKSPACE + 4), COUNT) << "the move finished";
  uint32_t late = m.Word(WORKSPACE3 + 8) - (m.Word(WORKSPACE3 + 4) + 0x1000 + 1);
  EXPECT_GT(late, 2000u) << "the waker waited for the rest of the copy";
}

// On the wall clock the network gives each slice the time; a copy longer than the slice stops at
// its end, so the next slice's time wakes the timer and preempts inside the copy.
TEST(BlockCopies, OnTheWallClockTheNextSliceInterruptsTheCopy) {
  TMachine m(false);
  uint64_t now = TProcessor::WallClockUs() + 1'000'000;
  m.Processor.SetWallClock(now);
  for (uint32_t i = 0; i < COUNT; i += 4) m.SetWord(SOURCE + i, i);
  m.Start(Waker(100), HIGH, CODE3, WORKSPACE3);
  m.Start(Move(DEST, SOURCE), LOW, CODE, WORKSPACE);
  m.Run(20000);
  EXPECT_EQ(m.Processor.Copy().Kind, TCopyKind::MOVE) << "the move goes on in the next slice";
  m.Processor.SetWallClock(now + 101);
  m.Run(20000);
  EXPECT_EQ(m.Word(WORKSPACE3 + 8) - m.Word(WORKSPACE3 + 4), 101u) << "woken on its tick";
  EXPECT_EQ(m.Word(STATUS_INT_SAVE_LOC), 1u);
  uint32_t left = m.Word(EREG_INT_SAVE_LOC);
  EXPECT_GT(left, 0u);
  EXPECT_LT(left, COUNT);
  for (int round = 0; round < 100 && m.Processor.HasWork(); ++round) m.Run(20000);
  EXPECT_EQ(m.Word(WORKSPACE + 4), COUNT) << "the move finished";
  for (uint32_t i = 0; i < COUNT; i += 4) {
    if (m.Word(DEST + i) != i) {
      ADD_FAILURE() << "byte " << i << " of the destination";
      break;
    }
  }
}

TEST(BlockCopies, ThePostMortemShowsTheCopyAProcessIsInside) {
  TNetwork network(TNetworkConfig{1, 1u << 20, true, {}});
  TProcessor& p = network.Processor(0);
  auto load = [&p](uint32_t at, const std::string& source) {
    std::vector<uint8_t> code = Assemble(source);
    for (size_t i = 0; i < code.size(); ++i)
      p.Memory().SetByte(at + static_cast<uint32_t>(i), code[i]);
  };
  load(CODE3, "ldtimer; adc 0x600; tin; ldc 0; adc 1; j -3");  // then counts forever
  load(CODE, Move(DEST, SOURCE));
  p.StartProcess(CODE3, WORKSPACE3, HIGH);
  p.StartProcess(CODE, WORKSPACE, LOW);
  network.Step();  // 1 ms into the move
  std::string report = PostMortem(network, nullptr);
  EXPECT_NE(report.find("Wptr 80004000 (low)"), std::string::npos) << report;
  EXPECT_NE(report.find("\n  inside a block copy: "), std::string::npos) << report;
  EXPECT_NE(report.find(" bytes left of the row to 80060000, 0 rows after it\n"), std::string::npos)
      << report;
  network.Step();  // the timer falls due at 1.5 ms
  report = PostMortem(network, nullptr);
  EXPECT_NE(report.find("Wptr 80006000 (high)"), std::string::npos) << report;
  EXPECT_NE(report.find("preempted: W=80004000"), std::string::npos) << report;
  EXPECT_NE(report.find("\n    inside a block copy: "), std::string::npos) << report;
}

}  // namespace
}  // namespace transputer
