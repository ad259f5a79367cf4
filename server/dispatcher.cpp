// The request dispatcher: one request in, one reply out, the handler chosen by the tag.

#include "server/commands.h"
#include "server/serverapp.h"
#include "server/trace.h"

namespace {

// The served commands, in tag order. A tag missing here (SP_CORE, SP_VERSION and every value the
// protocol does not define) ends the server with LINK_PROTOCOL_ERROR and no reply.
constexpr TCommand COMMANDS[] = {
    {SP_OPEN, "SP_OPEN", SpOpen},          {SP_CLOSE, "SP_CLOSE", SpClose},
    {SP_READ, "SP_READ", SpRead},          {SP_WRITE, "SP_WRITE", SpWrite},
    {SP_GETS, "SP_GETS", SpGets},          {SP_PUTS, "SP_PUTS", SpPuts},
    {SP_FLUSH, "SP_FLUSH", SpFlush},       {SP_SEEK, "SP_SEEK", SpSeek},
    {SP_TELL, "SP_TELL", SpTell},          {SP_EOF, "SP_EOF", SpEof},
    {SP_ERROR, "SP_ERROR", SpError},       {SP_REMOVE, "SP_REMOVE", SpRemove},
    {SP_RENAME, "SP_RENAME", SpRename},    {SP_GETKEY, "SP_GETKEY", SpGetKey},
    {SP_POLLKEY, "SP_POLLKEY", SpPollKey}, {SP_GETENV, "SP_GETENV", SpGetEnv},
    {SP_TIME, "SP_TIME", SpTime},          {SP_SYSTEM, "SP_SYSTEM", SpSystem},
    {SP_EXIT, "SP_EXIT", SpExit},          {SP_CMDLINE, "SP_CMDLINE", SpCmdLine},
};

}  // namespace

const TCommand* FindCommand(uint8_t tag) {
  for (const TCommand& command : COMMANDS)
    if (command.Tag == tag) return &command;
  return nullptr;
}

void ServerApplication::ProcessLinkCmd(bool& running) {
  TRequest request(running);
  Link.GetPacket(request.PPacket);
  if (Trace) Trace->Request(request.Packet);
  // A packet with no data bytes carries no tag; it is served like a tag without a handler.
  const TCommand* command =
      request.Packet.PacketSize == 0 ? nullptr : FindCommand(request.Packet.PacketData[0]);
  if (command == nullptr) Halt(LINK_PROTOCOL_ERROR);
  command->Serve(*this, request);
  if (Trace) Trace->Reply(command->Tag, request.Packet);
  Link.SendPacket(request.PPacket);
}

// SP_TIME: no service behind it; always SPR_ERROR and two zero long integers.
void SpTime(ServerApplication&, TRequest& request) {
  ResetPacket(request.PPacket);
  PushByte(request.PPacket, SPR_ERROR);
  PushLongInt(request.PPacket, 0);
  PushLongInt(request.PPacket, 0);
}
