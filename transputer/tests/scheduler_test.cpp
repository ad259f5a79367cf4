// The scheduler, channels, ALT and timers on the deterministic clock: small programs of several
// processes on one processor, and what memory and the registers show afterwards.
#include <gtest/gtest.h>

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

// Runs short assembly programs as processes on one simulated processor and checks the memory words
// and registers they leave behind. Small helpers return source text for common steps, such as
// storing a constant, sending on a channel or performing a whole ALT, and the tests join these
// with plain source. A test starts its processes, then runs the machine directly or through
// Settle, which also skips idle time. Starting order matters: between processes of equal priority,
// the one started first is expected to run first.
constexpr uint32_t CHANNEL2 = DATA + 0x104;

std::string Hex(uint32_t v) {
  // The longest result, "0x" with eight digits and the terminator, takes 11 bytes.
  char s[16];
  std::snprintf(s, sizeof s, "0x%x", v);
  return s;
}

// Runs until nothing can run, letting time pass to the next timer while every process waits.
void Settle(TMachine& m, uint64_t max_cycles = 2'000'000) {
  // The round limit ends the run even when a process loops forever, as many of these programs do:
  // 100000 cycles give 5 + 16 = 21 rounds. Time skipped by AdvanceTo does not count against it.
  for (uint64_t round = 0; round < max_cycles / 20000 + 16 && !m.Processor.Halted(); ++round) {
    m.Run(20000);
    if (!m.Processor.HasWork()) {
      uint64_t due = m.Processor.NextTimerDueCycles();
      // No process can run and no timer is due, so nothing further can happen.
      if (due == UINT64_MAX) return;
      m.Processor.AdvanceTo(due);
    }
  }
}

// Stores the value of A at the address (and leaves the stack alone otherwise).
std::string Mark(uint32_t address, uint32_t value) {
  // stnl takes the address from A and the value from B, so the constant is pushed first. The
  // register stack is three deep: of its earlier contents only the old A survives the two pushes,
  // and it is back in A afterwards.
  return "ldc " + Hex(value) + "; ldc " + Hex(address) + "; stnl 0";
}

TEST(Channels, InternalChannelCopiesWhicheverSideComesFirst) {
  for (bool output_first : {true, false}) {
    SCOPED_TRACE(output_first ? "output first" : "input first");
    TMachine m;
    // A channel word must start as NOT_PROCESS; other contents would be taken for the descriptor
    // of a process already waiting there.
    m.SetWord(CHANNEL, NOT_PROCESS);
    m.SetWord(DATA, 0x44332211);
    m.SetWord(DATA + 4, 0x88776655);
    // out and in take the byte count from A, the channel from B and the buffer address from C,
    // hence the order of the pushes. Six bytes are one full word and half of the next.
    std::string out =
        "ldc " + Hex(DATA) + "; ldc " + Hex(CHANNEL) + "; ldc 6; out; " + Mark(DATA + 0x40, 1);
    std::string in = "ldc " + Hex(DATA + 0x20) + "; ldc " + Hex(CHANNEL) + "; ldc 6; in; " +
                     Mark(DATA + 0x44, 1);
    m.Start(output_first ? out : in, LOW, CODE, WORKSPACE);
    m.Start(output_first ? in : out, LOW, CODE2, WORKSPACE2);
    Settle(m, 100000);
    EXPECT_EQ(m.Word(DATA + 0x20), 0x44332211u);
    // Words are little-endian, so bytes five and six of the message, 0x55 and 0x66, read back as
    // 0x6655.
    EXPECT_EQ(m.Word(DATA + 0x24) & 0xFFFF, 0x6655u);
    EXPECT_EQ(m.Word(DATA + 0x24) >> 16, 0u) << "only the count's bytes are copied";
    EXPECT_EQ(m.Word(DATA + 0x40), 1u) << "the outputter went on";
    EXPECT_EQ(m.Word(DATA + 0x44), 1u) << "the inputter went on";
    EXPECT_EQ(m.Word(CHANNEL), NOT_PROCESS) << "the channel is empty again";
  }
}

