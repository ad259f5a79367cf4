// The system's millisecond clock.
#pragma once

#include <cstdint>

// Milliseconds since an arbitrary start (the process's first call); wraps at 2^32.
uint32_t GetTickCount();
// The same clock under the name the window layer uses for event times.
inline uint32_t GetCurrentTime() { return GetTickCount(); }
