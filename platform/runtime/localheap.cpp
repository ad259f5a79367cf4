/*
 * Keeps blocks in a table of reusable slots, with handles naming slots. Allocation takes the first
 * free slot, locking counts holders, and freeing empties the slot, so a later block may get the
 * same handle. The table and both counters are shared without locking.
 */
#include "platform/runtime/localheap.h"

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

struct TBlock {
  std::unique_ptr<unsigned char[]> Bytes;
  size_t SizeBytes = 0;
  unsigned Locks = 0;
  bool InUse = false;
};

// Slot i holds the block whose handle is i + 1.
std::vector<TBlock>& Blocks() {
  static std::vector<TBlock> blocks;
  return blocks;
}

size_t max_blocks = std::numeric_limits<size_t>::max();
size_t blocks_in_use = 0;

TBlock* Find(HLOCAL block) {
  auto& blocks = Blocks();
  if (block == 0 || block > blocks.size()) return nullptr;
  TBlock& b = blocks[block - 1];
  return b.InUse ? &b : nullptr;
}

}  // namespace

HLOCAL LocalAlloc(unsigned /*flags*/, size_t size_bytes) {
  if (blocks_in_use >= max_blocks) return 0;
  auto& blocks = Blocks();
  size_t slot = 0;
  while (slot < blocks.size() && blocks[slot].InUse) ++slot;
  // Slot 0xFFFE gives handle 65535, the largest; one more would wrap to 0, which names no block.
  if (slot >= 0xFFFF) return 0;
  if (slot == blocks.size()) blocks.emplace_back();
  TBlock& b = blocks[slot];
  // A zero-size request still gets one byte, so its address is not null.
  b.Bytes.reset(new (std::nothrow) unsigned char[size_bytes == 0 ? 1 : size_bytes]());
  if (!b.Bytes) return 0;
  b.SizeBytes = size_bytes;
  b.Locks = 0;
  b.InUse = true;
  ++blocks_in_use;
  return static_cast<HLOCAL>(slot + 1);
}

void* LocalLock(HLOCAL block) {
  TBlock* b = Find(block);
  if (!b) return nullptr;
  ++b->Locks;
  return b->Bytes.get();
}

bool LocalUnlock(HLOCAL block) {
  TBlock* b = Find(block);
  // False also means that nothing was locked.
  if (!b || b->Locks == 0) return false;
  if (--b->Locks > 0) return true;
#ifdef VELDHOST_MOVE_BLOCKS
  std::unique_ptr<unsigned char[]> moved(new unsigned char[b->SizeBytes == 0 ? 1 : b->SizeBytes]);
  std::memcpy(moved.get(), b->Bytes.get(), b->SizeBytes);
  b->Bytes = std::move(moved);
#endif
  return false;
}

// Frees the block even while locks are held.
HLOCAL LocalFree(HLOCAL block) {
  TBlock* b = Find(block);
  if (!b) return block;
  b->Bytes.reset();
  b->SizeBytes = 0;
  b->Locks = 0;
  b->InUse = false;
  --blocks_in_use;
  return 0;
}

size_t LocalBlockCount() { return blocks_in_use; }

TLocalHeapLimit::TLocalHeapLimit(size_t extra_blocks) : previous_max_blocks_(max_blocks) {
  // With 3 blocks in use and extra_blocks 2, allocation fails once 5 are in use.
  max_blocks = blocks_in_use + extra_blocks;
}

TLocalHeapLimit::~TLocalHeapLimit() { max_blocks = previous_max_blocks_; }
