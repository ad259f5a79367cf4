// The example programs booted through build/veldhost onto the emulated network build/veldnet,
// with the stream console: what they print, the screen they leave, the files they write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/examples/examples.h"

namespace {

using namespace veldhost_examples;

// Each mode must give the same single line, exit status 0 and an empty standard error, so a stray
// message from the server or the network fails the test too.
TEST_F(Examples, HelloWritesItsLineAndEnds) {
  for (const char* options : {"", " --deterministic"}) {
    // The options begin with a space because Run joins them straight onto the veldnet path inside
    // --link=exec:.
    const TRun run = Run(Example("hello"), "hello.cfg", options);
    EXPECT_EQ(run.Status, 0) << options << run.Err;
    EXPECT_EQ(run.Out, "Hello from the transputer network!\n") << options;
    EXPECT_EQ(run.Err, "") << options;
  }
}

// Five keys go in but the heading counts four: Esc ends the run and is neither counted nor listed.
TEST_F(Examples, KeysShowsEveryKeysCodesUntilEsc) {
  // a, F1, Up, z, Esc as a terminal sends them.
  const TRun run = Run(Example("keys"), "keys.cfg", "", "a\x1bOP\x1b[Az\x1b");
  EXPECT_EQ(run.Status, 0) << run.Err;
  // A dump is 25 rows of 81 bytes, 2025 in all, then the 12 bytes of the cursor line. The size is
  // asserted, not just expected, because ScreenRow cuts at (r - 1) * 81 and substr throws when the
  // text is too short.
  ASSERT_EQ(run.Screen.size(), 25u * 81 + std::string("cursor 0 24\n").size()) << run.Screen;
  EXPECT_EQ(ScreenRow(run.Screen, 1), "+" + std::string(78, '-') + "+");
  EXPECT_EQ(ScreenRow(run.Screen, 2),
            "| keys: 4                    VELDHOST key codes" + std::string(32, ' ') + "|");
  // Rows 8 to 11 hold one key each in the order sent. A key without a character of its own shows
  // as 0 and a second code: F1 as 0 59, Up as 0 72.
  EXPECT_EQ(ScreenRow(run.Screen, 8), "  key 97 'a'");
  EXPECT_EQ(ScreenRow(run.Screen, 9), "  key 0 59 (extended)");
  EXPECT_EQ(ScreenRow(run.Screen, 10), "  key 0 72 (extended)");
  EXPECT_EQ(ScreenRow(run.Screen, 11), "  key 122 'z'");
  EXPECT_EQ(ScreenRow(run.Screen, 24), "Esc: the run ends.");
}

TEST_F(Examples, CatPrintsTheFileItsCommandLineNames) {
  std::string content;
  // As 7 is odd, i * 7 modulo 256 takes every byte value once in each 256 steps, so NUL, CR, LF
  // and bytes above 127 all occur and any text translation on the way would show.
  for (int i = 0; i < 1500; ++i) content.push_back(static_cast<char>((i * 7) & 0xFF));
  Write("data.bin", content);
  const std::string boot = Example("cat").string() + "/cat.btl";
  // The first row puts more words after the name: only the first word may be taken as the file.
  struct TRow {
    const char* Name;
    std::string CmdLine;  // the SERVER_CMD_LINE line, if any
    std::string Out, Err;
    int Status;  // SPS_FAILURE ends the run with 7
  } rows[] = {
      {"a binary file over several reads", "SERVER_CMD_LINE data.bin more words\r\n", content, "",
       0},
      {"an empty file", "SERVER_CMD_LINE empty\r\n", "", "", 0},
      {"a missing file", "SERVER_CMD_LINE no-such-file\r\n", "", "cat: cannot open no-such-file\n",
       7},
      {"no name at all", "", "",
       "cat: name a file on the SERVER_CMD_LINE line of the configuration\n", 7},
  };
  // The file has to exist, or its row would become the missing-file case, which ends with 7
  // instead of 0.
  Write("empty", "");
  for (const TRow& row : rows) {
    // Write replaces the file, so each row starts from a fresh configuration; with an empty
    // CmdLine only the BOOT line is left.
    Write("cat.cfg", row.CmdLine + "BOOT " + boot + "\r\n");
    const TRun run = Run(tmp_, "cat.cfg");
    EXPECT_EQ(run.Status, row.Status) << row.Name << run.Err;
    EXPECT_EQ(run.Out, row.Out) << row.Name;
    EXPECT_EQ(run.Err, row.Err) << row.Name;
  }
  // The example's own configuration names its source, copied beside it.
  const TRun run = Run(Example("cat"), "cat.cfg");
  EXPECT_EQ(run.Out, ReadFile(Example("cat") / "cat.s"));
}

// The four processors' result on both networks, against the primes counted here.
TEST_F(Examples, PrimesComeBackInOrderOnThePipelineAndTheGrid) {
  std::vector<int> primes;
  for (int n = 2; n < 600; ++n) {
    bool prime = true;
    // Dividing by the smaller primes is enough, as a composite n has a prime factor below itself.
    // For n = 2 the list is still empty and prime stays true.
    for (int p : primes) prime = prime && n % p != 0;
    if (prime) primes.push_back(n);
  }
  std::string expected;
  for (size_t i = 0; i < primes.size(); ++i) {
    // Ten primes to a line: 2 to 29 fill the first, and 31, at i = 10, gets CR LF before it
    // instead of a space.
    expected += (i == 0 ? "" : i % 10 == 0 ? "\r\n" : " ") + std::to_string(primes[i]);
  }
  expected += "\r\n109 primes below 600, stage 1: 40, stage 2: 40, stage 3: 29\r\n";
  // The summary above is a literal, 40 + 40 + 29 = 109; this ties it to the list computed here.
  ASSERT_EQ(primes.size(), 109u);
  struct TRow {
    const char* Config;
    const char* Options;
  } rows[] = {
      {"primes.cfg", " --network=pipeline.net"},
      {"primes.cfg", " --network=pipeline.net --deterministic"},
      {"grid.cfg", " --network=grid.net"},
      {"grid.cfg", " --network=grid.net --deterministic"},
  };
  for (const TRow& row : rows) {
    const TRun run = Run(Example("primes"), row.Config, row.Options);
    EXPECT_EQ(run.Status, 0) << row.Options << run.Err;
    EXPECT_EQ(run.Out, expected) << row.Options;
  }
}

// The benchmark's checksum, from the same workload computed here.
TEST_F(Examples, BenchPrintsItsChecksum) {
  // The checksum runs on through all rounds and both loops, and wraps modulo 2^32; a wider type
  // would give another result.
  uint32_t checksum = 0;
  for (int round = 0; round < 20; ++round) {
    std::vector<bool> composite(8192, false);
    for (uint32_t n = 2; n * n < 8192; ++n) {
      if (composite[n]) continue;
      // Smaller multiples of n have a smaller prime factor and are already marked. The outer loop
      // ends after 90, as 91 * 91 = 8281 is past the table.
      for (uint32_t m = n * n; m < 8192; m += n) composite[m] = true;
    }
    for (uint32_t n = 2; n < 8192; ++n) {
      // The first round goes 2, then 2 * 31 + 3 = 65, then 65 * 31 + 5 = 2020.
      if (!composite[n]) checksum = checksum * 31 + n;
    }
  }
  uint32_t x = 0x12345678;
  for (int i = 0; i < 200000; ++i) {
    x = x * 1103515245u + 12345u;
    const uint32_t v = (x >> 13) ^ x ^ checksum;
    // Not a rotation of v: the low five bits come from the top of the old checksum, as when the
    // pair v:checksum is shifted left by 5 and its high word kept.
    checksum = (v << 5) | (checksum >> 27);
  }
  char hex[16];
  // Eight digits with leading zeros, so a small checksum still matches in width.
  std::snprintf(hex, sizeof hex, "%08X", checksum);
  const TRun run = Run(Example("bench"), "bench.cfg", " --deterministic");
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, std::string("bench checksum ") + hex + "\r\n");
}

