// Instructions as state vectors: registers and memory before, the code, then registers, memory
// and the error flag after. Registers the reference leaves undefined are not compared.
#include <gtest/gtest.h>

#include <optional>

#include "transputer/tests/machine.h"

namespace transputer {
namespace {

using test::CODE;
using test::DATA;
using test::TMachine;
using test::WORKSPACE;

// Value is a whole little-endian word: 0x44332211 puts 0x11 at Address and 0x44 at Address + 3.
struct TCell {
  uint32_t Address, Value;
};

// An empty register is not compared, so {5, 9} checks A and B only and {} checks none. The order
// is A, B, C, W; a row that checks W without the others names it as .W.
struct TState {
  std::optional<uint32_t> A = {}, B = {}, C = {}, W = {};
};

// Rows are filled by position, so a row that expects an error but no memory change still needs an
// empty {} before true.
struct TRow {
  const char* Name;
  uint32_t A, B, C;
  std::vector<TCell> MemoryBefore;
  const char* Code;
  TState After;
  std::vector<TCell> MemoryAfter = {};
  // This is compared in every row, so a row that leaves it out also checks that the flag ends
  // clear.
  bool Error = false;
};

// The most negative word: the sign bit alone.
constexpr uint32_t NEG = 0x80000000u;

// Each row gets a new machine, so no flag, queue or memory carries over from the row before. The
// checks are EXPECTs, so one failing row does not hide the rest.
void RunRows(const std::vector<TRow>& rows) {
  for (const TRow& row : rows) {
    TMachine m;
    for (const TCell& c : row.MemoryBefore) m.SetWord(c.Address, c.Value);
    m.Start(row.Code);
    // The registers are set between Start and Run, so that the first instruction of the row finds
    // them.
    m.Regs().A = row.A;
    m.Regs().B = row.B;
    m.Regs().C = row.C;
    m.Run();
    const TRegisters& r = m.Regs();
    // A row that stops, waits or jumps astray is reported here, before its registers are compared.
    EXPECT_EQ(r.I, m.End()) << row.Name << ": did not run to the end of its code";
    if (row.After.A) {
      EXPECT_EQ(r.A, *row.After.A) << row.Name << ": A";
    }
    if (row.After.B) {
      EXPECT_EQ(r.B, *row.After.B) << row.Name << ": B";
    }
    if (row.After.C) {
      EXPECT_EQ(r.C, *row.After.C) << row.Name << ": C";
    }
    if (row.After.W) {
      EXPECT_EQ(r.W, *row.After.W) << row.Name << ": W";
    }
    // Only the listed words are checked. A row that must show a word left alone lists it with its
    // old value.
    for (const TCell& c : row.MemoryAfter) {
      EXPECT_EQ(m.Word(c.Address), c.Value) << row.Name << ": word at " << std::hex << c.Address;
    }
    EXPECT_EQ(r.Error, row.Error) << row.Name << ": error flag";
  }
}

// Jump and call operands count bytes from the next instruction. In "call 2; j 3; ldc 9; ret" the
// call skips two one-byte instructions to reach ret. It has lowered W by 16 and stored the return
// address, A, B and C there. ret goes back to j 3, which skips the three bytes left, so ldc 9
// never runs. For cj, a zero A jumps and stays on the stack, while any other value is popped and
// execution falls through.
TEST(Instructions, DirectFunctions) {
  RunRows({
      {"ldc small", 1, 2, 3, {}, "ldc 5", {5, 1, 2}},
      {"ldc with pfix", 0, 0, 0, {}, "ldc 0x987", {0x987}},
      {"ldc with nfix", 0, 0, 0, {}, "ldc -31", {0xFFFFFFE1}},
      {"ldlp", 1, 2, 3, {}, "ldlp 3", {WORKSPACE + 12, 1, 2}},
      {"ldl", 1, 2, 3, {{WORKSPACE + 8, 77}}, "ldl 2", {77, 1, 2}},
      {"ldl negative offset", 0, 0, 0, {{WORKSPACE - 24, 9}}, "ldl -6", {9}},
      {"stl pops", 5, 6, 7, {}, "stl 1", {6, 7, 7}, {{WORKSPACE + 4, 5}}},
      {"ldnl", DATA, 2, 3, {{DATA + 4, 55}}, "ldnl 1", {55, 2, 3}},
      {"ldnl masks the low address bits", DATA + 3, 0, 0, {{DATA, 66}}, "ldnl 0", {66}},
      {"stnl", DATA, 99, 7, {}, "stnl 2", {7}, {{DATA + 8, 99}}},
      {"ldnlp", DATA, 1, 2, {}, "ldnlp 5", {DATA + 20, 1, 2}},
      {"adc", 5, 1, 2, {}, "adc -7", {0xFFFFFFFE, 1, 2}},
      {"adc overflow", 0x7FFFFFFF, 0, 0, {}, "adc 1", {NEG}, {}, true},
      {"adc negative overflow", NEG, 0, 0, {}, "adc -1", {0x7FFFFFFF}, {}, true},
      {"eqc true", 4, 1, 2, {}, "eqc 4", {1, 1, 2}},
      {"eqc false", 4, 1, 2, {}, "eqc 5", {0, 1, 2}},
      {"ajw", 0, 0, 0, {}, "ajw -4", {.W = WORKSPACE - 16}},
      {"cj taken keeps the 0", 0, 8, 9, {}, "cj 1; ldc 1", {0, 8, 9}},
      {"cj not taken pops", 3, 8, 9, {}, "cj 1; ldc 1", {1, 8, 9}},
      {"j skips", 1, 2, 3, {}, "j 1; ldc 7", {1, 2, 3}},
      {"call and ret",
       1,
       2,
       3,
       {},
       "call 2; j 3; ldc 9; ret",
       {.W = WORKSPACE},
       {{WORKSPACE - 16, CODE + 1}, {WORKSPACE - 12, 1}, {WORKSPACE - 8, 2}, {WORKSPACE - 4, 3}}},
      {"call pushes the return address", 1, 2, 3, {}, "call 0", {CODE + 1, 2, 3, WORKSPACE - 16}},
  });
}

// B is the left operand and A the right one: sub gives B - A, and div with A = 2 and B = -7 gives
// -3, with remainder -1. The old C moves up into B, which is why 9 appears there. The shifts take
// their count from A, and counts of 32 or more must give 0, a case C++ leaves undefined for a
// plain shift. MostNeg divided by -1 is also undefined in C++, so it needs a case of its own: div
// sets the error flag, rem gives 0 without it.
TEST(Instructions, Arithmetic) {
  RunRows({
      {"add", 2, 3, 9, {}, "add", {5, 9}},
      {"add overflow", 1, 0x7FFFFFFF, 0, {}, "add", {NEG}, {}, true},
      {"sub", 2, 3, 9, {}, "sub", {1, 9}},
      {"sub overflow", 1, NEG, 0, {}, "sub", {0x7FFFFFFF}, {}, true},
      {"sum wraps without error", 1, 0x7FFFFFFF, 9, {}, "sum", {NEG, 9}},
      {"diff wraps without error", 1, NEG, 9, {}, "diff", {0x7FFFFFFF, 9}},
      {"mul", 0xFFFFFFFD, 7, 9, {}, "mul", {0xFFFFFFEB, 9}},
      {"mul overflow", 0x10000, 0x10000, 0, {}, "mul", {}, {}, true},
      {"prod keeps the low word", 0x10000, 0x10003, 9, {}, "prod", {0x30000, 9}},
      {"div truncates toward zero", 2, 0xFFFFFFF9, 9, {}, "div", {0xFFFFFFFD, 9}},
      {"div by zero", 0, 5, 0, {}, "div", {}, {}, true},
      {"div MostNeg by -1", 0xFFFFFFFF, NEG, 0, {}, "div", {}, {}, true},
      {"rem takes the dividend's sign", 2, 0xFFFFFFF9, 9, {}, "rem", {0xFFFFFFFF, 9}},
      {"rem by zero", 0, 5, 0, {}, "rem", {}, {}, true},
      {"rem MostNeg by -1 is 0", 0xFFFFFFFF, NEG, 0, {}, "rem", {0}},
      {"gt signed", 0xFFFFFFFF, 1, 9, {}, "gt", {1, 9}},
      {"gt equal", 4, 4, 9, {}, "gt", {0, 9}},
      {"and", 0xC, 0xA, 9, {}, "and", {8, 9}},
      {"or", 0xC, 0xA, 9, {}, "or", {0xE, 9}},
      {"xor", 0xC, 0xA, 9, {}, "xor", {6, 9}},
      {"not", 0xF0F0F0F0, 1, 2, {}, "not", {0x0F0F0F0F, 1, 2}},
      {"shl", 4, 3, 9, {}, "shl", {0x30, 9}},
      {"shr logical", 4, NEG, 9, {}, "shr", {0x08000000, 9}},
      {"shl by 32 gives 0", 32, 1, 9, {}, "shl", {0, 9}},
      {"shr by 40 gives 0", 40, 0xFFFFFFFF, 9, {}, "shr", {0, 9}},
      {"mint", 1, 2, 3, {}, "mint", {NEG, 1, 2}},
      {"rev", 1, 2, 3, {}, "rev", {2, 1, 3}},
      {"dup", 1, 2, 3, {}, "dup", {1, 1, 2}},
      {"pop", 1, 2, 3, {}, "pop", {2, 3}},
  });
}

// Double words come as a low and a high half, and bit 0 of C is the carry or borrow in. lsum adds
// 0xFFFFFFFF, 1 and 1 to 0x100000001, so A is 1 and the carry in B is 1. lmul adds C to the
// product. ldiv divides C:B by A, and its quotient fits only when C is below A, a test that also
// catches division by zero. norm shifts B:A left until the top bit is set and puts the count in C:
// 63 for the value 1, and 64 when there is no bit to find.
TEST(Instructions, LongArithmetic) {
  RunRows({
      {"ladd with carry", 1, 2, 1, {}, "ladd", {4}},
      {"ladd uses bit 0 of C only", 1, 2, 2, {}, "ladd", {3}},
      {"ladd overflow", 0, 0x7FFFFFFF, 1, {}, "ladd", {NEG}, {}, true},
      {"lsub with borrow", 1, 5, 1, {}, "lsub", {3}},
      {"lsub overflow", 1, NEG, 0, {}, "lsub", {0x7FFFFFFF}, {}, true},
      {"lsum carry out", 1, 0xFFFFFFFF, 1, {}, "lsum", {1, 1}},
      {"lsum no carry", 1, 2, 0, {}, "lsum", {3, 0}},
      {"ldiff borrow out", 2, 1, 0, {}, "ldiff", {0xFFFFFFFF, 1}},
      {"ldiff with borrow in", 1, 2, 1, {}, "ldiff", {0, 0}},
      {"lmul", 0xFFFFFFFF, 0xFFFFFFFF, 5, {}, "lmul", {0x00000006, 0xFFFFFFFE}},
      {"ldiv", 0x10, 0x5, 0x1, {}, "ldiv", {0x10000000, 0x5}},
      {"ldiv overflow", 2, 0, 2, {}, "ldiv", {}, {}, true},
      {"ldiv by zero", 0, 5, 0, {}, "ldiv", {}, {}, true},
      {"lshl across the words", 4, 0x80000001, 0, {}, "lshl", {0x10, 0x8}},
      {"lshl by 64", 64, 1, 1, {}, "lshl", {0, 0}},
      {"lshr across the words", 4, 0, 0x11, {}, "lshr", {0x10000000, 0x1}},
      {"norm", 1, 0, 9, {}, "norm", {0, 0x80000000, 63}},
      {"norm already normal", 0, NEG, 9, {}, "norm", {0, NEG, 0}},
      {"norm of zero", 0, 0, 9, {}, "norm", {0, 0, 64}},
      {"xdble negative", 0xFFFFFFF0, 7, 9, {}, "xdble", {0xFFFFFFF0, 0xFFFFFFFF, 7}},
      {"xdble positive", 5, 7, 9, {}, "xdble", {5, 0, 7}},
      {"csngl fits", 0xFFFFFFF0, 0xFFFFFFFF, 9, {}, "csngl", {0xFFFFFFF0, 9}},
      {"csngl does not fit", 5, 1, 9, {}, "csngl", {5, 9}, {}, true},
      {"csngl sign mismatch", NEG, 0, 9, {}, "csngl", {NEG, 9}, {}, true},
  });
}

// For xword and cword, A holds the sign bit of the part word: 0x80 stands for bytes, with range
// -0x80 to 0x7F. csub0 checks a zero-based index, so bound 10 allows 0 to 9, while ccnt1 checks a
// count and allows 1 to 10. Both compare unsigned, so -1 is far above the bound. testerr gives 1
// for a clear flag and clears a set one, which is why that row expects no error at its end.
TEST(Instructions, PartWordsAndChecks) {
  RunRows({
      {"xword negative byte", 0x80, 0xFF, 9, {}, "xword", {0xFFFFFFFF, 9}},
      {"xword positive byte", 0x80, 0x7F, 9, {}, "xword", {0x7F, 9}},
      {"xword half word", 0x8000, 0x8000, 9, {}, "xword", {0xFFFF8000, 9}},
      {"cword fits", 0x80, 0xFFFFFF80, 9, {}, "cword", {0xFFFFFF80, 9}},
      {"cword too big", 0x80, 0x80, 9, {}, "cword", {0x80, 9}, {}, true},
      {"cword too small", 0x80, 0xFFFFFF7F, 9, {}, "cword", {}, {}, true},
      {"csub0 in range", 10, 9, 7, {}, "csub0", {9, 7}},
      {"csub0 at bound", 10, 10, 7, {}, "csub0", {10, 7}, {}, true},
      {"csub0 negative is unsigned", 10, 0xFFFFFFFF, 7, {}, "csub0", {}, {}, true},
      {"ccnt1 in range", 10, 10, 7, {}, "ccnt1", {10, 7}},
      {"ccnt1 zero", 10, 0, 7, {}, "ccnt1", {0, 7}, {}, true},
      {"ccnt1 above", 10, 11, 7, {}, "ccnt1", {}, {}, true},
      {"seterr", 0, 0, 0, {}, "seterr", {}, {}, true},
      {"testerr when clear", 1, 2, 3, {}, "testerr", {1, 1, 2}},
      {"testerr reads and clears", 1, 2, 3, {}, "seterr; testerr", {0, 1, 2}},
      {"testhalterr", 1, 2, 3, {}, "sethalterr; testhalterr; clrhalterr; testhalterr", {0, 1, 1}},
      {"testpranal after a plain reset", 1, 2, 3, {}, "testpranal", {0, 1, 2}},
  });
}

// Each code runs as raw bytes on a machine with HaltOnError clear, so the error flag is set but
// the processor goes on to the next instruction.
TEST(Instructions, IllegalCodes) {
  // opr with an operand the processor does not have: T800 floating point, gaps, negative.
  for (uint32_t code : {0x11u, 0x14u, 0x23u, 0x5Fu, 0x82u, 0x87u, 0xABu, 0x1FFu, 0xFFFFFFF0u}) {
    TMachine m;
    std::vector<uint8_t> bytes;
    // Encode adds the prefixes an operand needs. 0x11 becomes 21 F1, and 0xFFFFFFF0, which is -16
    // once cast, becomes 60 F0 through nfix.
    test::Encode(0xF, static_cast<int32_t>(code), bytes);
    bytes.insert(bytes.end(), {0x60, 0x0E});  // j -2
    m.Load(CODE, bytes);
    m.Processor.StartProcess(CODE, WORKSPACE);
    m.Run();
    EXPECT_TRUE(m.Regs().Error) << std::hex << code;
    EXPECT_EQ(m.Regs().I, CODE + bytes.size() - 2) << std::hex << code << ": carries on after it";
  }
}

// wcnt splits a byte address into a word and a byte part with a signed shift: 0xFFFFFFF9 is -7,
// which gives word -2 and byte 1, as -2 * 4 + 1 is -7. ldpi adds A to the address after its own
// two bytes. gcall swaps A with that next address, so a target of CODE + 2 skips ldc 1. The move
// row copies six bytes from an odd address, so the source and destination are aligned differently.
TEST(Instructions, Memory) {
  RunRows({
      {"lb", DATA + 1, 1, 2, {{DATA, 0xAABBCCDD}}, "lb", {0xCC, 1, 2}},
      {"sb", DATA + 2, 0x1FF, 9, {{DATA, 0x11223344}}, "sb", {9}, {{DATA, 0x11FF3344}}},
      {"bsub", DATA, 3, 9, {}, "bsub", {DATA + 3, 9}},
      {"wsub", DATA, 3, 9, {}, "wsub", {DATA + 12, 9}},
      {"wsubdb", DATA, 3, 9, {}, "wsubdb", {DATA + 24, 9}},
      {"bcnt", 3, 1, 2, {}, "bcnt", {12, 1, 2}},
      {"wcnt", 0x0B, 1, 2, {}, "wcnt", {2, 3, 1}},
      {"wcnt negative", 0xFFFFFFF9, 1, 2, {}, "wcnt", {0xFFFFFFFE, 1, 1}},
      {"ldpi", 0x10, 1, 2, {}, "ldpi", {CODE + 2 + 0x10, 1, 2}},
      {"move",
       6,
       DATA + 16,
       DATA + 1,
       {{DATA, 0x44332211}, {DATA + 4, 0x88776655}},
       "move",
       {},
       {{DATA + 16, 0x55443322}, {DATA + 20, 0x00007766}}},
      {"move of nothing", 0, DATA, DATA + 4, {{DATA, 5}, {DATA + 4, 6}}, "move", {}, {{DATA, 5}}},
      {"gajw", WORKSPACE + 64, 1, 2, {}, "gajw", {.A = WORKSPACE, .W = WORKSPACE + 64}},
      {"gcall", CODE + 2, 1, 2, {}, "gcall; ldc 1; ldc 2", {2, CODE + 1, 1}},
      {"ldpri at low priority", 1, 2, 3, {}, "ldpri", {1, 1, 2}},
      {"ldmemstartval", 0, 0, 0, {}, "ldmemstartval", {MEM_START}},
      {"lddevid", 0, 0, 0, {}, "lddevid", {DEVICE_ID}},
      {"saveh", DATA, 1, 2, {}, "saveh", {1, 2}, {{DATA, NOT_PROCESS}, {DATA + 4, NOT_PROCESS}}},
  });
}

TEST(Instructions, LendCountsTheLoop) {
  // index 10, count 3: the body (adc 1 on a counter in W@1) runs three times.
  TMachine m;
  // The control block of lend is two words: the index, then the number of passes left.
  m.SetWord(DATA, 10);
  m.SetWord(DATA + 4, 3);
  m.SetWord(WORKSPACE + 4, 0);
  // body: ldl 1; adc 1; stl 1; then ldc DATA (4 bytes); ldc distance; lend
  std::vector<uint8_t> body = test::Assemble("ldl 1; adc 1; stl 1; ldc 0x80008000");
  // The body ends by loading the address of the control block, because each lend needs it in B,
  // under the distance in A.
  std::vector<uint8_t> code = body;
  // The distance runs from the byte after lend back to the start of the body. The 1 for ldc holds
  // only while the distance is at most 15; a longer body would need a prefix there, which
  // lengthens the distance in turn.
  uint32_t distance = static_cast<uint32_t>(body.size()) + 1 + 2;  // + ldc n + lend (21 F1)
  test::Encode(0x4, distance, code);
  for (uint8_t b : test::Assemble("lend; j -2")) code.push_back(b);
  m.Load(CODE, code);
  m.Processor.StartProcess(CODE, WORKSPACE);
  m.Run();
  EXPECT_EQ(m.Word(WORKSPACE + 4), 3u);
  // Three passes make only two jumps back, so 10 becomes 12, not 13.
  EXPECT_EQ(m.Word(DATA), 12u) << "index counts up on each loop back";
  EXPECT_EQ(m.Word(DATA + 4), 0u);
  EXPECT_EQ(m.Regs().I, CODE + code.size() - 2);
}

// bitcnt adds to the running count in B: eight set bits and 3 give 11. The CRC steps shift the
// data in at the low end and apply the generator whenever a 1 leaves the top. After crcbyte the
// byte 0x31 therefore stands at the bottom of the result. In the last row the single data bit
// reaches the top after 32 shifts without leaving it, so the generator is never applied.
TEST(Instructions, T425Additions) {
  RunRows({
      {"bitcnt", 0xF0F0, 3, 9, {}, "bitcnt", {11, 9}},
      {"bitrevword", 0x1, 1, 2, {}, "bitrevword", {NEG, 1, 2}},
      {"bitrevnbits", 4, 0x1, 9, {}, "bitrevnbits", {0x8, 9}},
      {"bitrevnbits of 0 bits", 0, 0xFFFF, 9, {}, "bitrevnbits", {0, 9}},
      // CRC-16/CCITT step over the byte #31 ("1") in the top byte of A, generator in C.
      {"crcbyte", 0x31000000, 0xFFFF0000, 0x10210000, {}, "crcbyte", {0xE1F00031, 0x10210000}},
      {"crcword of zero data and crc", 0, 0, 0x04C11DB7, {}, "crcword", {0, 0x04C11DB7}},
      {"crcword shifts the data in", 0x80000000, 0, 0x04C11DB7, {}, "crcword", {NEG, 0x04C11DB7}},
  });
}

// In the first row the source stride is 4 and the destination stride 8, so the rows land at 0x40,
// 0x48 and 0x50. The zero words at 0x44 and 0x58 would show swapped strides or a fourth row. The
// other two rows copy four bytes over 0xFF, where each byte left alone stays visible.
TEST(Instructions, TwoDimensionalMoves) {
  // move2dinit: A = rows, B = destination stride, C = source stride; the copies: A = bytes per
  // row, B = destination, C = source. Three rows of two bytes tell the dimensions apart.
  RunRows({
      {"move2dall",
       0,
       0,
       0,
       {{DATA, 0x44332211}, {DATA + 4, 0x88776655}, {DATA + 8, 0xCCBBAA99}},
       "ldc 4; ldc 8; ldc 3; move2dinit; ldc 0x80008000; ldc 0x80008040; ldc 2; move2dall",
       {},
       {{DATA + 0x40, 0x2211},
        {DATA + 0x44, 0},
        {DATA + 0x48, 0x6655},
        {DATA + 0x50, 0xAA99},
        {DATA + 0x58, 0}}},
      {"move2dnonzero writes the non-zero bytes",
       0,
       0,
       0,
       {{DATA, 0x00330011}, {DATA + 0x40, 0xFFFFFFFF}},
       "ldc 0; ldc 0; ldc 1; move2dinit; ldc 0x80008000; ldc 0x80008040; ldc 4; move2dnonzero",
       {},
       {{DATA + 0x40, 0xFF33FF11}}},
      {"move2dzero writes the zero bytes",
       0,
       0,
       0,
       {{DATA, 0x00330011}, {DATA + 0x40, 0xFFFFFFFF}},
       "ldc 0; ldc 0; ldc 1; move2dinit; ldc 0x80008000; ldc 0x80008040; ldc 4; move2dzero",
       {},
       {{DATA + 0x40, 0x00FF00FF}}},
  });
}

// The queue pointers are read back through savel and saveh, which store the front at the address
// in A and the back in the word above. The second row ends with mint and sthf to make the
// high-priority queue empty again. Otherwise the scheduler could take the made-up address
// 0x80005000 for a waiting process, ahead of the low-priority code under test.
TEST(Instructions, QueueRegisters) {
  RunRows({
      {"stlf, stlb and savel",
       0,
       0,
       0,
       {},
       "ldc 0x80005000; stlf; ldc 0x80006000; stlb; ldc 0x80008000; savel",
       {},
       {{DATA, 0x80005000}, {DATA + 4, 0x80006000}}},
      {"sthf, sthb and saveh",
       0,
       0,
       0,
       {},
       "ldc 0x80005000; sthf; ldc 0x80006000; sthb; ldc 0x80008000; saveh; mint; sthf",
       {},
       {{DATA, 0x80005000}, {DATA + 4, 0x80006000}}},
  });
}

// fmul works on signed fractions, where 0x40000000 is a half; -1 times -1 would be +1, which has
// no representation, hence the error. unpacksn sets C to four times the old B plus a class: 0
// zero, 1 finite, 2 infinity, 3 NaN, so B = 2 with a finite number gives 9. roundsn keeps the top
// 24 bits of B. The low eight decide, with 0x80 exactly half: 0x80000080 stays even, 0x80000180
// goes up, and a non-zero guard word in A lifts a tie above half.
TEST(Instructions, FloatingPointSupport) {
  RunRows({
      {"fmul half times half", 0x40000000, 0x40000000, 9, {}, "fmul", {0x20000000, 9}},
      {"fmul -1 times half", NEG, 0x40000000, 9, {}, "fmul", {0xC0000000, 9}},
      {"fmul -1 times -1", NEG, NEG, 9, {}, "fmul", {}, {}, true},
      {"ldinf", 1, 2, 3, {}, "ldinf", {0x7F800000, 1, 2}},
      {"cflerr finite", 0x3F800000, 0, 0, {}, "cflerr", {0x3F800000}},
      {"cflerr infinity", 0x7F800000, 0, 0, {}, "cflerr", {0x7F800000}, {}, true},
      {"cflerr NaN", 0xFFC00000, 0, 0, {}, "cflerr", {}, {}, true},
      {"unpacksn one", 0x3F800000, 2, 9, {}, "unpacksn", {0x80000000, 127, 9}},
      {"unpacksn zero", 0, 2, 9, {}, "unpacksn", {0, 0, 8}},
      {"unpacksn infinity", 0x7F800000, 0, 9, {}, "unpacksn", {0, 255, 2}},
      {"unpacksn NaN", 0x7FC00000, 0, 9, {}, "unpacksn", {0x40000000, 255, 3}},
      {"postnormsn shifts left", 0, 0x00800000, 127, {}, "postnormsn", {0, NEG, 119}},
      {"roundsn packs", 0, NEG, 127, {}, "roundsn", {0x3F800000}},
      {"roundsn rounds up above half", 0, 0x800000C0, 127, {}, "roundsn", {0x3F800001}},
      {"roundsn half to even stays", 0, 0x80000080, 127, {}, "roundsn", {0x3F800000}},
      {"roundsn half to even goes up", 0, 0x80000180, 127, {}, "roundsn", {0x3F800002}},
      {"roundsn guard word breaks the tie", 1, 0x80000080, 127, {}, "roundsn", {0x3F800001}},
      {"roundsn overflows to infinity", 0, 0xFFFFFFFF, 254, {}, "roundsn", {0x7F800000}},
  });
}

}  // namespace
}  // namespace transputer
