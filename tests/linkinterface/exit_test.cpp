/*
 * Ends small programs in different ways, by a plain return, Halt, ErrorExit or an exception, and
 * checks the exit status and the error report left behind. LinkExit has to be installed before
 * RunProgram runs the body, whose ending comes back as the status. With a headless window system
 * alive the report is a message box recorded by its front end; with none it is text on standard
 * error.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "linkinterface/linkinte.h"
#include "tests/support/headless.h"

namespace {

TEST(ExitReport, OneBoxPerEnding) {
  struct TRow {
    const char* Name;
    std::function<void()> Body;
    // For the negative codes mostly the low eight bits, so -5 gives 256 - 5 = 251. The low bits of
    // -32768 are all 0, which would read as success, and 255 is expected instead.
    int Status;
    const char* Caption;  // nullptr: no box
    std::string Text;
  };
  // Exactly the longest text a box keeps: the row that passes 300 characters expects these first
  // 255.
  const std::string long_message(255, 'm');
  const TRow rows[] = {
      {"normal end", [] {}, 0, nullptr, ""},
      {"halt 0", [] { Halt(0); }, 0, nullptr, ""},
      {"board error", [] { Halt(B008_BOARD_ERROR); }, 1, "Error", "B008 Board Error"},
      {"protocol", [] { Halt(LINK_PROTOCOL_ERROR); }, 2, "Error", "Link Protocol Error"},
      {"slow output", [] { Halt(LINK_OUTPUT_SLOW_ERROR); }, 3, "Error", "Slow Output Link Error"},
      {"slow input", [] { Halt(LINK_INPUT_SLOW_ERROR); }, 4, "Error", "Slow Input Link Error"},
      {"command line", [] { Halt(BAD_CMD_LINE_ERROR); }, 5, "Error", "Bad Command Line Option"},
      {"boot file", [] { Halt(BOOT_FILE_ERROR); }, 6, "Error", "Error with boot file"},
      {"message", [] { ErrorExit("Packet from link is too large."); }, 15, "Error",
       "Packet from link is too large."},
      {"message of 255", [&] { ErrorExit(long_message); }, 15, "Error", long_message},
      {"message of 300 is cut", [&] { ErrorExit(std::string(300, 'm')); }, 15, "Error",
       long_message},
      {"message with returns", [] { ErrorExit("Bad option in configuration file:\r\rFOO"); }, 15,
       "Error", "Bad option in configuration file:\r\rFOO"},
      {"network failure: the network said so itself", [] { Halt(NETWORK_FAILURE_ERROR); }, 7,
       nullptr, ""},
      {"network stopped", [] { Halt(NETWORK_STOPPED_ERROR); }, 8, "Error",
       "Network Stopped: no process on the network can run"},
      {"code 9", [] { Halt(9); }, 9, "Unknown Error", "Unknown Error : 9"},
      {"code -5", [] { Halt(-5); }, 251, "Unknown Error", "Unknown Error : -5"},
      {"code -32768", [] { Halt(-32768); }, 255, "Unknown Error", "Unknown Error : -32768"},
      {"run-time fault", [] { throw std::runtime_error("range check"); }, RUN_TIME_FAULT_STATUS,
       nullptr, ""},
  };
  for (const TRow& row : rows) {
    // A fresh window system for each row starts with no boxes, so the counts below belong to this
    // run alone.
    THeadlessWindowSystem windows;
    const auto& boxes = windows.FrontEnd.MessageBoxes;
    InstallExitProc(LinkExit);
    testing::internal::CaptureStderr();  // the run-time fault's own line
    EXPECT_EQ(RunProgram(row.Body), row.Status) << row.Name;
    testing::internal::GetCapturedStderr();
    if (!row.Caption) {
      EXPECT_TRUE(boxes.empty()) << row.Name;
      continue;
    }
    // Stops the test before boxes[0] is read from an empty list.
    ASSERT_EQ(boxes.size(), 1u) << row.Name;
    EXPECT_EQ(boxes[0].Caption, row.Caption) << row.Name;
    EXPECT_EQ(boxes[0].Text, row.Text) << row.Name;
    EXPECT_EQ(boxes[0].Flags, MB_ICONHAND) << row.Name;
  }
}

// Standard error gets caption, colon, text and a newline, with the returns inside the text written
// as newlines.
TEST(ExitReport, WithoutAFrontEndTheBoxGoesToStandardError) {
  InstallExitProc(LinkExit);
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunProgram([] { ErrorExit("Configuration file not found: \r\rnet.cfg"); }), 15);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: Configuration file not found: \n\nnet.cfg\n");
}

}  // namespace
