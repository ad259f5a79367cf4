// The assembler on sources held in memory: encodings, expressions, directives, label distances
// settling, errors with their lines, the round trip through the disassembler, and boot files.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/veldasm/assembler.h"
#include "tools/veldasm/bootfile.h"
#include "tools/veldasm/symbols.h"
#include "transputer/opcodes.h"

namespace veldasm {
namespace {

using TBytes = std::vector<uint8_t>;

// The map stands in for the disk: its keys are paths as the assembler asks for them, and a path
// that is not there reads as a missing file. "main.s" has to be among them, as it is the source
// that gets assembled.
TAssembly AssembleFiles(const std::map<std::string, std::string>& files, bool listing = false) {
  TAssemblerOptions options;
  options.Listing = listing;
  options.IncludeDirs = {"lib"};
  // Captures the map by value, so the reader keeps its own copy and does not depend on the
  // caller's.
  options.ReadFile = [files](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  return Assemble("main.s", options);
}

TAssembly AssembleText(const std::string& text) { return AssembleFiles({{"main.s", text}}); }

std::string Repeated(const std::string& text, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += text;
  return s;
}

// Ends each line with a newline, so an empty list gives an empty string and a list can be compared
// as one text.
std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& line : lines) s += line + "\n";
  return s;
}

// The high half of a byte is the function and the low half four bits of operand; 0x2 shifts its
// bits in ahead, 0x6 does so and complements. For -31, 0x61 turns 1 into -2, shifted -32, and 0x41
// adds 1. INT32_MIN needs the full eight bytes, with the complement in the seventh.
TEST(Encoding, ShortestPrefixChains) {
  struct TRow {
    const char* Name;
    uint8_t Function;
    int32_t Operand;
    TBytes Expected;
  } rows[] = {
      {"ldc 3", 0x4, 3, {0x43}},
      {"ldc #35", 0x4, 0x35, {0x23, 0x45}},
      {"ldc #987", 0x4, 0x987, {0x29, 0x28, 0x47}},
      {"ldc -31", 0x4, -31, {0x61, 0x41}},
      {"ldc 0", 0x4, 0, {0x40}},
      {"ldc 15", 0x4, 15, {0x4F}},
      {"ldc 16", 0x4, 16, {0x21, 0x40}},
      {"ldc -1", 0x4, -1, {0x60, 0x4F}},
      {"ldc -16", 0x4, -16, {0x60, 0x40}},
      {"ldc -17", 0x4, -17, {0x61, 0x4F}},
      {"ldc MostPos", 0x4, INT32_MAX, {0x27, 0x2F, 0x2F, 0x2F, 0x2F, 0x2F, 0x2F, 0x4F}},
      {"ldc MostNeg", 0x4, INT32_MIN, {0x27, 0x2F, 0x2F, 0x2F, 0x2F, 0x2F, 0x6F, 0x40}},
      {"opr #17C", 0xF, 0x17C, {0x21, 0x27, 0xFC}},
  };
  for (const TRow& row : rows)
    EXPECT_EQ(EncodeDirect(row.Function, row.Operand), row.Expected) << row.Name;
}

// The image starts at 0x80000170, which is what ".word ." stores, low byte first. Jump distances
// count from the end of the jump: "here: j here" takes two bytes, so its distance is -2, encoded
// as 0x60 (giving -16) and 0x0E (adding 14).
TEST(Assemble, GoodSources) {
  struct TRow {
    const char* Name;
    std::string Source;
    TBytes Expected;
  } rows[] = {
      {"operations by name, any case",
       "add\nLADD\nlddevid\nrev\n",
       {0xF5, 0x21, 0xF6, 0x21, 0x27, 0xFC, 0xF0}},
      {"direct functions",
       "ldl 1\nstl 2\nldnlp -1\najw 16\neqc 'A'\nopr 5\n",
       {0x71, 0xD2, 0x60, 0x5F, 0x21, 0xB0, 0x24, 0xC1, 0xF5}},
      {"a jump to itself", "here: j here\n", {0x60, 0x0E}},
      {"jumps by distance", "j next\nnext: cj next\ncall next\n", {0x00, 0x60, 0xAE, 0x60, 0x9C}},
      {"a local label is scoped by the global one before it",
       "a: j .x\n.x: b: j .x\n.x:\n",
       {0x00, 0x00}},
      {"expressions",
       ".word 1+2*3, (1+2)*3, 7/2, -7/2, 7%3, 1<<4, #F0>>4, 6&3, 6|3, 6^3, ~0, 0b101, 0x1F, -#10\n",
       {7, 0,  0,    0,    9,    0,    0, 0, 3, 0, 0,    0, 0xFD, 0xFF, 0xFF, 0xFF, 1,    0,   0,
        0, 16, 0,    0,    0,    15,   0, 0, 0, 2, 0,    0, 0,    7,    0,    0,    0,    5,   0,
        0, 0,  0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0, 0x1F, 0, 0,    0,    0xF0, 0xFF, 0xFF, 0xFF}},
      {"constants before and after use, = and .equ",
       "ldc TWICE\nTWICE = ONCE * 2\n.equ ONCE, 5\n",
       {0x4A}},
      {"the current address",
       ".word .\n.word . - 4\n",
       {0x70, 0x01, 0x00, 0x80, 0x70, 0x01, 0x00, 0x80}},
      {"characters and escapes",
       ".byte 'a', '\\n', '\\e', '\\x7f', \"\\\"q\\\\\", -1, 255\n",
       {'a', '\n', 0x1B, 0x7F, '"', 'q', '\\', 0xFF, 0xFF}},
      {"halves and words, little-endian",
       ".half #1234, -2\n.word #89ABCDEF\n",
       {0x34, 0x12, 0xFE, 0xFF, 0xEF, 0xCD, 0xAB, 0x89}},
      {"strings", ".ascii \"ab\", \"c\"\n.asciz \"d\"\n", {'a', 'b', 'c', 'd', 0}},
      {"alignment pads to the boundary",
       ".byte 1\n.align 4\n.byte 2\n.align 4, #EE\n.byte 3\n",
       {1, 0, 0, 0, 2, 0xEE, 0xEE, 0xEE, 3}},
      {"blocks with a fill", ".space 3, 7\n.space 0\n.byte 1\n", {7, 7, 7, 1}},
      {"comments of both kinds", "add ; one\n-- two\nsub -- three\n", {0xF5, 0xFC}},
      {"several labels on one line", "a: b: ldc b - a\n", {0x40}},
  };
  for (const TRow& row : rows) {
    const TAssembly result = AssembleText(row.Source);
    // The collected errors are printed on failure, since a refused source leaves no image to
    // compare.
    ASSERT_TRUE(result.Ok) << row.Name << "\n" << Joined(result.Errors);
    EXPECT_EQ(result.Image, row.Expected) << row.Name;
  }
}

// A refused source must give at least one error and no image. Only the first error is compared, so
// later ones that follow from it do not matter.
TEST(Assemble, BadSourcesNameTheirLine) {
  struct TRow {
    const char* Name;
    std::string Source;
    // Searched for inside the message, so it may leave out the end or, as in the case of the
    // circular constants, the position.
    std::string Expected;  // the first error
  } rows[] = {
      {"unknown instruction", "add\nfoo 3\n", "main.s:2: unknown instruction 'foo'"},
      {"a floating-point code is not an instruction", "fpadd\n", "main.s:1: unknown instruction"},
      {"direct function without operand", "ldc\n", "main.s:1: 'ldc' needs an operand"},
      {"operation with an operand", "add 3\n", "main.s:1: unexpected number after the statement"},
      {"undefined name", "\nldc nowhere\n", "main.s:2: 'nowhere' is not defined"},
      {"label defined twice", "x:\nx:\n", "main.s:2: 'x' is already defined at main.s:1"},
      {"constant defined in terms of itself", "A = B\nB = A + 1\nldc A\n",
       "is defined in terms of itself"},
      {"bad digit", "ldc 12z\n", "main.s:1: bad digit 'z' in a number"},
      {"number without digits", "ldc #\n", "main.s:1: number without digits"},
      {"number too large", "ldc 0x1FFFFFFFFFF\n", "main.s:1: number too large"},
      {"operand beyond 32 bits", "ldc #100000000\n", "main.s:1: operand 4294967296 does not fit"},
      {"open string", ".ascii \"abc\n", "main.s:1: string without its closing quote"},
      {"bad escape", ".byte '\\q'\n", "main.s:1: unknown escape \\q"},
      {"empty character", ".byte ''\n", "main.s:1: empty character literal"},
      {"division by zero", ".word 1/0\n", "main.s:1: division by zero"},
      {"shift out of range", ".word 1 << 64\n", "main.s:1: shift count 64 outside 0 to 63"},
      {"byte out of range", ".byte 256\n", "main.s:1: value 256 does not fit in 8 bits"},
      {"half out of range", ".half -32769\n", "main.s:1: value -32769 does not fit in 16 bits"},
      {"string in a word", ".word \"ab\"\n", "main.s:1: strings are allowed in .byte only"},
      {"alignment not a power of two", ".align 3\n", "main.s:1: alignment must be a power of two"},
      {"negative block", ".space -1\n", "main.s:1: block size -1 outside"},
      {"missing include", ".include \"gone.s\"\n", "main.s:1: cannot read 'gone.s'"},
      {"include without quotes", ".include gone.s\n", "main.s:1: .include needs a file name"},
      {"unknown directive", ".blob 1\n", "main.s:1: unknown directive '.blob'"},
      {"unbalanced parenthesis", "ldc (1 + 2\n", "main.s:1: ')' expected"},
      {"trailing tokens", "ldc 1 2\n", "main.s:1: unexpected number after the statement"},
      {"stray character", "ldc 1 $\n", "main.s:1: unexpected character '$'"},
      {"control byte", "add\x01\n", "main.s:1: unexpected byte 1"},
      {"a statement must start with a name", "3\n", "main.s:1: instruction, directive or label"},
      {"deep nesting", "ldc " + std::string(300, '(') + "1" + std::string(300, ')') + "\n",
       "main.s:1: expression nested too deeply"},
      {"expression too long", "ldc 0" + Repeated("+1", 2001) + "\n",
       "main.s:1: expression too long"},
      {"a name defined through too many others",
       "a0 = 0\n" +
           [] {
             // Builds a1 = a0 + 1 up to a1499 = a1498 + 1. No definition is circular, yet ldc
             // a1499 would have to follow 1499 others, and the limit on that depth must end it
             // with an error.
             std::string chain;
             for (int i = 1; i < 1500; ++i) {
               chain.append("a").append(std::to_string(i));
               chain.append(" = a").append(std::to_string(i - 1)).append(" + 1\n");
             }
             return chain;
           }() +
           "ldc a1499\n",
       "names defined through too many others"},
      {"stack given twice", ".stack 100\n.stack 200\n", "main.s:2: .stack is already given"},
      {"stack too small", ".stack 8\n", "main.s:1: stack size 8 outside"},
      {"program too large", Repeated(".space #1000000\n", 5), "main.s:5: the program is larger"},
  };
  for (const TRow& row : rows) {
    const TAssembly result = AssembleText(row.Source);
    EXPECT_FALSE(result.Ok) << row.Name;
    ASSERT_FALSE(result.Errors.empty()) << row.Name;
    EXPECT_NE(result.Errors[0].find(row.Expected), std::string::npos)
        << row.Name << ": " << result.Errors[0];
    // Callers must not be handed a partly built program.
    EXPECT_TRUE(result.Image.empty()) << row.Name;
  }
}

TEST(Assemble, EveryErrorIsReportedInLineOrder) {
  const TAssembly result = AssembleText("foo\nadd\nldc\n.byte 300\nbar\n");
  EXPECT_EQ(Joined(result.Errors),
            "main.s:1: unknown instruction 'foo'\nmain.s:3: 'ldc' needs an operand\n"
            "main.s:5: unknown instruction 'bar'\n");
  std::string many;
  // 200 bad lines have to exceed MAX_ERRORS for the flood to be cut off; a larger limit would need
  // more lines here.
  for (int i = 0; i < 200; ++i) many += "nope\n";
  const TAssembly flood = AssembleText(many);
  // The one entry beyond the limit is the closing "too many errors" message, not another bad line.
  ASSERT_EQ(flood.Errors.size(), MAX_ERRORS + 1);
  EXPECT_NE(flood.Errors.back().find("too many errors"), std::string::npos);
}

// Jumps over blocks of growing size: each chain is as short as its final distance allows, and
// distances that grow because other chains grew are followed to the end.
TEST(Assemble, PrefixLengthsSettleOnTheShortestChains) {
  // Four bits hold distances up to 15, eight up to 255, so 16 and 256 each cost one more byte. The
  // backward jump skips 14 bytes and its own 2, which makes -16.
  struct TRow {
    const char* Name;
    std::string Source;
    size_t JumpLength;  // bytes of the jump, which is at the start unless it is backward
  } rows[] = {
      {"forward 15: one byte", "j far\n.space 15\nfar:\n", 1},
      {"forward 16: two bytes", "j far\n.space 16\nfar:\n", 2},
      {"forward 255: two bytes", "j far\n.space 255\nfar:\n", 2},
      {"forward 256: three bytes", "j far\n.space 256\nfar:\n", 3},
      {"backward -16: two bytes", "back: .space 14\nj back\n", 2},
  };
  for (const TRow& row : rows) {
    const TAssembly result = AssembleText(row.Source);
    ASSERT_TRUE(result.Ok) << row.Name << "\n" << Joined(result.Errors);
    // The backward case has its 14 reserved bytes in front of the jump; the others begin with it.
    const size_t at = row.Source.starts_with("back") ? 14 : 0;
    const transputer::TDisassembly d =
        transputer::Disassemble(std::span(result.Image).subspan(at), result.Origin + at);
    EXPECT_EQ(d.Length, row.JumpLength) << row.Name << ": " << d.Text;
    // In the forward cases the block behind the jump is reserved space at the end and not in the
    // image, so the image must stop where the jump does.
    EXPECT_EQ(at + d.Length, result.Image.size()) << row.Name;
  }
  // Three jumps to one label: each lands on it by the shortest chain.
  const TAssembly cascade = AssembleText("j a\nj a\nj a\n.space 15\na:\n");
  ASSERT_TRUE(cascade.Ok);
  const int64_t target = cascade.Symbols.at("a");
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const transputer::TDisassembly d =
        transputer::Disassemble(std::span(cascade.Image).subspan(at), cascade.Origin + at);
    // The address behind the jump, from which its distance is counted.
    const int64_t next = cascade.Origin + at + d.Length;
    // Cuts off "j " and reads the number in base 0, which accepts both decimal and 0x forms.
    EXPECT_EQ(next + std::stoll(d.Text.substr(2), nullptr, 0), target) << i << ": " << d.Text;
    at += d.Length;
  }
  EXPECT_EQ(at, 2u + 2 + 1);  // distances 18 and 16 need a prefix, 15 does not
}

