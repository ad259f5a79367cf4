#include "platform/window/messagebox.h"

#include <cstdio>
#include <string>

#include "platform/window/windowlayer.h"

int MessageBox(HWND /*owner*/, const char* text, const char* caption, unsigned flags) {
  if (TWindowSystem* system = TWindowSystem::Current())
    return system->MessageBox(text ? text : "", caption ? caption : "", flags);
  const std::string line = BoxLogLine(caption ? caption : "", text ? text : "");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return UnansweredBox(flags);
}
