// Basic types of the window layer, shared by its headers.
#pragma once

#include <cstdint>

struct TPlatformWindow;         // a window of the window layer
using HWND = TPlatformWindow*;  // nullptr: no window (the screen, or no owner)

// MessageBox flags; the values the system's boxes are made with.
inline constexpr unsigned MB_OK = 0x00;
inline constexpr unsigned MB_ICONHAND = 0x10;         // a stop icon: the error boxes
inline constexpr unsigned MB_ICONINFORMATION = 0x40;  // an information icon: the About box
