// The command table: one row per request tag the protocol defines, read by the dispatcher (which
// handler serves it) and by the trace (how its request and reply fields are laid out). Each
// handler pops its fields, resets the packet, performs the command and pushes the result byte
// and the reply fields; the dispatcher sends the reply.
#pragma once

#include <cstdint>

#include "server/request.h"

// The kinds of field a request carries after its tag and a reply after its result byte.
enum class TFieldKind : uint8_t { None, Byte, Int, LongInt, LinkString };

struct TField {
  const char* Name = nullptr;
  TFieldKind Kind = TFieldKind::None;
};

struct TCommand {
  uint8_t Tag;
  const char* Name;
  TRequestHandler Serve;  // nullptr for a tag the server does not serve: it ends the server
  TField Request[3];
  TField Reply[2];
};

// The row of tag, or nullptr for a value the protocol does not define.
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
