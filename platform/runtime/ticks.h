// The system's millisecond clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>

// Milliseconds since an arbitrary start (the process's first call); wraps at 2^32.
uint32_t GetTickCount();
// The same clock under the name the window layer uses for event times.
inline uint32_t GetCurrentTime() { return GetTickCount(); }

// The whole milliseconds from now until when: 0 once it has passed, at most 1,000,000 (a wait's
// timeout in a poll).
inline int MillisecondsUntil(std::chrono::steady_clock::time_point when) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(when - std::chrono::steady_clock::now())
          .count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

// Work that may be done while the program waits out a fixed delay (the board's reset), so that
// the wait is not lost: RunDelayWork runs what was set, once, on the calling thread; nothing when
// nothing was set. SetDelayWork(nullptr) withdraws it.
void SetDelayWork(std::function<void()> work);
void RunDelayWork();