TEST(Channels, OutwordAndOutbyteStageTheValueInWorkspaceWordZero) {
  TMachine m;
  m.SetWord(CHANNEL, NOT_PROCESS);
  m.SetWord(CHANNEL2, NOT_PROCESS);
  // outword and outbyte take the value from A and the channel from B, so here the channel is
  // pushed first. The constant 0x1AB is wider than a byte, to show that only 0xAB is sent.
  m.Start("ldc " + Hex(CHANNEL) + "; ldc 0x12345678; outword; ldc " + Hex(CHANNEL2) +
              "; ldc 0x1AB; outbyte",
          LOW, CODE, WORKSPACE);
  m.Start("ldc " + Hex(DATA) + "; ldc " + Hex(CHANNEL) + "; ldc 4; in; ldc " + Hex(DATA + 4) +
              "; ldc " + Hex(CHANNEL2) + "; ldc 1; in",
          LOW, CODE2, WORKSPACE2);
  Settle(m, 100000);
  EXPECT_EQ(m.Word(DATA), 0x12345678u);
  EXPECT_EQ(m.Word(DATA + 4), 0xABu);
  // The whole word is replaced: storing just the byte over the earlier 0x12345678 would leave
  // 0x123456AB.
  EXPECT_EQ(m.Word(WORKSPACE), 0xABu) << "W@0 holds the last value sent";
}

// ALT over two channels and (optionally) a timer; the branch taken leaves its number in A.
// Branch k is "ldc k; j -2" at offset 3k after altend.
std::string Alt(bool with_timer, uint32_t timeout_us) {
  std::string s;
  // The timeout is added to the ldtimer reading, so it counts ticks of the running priority's
  // clock. The sum is kept in W@1 because enbt and dist both need it and the registers do not
  // survive the wait; W@0 is taken by the ALT for the selected branch offset.
  if (with_timer)
    s += "ldtimer; adc " + std::to_string(timeout_us) + "; stl 1; talt; ";
  else
    s += "alt; ";
  s += "ldc " + Hex(CHANNEL) + "; ldc 1; enbc; ldc " + Hex(CHANNEL2) + "; ldc 1; enbc; ";
  if (with_timer)
    s += "ldl 1; ldc 1; enbt; taltwt; ";
  else
    s += "altwt; ";
  // Each disable takes the branch offset from A, the guard from B and the channel or time from C.
  // The offsets 0, 3 and 6 must match the branch layout below: ldc is one byte and j -2, which
  // needs a prefix, is two.
  s += "ldc " + Hex(CHANNEL) + "; ldc 1; ldc 0; disc; ldc " + Hex(CHANNEL2) +
       "; ldc 1; ldc 3; disc; ";
  if (with_timer) s += "ldl 1; ldc 1; ldc 6; dist; ";
  s += "altend; ldc 0; j -2; ldc 1; j -2; ldc 2";
  return s;
}

std::string Send(uint32_t channel) {
  // The ALT programs never input the message, so a process running this stays blocked in out even
  // after its guard is chosen.
  return "ldc " + Hex(DATA) + "; ldc " + Hex(channel) + "; ldc 4; out";
}

TEST(Alt, SelectsTheReadyGuard) {
  struct TRow {
    const char* Name;
    bool Timer;
    bool AltFirst;  // the ALT waits before the output arrives
    int Channel;    // the channel that gets an output: 1, 2 or 0 for none
    uint32_t Branch;
  } rows[] = {
      {"output already waiting", false, false, 2, 1},
      {"output wakes the waiting ALT", false, true, 2, 1},
      {"first channel", false, true, 1, 0},
      {"channel before the timeout", true, true, 1, 0},
      {"timeout with no output", true, true, 0, 2},
      {"ready at enabling with a timer", true, false, 2, 1},
  };
  for (const TRow& row : rows) {
    TMachine m;
    m.SetWord(CHANNEL, NOT_PROCESS);
    m.SetWord(CHANNEL2, NOT_PROCESS);
    std::string alt = Alt(row.Timer, 10);
    std::string send = row.Channel == 0 ? "stopp" : Send(row.Channel == 1 ? CHANNEL : CHANNEL2);
    m.Start(row.AltFirst ? alt : send, LOW, CODE, WORKSPACE);
    m.Start(row.AltFirst ? send : alt, LOW, CODE2, WORKSPACE2);
    uint32_t alt_workspace = row.AltFirst ? WORKSPACE : WORKSPACE2;
    Settle(m, 400000);
    // The ALT process ends in its branch's loop; find its A through its workspace.
    TRegisters& r = m.Regs();
    if (r.W == alt_workspace) {
      EXPECT_EQ(r.A, row.Branch) << row.Name;
    } else {
      ADD_FAILURE() << row.Name << ": the ALT process is not the one running";
    }
    // Only the channel without an output can be checked for this, as the other still holds the
    // descriptor of the blocked sender.
    EXPECT_EQ(m.Word(row.Channel == 1 ? CHANNEL2 : CHANNEL), NOT_PROCESS)
        << row.Name << ": the other guard's channel is disabled";
    // When a channel wins over the timeout, dist has to take the process off the timer queue, or
    // it would later be woken from a wait it has left.
    EXPECT_EQ(m.Processor.NextTimerDueUs(), -1) << row.Name << ": nothing left on the timer queue";
  }
}

