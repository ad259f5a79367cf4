// Moving 64 MiB through the file stream commands, against a raw lock-step loop over the same
// pipes with the same packet sizes, in one run.
//
// A child process plays the network: it sends one request, waits for its reply, and so on. The
// parent serves each request as the dispatcher does (a fresh TRequest, the handler its tag
// selects, the reply padded as on the link) or, for the baseline, answers with a reply of the
// same size and does nothing else. The figures that matter are printed at the end: each
// command's speed as a share of its baseline, and the parent's peak resident memory.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "platform/localheap.h"
#include "server/commands.h"
#include "server/serverapp.h"
#include "server/streamtable.h"

namespace {

constexpr int64_t FILE_SIZE_BYTES = 64 << 20;
constexpr int16_t READ_COUNT = 509;   // the most a reply carries
constexpr int16_t WRITE_COUNT = 505;  // the most a request carries
constexpr int32_t STREAM_ID = 3;

class TNullBoard : public TBoard {
 public:
  uint8_t In(uint16_t) override { return 0; }
  void Out(uint16_t, uint8_t) override {}
};

void ReadFull(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n <= 0) std::exit(3);
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void WriteFull(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) std::exit(3);
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// A packet as it travels: size, then data; replies are padded to an even size of at least 6.
void SendPacket(int fd, TLinkPacket& packet) {
  if (packet.PacketSize < 6) packet.PacketSize = 6;
  if (packet.PacketSize & 1) ++packet.PacketSize;
  WriteFull(fd, &packet, 2 + packet.PacketSize);
}

void GetPacket(int fd, TLinkPacket& packet) {
  ReadFull(fd, &packet.PacketSize, 2);
  ReadFull(fd, packet.PacketData, packet.PacketSize);
}

struct TLink {
  int ToServer[2];
  int ToPeer[2];
  pid_t Peer = -1;
};

// Starts the network: requests built by make_request(i) for i < count, then a packet of tag 0
// that ends the run.
template <typename TMakeRequest>
TLink StartPeer(int64_t count, TMakeRequest make_request) {
  TLink link;
  if (pipe(link.ToServer) != 0 || pipe(link.ToPeer) != 0) std::exit(3);
  link.Peer = fork();
  if (link.Peer == 0) {
    close(link.ToServer[0]);
    close(link.ToPeer[1]);
    TLinkPacket packet;
    for (int64_t i = 0; i < count; ++i) {
      make_request(i, packet);
      WriteFull(link.ToServer[1], &packet, 2 + packet.PacketSize);
      GetPacket(link.ToPeer[0], packet);
    }
    packet.PacketSize = 1;
    packet.PacketData[0] = 0;
    WriteFull(link.ToServer[1], &packet, 3);
    _exit(0);
  }
  close(link.ToServer[1]);
  close(link.ToPeer[0]);
  return link;
}

void EndPeer(TLink& link) {
  close(link.ToServer[0]);
  close(link.ToPeer[1]);
  int status = 0;
  waitpid(link.Peer, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(4);
}

// The server side: every request through the handler its tag selects.
void ServeRequests(TLink& link, ServerApplication& app) {
  for (;;) {
    bool running = true;
    TRequest request(running);
    GetPacket(link.ToServer[0], request.Packet);
    if (request.Packet.PacketData[0] == 0) return;
    FindCommand(request.Packet.PacketData[0])->Serve(app, request);
    SendPacket(link.ToPeer[1], request.Packet);
  }
}

// The baseline: the same packets, answered with a reply of reply_size data bytes.
void AnswerRequests(TLink& link, uint16_t reply_size) {
  TLinkPacket request, reply;
  std::memset(reply.PacketData, 0, sizeof reply.PacketData);
  for (;;) {
    GetPacket(link.ToServer[0], request);
    if (request.PacketData[0] == 0) return;
    reply.PacketSize = reply_size;
    SendPacket(link.ToPeer[1], reply);
  }
}

void MakeRead(int64_t, TLinkPacket& packet) {
  uint8_t bytes[] = {SP_READ, STREAM_ID, 0, 0, 0, READ_COUNT & 0xFF, READ_COUNT >> 8};
  packet.PacketSize = sizeof bytes;
  std::memcpy(packet.PacketData, bytes, sizeof bytes);
}

void MakeWrite(int64_t i, TLinkPacket& packet) {
  int64_t left = FILE_SIZE_BYTES - i * WRITE_COUNT;
  int16_t size = left < WRITE_COUNT ? static_cast<int16_t>(left) : WRITE_COUNT;
  uint8_t head[] = {SP_WRITE,
                    STREAM_ID,
                    0,
                    0,
                    0,
                    static_cast<uint8_t>(size & 0xFF),
                    static_cast<uint8_t>(size >> 8)};
  std::memcpy(packet.PacketData, head, sizeof head);
  std::memset(packet.PacketData + sizeof head, static_cast<int>('a' + i % 26), size);
  packet.PacketSize = static_cast<uint16_t>(sizeof head + size);
}

constexpr int64_t READ_REQUESTS = (FILE_SIZE_BYTES + READ_COUNT - 1) / READ_COUNT;
constexpr int64_t WRITE_REQUESTS = (FILE_SIZE_BYTES + WRITE_COUNT - 1) / WRITE_COUNT;

struct TFixture {
  TFixture() {
    char pattern[] = "/tmp/veldhost-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::exit(3);
    Dir = pattern;
    Source = Dir + "/source";
    Target = Dir + "/target";
    FILE* f = std::fopen(Source.c_str(), "wb");
    std::vector<char> chunk(1 << 16);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31);
    for (int64_t done = 0; done < FILE_SIZE_BYTES; done += chunk.size())
      std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
  }
  ~TFixture() { std::filesystem::remove_all(Dir); }
  std::string Dir, Source, Target;
};

TFixture& Files() {
  static TFixture fixture;
  return fixture;
}

// Opens name on stream 3 of app as SP_OPEN would, failing the run when it cannot.
void OpenStream(ServerApplication& app, const std::string& name, const char* mode) {
  if (TakeStreamHandle(app) != STREAM_ID) std::exit(5);
  PFileHandle handle = new (LockStreamHandle(app, STREAM_ID)) TFileHandle;
  FileOpen(name, mode, handle);
  bool ok = handle->FileError == NO_FILE_ERROR;
  UnlockStreamHandle(app, STREAM_ID);
  if (!ok) std::exit(5);
}

int64_t CloseStream(ServerApplication& app) {
  PFileHandle handle = LockStreamHandle(app, STREAM_ID);
  int32_t position = 0;
  FilePosition(handle, position);
  FileClose(handle);
  UnlockStreamHandle(app, STREAM_ID);
  ReleaseStreamHandle(app, STREAM_ID);
  return position;
}

double PeakResidentMegabytes() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

void RawRead(benchmark::State& state) {
  for (auto _ : state) {
    TLink link = StartPeer(READ_REQUESTS, MakeRead);
    AnswerRequests(link, 3 + READ_COUNT);
    EndPeer(link);
  }
  state.SetBytesProcessed(state.iterations() * FILE_SIZE_BYTES);
}

void SpRead(benchmark::State& state) {
  TNullBoard board;
  TLinkInterface link_interface(board);
  ServerApplication app(link_interface);
  for (auto _ : state) {
    OpenStream(app, Files().Source, "rb");
    TLink link = StartPeer(READ_REQUESTS, MakeRead);
    ServeRequests(link, app);
    EndPeer(link);
    if (CloseStream(app) != FILE_SIZE_BYTES) state.SkipWithError("the file was not read whole");
  }
  state.SetBytesProcessed(state.iterations() * FILE_SIZE_BYTES);
  state.counters["peak_rss_mb"] = PeakResidentMegabytes();
}

void RawWrite(benchmark::State& state) {
  for (auto _ : state) {
    TLink link = StartPeer(WRITE_REQUESTS, MakeWrite);
    AnswerRequests(link, 3);
    EndPeer(link);
  }
  state.SetBytesProcessed(state.iterations() * FILE_SIZE_BYTES);
}

void SpWrite(benchmark::State& state) {
  TNullBoard board;
  TLinkInterface link_interface(board);
  ServerApplication app(link_interface);
  for (auto _ : state) {
    OpenStream(app, Files().Target, "wb");
    TLink link = StartPeer(WRITE_REQUESTS, MakeWrite);
    ServeRequests(link, app);
    EndPeer(link);
    if (CloseStream(app) != FILE_SIZE_BYTES) state.SkipWithError("the file was not written whole");
  }
  state.SetBytesProcessed(state.iterations() * FILE_SIZE_BYTES);
  state.counters["peak_rss_mb"] = PeakResidentMegabytes();
}

BENCHMARK(RawRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(SpRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(RawWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(SpWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Keeps each run's time per iteration, for the shares printed at the end.
class TShareReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.iterations > 0) Seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  std::map<std::string, double> Seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Files();
  TShareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto share = [&](const char* command, const char* baseline) {
    auto ours = reporter.Seconds.find(std::string(command) + "/iterations:3/real_time");
    auto raw = reporter.Seconds.find(std::string(baseline) + "/iterations:3/real_time");
    if (ours == reporter.Seconds.end() || raw == reporter.Seconds.end()) return;
    std::printf("%s: %.0f%% of the raw lock-step loop\n", command,
                100.0 * raw->second / ours->second);
  };
  share("SpRead", "RawRead");
  share("SpWrite", "RawWrite");
  std::printf("peak resident memory of the server side: %.1f MB\n", PeakResidentMegabytes());
  benchmark::Shutdown();
  return 0;
}
