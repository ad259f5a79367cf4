// The instruction table and the disassembler.
#include <gtest/gtest.h>

#include "transputer/opcodes.h"
#include "transputer/tests/machine.h"

namespace transputer {
namespace {

// Checks that each row of the instruction table can be found again by its name and by its code,
// and that the disassembler turns bytes into the expected text and length. The table tests compare
// row addresses and a list of known codes. The disassembler tests use hand-written bytes first and
// then the test encoder's output, so encoder and decoder must agree on the prefix rules.
TEST(OpTable, LooksUpEveryRowByNameAndCode) {
  size_t directs = 0;
  for (const TOpInfo& op : OpTable()) {
    SCOPED_TRACE(std::string(op.Mnemonic));
    // Comparing addresses rather than contents makes a second row with the same name or code fail,
    // since a lookup can return just one of them.
    EXPECT_EQ(FindOp(op.Mnemonic), &op);
    if (op.Kind == TOpKind::DIRECT) {
      EXPECT_EQ(FindDirect(static_cast<uint8_t>(op.Code)), &op);
      ++directs;
    } else {
      EXPECT_EQ(FindOperation(op.Code), &op);
    }
  }
  EXPECT_EQ(directs, 16u);
  EXPECT_EQ(FindOp("LDC"), FindOp("ldc"));
  EXPECT_EQ(FindOp("fpadd"), nullptr);  // the T800's floating-point unit is not here
  EXPECT_EQ(FindOperation(0x87), nullptr);
  EXPECT_EQ(FindOperation(0x11), nullptr);
  EXPECT_EQ(FindOperation(0xFFFFFFFF), nullptr);
  EXPECT_EQ(FindDirect(16), nullptr);
}

TEST(OpTable, HasTheDocumentedCodes) {
  struct TRow {
    const char* Mnemonic;
    uint32_t Code;
  } rows[] = {{"ldc", 0x4},     {"opr", 0xF},    {"rev", 0x00},      {"ladd", 0x16},
              {"taltwt", 0x51}, {"disc", 0x2F},  {"lddevid", 0x17C}, {"ldmemstartval", 0x7E},
              {"wsubdb", 0x81}, {"break", 0xB1}, {"crcbyte", 0x75},  {"sttimer", 0x54}};
  for (const TRow& row : rows) {
    const TOpInfo* op = FindOp(row.Mnemonic);
    // This must be an ASSERT, because the next check dereferences op.
    ASSERT_NE(op, nullptr) << row.Mnemonic;
    EXPECT_EQ(op->Code, row.Code) << row.Mnemonic;
  }
}

TEST(Disassemble, FoldsPrefixes) {
  // A pfix adds its nibble to the operand and shifts it left by four; an nfix also complements it
  // before the shift. So 0x23 0x45 gives 3 * 16 + 5 = 53, and 0x61 0x41 gives -2 * 16 + 1 = -31.
  struct TRow {
    const char* Name;
    std::vector<uint8_t> Bytes;
    size_t Length;
    const char* Text;
  } rows[] = {
      {"short ldc", {0x43}, 1, "ldc 3"},
      {"one pfix", {0x23, 0x45}, 2, "ldc 53"},
      {"two pfix, hex", {0x29, 0x28, 0x47}, 3, "ldc 0x987"},
      {"nfix", {0x61, 0x41}, 2, "ldc -31"},
      {"negative jump", {0x60, 0x0B}, 2, "j -5"},
      {"short operation", {0xF5}, 1, "add"},
      {"long operation", {0x21, 0x27, 0xFC}, 3, "lddevid"},
      {"unknown operation", {0x28, 0xF7}, 2, "opr 135"},
      {"negative operation", {0x60, 0xF0}, 2, "opr -16"},
      {"stops after one instruction", {0x43, 0xF5}, 1, "ldc 3"},
      {"ends inside a prefix", {0x21, 0x22}, 1, "pfix 1"},
      {"empty", {}, 1, "?"},
      {"most negative", {0x28, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x40}, 8, "ldc -0x80000000"},
  };
  for (const TRow& row : rows) {
    TDisassembly d = Disassemble(row.Bytes, 0x80000070);
    EXPECT_EQ(d.Length, row.Length) << row.Name;
    EXPECT_EQ(d.Text, row.Text) << row.Name;
  }
}

TEST(Disassemble, ReadsBackWhatTheEncoderWrites) {
  // The values sit on both sides of the points where another prefix is needed: 15 fits the
  // instruction's own nibble and 16 does not; -16 is nfix 0 with nibble 0, while -17 is nfix 1
  // with nibble 15 (-32 + 15).
  for (int64_t v : {0LL, 15LL, 16LL, 255LL, 256LL, -1LL, -16LL, -17LL, -256LL, 0x7FFFFFFFLL,
                    -0x80000000LL, 0x12345678LL}) {
    std::vector<uint8_t> bytes;
    test::Encode(0x4, v, bytes);
    TDisassembly d = Disassemble(bytes, 0);
    EXPECT_EQ(d.Length, bytes.size()) << v;
    EXPECT_EQ(d.Text, "ldc " + FormatOperand(static_cast<int32_t>(v))) << v;
  }
}

}  // namespace
}  // namespace transputer
