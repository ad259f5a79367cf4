/*
 * Runs small bodies through RunProgram with an exit procedure installed beforehand, and compares
 * the returned status with the record the procedure received. The record keeps the full exit code
 * or the fault's text; the status is cut to eight bits.
 */
#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct TStatusCase {
  const char* Name;
  int ExitCode;
  int Status;
};

TEST(RunProgram, StatusIsTheLowEightBitsOfTheExitCode) {
  // 9999 is 39 * 256 + 15, so 15 is left. The low bits of 256 and -32768 are 0, which would read
  // as success, so both give 255.
  const TStatusCase cases[] = {
      {"zero", 0, 0},
      {"board error", 1, 1},
      {"boot file", 6, 6},
      {"message exit", 9999, 15},
      {"negative", -5, 251},
      {"256 is no success", 256, 255},
      {"-32768 is no success", -32768, 255},
  };
  for (const auto& c : cases) {
    int seen = -1;
    InstallExitProc([&](const TProgramEnd& end) { seen = end.ExitCode; });
    EXPECT_EQ(RunProgram([&] { Halt(c.ExitCode); }), c.Status) << c.Name;
    EXPECT_EQ(seen, c.ExitCode) << c.Name;
  }
}

TEST(RunProgram, ExitProcRunsOnceForEveryEnding) {
  int runs = 0;
  TProgramEnd seen;
  auto count = [&](const TProgramEnd& end) {
    ++runs;
    seen = end;
  };

  InstallExitProc(count);
  EXPECT_EQ(RunProgram([] {}), 0);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen.ExitCode, 0);

  InstallExitProc(count);
  EXPECT_EQ(RunProgram([] { Halt(9999, "Packet from link is too large."); }), 15);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(seen.ExitErrorMsg, "Packet from link is too large.");

  InstallExitProc(count);
  // An exception that leaves the body ends the run as a fault, with its what() as the text.
  EXPECT_EQ(RunProgram([] { throw std::runtime_error("range check"); }), RUN_TIME_FAULT_STATUS);
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(seen.RunTimeFault);
  EXPECT_EQ(seen.FaultText, "range check");

  // The procedure is used up by the run that called it.
  EXPECT_EQ(RunProgram([] { Halt(2); }), 2);
  EXPECT_EQ(runs, 3);
}

}  // namespace
