/*
 * Allocates, locks, unlocks and frees blocks through handles, and checks the failures too: a freed
 * handle locks to null, and LocalFree hands it back instead of 0.
 */
#include "platform/runtime/localheap.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(LocalHeap, BlockKeepsItsBytesAcrossUnlocks) {
  HLOCAL block = LocalAlloc(LMEM_MOVEABLE, 64);
  ASSERT_NE(block, 0);
  auto* bytes = static_cast<unsigned char*>(LocalLock(block));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes[0], 0);
  std::memset(bytes, 0xAB, 64);
  EXPECT_FALSE(LocalUnlock(block));

  bytes = static_cast<unsigned char*>(LocalLock(block));
  EXPECT_EQ(bytes[63], 0xAB);
  LocalUnlock(block);
  EXPECT_EQ(LocalFree(block), 0);
  EXPECT_EQ(LocalLock(block), nullptr);
  EXPECT_EQ(LocalFree(block), block);
}

TEST(LocalHeap, LimitMakesAllocationFailAndFreedHandlesAreReused) {
  size_t before = LocalBlockCount();
  HLOCAL a, b;
  {
    // The limit of 1 counts blocks, not bytes: 8 bytes still fit, the second block is refused, and
    // freeing the first makes room again.
    TLocalHeapLimit limit(1);
    a = LocalAlloc(LMEM_MOVEABLE, 8);
    EXPECT_NE(a, 0);
    EXPECT_EQ(LocalAlloc(LMEM_MOVEABLE, 8), 0);
    LocalFree(a);
    b = LocalAlloc(LMEM_MOVEABLE, 8);
    EXPECT_EQ(b, a);
  }
  HLOCAL c = LocalAlloc(LMEM_MOVEABLE, 8);
  EXPECT_NE(c, 0);
  LocalFree(b);
  LocalFree(c);
  EXPECT_EQ(LocalBlockCount(), before);
}

}  // namespace
