// Moving 64 MiB through the file stream commands, against a raw lock-step loop with the same
// packet sizes over the same kind of socket, in one run.
//
// A child process plays the network: it sends one request, waits for its reply, and so on. The
// parent serves each request as the main loop does, through the emulated board, the port driver
// and ProcessLinkCmd; for the baseline it reads each request and writes a reply of the same size
// with plain socket calls, and does nothing else. The figures that matter are printed at the
// end: each command's speed as a share of its baseline (target: at least 60%), and the parent's
// peak resident memory (target: under 16 MB).
//
// The same two commands end to end: build/veldhost serves a network that is this program again
// ("bench_files --peer read|write FILE RESULT", started by its exec: board), which times its
// requests itself and reports the server's peak resident memory (VmHWM). Their baseline is the
// same lock-step loop over two pipes to a child that answers each request with a reply of the
// same size.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "platform/board/streamboard.h"
#include "platform/runtime/localheap.h"
#include "server/commands.h"
#include "server/serverapp.h"
#include "server/streamtable.h"

namespace {

constexpr int64_t FILE_SIZE_BYTES = 64 << 20;
constexpr int16_t READ_COUNT = 509;   // the most a reply carries
constexpr int16_t WRITE_COUNT = 505;  // the most a request carries
constexpr int32_t STREAM_ID = 3;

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
  int Server = -1;  // the server's end
  pid_t Peer = -1;
};

// Starts the network: the requests built by make_request(i) for i < count, each followed by a
// wait for its whole reply; then it hangs up.
template <typename TMakeRequest>
TLink StartPeer(int64_t count, TMakeRequest make_request) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::exit(3);
  TLink link;
  link.Peer = fork();
  if (link.Peer == 0) {
    close(fds[0]);
    TLinkPacket packet;
    for (int64_t i = 0; i < count; ++i) {
      make_request(i, packet);
      WriteFull(fds[1], &packet, 2 + packet.PacketSize);
      GetPacket(fds[1], packet);
    }
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  link.Server = fds[0];
  return link;
}

void EndPeer(TLink& link) {
  int status = 0;
  waitpid(link.Peer, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(4);
}

// The server side: the main loop's poll of the link, then one request through ProcessLinkCmd.
void ServeRequests(ServerApplication& app, int64_t count) {
  bool running = true;
  for (int64_t i = 0; i < count; ++i) {
    while (!app.Link.LinkInputReady()) {
    }
    app.ProcessLinkCmd(running);
  }
}

// The baseline: the same packets, each answered with a reply of reply_size data bytes.
void AnswerRequests(TLink& link, int64_t count, uint16_t reply_size) {
  TLinkPacket request, reply;
  std::memset(reply.PacketData, 0, sizeof reply.PacketData);
  for (int64_t i = 0; i < count; ++i) {
    GetPacket(link.Server, request);
    reply.PacketSize = reply_size;
    SendPacket(link.Server, reply);
  }
  close(link.Server);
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
    AnswerRequests(link, READ_REQUESTS, 3 + READ_COUNT);
    EndPeer(link);
  }
  state.SetBytesProcessed(state.iterations() * FILE_SIZE_BYTES);
}

// One command over the emulated board; the stream is opened on mode before and must stand at
// the file's end after.
template <typename TMakeRequest>
void ServeCommand(benchmark::State& state, const std::string& name, const char* mode, int64_t count,
                  TMakeRequest make_request) {
  for (auto _ : state) {
    TLink link = StartPeer(count, make_request);
    TStreamBoard board{TFileDescriptor(link.Server)};
    TLinkInterface link_interface(board);
    ServerApplication app(link_interface);
    OpenStream(app, name, mode);
    ServeRequests(app, count);
    if (CloseStream(app) != FILE_SIZE_BYTES) state.SkipWithError("the file was not moved whole");
    board.Close();
    EndPeer(link);
  }
  state.SetBytesProcessed(state.iterations() * FILE_SIZE_BYTES);
  state.counters["peak_rss_mb"] = PeakResidentMegabytes();
}

void SpRead(benchmark::State& state) {
  ServeCommand(state, Files().Source, "rb", READ_REQUESTS, MakeRead);
}

