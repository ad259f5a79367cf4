// The command table and its handlers. Each handler pops its fields, resets the packet, performs
// the command and pushes the result byte and the reply fields; the dispatcher sends the reply.
#pragma once

#include <cstdint>

#include "server/request.h"

struct TCommand {
  uint8_t Tag;
  const char* Name;
  TRequestHandler Serve;
};

// The command a tag selects, or nullptr when the server does not serve it.
const TCommand* FindCommand(uint8_t tag);

void SpTime(ServerApplication& self, TRequest& request);
