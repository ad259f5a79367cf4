// The compiler veldocc, each figure against a baseline in the same run:
//   Code: the examples' bench (sieve and hash) and primes (a sieve pipeline over four
//     processors) compiled from the language (build/examples/occam/) against the same work
//     written in assembly (build/examples/), booted in process on the emulated network with
//     --deterministic clocks, from the boot to SP_EXIT. Counted in executed cycles of all
//     processors; x_assembly = compiled cycles / assembly cycles; the target is 1.5 or less.
//   Compile: build/veldocc on a generated program of 10,000 lines, against build/veldocc on a
//     program of four lines (the cost of starting it); the target is under 1 s.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/files.h"
#include "transputer/network.h"

namespace {

using namespace transputer;

const std::string BUILD = VELDHOST_BUILD_DIR;

constexpr uint8_t TAG_WRITE = 13, TAG_EXIT = 35, TAG_CMDLINE = 40;

// A reply of payload, framed and padded as the server frames its replies: at least 6 bytes, even.
void Reply(TNetwork& net, std::vector<uint8_t> payload) {
  if (payload.size() < 6) payload.resize(6, 0);
  if (payload.size() % 2 != 0) payload.push_back(0);
  const uint8_t length[2] = {static_cast<uint8_t>(payload.size()),
                             static_cast<uint8_t>(payload.size() >> 8)};
  net.HostInput(length, 2);
  net.HostInput(payload.data(), payload.size());
}

// Boots boot_file on network (one processor when empty) and serves it as the server would, its
// screen output thrown away and cmdline its command line, until SP_EXIT. The cycles every
// processor executed; 0 (and why in error) when it does not get there.
uint64_t RunToExit(const std::string& boot_file, const std::string& network,
                   const std::string& cmdline, std::string& error) {
  const std::string boot = Contents(boot_file);
  if (boot.empty()) {
    error = "no boot file " + boot_file;
    return 0;
  }
  TNetworkConfig config;
  if (!network.empty()) {
    const std::string problem = ParseNetwork(Contents(network), &config);
    if (!problem.empty()) {
      error = network + ":" + problem;
      return 0;
    }
  }
  config.Deterministic = true;
  TNetwork net(config);
  net.HostInput(reinterpret_cast<const uint8_t*>(boot.data()), boot.size());
  for (;;) {
    const bool moved = net.Step();
    std::vector<uint8_t>& out = net.HostOutput();
    while (out.size() >= 2 && out.size() >= 2u + (out[0] | (out[1] << 8))) {
      const size_t length = out[0] | (out[1] << 8);
      const std::vector<uint8_t> request(out.begin() + 2, out.begin() + 2 + length);
      out.erase(out.begin(), out.begin() + 2 + static_cast<long>(length));
      const uint8_t tag = request.empty() ? 0 : request[0];
      if (tag == TAG_EXIT) {
        uint64_t cycles = 0;
        for (int p = 0; p < net.Size(); ++p) cycles += net.Processor(p).Cycles();
        return cycles;
      }
      if (tag == TAG_WRITE && request.size() >= 7) {
        const uint16_t count = request[5] | (request[6] << 8);
        Reply(net, {0, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)});
      } else if (tag == TAG_CMDLINE) {
        std::vector<uint8_t> payload = {0, static_cast<uint8_t>(cmdline.size()),
                                        static_cast<uint8_t>(cmdline.size() >> 8)};
        payload.insert(payload.end(), cmdline.begin(), cmdline.end());
        Reply(net, payload);
      } else {
        Reply(net, {0});
      }
    }
    if (!moved && net.Quiet() && !net.SkipToNextTimer()) {
      error = boot_file + " stopped without SP_EXIT";
      return 0;
    }
  }
}

