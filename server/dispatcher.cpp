// The request dispatcher: one request in, one reply out, the handler chosen by the tag.

#include "server/commands.h"
#include "server/serverapp.h"

namespace {

// The served commands, in tag order. A tag missing here (SP_CORE, SP_VERSION and every value the
// protocol does not define) ends the server with LINK_PROTOCOL_ERROR and no reply.
constexpr TCommand COMMANDS[] = {
    {SP_TIME, "SP_TIME", SpTime},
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
  // A packet with no data bytes carries no tag; it is served like a tag without a handler.
  const TCommand* command =
      request.Packet.PacketSize == 0 ? nullptr : FindCommand(request.Packet.PacketData[0]);
  if (command == nullptr) Halt(LINK_PROTOCOL_ERROR);
  command->Serve(*this, request);
  Link.SendPacket(request.PPacket);
}

// SP_TIME: no service behind it; always SPR_ERROR and two zero long integers.
void SpTime(ServerApplication&, TRequest& request) {
  ResetPacket(request.PPacket);
  PushByte(request.PPacket, SPR_ERROR);
  PushLongInt(request.PPacket, 0);
  PushLongInt(request.PPacket, 0);
}
