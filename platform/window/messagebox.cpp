#include "platform/window/messagebox.h"

#include <cstdio>
#include <string>

#include "platform/window/windowlayer.h"

int MessageBox(HWND /*owner*/, const char* text, const char* caption, unsigned flags) {
  if (TWindowSystem* system = TWindowSystem::Current())
    return system->MessageBox(text ? text : "", caption ? caption : "", flags);
  std::string line = std::string(caption ? caption : "") + ": " + (text ? text : "");
  for (char& c : line)
    if (c == '\r') c = '\n';
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return UnansweredBox(flags);
}
