// The request dispatcher: one request in, one reply out, the handler chosen by the tag.

#include "server/commands.h"
#include "server/serverapp.h"
#include "server/trace.h"

void ServerApplication::ProcessLinkCmd(bool& running) {
  TRequest request(running);
  Link.GetPacket(request.PPacket);
  if (Trace) Trace->Request(request.Packet);
  // A packet with no data bytes carries no tag; it is served like a tag without a handler.
  const TCommand* command =
      request.Packet.PacketSize == 0 ? nullptr : FindCommand(request.Packet.PacketData[0]);
  if (command == nullptr || command->Serve == nullptr) Halt(LINK_PROTOCOL_ERROR);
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
