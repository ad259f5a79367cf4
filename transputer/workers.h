// A pool of threads that share out the items of one job at a time: the caller hands a count
// and a function, takes items itself like any worker, and returns when every item is done.
// Workers wait for the next job by spinning a short while, then asleep on a futex, so an idle
// pool costs nothing and back-to-back jobs pay no wake-up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace transputer {

class TWorkers {
 public:
  // threads counts the caller: threads - 1 workers are started (none for 1).
  explicit TWorkers(int threads);
  ~TWorkers();
  TWorkers(const TWorkers&) = delete;
  TWorkers& operator=(const TWorkers&) = delete;

  int Threads() const { return static_cast<int>(workers_.size()) + 1; }

  // Calls work(item) for every item in the shares, each once, on at most `threads` threads
  // (this one included): share s is the items from bounds[s] to bounds[s + 1], and thread s
  // (0 this one) takes its own share's items first, in order, then helps with the others'. A
  // caller that gives a thread the same share each time keeps what it works on in that
  // thread's caches. At most Threads() shares.
  template <typename TWork>
  void ForEachInShares(const size_t* bounds, size_t bound_count, int threads, TWork& work) {
    Run(
        bounds, bound_count, threads,
        [](void* context, size_t item) { (*static_cast<TWork*>(context))(item); }, &work);
  }

  // The threads this process may run on (its CPU affinity), at least 1.
  static int AvailableCores();

 private:
  using TFunction = void (*)(void* context, size_t item);
  struct alignas(64) TSlot {
    std::atomic<uint32_t> Go{0};  // the job number this worker is to take part in
    std::atomic<bool> Sleeping{false};
  };
  struct alignas(64) TShare {
    std::atomic<size_t> Next{0};
    size_t End = 0;
  };

  void Run(const size_t* bounds, size_t bound_count, int threads, TFunction function,
           void* context);
  void Take(size_t own_share);
  void Work(int index);

  std::vector<std::thread> workers_;
  std::unique_ptr<TSlot[]> slots_;
  std::unique_ptr<TShare[]> shares_;
  size_t share_count_ = 0;
  uint32_t job_ = 0;
  TFunction function_ = nullptr;
  void* context_ = nullptr;
  alignas(64) std::atomic<int> busy_{0};  // workers still at the job
  std::atomic<bool> waiting_{false};      // the caller sleeps until busy_ is 0
  std::atomic<bool> stop_{false};
};

}  // namespace transputer
