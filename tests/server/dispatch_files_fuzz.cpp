// Fuzzes the file stream commands, each input in a temporary directory of its own: the input is a
// bounded script of requests. Names are chosen from a few plain names inside the directory, so the
// script can reach every command and every file state without naming a file outside it; every other
// field comes from the input as it is, or the whole packet does.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/runtime/localheap.h"
#include "server/commands.h"
#include "server/serverapp.h"
#include "server/serverprocess.h"
#include "server/streamtable.h"
#include "tests/support/fuzz_workdir.h"
#include "tests/support/headless.h"

namespace {

constexpr int MAX_REQUESTS = 48;

class TNullBoard : public TBoard {
 public:
  uint8_t In(uint16_t) override { return 0; }
  void Out(uint16_t, uint8_t) override {}
};

struct TInput {
  const uint8_t* Data;
  size_t Size;
  uint8_t Byte() {
    if (Size == 0) return 0;
    --Size;
    return *Data++;
  }
  int16_t Int() { return static_cast<int16_t>(Byte() | Byte() << 8); }
  int32_t Long() {
    return static_cast<int32_t>(uint32_t(Int() & 0xFFFF) | uint32_t(Int() & 0xFFFF) << 16);
  }
};

struct TPacketWriter {
  TLinkPacket& Packet;
  void Byte(uint8_t value) {
    if (Packet.PacketSize < MAX_PACKET_SIZE) Packet.PacketData[Packet.PacketSize++] = value;
  }
  void Int(int16_t value) {
    Byte(value & 0xFF);
    Byte(static_cast<uint16_t>(value) >> 8);
  }
  void Long(int32_t value) {
    Int(static_cast<int16_t>(value & 0xFFFF));
    Int(static_cast<int16_t>(static_cast<uint32_t>(value) >> 16));
  }
  void Name(uint8_t selector) {
    std::string name = std::string("f") + char('0' + selector % 6);
    if (selector & 0x80) name = "d";  // a directory
    if ((selector & 0x40) && !(selector & 0x80)) name.clear();
    Int(static_cast<int16_t>(name.size()));
    for (char c : name) Byte(static_cast<uint8_t>(c));
  }
  void Data(TInput& in) {
    int16_t size = in.Byte() % 200;
    Int(size);
    for (int i = 0; i < size; ++i) Byte(in.Byte());
  }
};

void BuildRequest(TInput& in, TLinkPacket& packet) {
  packet = TLinkPacket{};
  TPacketWriter out{packet};
  uint8_t choice = in.Byte();
  if (choice >= 0xF0) {
    // A raw packet for a command that names no file.
    uint8_t tags[] = {SP_CLOSE, SP_READ, SP_WRITE, SP_GETS, SP_PUTS,
                      SP_FLUSH, SP_SEEK, SP_TELL,  SP_EOF,  SP_ERROR};
    out.Byte(tags[choice % sizeof tags]);
    size_t size = in.Byte() % 40;
    for (size_t i = 0; i < size; ++i) out.Byte(in.Byte());
    return;
  }
  int32_t tag = SP_OPEN + choice % 13;
  out.Byte(static_cast<uint8_t>(tag));
  // Stream ids mostly name the table, now and then anything at all.
  auto stream_id = [&] {
    uint8_t b = in.Byte();
    return b < 0xF0 ? int32_t(b % 16) - 1 : in.Long();
  };
  switch (tag) {
    case SP_OPEN:
      out.Name(in.Byte());
      out.Byte(in.Byte() % 4);
      out.Byte(in.Byte() % 8);
      break;
    case SP_REMOVE: out.Name(in.Byte()); break;
    case SP_RENAME:
      out.Name(in.Byte());
      out.Name(in.Byte());
      break;
    case SP_READ:
    case SP_GETS:
      out.Long(stream_id());
      out.Int(in.Int());
      break;
    case SP_WRITE:
    case SP_PUTS:
      out.Long(stream_id());
      out.Data(in);
      break;
    case SP_SEEK:
      out.Long(stream_id());
      out.Long(in.Byte() < 0xE0 ? int32_t(in.Int()) : in.Long());
      out.Long(in.Byte() % 5);
      break;
    default: out.Long(stream_id()); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  TFuzzWorkDir::AnchorArtifacts(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzWorkDir work_dir;
  std::filesystem::create_directory("d");
  {
    // The application closes the streams left open when it goes, before the files are removed.
    TServerProcess process(std::make_unique<THeadlessFrontEnd>());
    TNullBoard board;
    TLinkInterface link(board);
    ServerApplication app(link);
    size_t blocks = LocalBlockCount();
    TInput in{data, size};
    for (int n = 0; n < MAX_REQUESTS && in.Size > 0; ++n) {
      bool running = true;
      TRequest request(running);
      BuildRequest(in, request.Packet);
      const TCommand* command = FindCommand(request.Packet.PacketData[0]);
      if (command == nullptr || command->Serve == nullptr) std::abort();
      try {
        command->Serve(app, request);
      } catch (const THalt&) {
        // A packet whose fields leave the packet ends the server; the table is as it was.
      }
      if (request.Packet.PacketSize > MAX_PACKET_SIZE) std::abort();
      size_t open = 0;
      for (const TStreamHandle& entry : app.StreamHandles) {
        if (entry.StreamHdl == 0) continue;
        ++open;
        if (LocalLock(entry.StreamHdl) == nullptr || LocalUnlock(entry.StreamHdl)) std::abort();
      }
      if (LocalBlockCount() != blocks + open) std::abort();
    }
  }
  return 0;
}
