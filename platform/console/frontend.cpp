/*
 * Answers message boxes without waiting for a user, after logging them in BoxOnStandardError's
 * case.
 */
#include "platform/console/frontend.h"

#include <cstdio>

// Masking drops the icon bits: 0x14 & 0x0F is 0x04, so IDNO.
int UnansweredBox(unsigned flags) { return (flags & MB_TYPEMASK) == MB_YESNO ? IDNO : IDOK; }

int BoxOnStandardError(const std::string& caption, const std::string& text, unsigned flags) {
  const std::string line = BoxLogLine(caption, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return UnansweredBox(flags);
}
