// A whole session of file commands played by the network-side peer, veldpeer, over pipes. The
// server end serves each request through the handler its tag selects and sends the reply padded
// as the link does, so the peer checks every reply byte and the framing.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "server/commands.h"
#include "server/serverapp.h"
#include "tests/fileio/tempdir.h"

namespace {

class TNullBoard : public TBoard {
 public:
  uint8_t In(uint16_t) override { return 0; }
  void Out(uint16_t, uint8_t) override {}
};

bool ReadFull(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFull(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

TEST(FilesWithThePeer, Session) {
  TTempDir dir;
  std::string peer = std::string(VELDHOST_BUILD_DIR) + "/veldpeer";
  std::string script = std::string(VELDHOST_SOURCE_DIR) + "/tests/server/files.peer";
  std::string dir_arg = "DIR=" + dir.Root().string();
  int up[2], down[2];  // up: peer to server; down: server to peer
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(down), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(down[0], 0);
    dup2(up[1], 1);
    close(up[0]);
    close(down[1]);
    execl(peer.c_str(), peer.c_str(), script.c_str(), "--timeout=10000", dir_arg.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(up[1]);
  close(down[0]);

  TNullBoard board;
  TLinkInterface link(board);
  ServerApplication app(link);
  int served = 0;
  for (;;) {
    bool running = true;
    TRequest request(running);
    if (!ReadFull(up[0], &request.Packet.PacketSize, 2)) break;  // the script has ended
    ASSERT_LE(request.Packet.PacketSize, MAX_PACKET_SIZE);
    ASSERT_TRUE(ReadFull(up[0], request.Packet.PacketData, request.Packet.PacketSize));
    const TCommand* command = FindCommand(request.Packet.PacketData[0]);
    ASSERT_NE(command, nullptr) << "tag " << int{request.Packet.PacketData[0]};
    command->Serve(app, request);
    TLinkPacket& reply = request.Packet;
    if (reply.PacketSize < 6) reply.PacketSize = 6;
    if (reply.PacketSize & 1) ++reply.PacketSize;
    ASSERT_TRUE(WriteFull(down[1], &reply, 2 + reply.PacketSize));
    ++served;
  }
  close(up[0]);
  close(down[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "veldpeer reported a failed expectation (its stderr)";
  EXPECT_EQ(served, 34);  // every request of the script
  EXPECT_TRUE(std::filesystem::is_empty(dir.Root()));
}

}  // namespace
