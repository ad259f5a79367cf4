#include "server/serverapp.h"

#include <span>

#include "platform/frontend.h"

void ServerApplication::ConsoleOutput(int32_t stream_id, const uint8_t* data, int16_t count,
                                      bool new_line) {
  // The console window interprets the bytes; a front end that keeps a transcript copies them.
  size_t size_bytes = count > 0 ? static_cast<size_t>(count) : 0;
  if (TConsoleFrontEnd* front_end = CurrentFrontEnd())
    front_end->TranscribeOutput(stream_id, std::span<const uint8_t>(data, size_bytes), new_line);
}