// Compiled code against hand-written code on the same work.
void CompareWithAssembly(benchmark::State& state, const std::string& name,
                         const std::string& network, const std::string& cmdline) {
  const std::string net = network.empty() ? "" : std::string(VELDHOST_SOURCE_DIR) + network;
  uint64_t assembly = 0, compiled = 0;
  for (auto _ : state) {
    std::string error;
    assembly = RunToExit(BUILD + "/examples/" + name + "/" + name + ".btl", net, cmdline, error);
    if (assembly != 0) {
      compiled = RunToExit(BUILD + "/examples/occam/" + name + "/" + name + ".btl", net, "", error);
    }
    if (assembly == 0 || compiled == 0) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.counters["assembly_Mcycles"] = static_cast<double>(assembly) / 1e6;
  state.counters["compiled_Mcycles"] = static_cast<double>(compiled) / 1e6;
  state.counters["x_assembly"] = static_cast<double>(compiled) / static_cast<double>(assembly);
}

void BM_BenchCompiledAgainstAssembly(benchmark::State& state) {
  CompareWithAssembly(state, "bench", "", "");
}
BENCHMARK(BM_BenchCompiledAgainstAssembly)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PrimesCompiledAgainstAssembly(benchmark::State& state) {
  CompareWithAssembly(state, "primes", "/examples/primes/pipeline.net", "pipeline");
}
BENCHMARK(BM_PrimesCompiledAgainstAssembly)->Unit(benchmark::kMillisecond)->Iterations(1);

// A program of about lines lines: procedures of 20 lines each (declarations, SEQ, IF,
// WHILE, a replicated SEQ over an array, a channel output), and a main one calling each in a
// PAR with a process that takes its output.
std::string GeneratedProgram(int lines) {
  std::string text = "#USE \"io\"\n";
  const int procs = (lines - 9) / 23;
  for (int p = 0; p < procs; ++p) {
    const std::string n = std::to_string(p);
    text += "PROC work." + n +
            " (VAL INT a, INT b, CHAN OF INT out)\n"
            "  INT x, y:\n"
            "  [8]INT v:\n"
            "  SEQ\n"
            "    x := a + " +
            n +
            "\n"
            "    y := (x * 2) - 1\n"
            "    IF\n"
            "      x > y\n"
            "        b := x\n"
            "      TRUE\n"
            "        b := y /\\ #FF\n"
            "    WHILE x < 1000\n"
            "      x := x + 7\n"
            "    SEQ i = 0 FOR SIZE v\n"
            "      v[i] := i + x\n"
            "    b := b + v[3]\n"
            "    out ! b\n"
            "    y := b \\ 3\n"
            "    b := y + 1\n"
            ":\n";
  }
  text +=
      "PROC main (CHAN OF BYTE keyboard, screen, error)\n"
      "  INT total, r:\n"
      "  CHAN OF INT c:\n"
      "  SEQ\n"
      "    total := 0\n";
  for (int p = 0; p < procs; ++p) {
    text += "    PAR\n      work." + std::to_string(p) + " (" + std::to_string(p) +
            ", r, c)\n      c ? total\n";
  }
  text += "    out.int (total, 0, screen)\n    out.nl (screen)\n:\n";
  return text;
}

// Seconds build/veldocc takes on source (written to dir), or a negative number when it fails.
double CompileSeconds(const std::filesystem::path& dir, const std::string& source) {
  const std::string path = (dir / "program.occ").string();
  std::ofstream(path, std::ios::binary) << source;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    const std::string veldocc = BUILD + "/veldocc", out = (dir / "program.btl").string();
    execl(veldocc.c_str(), veldocc.c_str(), "-o", out.c_str(), path.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  bool timed_out = false;
  const int status = WaitOrKill(pid, std::chrono::seconds(60), timed_out);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

void BM_CompileTenThousandLines(benchmark::State& state) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("veldocc-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string big = GeneratedProgram(10000);
  const std::string small =
      "#USE \"io\"\nPROC main (CHAN OF BYTE keyboard, screen, error)\n  out.nl (screen)\n:\n";
  double big_s = 0, small_s = 0;
  for (auto _ : state) {
    small_s = CompileSeconds(dir, small);
    big_s = CompileSeconds(dir, big);
    if (small_s < 0 || big_s < 0) break;
  }
  std::filesystem::remove_all(dir);
  if (small_s < 0 || big_s < 0) {
    state.SkipWithError("build/veldocc did not compile the program");
    return;
  }
  state.counters["lines"] = static_cast<double>(std::count(big.begin(), big.end(), '\n'));
  state.counters["compile_s"] = big_s;
  state.counters["start_s"] = small_s;
  state.counters["x_target_1s"] = big_s / 1.0;
}
BENCHMARK(BM_CompileTenThousandLines)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
BENCHMARK_MAIN();
