// The emulated transputer's speed, each against a baseline in the same run:
//   Compute: the examples' bench program (sieve and hash; its requests answered in process),
//     and a loop of loads, stores, arithmetic, logic, conditional jumps and multiplies. The
//     baseline is a real 20 MHz T414 running the same instructions: their cycle counts from the
//     datasheet tables divided by 20 MHz. x_T414 = emulated cycles per second / 20e6; the
//     target is 10 or more.
//   Idle: build/veldnet with its only process waiting on a timer an hour ahead; the CPU time
//     the program takes (user + system) over the wall time; the target is under 2% of a core.
//     With the control channel open (as the server's exec board gives it), the wake-ups of
//     veldnet a second (voluntary and involuntary context switches, /proc/PID/status); the
//     target is 0.
//   Control lines: the time from the host's reply to the control line a program then raises
//     (error after sethalterr; seterr, or stopped after stopp), with veldnet a separate process
//     as the server runs it; the target is under 100 ms.
//   Link: 1 MiB messages from one emulated processor to another over a link, against memcpy of
//     the same bytes; the target is 50 MB/s.
//   Ring: a word passed round a ring of 2, 256 and 4,096 processors (deterministic clocks);
//     ns a hop, the baseline the ring of 2; targets: 256 within 1.5x, 4,096 within 2x.
//   Build: 1,024 processors of 1 MiB built and each started on a small program that touches
//     its workspace, run until all wait; and the same number booted over their links, one
//     from the next, from the host; the target is under 50 ms and a resident set (peak growth
//     over the run) under 128 MiB.
//   Network compute: 64 processors computing on 1 to all threads; the target is 7x one thread
//     with all threads on 12 cores or more.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "transputer/network.h"
#include "transputer/tests/machine.h"