// Every routine of the library against the real server: the transcript, and the file written.
TEST_F(Examples, LibraryFramesEveryRequest) {
  Write("libcheck.cfg", "SERVER_CMD_LINE out.txt\r\nBOOT " LIBCHECK_BOOT_FILE "\r\n");
  const TRun run = Run(tmp_, "libcheck.cfg", "", "kq", {"veldasm_e2e=hello there"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  // The numbers follow from the input: 7 is the length of "out.txt", 13 that of
  // "alpha\r\nbeta\r\n", 1213 = 13 + 1200 the position after both writes, 11 the length of "hello
  // there". 107 and 113 are the keys k and q, after which pollkey finds none and gives -1.
  EXPECT_EQ(run.Out,
            "cmdline 7\r\nopen 3\r\nwrite 13\r\nwrite 1200\r\ntell 1213\r\nclose 0\r\n"
            "gets 5\r\nalpha\nseek 0\r\nread 3\r\npha\neof 127\r\neof 0\r\nopen -1\r\n"
            "getenv 11\r\nhello there\ngetenv -1\r\nsystem 1\r\ntime 0\r\ntime 0\r\n"
            "getkey 107\r\ngetkey 113\r\npollkey -1\r\n");
  // The file: the two lines, then the first 1200 bytes of the program as loaded.
  const std::string boot = ReadFile(LIBCHECK_BOOT_FILE);
  // The first byte counts the bytes that follow it, and the program's 1200 bytes are taken from
  // after those. Without the cast, a count such as 240 could turn negative where char is signed
  // and become a huge size_t.
  const size_t n = static_cast<unsigned char>(boot[0]);
  EXPECT_EQ(ReadFile(tmp_ / "out.txt"), "alpha\r\nbeta\r\n" + boot.substr(1 + n, 1200));
}

// The examples in the language (examples/occam/, compiled by build/veldocc): each does its work,
// and bench and primes print exactly what the assembler's do. An example the build leaves out
// (no veldocc, or marked pending) is skipped.
struct TCompiledRow {
  const char* Name;
  const char* Options;  // added to the network's command
  std::string Keys;
  std::string Out;  // CR LF counted as LF; empty: what the assembler's example prints
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TCompiledRow; failures then show the row's name instead of its bytes.
void PrintTo(const TCompiledRow& row, std::ostream* os) { *os << row.Name; }

class CompiledExamples : public Examples, public ::testing::WithParamInterface<TCompiledRow> {};

std::string Unix(std::string text) {
  // Only a CR right before an LF goes; a lone CR stays. The search restarts each time, so "\r\r\n"
  // also ends as "\n".
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

TEST_P(CompiledExamples, DoTheirWork) {
  const TCompiledRow& row = GetParam();
  const std::filesystem::path dir = Example(std::string("occam/") + row.Name);
  if (!std::filesystem::exists(dir / (std::string(row.Name) + ".btl"))) {
    GTEST_SKIP() << "examples/occam/" << row.Name << " is not built";
  }
  std::string expected = row.Out;
  // The assembler's example runs with the same options, and must succeed before its output can
  // serve as the expectation.
  if (expected.empty()) {
    const std::string config = std::string(row.Name) + ".cfg";
    const TRun reference = Run(Example(row.Name), config, row.Options);
    ASSERT_EQ(reference.Status, 0) << reference.Err;
    expected = reference.Out;
  }
  const TRun run = Run(dir, std::string(row.Name) + ".cfg", row.Options, row.Keys);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(Unix(run.Out), Unix(expected));
}

std::string WordCount(const std::string& text, const std::string& name) {
  int lines = 0, words = 0;
  bool in_word = false;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    lines += c == '\n';
    // A word counts at its first character, where a blank or the start of the text came before:
    // "ab c\n" gives 1 line, 2 words and 5 bytes.
    words += !blank && !in_word;
    in_word = !blank;
  }
  char counts[64];
  std::snprintf(counts, sizeof counts, "%7d%8d%8zu ", lines, words, text.size());
  return counts + name + "\n";
}

// Name serves as folder, .btl and .cfg name and as the test's name suffix, so it must be unique
// and hold only letters, digits and underscores. In the greet row "Ada" is expected in the output
// although standard input is a file, so no terminal echoes it. The gridsum total is 1000000 *
// 1000001 / 2, more than 32 bits hold.
INSTANTIATE_TEST_SUITE_P(
    Occam, CompiledExamples,
    ::testing::Values(TCompiledRow{"hello", "", "", "Hello from the transputer network!\n"},
                      TCompiledRow{"keys", "", "a\x1bOP\x1b",
                                   "Type keys to see their codes; Esc ends the run.\n  key 97 'a'\n"
                                   "  key 0 59 (extended)\nEsc: the run ends.\n"},
                      TCompiledRow{"greet", "", "Ada\n", "What is your name? Ada\nHello, Ada!\n"},
                      TCompiledRow{"cat", "", "",
                                   ReadFile(VELDHOST_SOURCE_DIR "/examples/occam/cat/cat.occ")},
                      TCompiledRow{"wordcount", "", "",
                                   WordCount(ReadFile(VELDHOST_SOURCE_DIR
                                                      "/examples/occam/wordcount/wordcount.occ"),
                                             "wordcount.occ")},
                      TCompiledRow{"bench", " --deterministic", "", ""},
                      TCompiledRow{"primes", " --network=pipeline.net --deterministic", "", ""},
                      TCompiledRow{"gridsum", " --network=grid.net --deterministic", "",
                                   "The sum of 1 to 1000000 on four processors: 500000500000\n"}),
    [](const ::testing::TestParamInfo<TCompiledRow>& info) { return info.param.Name; });

}  // namespace
