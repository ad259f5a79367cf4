// Arbitrary bytes as what the network sends: packets are received, and their fields popped and
// echoed back, on a simulated board. Every halt is a fine ending; a fault or a read outside a
// packet is not.
//
// Input: one byte N (at most 64 are used), N operation bytes, then the link stream.
#include <cstddef>
#include <cstdint>
#include <span>

#include "linkinterface/linkinte.h"
#include "tests/support/simboard.h"

namespace {

void Run(TLinkInterface& link, std::span<const uint8_t> operations) {
  TLinkPacket packet;
  TLinkPacket reply;
  link.GetPacket(&packet);
  uint16_t index = 1;
  for (uint8_t operation : operations) {
    switch (operation & 7) {
      case 0: {
        uint8_t v;
        PopByte(&packet, index, v);
        PushByte(&reply, v);
        break;
      }
      case 1: {
        int16_t v;
        PopInt(&packet, index, v);
        PushInt(&reply, v);
        break;
      }
      case 2: {
        int32_t v;
        PopLongInt(&packet, index, v);
        PushLongInt(&reply, v);
        break;
      }
      case 3: {
        TLinkString s;
        PopLinkString(&packet, index, s);
        TLinkString cut;
        StringToLinkString(LinkStringToString(s), cut);
        PushLinkString(&reply, cut);
        break;
      }
      case 4: index = static_cast<uint16_t>((operation >> 3) * 17); break;
      case 5: PushNullLinkString(&reply); break;
      case 6:
        link.SendPacket(&reply);
        ResetPacket(&reply);
        break;
      default:
        link.GetPacket(&packet);
        index = 0;
        break;
    }
  }
  link.SendPacket(&reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t count = data[0] < 64 ? data[0] : 64;
  const size_t operations = count < size - 1 ? count : size - 1;
  TSimBoard board;
  board.SetRecording(false);
  board.AddInput(std::span<const uint8_t>(data + 1 + operations, size - 1 - operations));
  try {
    TLinkInterface link(board);
    Run(link, std::span<const uint8_t>(data + 1, operations));
  } catch (const THalt&) {
  }
  InstallExitProc(nullptr);
  return 0;
}