// Every instruction of the table, assembled and disassembled back to the same mnemonic and
// operand (relative ones to the same target).
TEST(RoundTrip, EveryInstructionDisassemblesToItsSource) {
  // The values lie on both sides of the points where a chain gets longer, plus the two ends of the
  // 32-bit range.
  const int32_t operands[] = {0,   1,   15,     16,      -1,        -16,
                              255, 256, 0x1234, -0x1000, INT32_MAX, INT32_MIN};
  // The label sits at the first byte, so "origin + n" is a target n bytes into the image.
  std::string source = "origin:\n";
  struct TExpected {
    std::string Mnemonic;
    int64_t Operand;
    bool Relative;
  };
  std::vector<TExpected> expected;
  for (const transputer::TOpInfo& op : transputer::OpTable()) {
    const std::string mnemonic(op.Mnemonic);
    if (op.Kind == transputer::TOpKind::OPERATION) {
      source += mnemonic + "\n";
      expected.push_back({mnemonic, 0, false});
      continue;
    }
    // These cannot come back as themselves: prefixes merge with the function that follows, and
    // "opr 5" is the same byte as "add".
    if (mnemonic == "pfix" || mnemonic == "nfix" || mnemonic == "opr") continue;
    const bool relative = mnemonic == "j" || mnemonic == "cj" || mnemonic == "call";
    for (int32_t v : operands) {
      if (relative) {
        // Keeping the low 8 bits puts targets at offsets 0 to 255: -16 becomes 240 and 0x1234
        // becomes 52. As the source grows far beyond that, the jumps turn into long backward ones.
        source += mnemonic + " origin + " + std::to_string(v & 0xFF) + "\n";
        expected.push_back({mnemonic, v & 0xFF, true});
      } else {
        source += mnemonic + " " + std::to_string(v) + "\n";
        expected.push_back({mnemonic, v, false});
      }
    }
  }
  const TAssembly result = AssembleText(source);
  ASSERT_TRUE(result.Ok) << Joined(result.Errors);
  // Walks the image by the lengths the disassembler reports, so one wrong length would throw off
  // the instructions after it.
  size_t at = 0;
  for (const TExpected& e : expected) {
    // Stops before a position past the end is disassembled.
    ASSERT_LT(at, result.Image.size()) << e.Mnemonic;
    const uint32_t address = result.Origin + static_cast<uint32_t>(at);
    const transputer::TDisassembly d =
        transputer::Disassemble(std::span(result.Image).subspan(at), address);
    const size_t space = d.Text.find(' ');
    EXPECT_EQ(d.Text.substr(0, space), e.Mnemonic) << d.Text;
    if (space != std::string::npos) {
      int64_t operand = std::stoll(d.Text.substr(space + 1), nullptr, 0);
      // The text gives a distance from the next instruction; adding that address and taking off
      // the origin gives the offset the source asked for.
      if (e.Relative) operand += address + d.Length - result.Origin;
      EXPECT_EQ(operand, e.Operand) << e.Mnemonic << " at " << at << ": " << d.Text;
    } else {
      // Text without a space has no operand, which is right just for entries recorded with 0.
      EXPECT_EQ(e.Operand, 0) << d.Text;
    }
    at += d.Length;
  }
  // Bytes left over would mean that the assembler wrote more than the source called for.
  EXPECT_EQ(at, result.Image.size());
}

