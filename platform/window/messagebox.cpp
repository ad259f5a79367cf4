/*
 * Passes a box to the current window system, or to standard error when there is none, with null
 * strings made empty.
 */
#include "platform/window/messagebox.h"

#include <string>

#include "platform/window/windowlayer.h"

int MessageBox(HWND /*owner*/, const char* text, const char* caption, unsigned flags) {
  if (TWindowSystem* system = TWindowSystem::Current())
    return system->MessageBox(text ? text : "", caption ? caption : "", flags);
  return BoxOnStandardError(caption ? caption : "", text ? text : "", flags);
}
