// Modal message boxes.
#pragma once

#include "platform/window/wintypes.h"

// Shows a box with text under caption and waits until it is dismissed; returns the button chosen
// (1, OK). Drawn by the front end in use; before there is one, written to standard error as
// "CAPTION: TEXT" and a newline, each carriage return of TEXT written as a newline.
int MessageBox(HWND owner, const char* text, const char* caption, unsigned flags);