TEST(Alt, SkipGuardAndPriorityByDisableOrder) {
  // Both a SKIP guard and a ready channel: the first disabled ready guard wins.
  TMachine m;
  m.SetWord(CHANNEL, NOT_PROCESS);
  m.Start(Send(CHANNEL), LOW, CODE2, WORKSPACE2);
  m.Run();  // the output waits on the channel
  // disc comes before diss although enbs came before enbc. It finds its guard ready and selects
  // offset 3, which is the branch "ldc 1"; diss then finds a choice already made and leaves it
  // alone.
  m.Start("alt; ldc 1; enbs; ldc " + Hex(CHANNEL) + "; ldc 1; enbc; altwt; ldc " + Hex(CHANNEL) +
              "; ldc 1; ldc 3; disc; ldc 1; ldc 0; diss; altend; ldc 0; j -2; ldc 1; j -2",
          LOW, CODE, WORKSPACE);
  Settle(m, 100000);
  EXPECT_EQ(m.Regs().W, WORKSPACE);
  EXPECT_EQ(m.Regs().A, 1u) << "the channel was disabled first";
  // Selecting a guard does not transfer anything, so the sender's descriptor stays in the channel
  // word.
  EXPECT_NE(m.Word(CHANNEL), NOT_PROCESS) << "the outputter still waits for a later input";
}

TEST(Timers, TinWaitsUntilTheClockIsAfterTheTime) {
  struct TRow {
    const char* Name;
    uint32_t Pri;
    int32_t Delay;
    // tin resumes once the clock is past the requested time, not equal to it, so the least wait is
    // Delay + 1: 50 gives 51. The upper bounds leave room for the instructions around tin.
    uint32_t MinWait, MaxWait;  // in clock ticks of the priority
  } rows[] = {
      {"high priority, 50 us", HIGH, 50, 51, 53},
      {"low priority, 3 ticks", LOW, 3, 4, 5},
      {"time in the past does not wait", HIGH, -5, 0, 1},
      {"one tick ahead waits until after it", HIGH, 1, 2, 3},
  };
  for (const TRow& row : rows) {
    TMachine m;
    m.Start("ldtimer; stl 1; ldl 1; adc " + std::to_string(row.Delay) + "; tin; ldtimer; stl 2",
            row.Pri);
    Settle(m);
    // W@1 holds the clock before the wait and W@2 the clock after it; unsigned subtraction stays
    // correct if the clock wraps between them.
    uint32_t waited = m.Word(WORKSPACE + 8) - m.Word(WORKSPACE + 4);
    EXPECT_GE(waited, row.MinWait) << row.Name;
    EXPECT_LE(waited, row.MaxWait) << row.Name;
  }
}

// Each waker stores the shared counter's value in its slot and increments it.
std::string TakeTurn(uint32_t slot) {
  // dup keeps a copy of the counter, because stnl pops both the address and the value. The load,
  // increment and store are not atomic, so the callers run at high priority, where no other
  // process can come in between.
  return "ldc " + Hex(DATA) + "; ldnl 0; dup; ldc " + Hex(slot) + "; stnl 0; adc 1; ldc " +
         Hex(DATA) + "; stnl 0";
}

TEST(Timers, QueueWakesInTimeOrderAndSttimerSetsBothClocks) {
  TMachine m;
  m.SetWord(DATA, 0);
  m.Start(
      "ldc 1000; sttimer; ldtimer; stl 1; ldl 1; adc 30; tin; " + TakeTurn(DATA + 4) + "; stopp",
      HIGH, CODE, WORKSPACE);
  // This joins the queue ahead of the first process, due at about 1010 against 1030, and the next
  // one goes between them at about 1020. Insertion at the front and in the middle are both
  // covered, and the expected turns are 0, 1 and 2 in order of time, not of starting.
  m.Start("ldtimer; adc 10; tin; " + TakeTurn(DATA + 8) + "; stopp", HIGH, CODE2, WORKSPACE2);
  m.Start("ldtimer; adc 20; tin; " + TakeTurn(DATA + 12) + "; stopp", HIGH, CODE3, WORKSPACE3);
  Settle(m);
  EXPECT_EQ(m.Word(WORKSPACE + 4), 1000u) << "sttimer set the clock";
  EXPECT_EQ(m.Word(DATA + 8), 0u);
  EXPECT_EQ(m.Word(DATA + 12), 1u);
  EXPECT_EQ(m.Word(DATA + 4), 2u);
  EXPECT_EQ(m.Word(TPTR_LOC_0), NOT_PROCESS);
}