// one.s is named twice by main.s and once more, as "../one.s", by the file it includes, yet its
// single .byte appears once in the image. That shows both that repeats are dropped and that the
// path is reduced to the same file before it is compared. ONE is 2 - 1, so the last byte is ldc 1,
// 0x41.
TEST(Assemble, IncludesAndBinaries) {
  const TAssembly result = AssembleFiles({
      {"main.s", ".include \"one.s\"\n.include \"one.s\"\n.incbin \"data.bin\"\nldc ONE\n"},
      {"one.s", ".include \"lib/two.s\"\nONE = TWO - 1\n.byte ONE\n"},  // beside main.s
      {"lib/two.s", "TWO = 2\n.include \"../one.s\"\n"},                // read once only
      {"data.bin", std::string("\x00\xFFz", 3)},
  });
  ASSERT_TRUE(result.Ok) << Joined(result.Errors);
  EXPECT_EQ(result.Image, (TBytes{1, 0x00, 0xFF, 'z', 0x41}));
  // The error has to carry the included file's name and its own line count, not the line of the
  // .include.
  const TAssembly bad =
      AssembleFiles({{"main.s", "add\n.include \"two.s\"\n"}, {"two.s", "\n\nbogus\n"}});
  ASSERT_FALSE(bad.Errors.empty());
  EXPECT_EQ(bad.Errors[0], "two.s:3: unknown instruction 'bogus'");
}

