// The compiler's answers to sources: the errors each kind of mistake gets (message and
// position), and what a correct program compiles to.
#include "compiler/compile.h"

#include <gtest/gtest.h>

#include <string>

namespace veldocc {
namespace {

// The source is always named t.occ, which the expected messages begin with, so a changed name here
// breaks them all. The library directory comes from the build through VELDOCC_LIBRARY.
TCompileResult CompileText(const std::string& text, const std::string& network = "") {
  TCompileOptions options;
  options.LibraryDirs = {VELDOCC_LIBRARY};
  options.NetworkText = network;
  options.NetworkPath = "net";
  return Compile("t.occ", text, options);
}

const char* const HEADER = "PROC main (CHAN OF BYTE keyboard, screen, error)\n";

// Name becomes part of the test's name, so it must be unique among the cases and hold only
// letters, digits and spaces. Expected leaves out the file name, which the test puts in front.
struct TErrorCase {
  const char* Name;
  const char* Body;      // after HEADER, ending with ":\n"
  const char* Expected;  // "LINE:COL: message" (a prefix of the message)
};

// Columns count from 1 and include the indentation. In "precedence" the second operator, not the
// start of the expression, is reported: after two spaces, x is at column 3, 1 at 8 and * at 14.
// The place depends on the kind of error: an overflow points at its operator (3:22), a division by
// zero at the divisor (3:12), and a clash between two PAR components or two arguments at the
// second use.
const TErrorCase ERROR_CASES[] = {
    {"precedence", "  INT x:\n  x := 1 + 2 * 3\n:\n", "3:14: operators have no precedence"},
    {"undeclared", "  INT x:\n  x := y\n:\n", "3:8: 'y' is not declared"},
    {"type", "  BYTE b:\n  b := 300\n:\n", "3:8: this is INT where BYTE is needed"},
    {"constant overflow", "  INT x:\n  x := (MOSTPOS INT) + 1\n:\n",
     "3:22: the constant overflows INT"},
    {"division by zero", "  INT x:\n  x := 4 / 0\n:\n", "3:12: division by zero"},
    {"subscript", "  [4]INT a:\n  a[4] := 0\n:\n", "3:5: subscript 4 is outside 0 to 3"},
    {"odd indentation", "  SEQ\n     SKIP\n:\n", "3:6: indentation must grow by two spaces"},
    {"tab", "  SEQ\n\tSKIP\n:\n", "3:1: a tab in the indentation"},
    {"real", "  REAL32 r:\n  SKIP\n:\n", "2:3: REAL32 is not supported"},
    {"shared variable", "  INT x:\n  PAR\n    x := 1\n    x := 2\n:\n",
     "5:5: 'x' is changed in one component"},
    {"channel two outputs",
     "  CHAN OF INT c:\n  PAR\n    c ! 1\n    c ! 2\n    INT v:\n    c ? v\n:\n",
     "5:5: channel 'c' is output by two components"},
    {"replicas share", "  INT x:\n  PAR i = 0 FOR 2\n    x := i\n:\n",
     "4:5: 'x' is changed by every replica"},
    {"replicas share an element", "  [4]INT a:\n  PAR i = 0 FOR 4\n    a[0] := i\n:\n",
     "4:6: array 'a' is changed by every replica of the PAR at the same element"},
    {"replicas share a channel", "  [4]CHAN OF INT c:\n  PAR i = 0 FOR 4\n    c[1] ! i\n:\n",
     "4:6: channel array 'c' is used by every replica of the PAR at the same element"},
    {"alias", "  PROC p (INT a, b)\n    a := b\n  :\n  INT x:\n  p (x, x)\n:\n",
     "6:9: 'x' is passed twice by reference"},
    {"abbreviated", "  INT x:\n  INT y IS x:\n  SEQ\n    y := 1\n    x := 2\n:\n",
     "6:5: 'x' is abbreviated here"},
    {"val assigned", "  VAL INT k IS 3:\n  k := 4\n:\n", "3:3: this cannot be assigned to"},
    {"function side effect",
     "  INT x:\n  INT FUNCTION f (VAL INT k)\n    VALOF\n      x := k\n      RESULT k\n  :\n  "
     "SKIP\n:\n",
     "5:7: a FUNCTION may not change 'x'"},
    {"no recursion", "  PROC p ()\n    p ()\n  :\n  SKIP\n:\n", "3:5: 'p' is not declared"},
    {"protocol items", "  PROTOCOL P IS INT; BYTE:\n  CHAN OF P c:\n  c ! 1\n:\n",
     "4:3: the protocol has 2 items, not 1"},
    {"library missing", "  SKIP\n:\n#USE \"nothing\"\n", "4:1: library \"nothing\" not found"},
    {"placed direction", "  CHAN OF INT c:\n  PLACE c AT 5:\n  c ! 1\n:\n",
     "4:3: 'c' is placed on a link's input"},
    {"counted form", "  CHAN OF INT::[]BYTE c:\n  c ! \"abc\"\n:\n",
     "3:7: the protocol carries a counted array here"},
    {"unknown tag",
     "  PROTOCOL P\n    CASE\n      go; INT\n      halt\n  :\n  CHAN OF P c:\n  c ! stop\n:\n",
     "8:7: the first item is a tag of protocol P"},
    {"screen input", "  BYTE b:\n  screen ? b\n:\n",
     "3:3: 'screen' goes to the host's screen: it is output only"},
    {"keyboard output", "  keyboard ! 'a'\n:\n", "2:3: 'keyboard', the keyboard, is input only"},
    {"host link", "  CHAN OF INT c:\n  PLACE c AT 0:\n  c ! 1\n:\n",
     "3:14: link 0 of processor 0 carries the host's"},
};

class TCompileErrors : public testing::TestWithParam<TErrorCase> {};

// Besides the message, a failed compilation must leave Boot empty, so that a caller cannot load a
// partial program.
TEST_P(TCompileErrors, ReportsTheErrorAtItsPosition) {
  const TErrorCase& c = GetParam();
  const TCompileResult r = CompileText(std::string(HEADER) + c.Body);
  EXPECT_FALSE(r.Ok);
  EXPECT_TRUE(r.Boot.empty());
  // A search rather than a comparison: the message may run on after the expected prefix, and
  // further errors may surround it.
  EXPECT_NE(r.Errors.find(std::string("t.occ:") + c.Expected), std::string::npos) << r.Errors;
}

INSTANTIATE_TEST_SUITE_P(Cases, TCompileErrors, testing::ValuesIn(ERROR_CASES),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter's name, so "odd indentation" becomes odd_indentation.
                           std::string n = info.param.Name;
                           for (char& ch : n)
                             if (ch == ' ') ch = '_';
                           return n;
                         });

// The three mistakes do not depend on each other, so the compiler has to carry on after each one,
// including the precedence error in the middle.
TEST(Compile, ReportsEveryIndependentErrorInSourceOrderWithTheLineAndACaret) {
  const TCompileResult r = CompileText(
      std::string(HEADER) + "  INT x:\n  SEQ\n    x := y\n    x := 1 + 2 * 3\n    x := TRUE\n:\n");
  const size_t a = r.Errors.find("t.occ:4:10: 'y' is not declared");
  const size_t b = r.Errors.find("t.occ:5:16: operators have no precedence");
  const size_t c = r.Errors.find("t.occ:6:10: this is BOOL where INT is needed");
  // These must be assertions that stop the test: find gives npos, the largest size_t, for a
  // missing message, and a missing last error would then pass the order check below.
  ASSERT_NE(a, std::string::npos) << r.Errors;
  ASSERT_NE(b, std::string::npos) << r.Errors;
  ASSERT_NE(c, std::string::npos) << r.Errors;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // The source line is quoted with two spaces in front, so the caret for column 10 stands after 11
  // spaces, in column 12.
  EXPECT_NE(r.Errors.find("      x := y\n           ^\n"), std::string::npos) << r.Errors;
}

// Each of the 300 lines has its own undeclared name error, far more than the limit. The check is
// on the closing message, not on how many errors come before it.
TEST(Compile, StopsAtAHundredErrors) {
  std::string body;
  for (int i = 0; i < 300; ++i) body += "    x := y\n";
  const TCompileResult r = CompileText(std::string(HEADER) + "  INT x:\n  SEQ\n" + body + ":\n");
  EXPECT_NE(r.Errors.find("too many errors; stopping"), std::string::npos);
}

TEST(Compile, RefusesNestingTooDeepWithoutExhaustingTheStack) {
  std::string e = "1";
  // The result has 5000 pairs of parentheses around one digit, 10001 characters on a single line;
  // a parser that recursed for each pair without a limit could run out of stack.
  for (int i = 0; i < 5000; ++i) e = "(" + e + ")";
  const TCompileResult r = CompileText(std::string(HEADER) + "  INT x:\n  x := " + e + "\n:\n");
  // Errors quote the source line, which is huge here, so a failure prints only the first 200
  // characters.
  EXPECT_NE(r.Errors.find("nested too deeply"), std::string::npos) << r.Errors.substr(0, 200);
}

TEST(Compile, WritesABootFileForAProgramUsingTheLibrary) {
  const TCompileResult r =
      CompileText(std::string("#USE \"io\"\n") + HEADER +
                  "  SEQ\n    out.string (\"hi\", 0, screen)\n    out.int (42, 4, screen)\n:\n");
  ASSERT_TRUE(r.Ok) << r.Errors;
  // Stops the test before Boot[0] is read from an empty result.
  ASSERT_GT(r.Boot.size(), 2u);
  // A processor booting from a link takes a first byte of 0 or 1 as a poke or peek command, so a
  // bootstrap's length must be at least 2.
  EXPECT_GE(r.Boot[0], 2);  // the control byte: the primary bootstrap's length
  // The symbol file names processor 0's labels, the procedures among them, for that processor
  // alone: another processor's code is its own.
  EXPECT_EQ(r.Symbols.rfind("processor 0\n", 0), 0u) << r.Symbols;
  // The dot of out.string becomes an underscore in the label. The newline in the pattern pins the
  // end of the name, while whatever precedes it on the line is left open.
  EXPECT_NE(r.Symbols.find("_out_string\n"), std::string::npos) << r.Symbols;
}

TEST(Compile, CarriesTheOtherProcessorsBootFilesAndChecksThePlacementAgainstTheNetwork) {
  // Channel places 0 to 3 are the outputs of links 0 to 3, and 4 to 7 their inputs. Processor 0
  // therefore sends on link 1 and processor 1 receives on its link 0, which is what "connect 0.1
  // 1.0" joins.
  const std::string program = std::string(HEADER) +
                              "  PLACED PAR\n"
                              "    PROCESSOR 0\n"
                              "      CHAN OF INT c:\n"
                              "      PLACE c AT 1:\n"
                              "      c ! 1\n"
                              "    PROCESSOR 1\n"
                              "      CHAN OF INT c:\n"
                              "      PLACE c AT 4:\n"
                              "      INT x:\n"
                              "      c ? x\n"
                              ":\n";
  // A program for one processor that does nothing, as the measure of size for the next one.
  const TCompileResult one = CompileText(std::string(HEADER) + "  SKIP\n:\n");
  const TCompileResult two = CompileText(program, "processors 2\nconnect 0.1 1.0\n");
  ASSERT_TRUE(two.Ok) << two.Errors;
  // The margin of 100 bytes shows that processor 1's code travels in the same boot file; a few
  // extra instructions for processor 0 would not reach it.
  EXPECT_GT(two.Boot.size(), one.Boot.size() + 100);

  const TCompileResult unlinked = CompileText(program, "processors 2\nconnect 0.2 1.0\n");
  EXPECT_NE(unlinked.Errors.find("t.occ:5:18: link 1 of processor 0 is not connected"),
            std::string::npos)
      << unlinked.Errors;
  // With one processor in the network, the number after the second PROCESSOR is the one refused.
  const TCompileResult small = CompileText(program, "processors 1\n");
  EXPECT_NE(small.Errors.find("t.occ:7:15: the network file has processors 0 to 0, not 1"),
            std::string::npos)
      << small.Errors;
  const TCompileResult none = CompileText(program);
  EXPECT_NE(
      none.Errors.find("t.occ:3:5: a program with PROCESSORs is compiled with the network file"),
      std::string::npos)
      << none.Errors;
}

// The array alone takes 40000 * 4 = 160000 bytes, which fits in 1M (1048576) but not in 64K
// (65536). Compiling the same source both ways shows that the memory size, not the program, causes
// the refusal.
TEST(Compile, RefusesAProgramLargerThanTheNetworksMemory) {
  const std::string program = std::string(HEADER) + "  [40000]INT big:\n  big[5] := 1\n:\n";
  EXPECT_TRUE(CompileText(program, "processors 1\nmemory 1M\n").Ok);
  const TCompileResult r = CompileText(program, "processors 1\nmemory 64K\n");
  EXPECT_NE(r.Errors.find("bytes of memory; the network's processors have 65536"),
            std::string::npos)
      << r.Errors;
}

}  // namespace
}  // namespace veldocc
