// The boot engine's control bytes (poke, peek, boot), the initial process it starts, and the
// link engines under it: the held byte, the bootstrap reading the rest of its program, ALT on a
// link, reset and analyse.
#include <gtest/gtest.h>

#include "transputer/tests/machine.h"

namespace transputer {
namespace {

using test::Assemble;
using test::DATA;
using test::TMachine;

// Least significant byte first, the order in which the tests send addresses and values down a
// link: Le(0x01020304) is 04 03 02 01.
std::vector<uint8_t> Le(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The control byte is the code length itself, so code must be 2 to 255 bytes long. Lengths 0 and 1
// would be read as poke and peek, and the cast would turn 256 into 0.
std::vector<uint8_t> BootMessage(const std::vector<uint8_t>& code) {
  return Cat({{static_cast<uint8_t>(code.size())}, code});
}

TEST(Boot, PokeAndPeekThenWaitForTheNextControlByte) {
  TMachine m;
  auto poke = Cat({{0}, Le(DATA), Le(0xDEADBEEF)});
  // LinkInput returns how many bytes were accepted. All 9 are taken here: the control byte, the
  // address and the value.
  EXPECT_EQ(m.Processor.LinkInput(2, poke), poke.size());
  EXPECT_EQ(m.Word(DATA), 0xDEADBEEFu);
  EXPECT_TRUE(m.Processor.Booting());
  auto peek = Cat({{1}, Le(DATA)});
  EXPECT_EQ(m.Processor.LinkInput(3, peek), peek.size()) << "any link may send the next one";
  // The peeked word goes back on the link that asked, here 3, and stays pending until
  // LinkOutputTaken acknowledges its four bytes.
  std::span<const uint8_t> reply = m.Processor.LinkOutputPending(3);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.end()), Le(0xDEADBEEF));
  m.Processor.LinkOutputTaken(3, 4);
  EXPECT_TRUE(m.Processor.LinkOutputPending(3).empty());
  EXPECT_TRUE(m.Processor.Booting());
}

// The code is three bytes, 47 for ldc 7 and 60 0E for j -2, so the workspace starts at the next
// word boundary, MEM_START + 4. The jump lands on its own first byte, which keeps A at 7 for the
// check after Run.
TEST(Boot, CodeStartsAtMemStartAsTheDocumentedInitialProcess) {
  TMachine m;
  std::vector<uint8_t> code = Assemble("ldc 7; j -2");
  EXPECT_EQ(m.Processor.LinkInput(1, BootMessage(code)), code.size() + 1);
  EXPECT_FALSE(m.Processor.Booting());
  TRegisters& r = m.Regs();
  EXPECT_EQ(r.I, MEM_START);
  EXPECT_EQ(r.W, MEM_START + 4) << "the word above the three code bytes";
  EXPECT_EQ(r.Pri, LOW);
  EXPECT_EQ(r.C, LINK_IN_0 + 4) << "C is the boot link's input channel";
  m.Run();
  EXPECT_EQ(r.A, 7u);
  EXPECT_EQ(m.Word(MEM_START) & 0xFF, 0x47u);
}

TEST(Boot, OtherLinksHoldOneByteUnacknowledged) {
  TMachine m;
  // A control byte of 10 makes link 0 the boot link and leaves it owing ten code bytes. They are
  // not sent, so nothing can read link 2 meanwhile.
  const uint8_t control[] = {10};
  ASSERT_EQ(m.Processor.LinkInput(0, control), 1u);
  const uint8_t two[] = {0xAA, 0xBB};
  EXPECT_EQ(m.Processor.LinkInput(2, two), 1u) << "one byte held";
  EXPECT_EQ(m.Processor.LinkInput(2, std::span(two + 1, 1)), 0u) << "the next is not acknowledged";
  EXPECT_TRUE(m.Processor.LinkInputHeld(2));
}

// The three stl 1 pop A, B and C into the same word, so the last one leaves C there. For in, C is
// then the destination, B the channel and A the count.
TEST(Boot, TheBootstrapReadsTheRestOfItsProgramFromTheBootLink) {
  TMachine m;
  // Move W above the code, keep the boot link's channel (C) in W@1, read 4 bytes from it to
  // DATA, then stop.
  std::vector<uint8_t> code = Assemble(
      "ajw 8; stl 1; stl 1; stl 1; ldc 0x80008000; ldl 1; "
      "ldc 4; in; stopp");
  auto stream = Cat({BootMessage(code), Le(0x01020304)});
  size_t taken = m.Processor.LinkInput(0, stream);
  // The 2 is the length byte plus the first data byte. The code has not run yet, so no in is
  // waiting and the link can hold just one byte.
  EXPECT_EQ(taken, code.size() + 2) << "the code, then one byte held";
  m.Run();
  taken += m.Processor.LinkInput(0, std::span(stream).subspan(taken));
  EXPECT_EQ(taken, stream.size());
  // The last byte completes the transfer, which only makes the process ready. It needs this second
  // Run to reach stopp.
  m.Run();
  EXPECT_EQ(m.Word(DATA), 0x01020304u);
  EXPECT_FALSE(m.Processor.HasWork()) << "the bootstrap reached its stopp";
}

TEST(Links, OutputCompletesWhenTheBytesAreTakenAndAlwaysDeschedules) {
  TMachine m;
  // Memory is little-endian, so 0x61, the letter a, is the first byte out.
  m.SetWord(DATA, 0x64636261);
  m.Start("ldc 0x80008000; ldc 0x80000004; ldc 4; out; ldc 1; stl 1");
  m.Run();
  EXPECT_FALSE(m.Processor.HasWork()) << "waiting for the link";
  std::span<const uint8_t> out = m.Processor.LinkOutputPending(1);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], 'a');
  // Three of the four bytes are not enough: the process becomes ready only when the last one is
  // taken.
  m.Processor.LinkOutputTaken(1, 3);
  EXPECT_FALSE(m.Processor.HasWork());
  m.Processor.LinkOutputTaken(1, 1);
  EXPECT_TRUE(m.Processor.HasWork());
  m.Run();
  EXPECT_EQ(m.Word(test::WORKSPACE + 4), 1u);
}