// The first .space is followed by sub and therefore written out as four zeros. The 100 and 8 bytes
// at the end are followed by nothing that needs storing, so they are just counted, 108 in all. The
// label buf still gets its address, 6 bytes past the origin.
TEST(Assemble, TrailingReservedBlocksStayOutOfTheImage) {
  const TAssembly result =
      AssembleText("add\n.space 4\nsub\nbuf: .space 100\n.space 8\n.stack 1000\n");
  ASSERT_TRUE(result.Ok) << Joined(result.Errors);
  EXPECT_EQ(result.Image, (TBytes{0xF5, 0, 0, 0, 0, 0xFC}));
  EXPECT_EQ(result.ReservedBytes, 108u);
  EXPECT_EQ(result.StackBytes, 1000u);
  EXPECT_EQ(result.Symbols.at("buf"), result.Origin + 6);
}

// The ldc takes 3 bytes, so the string starts at 80000173. Its ten characters are split into a
// line of 8 bytes and one of 2, the latter at 8000017B.
TEST(Listing, ShowsAddressBytesDisassemblyAndSource) {
  const TAssembly result =
      AssembleFiles({{"main.s", "start: ldc #987 ; load\n.ascii \"0123456789\"\n"}}, true);
  ASSERT_TRUE(result.Ok);
  const size_t line = result.Listing.find("80000170  29 28 47 ");
  ASSERT_NE(line, std::string::npos) << result.Listing;
  // Takes the text from the address up to the end of that line, so that the next checks cannot
  // match something further down.
  const std::string text = result.Listing.substr(line, result.Listing.find('\n', line) - line);
  EXPECT_NE(text.find(" ldc 0x987 "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" start: ldc #987 ; load")) << text;
  EXPECT_NE(result.Listing.find("80000173  30 31 32 33 34 35 36 37"), std::string::npos);
  EXPECT_NE(result.Listing.find("8000017B  38 39 \n"), std::string::npos);
  EXPECT_NE(result.Listing.find("80000170  start\n"), std::string::npos);
}