TEST(Scheduler, HighPriorityPreemptsLowAndTheSaveAreaHoldsItsContext) {
  TMachine m;
  // Low: counts in A forever. High: waits 100 us, then records and stops.
  m.Start("ldc 0; adc 1; j -3", LOW, CODE, WORKSPACE);
  m.Start("ldtimer; adc 100; tin; " + Mark(DATA, 7) + "; stopp", HIGH, CODE2, WORKSPACE2);
  m.Run(2000);  // the high process runs first (it is queued while low runs) and waits
  m.Run(20000);
  EXPECT_EQ(m.Word(DATA), 7u);
  // A process descriptor is the workspace address with the priority in its lowest bit.
  EXPECT_EQ(m.Word(WDESC_INT_SAVE_LOC), WORKSPACE | LOW);
  uint32_t saved_iptr = m.Word(IPTR_INT_SAVE_LOC);
  // ldc 0 is at CODE, adc 1 at CODE + 1 and the two-byte j -3 at CODE + 2, which jumps back to
  // CODE + 1. CODE + 3 is not accepted, because an interrupt must not separate a prefix from its
  // instruction.
  EXPECT_TRUE(saved_iptr == CODE + 1 || saved_iptr == CODE + 2) << std::hex << saved_iptr;
  EXPECT_EQ(m.Regs().W, WORKSPACE) << "the low process resumed";
  EXPECT_EQ(m.Regs().Pri, LOW);
  EXPECT_GT(m.Regs().A, m.Word(AREG_INT_SAVE_LOC)) << "and went on counting from its saved A";
}

TEST(Scheduler, TimeslicesLowPriorityButNeverHigh) {
  // Two processes each counting in their W@1 in a loop closed by j.
  const char* loop = "ldl 1; adc 1; stl 1; j -5";
  for (uint32_t pri : {LOW, HIGH}) {
    TMachine m;
    m.Start(loop, pri, CODE, WORKSPACE);
    m.Start(loop, pri, CODE2, WORKSPACE2);
    m.Run(400000);
    if (pri == LOW) {
      EXPECT_GT(m.Word(WORKSPACE + 4), 1000u);
      EXPECT_GT(m.Word(WORKSPACE2 + 4), 1000u) << "the second low process got slices";
    } else {
      EXPECT_GT(m.Word(WORKSPACE + 4), 1000u);
      EXPECT_EQ(m.Word(WORKSPACE2 + 4), 0u) << "high priority is not timesliced";
    }
  }
}

TEST(Scheduler, DeterministicRunsRepeatExactly) {
  // Two timesliced low-priority counters and a high-priority process waking every 300 us.
  auto run = [](TMachine& m) {
    const char* loop = "ldl 1; adc 1; stl 1; j -5";
    m.Start(loop, LOW, CODE, WORKSPACE);
    m.Start(loop, LOW, CODE2, WORKSPACE2);
    // j -12 covers the whole program: ldtimer 2 bytes, adc 300 3, tin 2, the three counting
    // instructions 3 and the jump itself 2.
    m.Start("ldtimer; adc 300; tin; ldl 1; adc 1; stl 1; j -12", HIGH, CODE3, WORKSPACE3);
    for (int i = 0; i < 50; ++i) m.Run(20000);
  };
  TMachine first, second;
  run(first);
  run(second);
  for (uint32_t w : {WORKSPACE, WORKSPACE2, WORKSPACE3}) {
    EXPECT_EQ(first.Word(w + 4), second.Word(w + 4)) << std::hex << w;
    EXPECT_GT(first.Word(w + 4), 0u) << std::hex << w;
  }
  // 50 ms of 20 MHz cycles: a wake-up every 300 us, even while low priority computes.
  EXPECT_GE(first.Word(WORKSPACE3 + 4), 160u);
  // Each round reads the clock anew and waits at least 301 us, so 50000 / 301 allows about 166
  // rounds. The lower bound of 160 tolerates some 312 us per round.
  EXPECT_LE(first.Word(WORKSPACE3 + 4), 167u);
  EXPECT_EQ(first.Regs().I, second.Regs().I);
  EXPECT_EQ(first.Processor.Cycles(), second.Processor.Cycles());
}

