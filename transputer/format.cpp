#include "transputer/format.h"

#include <cstdio>

namespace transputer {

void AppendFormatV(std::string& text, const char* format, va_list arguments) {
  va_list again;
  va_copy(again, arguments);
  int length = std::vsnprintf(nullptr, 0, format, arguments);
  if (length > 0) {
    size_t at = text.size();
    text.resize(at + static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data() + at, static_cast<size_t>(length) + 1, format, again);
    text.pop_back();  // the terminating zero
  }
  va_end(again);
}

void AppendFormat(std::string& text, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  AppendFormatV(text, format, arguments);
  va_end(arguments);
}

}  // namespace transputer
