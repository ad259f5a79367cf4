// The command table.

#include "server/commands.h"

#include "server/sp.h"

namespace {

using K = TFieldKind;
constexpr TField STREAM{"stream", K::LongInt};

// Every tag the protocol defines, in tag order. SP_CORE and SP_VERSION have no handler: like every
// value the protocol does not define, they end the server with LINK_PROTOCOL_ERROR and no reply.
// tag         name           handler      request fields after the tag          reply fields after
// the result
// clang-format off
constexpr TCommand COMMANDS[] = {
    {SP_OPEN,    "SP_OPEN",    SpOpen,    {{"name", K::LinkString}, {"type", K::Byte}, {"mode", K::Byte}}, {STREAM}},
    {SP_CLOSE,   "SP_CLOSE",   SpClose,   {STREAM}, {}},
    {SP_READ,    "SP_READ",    SpRead,    {STREAM, {"count", K::Int}}, {{"data", K::LinkString}}},
    {SP_WRITE,   "SP_WRITE",   SpWrite,   {STREAM, {"data", K::LinkString}}, {{"written", K::Int}}},
    {SP_GETS,    "SP_GETS",    SpGets,    {STREAM, {"max", K::Int}}, {{"line", K::LinkString}}},
    {SP_PUTS,    "SP_PUTS",    SpPuts,    {STREAM, {"line", K::LinkString}}, {{"written", K::Int}}},
    {SP_FLUSH,   "SP_FLUSH",   SpFlush,   {STREAM}, {}},
    {SP_SEEK,    "SP_SEEK",    SpSeek,    {STREAM, {"offset", K::LongInt}, {"origin", K::LongInt}}, {}},
    {SP_TELL,    "SP_TELL",    SpTell,    {STREAM}, {{"position", K::LongInt}}},
    {SP_EOF,     "SP_EOF",     SpEof,     {STREAM}, {}},
    {SP_ERROR,   "SP_ERROR",   SpError,   {STREAM}, {{"error", K::LongInt}, {"message", K::LinkString}}},
    {SP_REMOVE,  "SP_REMOVE",  SpRemove,  {{"name", K::LinkString}}, {}},
    {SP_RENAME,  "SP_RENAME",  SpRename,  {{"old", K::LinkString}, {"new", K::LinkString}}, {}},
    {SP_GETKEY,  "SP_GETKEY",  SpGetKey,  {}, {{"key", K::Byte}}},
    {SP_POLLKEY, "SP_POLLKEY", SpPollKey, {}, {{"key", K::Byte}}},
    {SP_GETENV,  "SP_GETENV",  SpGetEnv,  {{"name", K::LinkString}}, {{"value", K::LinkString}}},
    {SP_TIME,    "SP_TIME",    SpTime,    {}, {{"local", K::LongInt}, {"utc", K::LongInt}}},
    {SP_SYSTEM,  "SP_SYSTEM",  SpSystem,  {{"command", K::LinkString}}, {{"status", K::LongInt}}},
    {SP_EXIT,    "SP_EXIT",    SpExit,    {{"status", K::LongInt}}, {}},
    {SP_CMDLINE, "SP_CMDLINE", SpCmdLine, {{"selector", K::Byte}}, {{"line", K::LinkString}}},
    {SP_CORE,    "SP_CORE",    nullptr,   {}, {}},
    {SP_VERSION, "SP_VERSION", nullptr,   {}, {}},
};
// clang-format on

}  // namespace

const TCommand* FindCommand(uint8_t tag) {
  for (const TCommand& command : COMMANDS)
    if (command.Tag == tag) return &command;
  return nullptr;
}
