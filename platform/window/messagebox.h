// Modal message boxes.
#pragma once

#include "platform/window/wintypes.h"

// Shows a box with text under caption and waits until it is answered; returns the button chosen
// (IDOK, IDYES, IDNO). The current window system's front end shows it; before there is a window
// system, it is written to standard error as "CAPTION: TEXT" and a newline, each carriage return
// of TEXT written as a newline, and answered as a box nobody can answer (UnansweredBox).
int MessageBox(HWND owner, const char* text, const char* caption, unsigned flags);
