/*
 * Counts milliseconds on the steady clock and holds one piece of work that SetDelayWork fills in
 * and RunDelayWork takes out.
 */
#include "platform/runtime/ticks.h"

#include <chrono>
#include <utility>

uint32_t GetTickCount() {
  using namespace std::chrono;
  static const steady_clock::time_point start = steady_clock::now();
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now() - start).count());
}

namespace {
std::function<void()>& DelayWork() {
  static std::function<void()> work;
  return work;
}
}  // namespace

void SetDelayWork(std::function<void()> work) { DelayWork() = std::move(work); }

void RunDelayWork() {
  std::function<void()> work = std::move(DelayWork());
  // A moved-from std::function has an unspecified value; clearing it before the call also lets the
  // work set new work.
  DelayWork() = nullptr;
  if (work) work();
}