// Jumps, calls and the loads of labels show where they lead, as an address and the nearest
// label at or below it.
TEST(Listing, ShowsJumpTargetsAsAddressesAndLabels) {
  // ldpi adds its operand to the address of the instruction after it. That is back, at 80000182,
  // and data - back is 2, so the listing should lead to data at 80000184. fn + 1 has no label of
  // its own and is shown as the nearest one below with an offset.
  const TAssembly result = AssembleFiles(
      {{"main.s",
        "start: j next\n.byte 0\nnext: cj start\ncall fn\nldc fn + 1\nldc fn - start\n"
        "ldc data - back\nldpi\nback:\nfn: ret\ndata: .word 7\n"}},
      true);
  ASSERT_TRUE(result.Ok) << Joined(result.Errors);
  struct TRow {
    const char* Source;
    const char* Shown;  // what ends the disassembly on the source's line
  } rows[] = {
      {"start: j next", " (80000172 next)"}, {"next: cj start", " (80000170 start)"},
      {"call fn", " (80000182 fn)"},         {"ldc fn + 1", " (80000183 fn+#1)"},
      {"ldpi", " (80000184 data)"},
  };
  for (const TRow& row : rows) {
    // The leading space and the newline tie the match to the source column at the end of a listing
    // line.
    const size_t at = result.Listing.find(" " + std::string(row.Source) + "\n");
    ASSERT_NE(at, std::string::npos) << row.Source << "\n" << result.Listing;
    // rfind gives npos if no newline comes before, and npos + 1 is 0, the start of the text.
    const size_t start = result.Listing.rfind('\n', at) + 1;
    const std::string line = result.Listing.substr(start, at - start);
    EXPECT_TRUE(line.ends_with(row.Shown)) << row.Source << ": " << line;
  }
  // A difference of labels is a number, not an address.
  const size_t difference = result.Listing.find(" ldc fn - start\n");
  const size_t start = result.Listing.rfind('\n', difference) + 1;
  EXPECT_EQ(result.Listing.substr(start, difference - start).find('('), std::string::npos);
}

