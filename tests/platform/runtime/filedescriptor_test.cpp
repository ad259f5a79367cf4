#include "platform/runtime/filedescriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// A descriptor closes exactly once, with the owner that holds it last, and never when given up.
TEST(FileDescriptor, TheLastOwnerClosesItOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    TFileDescriptor first(fds[0]);
    TFileDescriptor second(std::move(first));
    EXPECT_FALSE(first.Valid());
    EXPECT_EQ(second.Get(), fds[0]);
    TFileDescriptor third;
    third = std::move(second);
    EXPECT_TRUE(IsOpen(fds[0]));
  }
  EXPECT_FALSE(IsOpen(fds[0]));

  TFileDescriptor kept(fds[1]);
  const int released = kept.Release();
  EXPECT_FALSE(kept.Valid());
  EXPECT_TRUE(IsOpen(released));
  kept.Reset(released);
  kept.Reset(released);  // the same descriptor again is not closed
  EXPECT_TRUE(IsOpen(released));
  kept.Reset();
  EXPECT_FALSE(IsOpen(released));
  EXPECT_EQ(kept.Get(), -1);
}

}  // namespace
