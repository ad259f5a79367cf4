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

void SpOpen(ServerApplication& self, TRequest& request);
void SpClose(ServerApplication& self, TRequest& request);
void SpRead(ServerApplication& self, TRequest& request);
void SpWrite(ServerApplication& self, TRequest& request);
void SpGets(ServerApplication& self, TRequest& request);
void SpPuts(ServerApplication& self, TRequest& request);
void SpFlush(ServerApplication& self, TRequest& request);
void SpSeek(ServerApplication& self, TRequest& request);
void SpTell(ServerApplication& self, TRequest& request);
void SpEof(ServerApplication& self, TRequest& request);
void SpError(ServerApplication& self, TRequest& request);
void SpRemove(ServerApplication& self, TRequest& request);
void SpRename(ServerApplication& self, TRequest& request);
void SpTime(ServerApplication& self, TRequest& request);
void SpGetKey(ServerApplication& self, TRequest& request);
void SpPollKey(ServerApplication& self, TRequest& request);
void SpGetEnv(ServerApplication& self, TRequest& request);
void SpSystem(ServerApplication& self, TRequest& request);
void SpExit(ServerApplication& self, TRequest& request);
void SpCmdLine(ServerApplication& self, TRequest& request);
