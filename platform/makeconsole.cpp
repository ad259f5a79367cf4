// The one place that knows which console front ends exist.
#include "platform/frontend.h"
#include "platform/headless.h"
#include "platform/streamconsole.h"

std::unique_ptr<TConsoleFrontEnd> MakeConsoleFrontEnd(std::string_view kind, std::string& error) {
  error.clear();
  // "auto" picks the stream console until a full-screen front end is built in.
  if (kind == "stream" || kind == "auto") return std::make_unique<TStreamConsole>();
  if (kind == "headless") return std::make_unique<THeadlessFrontEnd>();
  if (kind == "terminal") {
    error = "terminal console not available in this build";
    return nullptr;
  }
  error = "unknown console \"" + std::string(kind) + "\": use auto, terminal or stream";
  return nullptr;
}