TEST(Scheduler, StartpEndpRunpStopp) {
  {
    SCOPED_TRACE("startp starts the code after next + B at the current priority");
    TMachine m;
    // startp takes the workspace from A and the code offset from B. The offset 2 skips the
    // two-byte stopp, so the parent stops and only the new process reaches the store.
    m.Start("ldc 2; ldc " + Hex(WORKSPACE2) + "; startp; stopp; " + Mark(DATA, 5), HIGH);
    Settle(m, 10000);
    EXPECT_EQ(m.Word(DATA), 5u);
    EXPECT_EQ(m.Processor.Fptr(HIGH), NOT_PROCESS);
  }
  {
    SCOPED_TRACE("endp: the last of two branches continues as the successor");
    TMachine m;
    constexpr uint32_t JOIN = DATA + 0x200;
    // endp expects the successor's Iptr in word 0 of the join workspace and the number of branches
    // still running in word 1. The first endp lowers 2 to 1; the second finds 1 and continues as
    // the successor without lowering it, so 1 remains at the end.
    m.SetWord(JOIN, CODE3);
    m.SetWord(JOIN + 4, 2);
    m.Start("ldc " + Hex(JOIN) + "; endp", LOW, CODE, WORKSPACE);
    m.Start("ldc " + Hex(JOIN) + "; endp", LOW, CODE2, WORKSPACE2);
    m.Load(CODE3, Assemble("ldc 7; j -2"));
    Settle(m, 10000);
    EXPECT_EQ(m.Regs().W, JOIN);
    EXPECT_EQ(m.Regs().I, CODE3 + 1);
    EXPECT_EQ(m.Regs().A, 7u);
    EXPECT_EQ(m.Word(JOIN + 4), 1u);
  }
  {
    SCOPED_TRACE("stopp, then runp of its descriptor restarts it after the stopp");
    TMachine m;
    m.Start("stopp; " + Mark(DATA, 9) + "; stopp", LOW, CODE, WORKSPACE);
    m.Run();
    EXPECT_EQ(m.Word(DATA), 0u);
    EXPECT_FALSE(m.Processor.HasWork());
    // stopp saved the Iptr below the workspace, so the descriptor is all runp needs. Its priority
    // bit puts the process back at low priority although the caller runs at high.
    m.Start("ldc " + Hex(WORKSPACE | LOW) + "; runp; stopp", HIGH, CODE2, WORKSPACE2);
    Settle(m, 10000);
    EXPECT_EQ(m.Word(DATA), 9u);
  }
}

TEST(Scheduler, QueueRegistersAreProgrammable) {
  TMachine m;
  // saveh stores the front and back pointers in two consecutive words. The made-up front pointer
  // must be replaced by mint, which equals NOT_PROCESS, before the scheduler could take 0x80005000
  // for a real process.
  m.Start("ldc 0x80005000; sthf; ldc 0x80005000; sthb; ldc " + Hex(DATA) +
          "; saveh; mint; sthf; ldc " + Hex(DATA + 8) + "; savel");
  m.Run();
  EXPECT_EQ(m.Word(DATA), 0x80005000u);
  EXPECT_EQ(m.Word(DATA + 4), 0x80005000u);
  EXPECT_EQ(m.Word(DATA + 8), NOT_PROCESS);
}

TEST(Errors, HaltOnErrorStopsTheProcessorAndStoperrTheProcess) {
  {
    TMachine m;
    m.Start("sethalterr; seterr; ldc 1");
    m.Run();
    EXPECT_TRUE(m.Processor.Halted());
    EXPECT_TRUE(m.Regs().Error);
    // sethalterr and seterr are two bytes each, so the Iptr points just past seterr and ldc 1 has
    // not run.
    EXPECT_EQ(m.Regs().I, CODE + 4) << "halted after seterr";
  }
  {
    TMachine m;
    m.Start("seterr; sethalterr");
    m.Run();
    EXPECT_TRUE(m.Processor.Halted()) << "sethalterr with the flag already set";
  }
  {
    TMachine m;
    m.Start("seterr; stoperr; " + Mark(DATA, 1));
    m.Run();
    EXPECT_FALSE(m.Processor.Halted());
    EXPECT_FALSE(m.Processor.HasWork()) << "stoperr stopped the process";
    // The word below the workspace is where a descheduled process keeps its Iptr; CODE + 4 is just
    // after the two-byte seterr and stoperr.
    EXPECT_EQ(m.Word(WORKSPACE - 4), CODE + 4) << "its Iptr is kept for a restart";
    EXPECT_EQ(m.Word(DATA), 0u);
  }
  {
    TMachine m;
    m.Start("stoperr; " + Mark(DATA, 1));
    m.Run();
    EXPECT_EQ(m.Word(DATA), 1u) << "no error: stoperr does nothing";
  }
}

