#include "transputer/workers.h"

#include <sched.h>

#include <algorithm>
#include <chrono>

namespace transputer {
namespace {

// How long a worker or the caller spins before it sleeps: a network that is busy starts its
// next round well within this, one that goes quiet costs at most this once.
constexpr auto SPIN = std::chrono::microseconds(50);

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until done() or the spin time is over; true if done.
template <typename TDone>
bool SpinUntil(TDone done) {
  auto until = std::chrono::steady_clock::now() + SPIN;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      Pause();
    }
    if (std::chrono::steady_clock::now() >= until) return done();
  }
}

}  // namespace

int TWorkers::AvailableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

TWorkers::TWorkers(int threads) {
  int count = std::max(0, threads - 1);
  slots_ = std::make_unique<TSlot[]>(static_cast<size_t>(count));
  workers_.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) workers_.emplace_back([this, i] { Work(i); });
}

TWorkers::~TWorkers() {
  stop_.store(true);
  ++job_;
  for (size_t i = 0; i < workers_.size(); ++i) {
    slots_[i].Go.store(job_);
    slots_[i].Go.notify_one();
  }
  for (std::thread& t : workers_) t.join();
}

void TWorkers::Take() {
  for (;;) {
    size_t item = next_.fetch_add(1, std::memory_order_relaxed);
    if (item >= count_) return;
    function_(context_, item);
  }
}

void TWorkers::Work(int index) {
  TSlot& slot = slots_[static_cast<size_t>(index)];
  uint32_t seen = 0;
  for (;;) {
    uint32_t go = seen;
    if (!SpinUntil([&] { return (go = slot.Go.load(std::memory_order_acquire)) != seen; })) {
      // Asleep. The caller looks at Sleeping after it sets Go, and this thread looks at Go
      // after it sets Sleeping, so one of the two sees the other.
      while ((go = slot.Go.load()) == seen) {
        slot.Sleeping.store(true);
        if (slot.Go.load() == seen) slot.Go.wait(seen);
        slot.Sleeping.store(false, std::memory_order_relaxed);
      }
    }
    seen = go;
    if (stop_.load()) return;
    Take();
    if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1 && waiting_.load()) busy_.notify_one();
  }
}

void TWorkers::Run(size_t count, int threads, TFunction function, void* context) {
  size_t helpers = std::min(workers_.size(), static_cast<size_t>(std::max(threads, 1) - 1));
  helpers = std::min(helpers, count > 0 ? count - 1 : 0);
  if (helpers == 0) {
    for (size_t i = 0; i < count; ++i) function(context, i);
    return;
  }
  function_ = function;
  context_ = context;
  count_ = count;
  next_.store(0, std::memory_order_relaxed);
  busy_.store(static_cast<int>(helpers), std::memory_order_relaxed);
  ++job_;
  for (size_t i = 0; i < helpers; ++i) {
    slots_[i].Go.store(job_);
    if (slots_[i].Sleeping.load()) slots_[i].Go.notify_one();
  }
  Take();
  if (!SpinUntil([&] { return busy_.load(std::memory_order_acquire) == 0; })) {
    waiting_.store(true);
    for (int busy; (busy = busy_.load()) != 0;) busy_.wait(busy);
    waiting_.store(false, std::memory_order_relaxed);
  }
}

}  // namespace transputer
