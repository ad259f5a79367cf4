// Keys as a terminal sends them, decoded into the key strokes a PC keyboard would produce: control
// and printable characters, ESC-prefixed characters as Alt with them, and the xterm (and Linux
// console) sequences of the function, cursor and editing keys with their modifier parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/console/frontend.h"

enum class TTerminalDecode : uint8_t {
  Key,         // stroke holds the key; consumed bytes were used
  Skip,        // consumed bytes give no key (an unknown sequence, a byte no key types)
  Incomplete,  // the bytes may be the start of a sequence: wait for more
};

// Decodes the key at the front of bytes. complete says no more bytes are coming soon (the end of
// input, or a pause): a lone ESC is then the Esc key, and a cut sequence is taken as far as it
// goes.
TTerminalDecode DecodeTerminalKey(std::span<const uint8_t> bytes, bool complete, TKeyStroke& stroke,
                                  size_t& consumed);