void RawWrite(benchmark::State& state) {
  for (auto _ : state) {
    TLink link = StartPeer(WRITE_REQUESTS, MakeWrite);
    AnswerRequests(link, WRITE_REQUESTS, 6);
    EndPeer(link);
  }
  state.SetBytesProcessed(state.iterations() * FILE_SIZE_BYTES);
}

void SpWrite(benchmark::State& state) {
  ServeCommand(state, Files().Target, "wb", WRITE_REQUESTS, MakeWrite);
}

// ---- End to end through build/veldhost ------------------------------------------------------

using TClock = std::chrono::steady_clock;

// The peak resident memory of the nearest ancestor called veldhost, in kB (the exec: board may
// start the network through a shell).
long ServerPeakKilobytes() {
  pid_t pid = getppid();
  for (int depth = 0; depth < 4 && pid > 1; ++depth) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    comm >> name;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    long hwm_kb = -1, parent = 0;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) hwm_kb = std::atol(line.c_str() + 6);
      if (line.rfind("PPid:", 0) == 0) parent = std::atol(line.c_str() + 5);
    }
    if (name == "veldhost") return hwm_kb;
    pid = static_cast<pid_t>(parent);
  }
  return -1;
}

// The network's side of one command's run on (in_fd, out_fd): count requests made by
// make_request, each followed by its whole reply; the seconds taken and the bytes the replies
// said they moved.
template <typename TMakeRequest>
double LockStep(int in_fd, int out_fd, int64_t count, TMakeRequest make_request,
                int64_t& moved_bytes) {
  TLinkPacket packet;
  moved_bytes = 0;
  TClock::time_point start = TClock::now();
  for (int64_t i = 0; i < count; ++i) {
    make_request(i, packet);
    WriteFull(out_fd, &packet, 2 + packet.PacketSize);
    GetPacket(in_fd, packet);
    moved_bytes += int16_t(packet.PacketData[1] | packet.PacketData[2] << 8);
  }
  return std::chrono::duration<double>(TClock::now() - start).count();
}

// One request whose reply is read whole; its result byte.
uint8_t Exchange(std::initializer_list<uint8_t> request) {
  TLinkPacket packet;
  packet.PacketSize = 0;
  for (uint8_t b : request) packet.PacketData[packet.PacketSize++] = b;
  WriteFull(1, &packet, 2 + packet.PacketSize);
  GetPacket(0, packet);
  return packet.PacketData[0];
}

int PeerMain(bool read_mode, const std::string& name, const char* result_path) {
  // SP_OPEN (the name and type are appended), then the mode; the id is 3 in a fresh server.
  TLinkPacket open;
  open.PacketSize = 0;
  open.PacketData[open.PacketSize++] = SP_OPEN;
  open.PacketData[open.PacketSize++] = static_cast<uint8_t>(name.size());
  open.PacketData[open.PacketSize++] = static_cast<uint8_t>(name.size() >> 8);
  std::memcpy(open.PacketData + open.PacketSize, name.data(), name.size());
  open.PacketSize = static_cast<uint16_t>(open.PacketSize + name.size());
  open.PacketData[open.PacketSize++] = SPT_BINARY;
  open.PacketData[open.PacketSize++] = read_mode ? SPM_INPUT : SPM_OUTPUT;
  WriteFull(1, &open, 2 + open.PacketSize);
  GetPacket(0, open);
  bool opened = open.PacketData[0] == SPR_OK && open.PacketData[1] == STREAM_ID;
  int64_t moved = 0;
  double seconds = -1;
  if (opened)
    seconds = read_mode ? LockStep(0, 1, READ_REQUESTS, MakeRead, moved)
                        : LockStep(0, 1, WRITE_REQUESTS, MakeWrite, moved);
  long peak_kb = ServerPeakKilobytes();
  if (opened) Exchange({SP_CLOSE, STREAM_ID, 0, 0, 0});
  std::ofstream(result_path) << (moved == FILE_SIZE_BYTES ? seconds : -1) << " " << peak_kb << "\n";
  Exchange({SP_EXIT, 0, 0, 0, 0});
  return 0;
}

