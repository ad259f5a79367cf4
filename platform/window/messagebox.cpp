#include "platform/window/messagebox.h"

#include <cstdio>
#include <string>

#include "platform/console/frontend.h"

int MessageBox(HWND /*owner*/, const char* text, const char* caption, unsigned flags) {
  if (TConsoleFrontEnd* front_end = CurrentFrontEnd()) {
    front_end->ShowMessageBox(caption, text, flags);
    return 1;
  }
  std::string line = std::string(caption) + ": " + text;
  for (char& c : line)
    if (c == '\r') c = '\n';
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}
