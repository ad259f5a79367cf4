// What the console drivers share: the window's message loop, a file written to the console as the
// network's writes arrive, and the window's events taken as the network's key requests take them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <vector>

#include "platform/window/windowlayer.h"
#include "textwindows/textwindows.h"

// Dispatches the messages waiting; false once the window is gone or the program is to end.
inline bool Pump(TTextWindow& window) {
  TMsg msg;
  while (PeekMessage(msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.Message == WM_QUIT) return false;
    DispatchMessage(msg);
  }
  return IsWindow(window.HWindow);
}

// Writes the file at path to the console in blocks of 510 bytes through the ANSI interpreter,
// with the messages dispatched after each; false when the window went meanwhile.
inline bool PrintFile(TTextWindow& window, const char* path) {
  constexpr size_t BLOCK_BYTES = 510;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(BLOCK_BYTES);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    window.PrintAnsi(reinterpret_cast<const uint8_t*>(block.data()), static_cast<int>(in.gcount()));
    if (!Pump(window)) return false;
  }
  return true;
}

// Takes the window's events as the network's key requests do (a key wait while none is queued),
// handing each to take, oldest first, until the window is gone.
template <typename TTake>
void TakeEventsUntilClosed(TTextWindow& window, TTake take) {
  bool open = true;
  while (open) {
    TKeyWait wait;
    while (open && window.NoEvents == 0) open = Pump(window);
    while (window.NoEvents > 0) {
      const TEvent& event = window.EventBuffer[window.LeastRecentEvent];
      window.LeastRecentEvent = static_cast<int16_t>((window.LeastRecentEvent + 1) % MAX_EVENTS);
      --window.NoEvents;
      take(event);
    }
  }
}