std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Runs build/veldhost with this program as its network; the seconds the network timed, and the
// server's peak resident memory in kB.
double VeldhostSeconds(bool read_mode, const std::string& name, long& peak_kb) {
  const std::string& dir = Files().Dir;
  std::ofstream(dir + "/net.btl").close();
  std::ofstream(dir + "/net.cfg") << "BOOT " << dir << "/net.btl\r\n";
  std::string result = dir + "/result";
  std::filesystem::remove(result);
  pid_t server = fork();
  if (server == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    std::string link = "--link=exec:" + SelfPath() + " --peer " + (read_mode ? "read " : "write ") +
                       name + " " + result;
    std::string config = dir + "/net.cfg";
    execl(VELDHOST_BUILD_DIR "/veldhost", "veldhost", link.c_str(), "--console=stream",
          config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(server, &status, 0);
  double seconds = -1;
  peak_kb = -1;
  std::ifstream(result) >> seconds >> peak_kb;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// The baseline: a child that answers each request with reply_size data bytes, over two pipes.
template <typename TMakeRequest>
double PipeSeconds(int64_t count, TMakeRequest make_request, uint16_t reply_size) {
  int up[2], down[2];
  if (pipe(up) != 0 || pipe(down) != 0) std::exit(3);
  pid_t child = fork();
  if (child == 0) {
    close(up[1]);
    close(down[0]);
    TLinkPacket request, reply;
    for (int64_t i = 0; i < count; ++i) {
      GetPacket(up[0], request);
      reply.PacketSize = reply_size;
      int16_t moved =
          reply_size == 6 ? request.PacketData[5] | request.PacketData[6] << 8 : reply_size - 3;
      reply.PacketData[1] = static_cast<uint8_t>(moved);
      reply.PacketData[2] = static_cast<uint8_t>(moved >> 8);
      SendPacket(down[1], reply);
    }
    _exit(0);
  }
  close(up[0]);
  close(down[1]);
  int64_t moved = 0;
  double seconds = LockStep(down[0], up[1], count, make_request, moved);
  close(up[1]);
  close(down[0]);
  waitpid(child, nullptr, 0);
  return seconds;
}

void PipeRead(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(PipeSeconds(READ_REQUESTS, MakeRead, 3 + READ_COUNT));
  state.SetBytesProcessed(state.iterations() * FILE_SIZE_BYTES);
}

void PipeWrite(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(PipeSeconds(WRITE_REQUESTS, MakeWrite, 6));
  state.SetBytesProcessed(state.iterations() * FILE_SIZE_BYTES);
}

void Veldhost(benchmark::State& state, bool read_mode, const std::string& name) {
  long peak_kb = -1;
  for (auto _ : state) {
    double seconds = VeldhostSeconds(read_mode, name, peak_kb);
    if (seconds <= 0) {
      state.SkipWithError("the server run failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * FILE_SIZE_BYTES);
  state.counters["server_peak_rss_mb"] = peak_kb / 1024.0;
}

void VeldhostRead(benchmark::State& state) { Veldhost(state, true, Files().Source); }
void VeldhostWrite(benchmark::State& state) { Veldhost(state, false, Files().Target); }

BENCHMARK(RawRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(SpRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(RawWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(SpWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(PipeRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(VeldhostRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(PipeWrite)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(VeldhostWrite)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Keeps each run's time per iteration, for the shares printed at the end.
class TShareReporter : public benchmark::ConsoleReporter {
 public:
  TShareReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.iterations > 0) Seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  std::map<std::string, double> Seconds;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--peer") == 0)
    return PeerMain(std::strcmp(argv[2], "read") == 0, argv[3], argv[4]);
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  Files();
  TShareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto share = [&](const char* command, const char* baseline, const char* timing = "real_time") {
    auto ours = reporter.Seconds.find(std::string(command) + "/iterations:3/" + timing);
    auto raw = reporter.Seconds.find(std::string(baseline) + "/iterations:3/" + timing);
    if (ours == reporter.Seconds.end() || raw == reporter.Seconds.end()) return;
    std::printf("%s: %.0f%% of the raw lock-step loop\n", command,
                100.0 * raw->second / ours->second);
  };
  share("SpRead", "RawRead");
  share("SpWrite", "RawWrite");
  share("VeldhostRead", "PipeRead", "manual_time");
  share("VeldhostWrite", "PipeWrite", "manual_time");
  std::printf("peak resident memory of the server side: %.1f MB\n", PeakResidentMegabytes());
  benchmark::Shutdown();
  return 0;
}
