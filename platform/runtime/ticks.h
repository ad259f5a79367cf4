// The system's millisecond clock.
#pragma once

#include <cstdint>
#include <functional>

// Milliseconds since an arbitrary start (the process's first call); wraps at 2^32.
uint32_t GetTickCount();
// The same clock under the name the window layer uses for event times.
inline uint32_t GetCurrentTime() { return GetTickCount(); }

// Work that may be done while the program waits out a fixed delay (the board's reset), so that
// the wait is not lost: RunDelayWork runs what was set, once, on the calling thread; nothing when
// nothing was set. SetDelayWork(nullptr) withdraws it.
void SetDelayWork(std::function<void()> work);
void RunDelayWork();
