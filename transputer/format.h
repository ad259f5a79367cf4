// printf-style text appended to a string, however long it comes out: the trace held for a
// processor run on another thread, and the post-mortem.
#pragma once

#include <cstdarg>
#include <string>

namespace transputer {

void AppendFormatV(std::string& text, const char* format, va_list arguments);
void AppendFormat(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace transputer
