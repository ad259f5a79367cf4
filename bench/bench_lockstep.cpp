// Lock-step requests from an emulated network through the server, against the scripted peer
// playing the same requests to the same server, in one run:
//   build/veldhost serves build/veldnet running bench/lockstep.s, which sends SP_WRITE of one
//   byte to the standard output stream, waits for the reply (its length and the shortest reply
//   there is, then any rest) and sends the next; the baseline is build/veldpeer playing
//   bench/lockstep.peer, the same requests, to the same server. Both runs take the CPUs this
//   program may use, and they alternate over several rounds, the order swapped each round. Each
//   run is timed from the first written byte reaching the server's standard output to the last,
//   so that starting, booting and ending are left out. The figures: the median round trips a
//   second of each, and the median of the rounds' ratios veldnet / veldpeer (target: at least
//   0.9).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "median.h"

namespace {

constexpr int ROUND_TRIPS = 10000;
constexpr int ROUNDS = 30;
// The longest a run may go without a byte before it counts as failed.
constexpr auto STALL_LIMIT = std::chrono::seconds(10);
// While a run goes, its output is counted this often; the reader sleeps in between, so that it
// wakes neither the server nor the network and the timing's error stays this small.
constexpr auto COUNT_EVERY = std::chrono::microseconds(200);

using TClock = std::chrono::steady_clock;

std::filesystem::path TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "veldhost-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// veldhost serving the network command with the configuration, its standard output the write
// end of a pipe whose read end is returned in output; its pid, or -1.
pid_t StartServer(const std::string& network, const std::string& config, int* output) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    setpgid(0, 0);  // the server, its network and what that starts: ended together on failure
    const std::string link = "--link=exec:" + network;
    execl(VELDHOST_BUILD_DIR "/veldhost", "veldhost", link.c_str(), "--console=stream",
          config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    return -1;
  }
  *output = pipe_fds[0];
  return pid;
}

// Waits for the server to end, at most STALL_LIMIT; its exit status, or -1 (it is then killed
// with its process group).
int EndServer(pid_t pid) {
  const TClock::time_point limit = TClock::now() + STALL_LIMIT;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (TClock::now() > limit) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The bytes that can be read now from the non-blocking fd; -1 at its end or on an error.
long ReadAvailable(int fd) {
  char buffer[65536];
  long total = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      total += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return total;
    } else {
      return total > 0 ? total : -1;
    }
  }
}

// One run of n requests served to the network command; round trips a second, or a negative
// when the run failed.
double RoundTripsPerSecond(const std::string& network, const std::filesystem::path& config, int n) {
  int output = -1;
  const pid_t server = StartServer(network, config.string(), &output);
  if (server < 0) return -1;
  fcntl(output, F_SETFL, fcntl(output, F_GETFL) | O_NONBLOCK);
  // The first byte starts the clock.
  pollfd readable{output, POLLIN, 0};
  long seen = 0;
  const auto stall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(STALL_LIMIT);
  if (poll(&readable, 1, static_cast<int>(stall_ms.count())) > 0) seen = ReadAvailable(output);
  const TClock::time_point start = TClock::now();
  const long at_start = seen;
  TClock::time_point last_progress = start, end = start;
  while (seen > 0 && seen < n) {
    std::this_thread::sleep_for(COUNT_EVERY);
    const long more = ReadAvailable(output);
    if (more < 0) break;
    end = TClock::now();
    if (more > 0) last_progress = end;
    seen += more;
    if (end - last_progress > STALL_LIMIT) break;
  }
  const bool counted = seen == n;
  while (ReadAvailable(output) > 0) {
  }
  close(output);
  const int status = EndServer(server);
  const double seconds = std::chrono::duration<double>(end - start).count();
  if (!counted || status != 0 || seconds <= 0) return -1;
  return static_cast<double>(n - at_start) / seconds;
}

void BM_LockStepWrite(benchmark::State& state) {
  const std::filesystem::path dir = TempDir();
  const std::string boot = VELDHOST_BUILD_DIR "/bench/lockstep/lockstep.btl";
  const std::filesystem::path config = dir / "lockstep.cfg";
  std::ofstream(config) << "SERVER_CMD_LINE " << ROUND_TRIPS << "\r\nBOOT " << boot << "\r\n";
  const std::string veldnet = VELDHOST_BUILD_DIR "/veldnet";
  const std::string veldpeer = VELDHOST_BUILD_DIR "/veldpeer " VELDHOST_SOURCE_DIR
                                                  "/bench/lockstep.peer N=" +
                               std::to_string(ROUND_TRIPS) + " BOOT=" + boot;
  std::vector<double> net_rates, peer_rates, ratios;
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; ++round) {
      double net = 0, peer = 0;
      if (round % 2 == 0) {
        net = RoundTripsPerSecond(veldnet, config, ROUND_TRIPS);
        peer = RoundTripsPerSecond(veldpeer, config, ROUND_TRIPS);
      } else {
        peer = RoundTripsPerSecond(veldpeer, config, ROUND_TRIPS);
        net = RoundTripsPerSecond(veldnet, config, ROUND_TRIPS);
      }
      if (net <= 0 || peer <= 0) {
        std::filesystem::remove_all(dir);
        state.SkipWithError(net <= 0 ? "the veldnet run failed" : "the veldpeer run failed");
        return;
      }
      net_rates.push_back(net);
      peer_rates.push_back(peer);
      ratios.push_back(net / peer);
    }
  }
  std::filesystem::remove_all(dir);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  state.counters["veldnet_per_s"] = Median(net_rates);
  state.counters["veldpeer_per_s"] = Median(peer_rates);
  state.counters["ratio"] = Median(ratios);
  state.counters["cpus"] = CPU_COUNT(&cpus);
}
BENCHMARK(BM_LockStepWrite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
