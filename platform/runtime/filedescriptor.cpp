/*
 * Stores the new descriptor first, then closes the old unless equal.
 */
#include "platform/runtime/filedescriptor.h"

#include <unistd.h>

void TFileDescriptor::Reset(int fd) {
  const int held = std::exchange(fd_, fd);
  if (held >= 0 && held != fd) ::close(held);
}
