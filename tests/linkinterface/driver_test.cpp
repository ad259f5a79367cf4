/*
 * Runs the port driver against a simulated board that scripts status and input and logs register
 * accesses, then compares that log with the exact sequence expected, so the order of accesses
 * counts as much as their values. Building a TLinkInterface writes registers and sets the board's
 * base, so tests that judge a later operation's log clear it after construction. A stalled
 * transfer halts the program; HaltOf turns that halt into a value whose exit code can be checked.
 * A second board type adds block moves that bypass the registers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "linkinterface/linkinte.h"
#include "platform/runtime/ticks.h"
#include "tests/support/halt.h"
#include "tests/support/simboard.h"

namespace {

// Shorthand for expected accesses. In a read, the value is what the board is expected to answer,
// so a row pins the status the driver saw as well as the port.
TPortAccess W(uint16_t port, uint8_t value) { return {true, port, value}; }
TPortAccess R(uint16_t port, uint8_t value) { return {false, port, value}; }

// Gives one line per access, so a mismatch prints as a readable listing: W(0x151, 0x5A) becomes
// "out 151 5A". Even a four-digit port needs only 12 characters and the terminator, well within
// the buffer.
std::string Describe(const std::vector<TPortAccess>& accesses) {
  std::string text;
  char line[32];
  for (const TPortAccess& a : accesses) {
    std::snprintf(line, sizeof line, "%s %03X %02X\n", a.Write ? "out" : "in ", a.Port, a.Value);
    text += line;
  }
  return text;
}

const std::vector<TPortAccess> START_UP = {
    W(0x163, 0), W(0x152, 0), W(0x153, 0), W(0x164, 8), W(0x161, 0), W(0x160, 0),
};

TEST(PortDriver, StartUpWritesGoToTheDefaultBaseWhateverBaseFollows) {
  TSimBoard board;
  board.UseBase(0x300);  // jumpers elsewhere: the start-up writes still address 0x150
  TLinkInterface link(board);
  EXPECT_EQ(Describe(board.Accesses()), Describe(START_UP));
  // Construction moved the base from 0x300 back to 0x150. A base chosen before the link is built
  // is therefore lost, and SetPortAddresses has to come after it.
  EXPECT_EQ(board.Base(), 0x150);

  link.SetPortAddresses(0x300);
  EXPECT_EQ(board.Base(), 0x300);
  EXPECT_EQ(board.Accesses().size(), START_UP.size()) << "setting the base touches no register";
}

TEST(PortDriver, StartUpInstallsTheExitReport) {
  TSimBoard board;
  TLinkInterface link(board);
  testing::internal::CaptureStderr();
  // No transfer takes place: the halt is raised directly, so the message depends on what building
  // the link set up. The capture must already be running, because the report is written while
  // RunProgram ends the program.
  EXPECT_EQ(RunProgram([] { Halt(LINK_OUTPUT_SLOW_ERROR); }), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Slow Output Link Error\n");
}

// Each operation's accesses, at the default base and at another one.
TEST(PortDriver, RegistersDeriveFromTheBase) {
  struct TRow {
    uint16_t Base;
    std::vector<TPortAccess> Expected;
  };
  // The rows differ only in base: input data is at +0, output data at +1, input status at +2,
  // output status at +3 and the error status at +0x10. For 0x300 the last gives 0x310.
  const TRow rows[] = {
      {0x150, {R(0x152, 1), R(0x160, 1), R(0x153, 1), W(0x151, 0x5A), R(0x152, 1), R(0x150, 0xA5)}},
      {0x300, {R(0x302, 1), R(0x310, 1), R(0x303, 1), W(0x301, 0x5A), R(0x302, 1), R(0x300, 0xA5)}},
  };
  for (const TRow& row : rows) {
    TSimBoard board;
    TLinkInterface link(board);
    link.SetPortAddresses(row.Base);
    board.ClearAccesses();
    const uint8_t in[1] = {0xA5};
    // Queued before the first poll so that the input status reads 1. LinkInputReady leaves the
    // byte in place, and GetBlock polls the status again before reading it, hence two reads of
    // base + 2.
    board.AddInput(in);
    EXPECT_TRUE(link.LinkInputReady());
    EXPECT_FALSE(link.LinkError());
    const uint8_t out = 0x5A;
    link.SendBlock(&out, 1);
    uint8_t got = 0;
    link.GetBlock(&got, 1);
    EXPECT_EQ(got, 0xA5);
    EXPECT_EQ(Describe(board.Accesses()), Describe(row.Expected)) << "base " << row.Base;
  }
}

TEST(PortDriver, OnlyBitZeroOfAStatusCounts) {
  struct TRow {
    const char* Name;
    uint8_t StatusByte;  // what both status registers read
    uint8_t ErrorByte;
    bool Ready;
    bool Error;
  };
  // The two senses are opposite: a set bit 0 means ready in a status register but no error in the
  // error register. So 0xFE, with seven bits set, is both not ready and an error.
  const TRow rows[] = {
      {"all bits set", 0xFF, 0xFF, true, false},
      {"all but bit 0", 0xFE, 0xFE, false, true},
      {"bit 0 alone", 0x01, 0x01, true, false},
      {"nothing", 0x00, 0x00, false, true},
  };
  for (const TRow& row : rows) {
    TSimBoard board;
    TLinkInterface link(board);
    board.SetStatusBytes(row.StatusByte, row.StatusByte);
    board.SetErrorByte(row.ErrorByte);
    EXPECT_EQ(link.LinkInputReady(), row.Ready) << row.Name;
    EXPECT_EQ(link.LinkError(), row.Error) << row.Name;
    const uint8_t byte = 7;
    // The output status has no query of its own here, so it is judged by its effect: a status that
    // stays not ready makes SendBlock give up and halt.
    auto halt = HaltOf([&] { link.SendBlock(&byte, 1); });
    EXPECT_EQ(halt.has_value(), !row.Ready) << row.Name << ": output status";
  }
}

// Waits are counted in status reads: a byte may come after 1001 failing reads, not after 1002.
TEST(PortDriver, ByteGivenUpAtTheThousandAndSecondFailingRead) {
  struct TRow {
    const char* Name;
    int NotReadyPolls;  // before each of two bytes
    bool GivenUp;
  };
  // The count restarts for each byte. In the second row the block survives 2002 failing reads in
  // total, because neither byte alone reaches 1002.
  const TRow rows[] = {
      {"ready at once", 0, false},
      {"after 1001 failing reads, each byte afresh", 1001, false},
      {"after 1002 failing reads", 1002, true},
  };
  for (const TRow& row : rows) {
    TSimBoard board;
    TLinkInterface link(board);
    const uint8_t first[1] = {1};
    const uint8_t second[1] = {2};
    board.AddInput(first, row.NotReadyPolls);
    board.AddInput(second, row.NotReadyPolls);
    uint8_t got[2] = {};
    auto halt = HaltOf([&] { link.GetBlock(got, 2); });
    ASSERT_EQ(halt.has_value(), row.GivenUp) << row.Name;
    if (halt)
      EXPECT_EQ(halt->ExitCode, LINK_INPUT_SLOW_ERROR) << row.Name;
    else
      EXPECT_EQ(got[0] + got[1] * 256, 0x0201) << row.Name;
  }
}

TEST(PortDriver, StalledLinkEndsTheProgramAfter1002StatusReads) {
  struct TRow {
    const char* Name;
    bool Output;
    int ExitCode;
    uint16_t StatusPort;
  };
  const TRow rows[] = {
      {"output never ready", true, LINK_OUTPUT_SLOW_ERROR, 0x153},
      {"input never arrives", false, LINK_INPUT_SLOW_ERROR, 0x152},
  };
  for (const TRow& row : rows) {
    TSimBoard board;
    TLinkInterface link(board);
    // Stalls the output rows; the input rows stall because nothing is queued.
    board.SetOutputReady(false);
    board.ClearAccesses();
    uint8_t block[4] = {1, 2, 3, 4};
    auto halt = HaltOf([&] { row.Output ? link.SendBlock(block, 4) : link.GetBlock(block, 4); });
    ASSERT_TRUE(halt) << row.Name;
    EXPECT_EQ(halt->ExitCode, row.ExitCode) << row.Name;
    // The block has four bytes, yet there are only 1002 reads: the driver halts on the first byte,
    // without trying the others or touching a data register.
    EXPECT_EQ(board.Accesses().size(), 1002u) << row.Name;
    // ASSERT stops at the first wrong access instead of reporting up to a thousand of them.
    for (const TPortAccess& a : board.Accesses()) ASSERT_EQ(a, R(row.StatusPort, 0)) << row.Name;
  }
}

TEST(PortDriver, EmptyBlockTouchesNoRegister) {
  TSimBoard board;
  TLinkInterface link(board);
  // With output not ready and no input queued, even a single poll would show in the log, and
  // waiting for a byte would end in a halt.
  board.SetOutputReady(false);
  board.ClearAccesses();
  uint8_t block[1] = {};
  link.SendBlock(block, 0);
  link.GetBlock(block, 0);
  EXPECT_TRUE(board.Accesses().empty());
}

// A board that holds some bytes for the block moves, handed over in runs of at most Run, and takes
// at most Room bytes of output that way; everything else goes through the simulated registers.
class THoldingBoard : public TSimBoard, public TBoardBlockMoves {
 public:
  std::vector<uint8_t> Held;
  // By default Run sets no limit, while Held is empty and Room is zero, so transfers use the
  // registers until a test changes these.
  size_t Run = SIZE_MAX;
  size_t Room = 0;
  std::vector<uint8_t> Taken;
  // Counts calls in both directions, including those that move nothing.
  int Calls = 0;
  std::vector<size_t> SentAtPacketEnds;  // bytes sent when each PacketSent came

  // Adds the bytes taken directly to those sent through the registers, so the total does not
  // depend on the route.
  void PacketSent() override { SentAtPacketEnds.push_back(Taken.size() + Sent().size()); }

  size_t TakeReadyInput(uint8_t* bytes, size_t count) override {
    ++Calls;
    // The smallest limit wins: a request for 4 with 2 held and no run limit moves 2. Bounding by
    // count protects the caller's buffer, and a result of 0 leaves the next byte to polling.
    const size_t n = std::min({count, Held.size(), Run});
    std::copy_n(Held.begin(), n, bytes);
    Held.erase(Held.begin(), Held.begin() + static_cast<ptrdiff_t>(n));
    return n;
  }
  size_t PutReadyOutput(const uint8_t* bytes, size_t count) override {
    ++Calls;
    const size_t n = std::min({count, Room, Run});
    Taken.insert(Taken.end(), bytes, bytes + n);
    // Room is used up for good, so once it reaches 0 later bytes go through the registers.
    Room -= n;
    return n;
  }
};

// Bytes a board holds move without a register access; the driver polls for the others, one by
// one, in their order within the block.
TEST(PortDriver, BytesTheBoardHoldsMoveBetweenThePolledOnes) {
  struct TRow {
    const char* Name;
    bool Output;
    std::vector<uint8_t> Held;  // input the board holds
    size_t Room;                // output the board takes without the registers
    size_t Run;
    std::vector<TPortAccess> Expected;
    int Calls;
  };
  // Calls shows that the driver asks the board again before each polled byte. With 2 of 4 bytes
  // held, one call moves both, then one empty call precedes each of the two polls, making 3. A
  // block that is complete causes no further call.
  const TRow rows[] = {
      {"input all held", false, {1, 2, 3, 4}, 0, SIZE_MAX, {}, 1},
      {"input held in runs of one", false, {1, 2, 3, 4}, 0, 1, {}, 4},
      {"input held, then polled",
       false,
       {1, 2},
       0,
       SIZE_MAX,
       {R(0x152, 1), R(0x150, 3), R(0x152, 1), R(0x150, 4)},
       3},
      {"input none held",
       false,
       {},
       0,
       SIZE_MAX,
       {R(0x152, 1), R(0x150, 1), R(0x152, 1), R(0x150, 2), R(0x152, 1), R(0x150, 3), R(0x152, 1),
        R(0x150, 4)},
       4},
      {"output all taken", true, {}, 4, SIZE_MAX, {}, 1},
      {"output partly taken",
       true,
       {},
       2,
       SIZE_MAX,
       {R(0x153, 1), W(0x151, 3), R(0x153, 1), W(0x151, 4)},
       3},
      {"output none taken",
       true,
       {},
       0,
       SIZE_MAX,
       {R(0x153, 1), W(0x151, 1), R(0x153, 1), W(0x151, 2), R(0x153, 1), W(0x151, 3), R(0x153, 1),
        W(0x151, 4)},
       4},
  };
  for (const TRow& row : rows) {
    THoldingBoard board;
    TLinkInterface link(board);
    board.ClearAccesses();
    board.Held = row.Held;
    board.Room = row.Room;
    board.Run = row.Run;
    std::vector<uint8_t> block = {1, 2, 3, 4};
    if (row.Output) {
      link.SendBlock(block.data(), 4);
      // Joining the two routes this way restores block order only because Room is spent first:
      // with Room 2, Taken holds 1, 2 and Sent holds 3, 4.
      std::vector<uint8_t> moved = board.Taken;
      moved.insert(moved.end(), board.Sent().begin(), board.Sent().end());
      EXPECT_EQ(moved, block) << row.Name;
    } else {
      // Where two bytes are held, only the remaining two are queued. Where all are held, the
      // queued block must stay unread, which the empty expected log confirms.
      const uint8_t scripted[] = {3, 4};
      board.AddInput(row.Held.size() == 2 ? std::span<const uint8_t>(scripted)
                                          : std::span<const uint8_t>(block));
      std::vector<uint8_t> got(4);
      link.GetBlock(got.data(), 4);
      EXPECT_EQ(got, block) << row.Name;
    }
    EXPECT_EQ(Describe(board.Accesses()), Describe(row.Expected)) << row.Name;
    EXPECT_EQ(board.Calls, row.Calls) << row.Name;
  }
}

// A board that holds output back is told once the whole packet, size and data, is handed over;
// blocks alone do not tell it.
TEST(PortDriver, BoardIsToldWhenAPacketIsComplete) {
  THoldingBoard board;
  TLinkInterface link(board);
  board.Room = 3;
  const uint8_t block[4] = {1, 2, 3, 4};
  link.SendBlock(block, 4);
  EXPECT_TRUE(board.SentAtPacketEnds.empty());
  TLinkPacket packet;
  PushByte(&packet, 7);
  link.SendPacket(&packet);
  // One notification, after 12 bytes: 4 from the block and 8 from the packet. Room 3 splits the
  // first block between both routes, so the sum also covers a mixed transfer.
  EXPECT_EQ(board.SentAtPacketEnds, std::vector<size_t>{4 + 8});
}

TEST(PortDriver, ResetPulsesWithAndWithoutAnalyse) {
  struct TRow {
    const char* Name;
    bool Analyse;
    std::vector<TPortAccess> Expected;
    uint32_t AtLeastMs;  // each of the waits lasts more than 100 ms
  };
  // A wait of more than 100 ms counts as at least 101, so two waits give 202 and four give 404.
  // With analyse, 0x161 is raised first and lowered last, enclosing the whole pulse on 0x160; the
  // extra 0 written before the pulse does not count as one.
  const TRow rows[] = {
      {"plain", false, {W(0x160, 1), W(0x160, 0)}, 202},
      {"analyse", true, {W(0x161, 1), W(0x160, 0), W(0x160, 1), W(0x160, 0), W(0x161, 0)}, 404},
  };
  for (const TRow& row : rows) {
    TSimBoard board;
    TLinkInterface link(board);
    board.ClearAccesses();
    const uint32_t start = GetTickCount();
    link.ResetB008Board(row.Analyse);
    EXPECT_GE(GetTickCount() - start, row.AtLeastMs) << row.Name;
    EXPECT_EQ(Describe(board.Accesses()), Describe(row.Expected)) << row.Name;
    EXPECT_EQ(board.ResetPulses(), 1) << row.Name;
  }
}

// The work left for a wait runs once, on the first wait of the reset, while the board is held in
// reset; the reset's pulse is what it was.
TEST(PortDriver, DelayWorkRunsOnceWhileTheBoardIsHeldInReset) {
  TSimBoard board;
  TLinkInterface link(board);
  board.ClearAccesses();
  int runs = 0;
  size_t accesses_at_run = 0;
  SetDelayWork([&] {
    ++runs;
    accesses_at_run = board.Accesses().size();
  });
  link.ResetB008Board(false);
  // The second reset shows that the work was used up by the first: runs stays at 1 while the
  // pulses reach 2.
  link.ResetB008Board(false);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(accesses_at_run, 1u);  // after the reset line was raised, before it was lowered
  EXPECT_EQ(board.ResetPulses(), 2);
}

}  // namespace
