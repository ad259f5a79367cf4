// The emulated board against the same traffic written directly on a socket pair.
//
// LockStepRoundTrips: a peer thread plays the network, sending 9-byte requests and reading
// 512-byte replies in lock step; the server side answers once through the port driver and the
// emulated board and once with plain reads and writes on its socket. Both run in the same
// iterations; "ratio" is the board's round trips per second over the plain loop's (target: at
// least 0.7).
//
// SendBlock1MiB: a mebibyte down the link through SendBlock, against plain 64 KiB writes of the
// same data (target: at least 100 MB/s through the board).
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "linkinterface/linkinte.h"
#include "platform/board/streamboard.h"

namespace {

constexpr size_t REQUEST_BYTES = 9;
constexpr size_t REPLY_BYTES = 512;
constexpr int ROUNDS_PER_SIDE = 25;  // small, so that both loops see the same machine load

bool ReadFully(int fd, uint8_t* bytes, size_t count) {
  while (count > 0) {
    ssize_t got = read(fd, bytes, count);
    if (got <= 0) return false;
    bytes += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteFully(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    ssize_t put = send(fd, bytes, count, MSG_NOSIGNAL);
    if (put <= 0) return false;
    bytes += put;
    count -= static_cast<size_t>(put);
  }
  return true;
}

// The network: a request, then its whole reply, until the server hangs up.
void LockStepPeer(int fd) {
  uint8_t request[REQUEST_BYTES] = {9, 0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<uint8_t> reply(REPLY_BYTES);
  while (WriteFully(fd, request, sizeof request) && ReadFully(fd, reply.data(), reply.size())) {
  }
  close(fd);
}

void BM_LockStepRoundTrips(benchmark::State& state) {
  int raw[2];
  int linked[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, raw);
  socketpair(AF_UNIX, SOCK_STREAM, 0, linked);
  std::thread raw_peer(LockStepPeer, raw[1]);
  std::thread linked_peer(LockStepPeer, linked[1]);
  TStreamBoard board{TFileDescriptor(linked[0])};
  TLinkInterface link(board);

  uint8_t request[REQUEST_BYTES];
  std::vector<uint8_t> reply(REPLY_BYTES, 0x5A);
  std::chrono::duration<double> raw_time{0};
  std::chrono::duration<double> board_time{0};
  using TClock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto start = TClock::now();
    for (int i = 0; i < ROUNDS_PER_SIDE; ++i) {
      ReadFully(raw[0], request, sizeof request);
      WriteFully(raw[0], reply.data(), reply.size());
    }
    raw_time += TClock::now() - start;

    start = TClock::now();
    for (int i = 0; i < ROUNDS_PER_SIDE; ++i) {
      while (!link.LinkInputReady()) {
      }
      link.GetBlock(request, sizeof request);
      link.SendBlock(reply.data(), static_cast<uint16_t>(reply.size()));
    }
    board_time += TClock::now() - start;
  }
  const double rounds = static_cast<double>(state.iterations()) * ROUNDS_PER_SIDE;
  state.counters["raw_rps"] = rounds / raw_time.count();
  state.counters["board_rps"] = rounds / board_time.count();
  state.counters["ratio"] = raw_time.count() / board_time.count();

  board.Close();
  shutdown(raw[0], SHUT_RDWR);
  close(raw[0]);
  raw_peer.join();
  linked_peer.join();
}
BENCHMARK(BM_LockStepRoundTrips)->UseRealTime()->MinTime(2.0);

constexpr size_t MEBIBYTE = 1 << 20;
constexpr uint16_t BLOCK_BYTES = 32768;

void Drain(int fd) {
  std::vector<uint8_t> sink(256 * 1024);
  while (read(fd, sink.data(), sink.size()) > 0) {
  }
  close(fd);
}

void BM_SendBlock1MiB(benchmark::State& state) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::thread drain(Drain, fds[1]);
  TStreamBoard board{TFileDescriptor(fds[0])};
  TLinkInterface link(board);
  std::vector<uint8_t> data(MEBIBYTE, 0xA5);
  for (auto _ : state) {
    for (size_t at = 0; at < MEBIBYTE; at += BLOCK_BYTES)
      link.SendBlock(data.data() + at, BLOCK_BYTES);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MEBIBYTE));
  board.Close();
  drain.join();
}
BENCHMARK(BM_SendBlock1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainWrite1MiB(benchmark::State& state) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::thread drain(Drain, fds[1]);
  std::vector<uint8_t> data(MEBIBYTE, 0xA5);
  for (auto _ : state) {
    for (size_t at = 0; at < MEBIBYTE; at += 65536) WriteFully(fds[0], data.data() + at, 65536);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MEBIBYTE));
  close(fds[0]);
  drain.join();
}
BENCHMARK(BM_PlainWrite1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
