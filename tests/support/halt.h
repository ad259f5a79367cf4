// Runs a piece of the driver that may end the program, and hands back the halt it ended with.
#pragma once

#include <optional>

#include "platform/runtime/runtime.h"

template <typename TBody>
std::optional<THalt> HaltOf(TBody&& body) {
  try {
    body();
  } catch (const THalt& halt) {
    return halt;
  }
  return std::nullopt;
}