TEST(Errors, FetchOutsideMemoryHaltsWithTheErrorFlag) {
  TMachine m;
  // gcall exchanges A with the Iptr, which makes the next fetch come from 0x10000000.
  m.Start("ldc 0x10000000; gcall");
  m.Run();
  EXPECT_TRUE(m.Processor.Halted());
  EXPECT_TRUE(m.Regs().Error);
}

TEST(Memory, AccessOutsideMemoryReadsZeroAndDropsWrites) {
  TMachine m;
  m.Start("ldc 0x7FFFFFF0; ldnl 0; stl 1; ldc 5; ldc 0x10; stnl 0; ldc 0x10; lb; stl 2");
  // Both result words start as nonzero, so reading 0 later proves that the program stored a 0
  // there and did not just leave them untouched.
  m.SetWord(WORKSPACE + 4, 0xFFFF);
  m.SetWord(WORKSPACE + 8, 0xFFFF);
  m.Run();
  EXPECT_EQ(m.Word(WORKSPACE + 4), 0u);
  EXPECT_EQ(m.Word(WORKSPACE + 8), 0u);
  EXPECT_FALSE(m.Regs().Error);
}

TEST(Debugging, BreakSwapsWithTheStoredContextAndJ0BreaksWhenEnabled) {
  for (const char* trigger : {"break", "setj0break; j 0"}) {
    TMachine m;
    // break exchanges the running Wptr and Iptr with these two words, so they must describe a
    // runnable process beforehand. Afterwards the first of them holds the interrupted workspace.
    m.SetWord(MEM_START + 8, WORKSPACE2);  // the low-priority breakpoint context
    m.SetWord(MEM_START + 12, CODE2);
    m.Load(CODE2, Assemble(Mark(DATA, 3) + "; j -2"));
    m.Start(trigger);
    m.Run();
    EXPECT_EQ(m.Word(DATA), 3u) << trigger;
    EXPECT_EQ(m.Regs().W, WORKSPACE2) << trigger;
    EXPECT_EQ(m.Word(MEM_START + 8), WORKSPACE) << trigger;
  }
  TMachine m;
  // testj0break pushes the flag, first 0 and then 1, and ldc 4 pushes both down, which leaves A =
  // 4, B = 1 and C = 0.
  m.Start("testj0break; setj0break; testj0break; clrj0break; j 0; ldc 4");
  m.Run();
  EXPECT_EQ(m.Regs().A, 4u) << "j 0 is a plain jump again";
  EXPECT_EQ(m.Regs().B, 1u);
  EXPECT_EQ(m.Regs().C, 0u);
}

TEST(Timers, DisabledTimerQueueWakesNothingUntilEnabledAgain) {
  for (uint32_t pri : {HIGH, LOW}) {
    const char* suffix = pri == HIGH ? "h" : "l";
    TMachine m;
    m.Start(std::string("timerdisable") + suffix + "; ldtimer; adc 2; tin; " + Mark(DATA, 1) +
                "; stopp",
            pri);
    Settle(m, 100000);
    EXPECT_EQ(m.Word(DATA), 0u) << suffix;
    // The process is still linked into its priority's timer queue, so enabling the queue is enough
    // to wake it.
    EXPECT_NE(m.Word(pri == HIGH ? TPTR_LOC_0 : TPTR_LOC_1), NOT_PROCESS) << suffix;
    // The priority read by ldpri is 0 here, the same as an untouched word, so 5 is added to show
    // that the store took place.
    m.Start(std::string("timerenable") + suffix + "; ldpri; adc 5; stl 1; stopp", HIGH, CODE2,
            WORKSPACE2);
    Settle(m, 100000);
    EXPECT_EQ(m.Word(DATA), 1u) << suffix;
    EXPECT_EQ(m.Word(WORKSPACE2 + 4), HIGH + 5) << "ldpri at high priority";
  }
}

}  // namespace
}  // namespace transputer
