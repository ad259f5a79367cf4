// An owned terminal key decoder, for the front ends that hold one; libtermkey's own header stays
// inside the console library (platform/console/keydecoder.h).
#pragma once

#include <memory>

struct TermKey;

struct TTermKeyDeleter {
  void operator()(TermKey* decoder) const;
};
// A decoder, stopped and destroyed when it goes.
using TTermKeyDecoder = std::unique_ptr<TermKey, TTermKeyDeleter>;