// The symbol file: labels only, sorted by address, eight upper-case hex digits and the name.
TEST(SymbolText, LabelsSortedByAddress) {
  // LIMIT is a constant and must not be listed. The one-byte ldc puts z_late at 171, and the
  // alignment moves the next labels to 174, where a precedes b although the source names b first:
  // equal addresses go by name.
  const TAssembly result =
      AssembleText("LIMIT = 10\nstart: ldc LIMIT\nz_late: add\n.align 4\nb: a: .word 1\n");
  ASSERT_TRUE(result.Ok) << Joined(result.Errors);
  EXPECT_EQ(SymbolText(result),
            "# labels: address once booted, name\n"
            "80000170 start\n80000171 z_late\n80000174 a\n80000174 b\n");
}

// The boot file: control byte n, n bytes of bootstrap for MemStart, the program's image.
TEST(BootFile, ControlByteBootstrapThenProgram) {
  // buf is reserved space at the end, so its 40 bytes must not add to the size of the boot file.
  const TAssembly program = AssembleText("add\n.ascii \"xyz\"\nbuf: .space 40\n");
  ASSERT_TRUE(program.Ok);
  TBytes boot;
  std::string error;
  ASSERT_TRUE(MakeBootFile(program, boot, error)) << error;
  const size_t n = boot[0];
  // A transputer starting from a link takes a first byte of 0 or 1 as a request to write or read
  // memory, so a bootstrap needs a length of 2 or more.
  ASSERT_GE(n, 2u);
  ASSERT_EQ(boot.size(), 1 + n + program.Image.size());
  EXPECT_EQ(TBytes(boot.begin() + 1 + n, boot.end()), program.Image);
  // The bootstrap reads the image with one in, and starts the program by gcall.
  std::vector<std::string> code;
  // Runs from the byte after the control byte to the end of the bootstrap. The control byte is not
  // stored in memory, so the byte at index 1 belongs at MEM_START, hence the -1 in the address.
  for (size_t at = 1; at < 1 + n;) {
    const transputer::TDisassembly d =
        transputer::Disassemble(std::span(boot).subspan(at, 1 + n - at), MEM_START + at - 1);
    code.push_back(d.Text);
    at += d.Length;
  }
  // The first and last instructions are pinned down; of those between, only the presence of in and
  // sttimer is asked for.
  EXPECT_EQ(code.front(), "ajw 16");
  EXPECT_EQ(code.back(), "gcall");
  EXPECT_NE(std::find(code.begin(), code.end(), "in"), code.end());
  EXPECT_NE(std::find(code.begin(), code.end(), "sttimer"), code.end());

  // The bootstrap is loaded from MEM_START upwards and must end before the program begins. With
  // the origin just 64 bytes above that, the two would meet, and the writer has to refuse.
  TAssembly low = program;
  low.Origin = MEM_START + 64;
  EXPECT_FALSE(MakeBootFile(low, boot, error));
  EXPECT_NE(error.find("no room for the bootstrap"), std::string::npos) << error;
}

}  // namespace
}  // namespace veldasm
