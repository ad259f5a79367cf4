// Basic types of the window layer, shared by its headers. The message box flags and answers are
// the console seam's (platform/console/frontend.h).
#pragma once

#include <cstdint>

#include "platform/console/frontend.h"

struct TPlatformWindow;         // a window of the window layer
using HWND = TPlatformWindow*;  // nullptr: no window (the screen, or no owner)
