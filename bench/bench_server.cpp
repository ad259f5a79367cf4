// The server's speed through the exec: link, each against a baseline in the same run:
//   SP_TIME round trips per second through build/veldhost, against a raw lock-step pipe loop
//   exchanging the same bytes (a 3-byte request, a 12-byte reply); the target is 70%.
//   The CPU time the server takes while idle over 5 seconds, against one core; the target is
//   under 5%. With it the server's wake-ups a second (its context switches); the target is at
//   most 20.
//
// The network side of each server run is this program again, started by the server's exec:
// board as "bench_server --peer ROUND_TRIPS RESULT_FILE" or "--idle MS".
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr int ROUND_TRIPS = 20000;
constexpr uint8_t TIME_REQUEST[3] = {1, 0, 33};
constexpr size_t REPLY_BYTES = 12;  // the count and the padded 10 data bytes
constexpr uint8_t EXIT_REQUEST[7] = {5, 0, 35, 0, 0, 0, 0};

using TClock = std::chrono::steady_clock;

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The peer's side of n round trips on (in_fd, out_fd); seconds taken, or a negative on failure.
double RoundTrips(int in_fd, int out_fd, int n) {
  uint8_t reply[REPLY_BYTES];
  const TClock::time_point start = TClock::now();
  for (int i = 0; i < n; ++i)
    if (!WriteAll(out_fd, TIME_REQUEST, sizeof TIME_REQUEST) ||
        !ReadAll(in_fd, reply, sizeof reply))
      return -1;
  return std::chrono::duration<double>(TClock::now() - start).count();
}

void EndServer() {
  uint8_t reply[8];
  if (WriteAll(1, EXIT_REQUEST, sizeof EXIT_REQUEST)) ReadAll(0, reply, sizeof reply);
}

int PeerMain(int round_trips, const char* result_path) {
  const double seconds = RoundTrips(0, 1, round_trips);
  std::ofstream(result_path) << seconds << "\n";
  EndServer();
  return seconds < 0 ? 1 : 0;
}

int IdleMain(int idle_ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
  EndServer();
  return 0;
}

std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Starts veldhost in dir serving the network command; its pid.
pid_t StartServer(const std::filesystem::path& dir, const std::string& network) {
  std::ofstream(dir / "net.btl").close();
  std::ofstream(dir / "net.cfg") << "BOOT " << (dir / "net.btl").string() << "\r\n";
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    const std::string link = "--link=exec:" + network;
    const std::string config = (dir / "net.cfg").string();
    execl(VELDHOST_BUILD_DIR "/veldhost", "veldhost", link.c_str(), "--console=stream",
          config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

int WaitServer(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "veldhost-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// The baseline: a child that answers each 3-byte request with 12 bytes, over two pipes.
double RawPipeSeconds(int n) {
  int up[2], down[2];
  if (pipe(up) != 0 || pipe(down) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(up[1]);
    close(down[0]);
    uint8_t request[sizeof TIME_REQUEST];
    uint8_t reply[REPLY_BYTES] = {10, 0, 0x81};
    while (ReadAll(up[0], request, sizeof request) && WriteAll(down[1], reply, sizeof reply)) {
    }
    _exit(0);
  }
  close(up[0]);
  close(down[1]);
  const double seconds = RoundTrips(down[0], up[1], n);
  close(up[1]);
  close(down[0]);
  waitpid(child, nullptr, 0);
  return seconds;
}

double ServerSeconds(int n) {
  const std::filesystem::path dir = TempDir();
  const std::string result = (dir / "result").string();
  const pid_t server = StartServer(dir, SelfPath() + " --peer " + std::to_string(n) + " " + result);
  const int status = WaitServer(server);
  double seconds = -1;
  std::ifstream(result) >> seconds;
  std::filesystem::remove_all(dir);
  return status == 0 ? seconds : -1;
}

void BM_SpTimeRoundTrips(benchmark::State& state) {
  double raw_seconds = 0, server_seconds = 0;
  for (auto _ : state) {
    raw_seconds = RawPipeSeconds(ROUND_TRIPS);
    server_seconds = ServerSeconds(ROUND_TRIPS);
    if (raw_seconds <= 0 || server_seconds <= 0) {
      state.SkipWithError("a run failed");
      return;
    }
  }
  state.counters["raw_pipe_per_s"] = ROUND_TRIPS / raw_seconds;
  state.counters["server_per_s"] = ROUND_TRIPS / server_seconds;
  state.counters["ratio_pct"] = 100.0 * raw_seconds / server_seconds;
}
BENCHMARK(BM_SpTimeRoundTrips)->Iterations(1)->Unit(benchmark::kMillisecond);

// utime + stime of a process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Voluntary and involuntary context switches of a process's main thread.
long Wakeups(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long total = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      total += std::atol(line.c_str() + line.find(':') + 1);
  return total;
}

void BM_IdleCpu(benchmark::State& state) {
  constexpr int WARM_UP_MS = 1000;
  constexpr int MEASURE_MS = 5000;
  double percent = 0;
  double wakeups = 0;
  for (auto _ : state) {
    const std::filesystem::path dir = TempDir();
    const pid_t server =
        StartServer(dir, SelfPath() + " --idle " + std::to_string(WARM_UP_MS + MEASURE_MS + 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(WARM_UP_MS));
    const long before = CpuTicks(server);
    const long woken_before = Wakeups(server);
    const TClock::time_point start = TClock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(MEASURE_MS));
    const long after = CpuTicks(server);
    const long woken = Wakeups(server) - woken_before;
    const double wall = std::chrono::duration<double>(TClock::now() - start).count();
    const int status = WaitServer(server);
    std::filesystem::remove_all(dir);
    if (status != 0) {
      state.SkipWithError("the server did not end cleanly");
      return;
    }
    percent = 100.0 * (after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
    wakeups = woken / wall;
  }
  state.counters["idle_cpu_pct"] = percent;
  state.counters["wakeups_per_s"] = wakeups;
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--peer") == 0)
    return PeerMain(std::atoi(argv[2]), argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--idle") == 0) return IdleMain(std::atoi(argv[2]));
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