namespace {

using namespace transputer;

constexpr uint32_t CODE = 0x80000400u;
constexpr uint32_t WORKSPACE = 0x80004000u;

// A loop that closes with a j back to its first byte.
std::vector<uint8_t> Loop(const std::string& body_source) {
  std::vector<uint8_t> body = test::Assemble(body_source);
  for (int64_t j_length = 2;; ++j_length) {
    std::vector<uint8_t> code = body;
    test::Encode(0x0, -static_cast<int64_t>(body.size()) - j_length, code);
    if (static_cast<int64_t>(code.size() - body.size()) == j_length) return code;
  }
}

void Load(TProcessor& p, uint32_t at, const std::vector<uint8_t>& code) {
  for (size_t i = 0; i < code.size(); ++i)
    p.Memory().SetByte(at + static_cast<uint32_t>(i), code[i]);
}

// i in W@1, the running value in W@2, the index in W@3, a 4 KiB word table at #80010000.
const char* COMPUTE_LOOP =
    "ldl 1; adc 1; stl 1; "
    "ldl 1; ldc 1023; and; stl 3; "
    "ldl 3; ldc 0x80010000; wsub; ldnl 0; "
    "ldl 2; sum; ldl 1; xor; stl 2; "
    "ldl 2; ldl 3; ldc 0x80010000; wsub; stnl 0; "
    "ldl 1; ldc 7; and; eqc 0; cj 4; "
    "ldl 2; ldc 3; prod; stl 2";

void BM_Compute(benchmark::State& state) {
  TProcessor p({1u << 20, true});
  Load(p, CODE, Loop(COMPUTE_LOOP));
  p.StartProcess(CODE, WORKSPACE);
  uint64_t cycles = 0, instructions = 0;
  for (auto _ : state) {
    uint64_t c0 = p.Cycles(), i0 = p.Instructions();
    p.Run(200'000'000);  // 10 s of a 20 MHz processor
    cycles += p.Cycles() - c0;
    instructions += p.Instructions() - i0;
  }
  state.counters["x_T414"] =
      benchmark::Counter(static_cast<double>(cycles) / 20e6, benchmark::Counter::kIsRate);
  state.counters["MIPS"] =
      benchmark::Counter(static_cast<double>(instructions) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Compute)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The examples' compute benchmark (examples/bench, assembled by the build) booted through the
// host link, with every request it makes answered by an empty success reply, from the boot to
// its SP_EXIT.
void BM_ComputeExample(benchmark::State& state) {
  std::string path = VELDHOST_BUILD_DIR "/examples/bench/bench.btl";
  if (const char* other = std::getenv("VELDNET_BENCH_BOOT_FILE")) path = other;
  std::ifstream file(path, std::ios::binary);
  std::vector<uint8_t> boot((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
  if (boot.empty()) {
    state.SkipWithError(("no boot file " + path + " (build the examples)").c_str());
    return;
  }
  uint64_t cycles = 0;
  for (auto _ : state) {
    TNetwork net(TNetworkConfig{1, 1u << 20, true, {}});
    net.HostInput(boot.data(), boot.size());
    bool done = false;
    while (!done) {
      net.Step();
      std::vector<uint8_t>& out = net.HostOutput();
      while (out.size() >= 2 && out.size() >= 2u + (out[0] | (out[1] << 8))) {
        size_t length = out[0] | (out[1] << 8);
        done |= length > 0 && out[2] == 35;  // SP_EXIT
        out.erase(out.begin(), out.begin() + 2 + static_cast<long>(length));
        const uint8_t reply[8] = {6, 0, 0, 0, 0, 0, 0, 0};
        net.HostInput(reply, sizeof reply);
      }
      if (net.Quiet() && out.size() < 2 && !done) {
        state.SkipWithError("the benchmark program stopped without SP_EXIT");
        return;
      }
    }
    cycles += net.Processor(0).Cycles();
  }
  state.counters["x_T414"] =
      benchmark::Counter(static_cast<double>(cycles) / 20e6, benchmark::Counter::kIsRate);
  state.counters["T414_ms"] =
      static_cast<double>(cycles) / 20e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ComputeExample)->Unit(benchmark::kMillisecond)->UseRealTime();

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) stime = std::stod(f);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

uint64_t ContextSwitches(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  uint64_t total = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.find("ctxt_switches:") != std::string::npos) {
      total += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// build/veldnet with standard input from the returned descriptor, standard output to out (if
// not null) and a control channel, whose end is in control.
pid_t StartVeldnet(const char* network_file, int* to_veldnet, int* from_veldnet, int* control) {
  int down[2], up[2], sockets[2];
  if (pipe(down) != 0 || pipe(up) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) {
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(down[0], 0);
    dup2(up[1], 1);
    dup2(sockets[1], 3);
    for (int fd : {down[0], down[1], up[0], up[1], sockets[0], sockets[1]}) {
      if (fd > 3) close(fd);
    }
    setenv("VELDHOST_CONTROL_FD", "3", 1);
    if (network_file != nullptr) {
      execl(VELDHOST_BUILD_DIR "/veldnet", "veldnet", network_file, static_cast<char*>(nullptr));
    } else {
      execl(VELDHOST_BUILD_DIR "/veldnet", "veldnet", static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  close(down[0]);
  close(up[1]);
  close(sockets[1]);
  *to_veldnet = down[1];
  *from_veldnet = up[0];
  *control = sockets[0];
  return pid;
}

void BM_IdleNetwork(benchmark::State& state) {
  // One hour of the low-priority clock (64 us ticks) ahead, then tin.
  std::vector<uint8_t> code = test::Assemble("ajw 8; ldtimer; ldc 56250000; sum; tin; stopp");
  code.insert(code.begin(), static_cast<uint8_t>(code.size()));
  {
    // The same boot in process: the root must be waiting on its timer, an hour ahead.
    TNetwork check(TNetworkConfig{});
    check.HostInput(code.data(), code.size());
    for (int i = 0; i < 4; ++i) check.Step();
    int64_t due_s = check.NextTimerDueUs() / 1000000;
    if (!check.Quiet() || due_s < 3599 || due_s > 3600) {
      state.SkipWithError("the idle program does not wait an hour");
      return;
    }
  }
  double cpu = 0, wall = 0;
  uint64_t wakeups = 0;
  for (auto _ : state) {
    int down, up, control;
    pid_t pid =
        StartVeldnet("--network=" VELDHOST_SOURCE_DIR "/bench/idle4.net", &down, &up, &control);
    if (pid < 0) {
      state.SkipWithError("pipe, socketpair or fork");
      return;
    }
    if (write(down, code.data(), code.size()) != static_cast<ssize_t>(code.size())) {
      state.SkipWithError("write");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // boot and settle
    double cpu0 = ProcessCpuSeconds(pid);
    uint64_t switches0 = ContextSwitches(pid);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    cpu += ProcessCpuSeconds(pid) - cpu0;
    wakeups += ContextSwitches(pid) - switches0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    for (int fd : {down, up, control}) close(fd);
  }
  state.counters["cpu_percent"] = 100 * cpu / wall;
  state.counters["wakeups_per_s"] = static_cast<double>(wakeups) / wall;
}
BENCHMARK(BM_IdleNetwork)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Arg 0: error (sethalterr; seterr); 1: stopped (stopp). The program sends a one-byte request
// up, takes its 1-byte reply, then does that; the time runs from the reply's write to the line.
void BM_ControlLineLatency(benchmark::State& state) {
  const bool error = state.range(0) == 0;
  std::vector<uint8_t> code =
      test::Assemble(std::string("ajw 8; ldc 1; stl 1; ldlp 1; ldc 0x80000000; ldc 3; out; "
                                 "ldlp 2; ldc 0x80000010; ldc 3; in; ") +
                     (error ? "sethalterr; seterr" : "stopp"));
  code.insert(code.begin(), static_cast<uint8_t>(code.size()));
  const std::string line = error ? "error\n" : "stopped\n";
  double worst_ms = 0;
  for (auto _ : state) {
    int down, up, control;
    pid_t pid = StartVeldnet(nullptr, &down, &up, &control);
    if (pid < 0) {
      state.SkipWithError("pipe, socketpair or fork");
      return;
    }
    uint8_t request[3];
    bool ok = write(down, code.data(), code.size()) == static_cast<ssize_t>(code.size()) &&
              read(up, request, 3) == 3;
    const uint8_t reply[3] = {1, 0, 0};
    auto t0 = std::chrono::steady_clock::now();
    ok = ok && write(down, reply, 3) == 3;
    std::string text;
    while (ok && text.find(line) == std::string::npos) {
      pollfd fds{control, POLLIN, 0};
      char buffer[4096];
      ssize_t n = poll(&fds, 1, 2000) > 0 ? read(control, buffer, sizeof buffer) : 0;
      if (n <= 0) ok = false;
      if (n > 0) text.append(buffer, static_cast<size_t>(n));
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    worst_ms = std::max(worst_ms, seconds * 1000);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    for (int fd : {down, up, control}) close(fd);
    if (!ok) {
      state.SkipWithError(("no " + line + "on the control channel").c_str());
      return;
    }
  }
  state.counters["worst_ms"] = worst_ms;
}
BENCHMARK(BM_ControlLineLatency)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

void BM_LinkMessage(benchmark::State& state) {
  constexpr uint32_t SIZE = 1u << 20;
  TNetworkConfig config{2, 4u << 20, true, {{{0, 1}, {1, 0}}}};
  TNetwork net(config);
  TProcessor& a = net.Processor(0);
  TProcessor& b = net.Processor(1);
  for (uint32_t i = 0; i < SIZE; i += 4) a.Memory().SetWord(0x80100000 + i, i * 2654435761u);
  // Each side counts its messages in W@1.
  Load(a, CODE, Loop("ldc 0x80100000; ldc 0x80000004; ldc 0x100000; out; ldl 1; adc 1; stl 1"));
  Load(b, CODE, Loop("ldc 0x80200000; ldc 0x80000010; ldc 0x100000; in; ldl 1; adc 1; stl 1"));
  a.StartProcess(CODE, WORKSPACE);
  b.StartProcess(CODE, WORKSPACE);
  for (auto _ : state) {
    uint32_t before = b.Memory().Word(WORKSPACE + 4);
    while (b.Memory().Word(WORKSPACE + 4) == before) net.Step();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * SIZE);
  if (std::memcmp(a.Memory().Block(0x80100000, SIZE), b.Memory().Block(0x80200000, SIZE), SIZE)) {
    state.SkipWithError("the message arrived damaged");
  }
}
BENCHMARK(BM_LinkMessage)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LinkBaselineMemcpy(benchmark::State& state) {
  std::vector<uint8_t> from(1u << 20, 1), to(1u << 20);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_LinkBaselineMemcpy)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 64 processors each running the compute loop on its own, on 1 to all threads: aggregate
// emulated instructions a second; x_one_thread is the ratio to the one-thread run before it in
// the same run (the target: 7 or more with all threads on a machine of at least 12 cores).
double network_compute_one_thread_mips = 0;
void BM_NetworkCompute(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  TNetworkConfig config{64, 1u << 20, true, {}};
  config.Threads = threads;
  TNetwork net(config);
  std::vector<uint8_t> code = Loop(COMPUTE_LOOP);
  for (int i = 0; i < net.Size(); ++i) {
    Load(net.Processor(i), CODE, code);
    net.Processor(i).StartProcess(CODE, WORKSPACE);
  }
  for (int round = 0; round < 4; ++round) net.Step();  // past the first, one-thread round
  auto instructions = [&net] {
    uint64_t sum = 0;
    for (int i = 0; i < net.Size(); ++i) sum += net.Processor(i).Instructions();
    return sum;
  };
  uint64_t before = instructions();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int round = 0; round < 20; ++round) net.Step();
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  double mips = static_cast<double>(instructions() - before) / took.count() / 1e6;
  if (threads == 1) network_compute_one_thread_mips = mips;
  state.counters["MIPS"] = mips;
  state.counters["cores"] = TWorkers::AvailableCores();
  if (network_compute_one_thread_mips > 0) {
    state.counters["x_one_thread"] = mips / network_compute_one_thread_mips;
  }
}
BENCHMARK(BM_NetworkCompute)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(12)
    ->Arg(TWorkers::AvailableCores())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// A ring of n: each processor takes the word on link 2 and passes it on link 1; processor 0
// counts the rounds in W@1 and sends first.
void BM_TokenRing(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TNetworkConfig config{n, 64 * 1024, true, {}};
  for (int i = 0; i < n; ++i) config.Connections.push_back({{i, 1}, {(i + 1) % n, 2}});
  TNetwork net(config);
  const std::string pass = "ldlp 0; ldc 0x80000018; ldc 4; in; ldlp 0; ldc 0x80000004; ldc 4; out";
  for (int i = 1; i < n; ++i) {
    Load(net.Processor(i), CODE, Loop(pass));
    net.Processor(i).StartProcess(CODE, 0x80002000u);
  }
  std::vector<uint8_t> root = test::Assemble("ldlp 0; ldc 0x80000004; ldc 4; out");
  std::vector<uint8_t> body = Loop(pass + "; ldl 1; adc 1; stl 1");
  root.insert(root.end(), body.begin(), body.end());
  Load(net.Processor(0), CODE, root);
  net.Processor(0).StartProcess(CODE, 0x80002000u);
  TProcessor& counter = net.Processor(0);
  uint64_t rounds = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint32_t before = counter.Memory().Word(0x80002004u);
    while (counter.Memory().Word(0x80002004u) == before) net.Step();
    ++rounds;
  }
  std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  state.counters["hop_ns"] = took.count() / static_cast<double>(rounds * static_cast<uint64_t>(n));
}
BENCHMARK(BM_TokenRing)->Arg(2)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

void BM_BuildAndStart(benchmark::State& state) {
  std::vector<uint8_t> code = test::Assemble("ldc 7; stl 1; ldl 1; adc 1; stl 2; stopp");
  double rss_mib = 0;
  for (auto _ : state) {
    long before = RssKiB();
    TNetworkConfig config;
    ParseNetwork("memory 1M\ngrid 32 32\n", &config);
    config.Deterministic = true;
    TNetwork net(config);
    for (int i = 0; i < net.Size(); ++i) {
      Load(net.Processor(i), CODE, code);
      net.Processor(i).StartProcess(CODE, WORKSPACE);
    }
    for (int round = 0; round < 10; ++round) net.Step();
    if (!net.Quiet()) state.SkipWithError("the programs did not end");
    rss_mib = std::max(rss_mib, static_cast<double>(RssKiB() - before) / 1024.0);
  }
  state.counters["rss_growth_MiB"] = rss_mib;
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKiB()) / 1024.0;
}
BENCHMARK(BM_BuildAndStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// 1,024 processors of 1 MiB in a ring that boots itself from the host, each processor booting
// the next over a link (test::RingBoot), then a word passed round: built, booted and run until
// all wait; the target is under 50 ms and a resident set (peak growth) under 128 MiB.
void BM_BuildAndBoot(benchmark::State& state) {
  const test::TRingBoot boot = test::RingBoot(1024);
  double rss_mib = 0;
  for (auto _ : state) {
    long before = RssKiB();
    TNetworkConfig config;
    ParseNetwork("memory 1M\nring 1024\n", &config);
    config.Deterministic = true;
    TNetwork net(config);
    net.HostInput(boot.Message.data(), boot.Message.size());
    for (int round = 0; round < 1000000 && !net.Quiet(); ++round) net.Step();
    if (net.Processor(0).Memory().Word(boot.Result) != 1023) {
      state.SkipWithError("the word did not come back round the ring");
    }
    rss_mib = std::max(rss_mib, static_cast<double>(RssKiB() - before) / 1024.0);
  }
  state.counters["rss_growth_MiB"] = rss_mib;
}
BENCHMARK(BM_BuildAndBoot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
