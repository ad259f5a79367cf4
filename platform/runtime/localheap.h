// The local heap: movable memory blocks named by 16-bit handles, whose address is valid only
// between a lock and its unlock.
//
// In sanitizer builds (VELDHOST_MOVE_BLOCKS) a block really moves each time its last lock is
// released, so code that keeps an address past its unlock is caught at once.
#pragma once

#include <cstddef>
#include <cstdint>

using HLOCAL = uint16_t;  // 0 names no block

inline constexpr unsigned LMEM_FIXED = 0x0000;
inline constexpr unsigned LMEM_MOVEABLE = 0x0002;
inline constexpr unsigned LMEM_ZEROINIT = 0x0040;

// A new block of size_bytes (its bytes zero), or 0 when the heap cannot supply it.
HLOCAL LocalAlloc(unsigned flags, size_t size_bytes);
// The block's address, valid until the matching unlock; nullptr for a handle that names no block.
void* LocalLock(HLOCAL block);
// Releases one lock; true while the block is still locked.
bool LocalUnlock(HLOCAL block);
// Frees the block; returns 0 on success, the handle when it named no block.
HLOCAL LocalFree(HLOCAL block);

// Number of blocks allocated and not yet freed.
size_t LocalBlockCount();

// Bounds the heap for a test, so that allocation failure can be provoked: while one lives, the
// heap holds at most extra_blocks more blocks than it held when the limit was set. Limits nest;
// the innermost counts.
class TLocalHeapLimit {
 public:
  explicit TLocalHeapLimit(size_t extra_blocks);
  ~TLocalHeapLimit();
  TLocalHeapLimit(const TLocalHeapLimit&) = delete;
  TLocalHeapLimit& operator=(const TLocalHeapLimit&) = delete;

 private:
  size_t previous_max_blocks_;
};
