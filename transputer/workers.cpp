#include "transputer/workers.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>

namespace transputer {
namespace {

// How long a worker or the caller spins before it sleeps: a network that is busy starts its
// next round well within this, one that goes quiet costs at most this once.
constexpr auto SPIN = std::chrono::microseconds(250);

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until done() or the spin time is over; true if done. After the first few hundred
// looks it yields the core between looks, so that on a machine with more threads than free
// cores the thread everybody waits for is not kept off a core by the ones that wait.
template <typename TDone>
bool SpinUntil(TDone done) {
  for (int i = 0; i < 256; ++i) {
    if (done()) return true;
    Pause();
  }
  auto until = std::chrono::steady_clock::now() + SPIN;
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      if (done()) return true;
      Pause();
    }
    sched_yield();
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
  shares_ = std::make_unique<TShare[]>(static_cast<size_t>(count) + 1);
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

void TWorkers::Take(size_t own_share) {
  for (size_t k = 0; k < share_count_; ++k) {
    TShare& share = shares_[(own_share + k) % share_count_];
    for (;;) {
      size_t item = share.Next.fetch_add(1, std::memory_order_relaxed);
      if (item >= share.End) break;
      function_(context_, item);
    }
  }
}

void TWorkers::Work(int index) {
  // Signals are the caller's: one taken here would not wake the caller's wait for them.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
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
    Take(static_cast<size_t>(index) + 1);
    if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1 && waiting_.load()) busy_.notify_one();
  }
}

void TWorkers::Run(const size_t* bounds, size_t bound_count, int threads, TFunction function,
                   void* context) {
  size_t count = bounds[bound_count - 1] - bounds[0];
  size_t helpers = std::min(workers_.size(), static_cast<size_t>(std::max(threads, 1) - 1));
  helpers = std::min(helpers, count > 0 ? count - 1 : 0);
  if (helpers == 0) {
    for (size_t i = bounds[0]; i < bounds[bound_count - 1]; ++i) function(context, i);
    return;
  }
  function_ = function;
  context_ = context;
  share_count_ = std::min(bound_count - 1, workers_.size() + 1);
  for (size_t s = 0; s < share_count_; ++s) {
    shares_[s].Next.store(bounds[s], std::memory_order_relaxed);
    shares_[s].End = s + 1 == share_count_ ? bounds[bound_count - 1] : bounds[s + 1];
  }
  busy_.store(static_cast<int>(helpers), std::memory_order_relaxed);
  ++job_;
  for (size_t i = 0; i < helpers; ++i) {
    slots_[i].Go.store(job_);
    if (slots_[i].Sleeping.load()) slots_[i].Go.notify_one();
  }
  Take(0);
  if (!SpinUntil([&] { return busy_.load(std::memory_order_acquire) == 0; })) {
    waiting_.store(true);
    for (int busy; (busy = busy_.load()) != 0;) busy_.wait(busy);
    waiting_.store(false, std::memory_order_relaxed);
  }
}

}  // namespace transputer
