/*
 * Checks that with no current window system MessageBox writes caption and text to standard error,
 * carriage returns becoming newlines, and answers IDOK, or IDNO to a Yes/No box.
 */
#include "platform/window/messagebox.h"

#include <gtest/gtest.h>

#include "platform/window/windowlayer.h"

namespace {

TEST(MessageBox, WithoutWindowSystemGoesToStandardErrorAndIsAnsweredAsNobodyCan) {
  ASSERT_EQ(TWindowSystem::Current(), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBox(nullptr, "Configuration file not found: \r\rcfg", "Error", MB_ICONHAND),
            IDOK);
  EXPECT_EQ(MessageBox(nullptr, "Continue?", "Application Error", MB_YESNO | MB_ICONHAND), IDNO);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: Configuration file not found: \n\ncfg\n"
            "Application Error: Continue?\n");
}

}  // namespace
