#include "platform/window/messagebox.h"

#include <gtest/gtest.h>

#include "platform/console/frontend.h"

namespace {

TEST(MessageBox, WithoutFrontEndGoesToStandardErrorOneLinePerCarriageReturn) {
  ASSERT_EQ(CurrentFrontEnd(), nullptr);
  testing::internal::CaptureStderr();
  MessageBox(nullptr, "Configuration file not found: \r\rcfg", "Error", MB_ICONHAND);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: Configuration file not found: \n\ncfg\n");
}

}  // namespace