// The offset 3 given to disc is what altend jumps by when the link is selected. It skips ldc 0
// (one byte) and j -2 (two bytes) and lands on the input. An unselected guard would loop there
// with A at 0. The ALT only sees that a byte is there; the in after it takes the byte.
TEST(Links, AltOnALinkIsReadyWhenAByteArrives) {
  for (bool early : {true, false}) {
    TMachine m;
    uint8_t byte[] = {0x5A};
    m.Start(
        "alt; ldc 0x80000018; ldc 1; enbc; altwt; ldc 0x80000018; ldc 1; ldc 3; disc; "
        "altend; ldc 0; j -2; ldc 0x80008000; ldc 0x80000018; ldc 1; in; ldc 1");
    if (early) {
      EXPECT_EQ(m.Processor.LinkInput(2, byte), 1u);  // held before the ALT starts
    }
    m.Run();
    if (!early) {
      EXPECT_FALSE(m.Processor.HasWork()) << "the ALT waits";
      EXPECT_EQ(m.Processor.LinkInput(2, byte), 1u);
    }
    m.Run();
    EXPECT_EQ(m.Word(DATA) & 0xFF, 0x5Au) << (early ? "early" : "late");
    EXPECT_EQ(m.Regs().A, 1u) << (early ? "early" : "late");
  }
}

TEST(Links, ResetchAbandonsATransferAndGivesBackTheProcess) {
  TMachine m;
  m.Start("ldc 0x80008000; ldc 0x80000014; ldc 4; in", LOW, test::CODE, test::WORKSPACE);
  m.Run();
  // The second process has its own code and workspace, 0x100 further on, so that it leaves those
  // of the waiting process intact.
  m.Start("ldc 0x80000014; resetch; stl 1", HIGH, test::CODE + 0x100, test::WORKSPACE + 0x100);
  m.Run();
  // resetch leaves the descriptor of the process that was waiting, its workspace address with the
  // priority in bit 0, and stl 1 stores it.
  EXPECT_EQ(m.Word(test::WORKSPACE + 0x104), test::WORKSPACE | LOW);
  const uint8_t byte[] = {1};
  m.Processor.LinkInput(1, byte);
  EXPECT_TRUE(m.Processor.LinkInputHeld(1)) << "no transfer any more: the byte is only held";
}

TEST(Reset, AnalyseKeepsMemoryAndTheErrorFlag) {
  TMachine m;
  m.Start("seterr; ldc 0x77; ldc 0x80008000; stnl 0; stopp");
  m.Run();
  m.Processor.Reset(true);
  EXPECT_TRUE(m.Processor.Booting());
  EXPECT_TRUE(m.Regs().Error);
  EXPECT_EQ(m.Word(DATA), 0x77u);
  // testpranal gives 1 because the last reset was an analyse.
  m.Start("testpranal; stl 1");
  m.Run();
  EXPECT_EQ(m.Word(test::WORKSPACE + 4), 1u);

  // A plain reset, unlike analyse, clears the error flag and empties the queues and channel words.
  m.Processor.Reset(false);
  EXPECT_FALSE(m.Regs().Error);
  EXPECT_EQ(m.Word(TPTR_LOC_0), NOT_PROCESS);
  EXPECT_EQ(m.Word(LINK_IN_0), NOT_PROCESS);
  EXPECT_EQ(m.Processor.Fptr(LOW), NOT_PROCESS);
}

}  // namespace
}  // namespace transputer
