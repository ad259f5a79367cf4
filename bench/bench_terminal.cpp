// The terminal console in a real terminal (tmux panes of 80x25), each figure beside its baseline
// in the same run:
//   Output/*: 20 MB of 80-column text written by the network to stream 1 and shown by the server
//             (server), the same through the console window alone (terminal-console), against cat
//             of the same bytes into a pane of the same size (cat), and the server's run with
//             nothing drawn (server-undrawn: the stream console into /dev/null);
//   KeyLatency/*: a key typed while the network waits in SP_GETKEY until the network has it
//             (server), until the console window's event queue has it (terminal-console), against
//             a raw-mode cat writing the byte it read (the cost of tmux itself).
// The server figures need build/veldhost and build/veldpeer.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bench/median.h"
#include "bench/output_workload.h"
#include "tests/platform/console/tmux.h"

namespace {

TScratchDir& BenchDir() {
  static TScratchDir dir;
  return dir;
}

const std::string& TextFile() {
  static std::string path = [] {
    std::string file = BenchDir().File("text");
    std::ofstream out(file, std::ios::binary);
    for (size_t i = 0; i < BLOCKS; ++i) out << Block();
    return file;
  }();
  return path;
}

// A configuration and the script of a network that boots, then runs body.
std::string ServerCommand(const std::string& name, const std::string& body, const std::string& log,
                          const std::string& options = "") {
  TScratchDir& dir = BenchDir();
  std::string boot = dir.File("boot");
  std::ofstream(boot) << "BOOT";
  std::ofstream(dir.File(name + ".cfg")) << "BOOT " << boot << "\r\n";
  std::ofstream(dir.File(name + ".peer")) << "timeout 0\nboot-file " << boot << "\n" << body;
  std::string build = VELDHOST_BUILD_DIR;
  return build + "/veldhost " + options +
         ShellQuote("--link=exec:" + build + "/veldpeer " + dir.File(name + ".peer") +
                    " --log=" + log) +
         " " + dir.File(name + ".cfg");
}

bool HaveServer() {
  std::string build = VELDHOST_BUILD_DIR;
  return access((build + "/veldhost").c_str(), X_OK) == 0 &&
         access((build + "/veldpeer").c_str(), X_OK) == 0;
}

size_t FileSize(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
}

// Runs command in an 80x25 pane and gives its running time, measured inside the pane.
double SecondsInPane(const std::string& command) {
  TScratchDir dir;
  std::string script = dir.File("run.sh"), time_file = dir.File("ns");
  std::ofstream(script) << "t0=$(date +%s%N)\n"
                        << command << "\nt1=$(date +%s%N)\necho $((t1 - t0)) > " << time_file
                        << ".tmp && mv " << time_file << ".tmp " << time_file << "\n";
  TTmux tmux("sh " + script, 80, 25);
  if (!WaitFor([&] { return FileSize(time_file) > 0; }, std::chrono::minutes(5))) return -1;
  return std::stod(Contents(time_file)) / 1e9;
}

void Output(benchmark::State& state, const std::string& command) {
  if (!TmuxAvailable()) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  const std::string& text = TextFile();
  for (auto _ : state) {
    double seconds = SecondsInPane(command);
    if (seconds < 0) {
      state.SkipWithError("the pane did not finish");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize(text)));
}

void OutputConsole(benchmark::State& state) {
  Output(state, std::string(VELDHOST_BUILD_DIR) + "/terminal-console-driver --print " + TextFile());
}
void OutputCat(benchmark::State& state) { Output(state, "cat " + TextFile()); }

void OutputServer(benchmark::State& state) {
  if (!HaveServer()) {
    state.SkipWithError("build/veldhost and build/veldpeer are not built");
    return;
  }
  Output(state, ServerCommand("output", OutputScript(), BenchDir().File("output.log")));
}

// The same network with the stream console writing to /dev/null: what the link and the server
// take without any drawing.
void OutputServerUndrawn(benchmark::State& state) {
  if (!HaveServer()) {
    state.SkipWithError("build/veldhost and build/veldpeer are not built");
    return;
  }
  Output(state, ServerCommand("output", OutputScript(), BenchDir().File("output.log"),
                              "--console=stream ") +
                    " >/dev/null");
}

// Types 'a' into a pane that logs each key it takes to a file; each iteration is one key.
void KeyLatency(benchmark::State& state, const std::string& program, const std::string& log,
                const std::string& ready) {
  if (!TmuxAvailable()) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  TTmux tmux(program, 80, 25);
  if (!WaitFor([&] { return Contents(log).find(ready) != std::string::npos; })) {
    state.SkipWithError("the pane did not start");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    size_t before = FileSize(log);
    auto start = std::chrono::steady_clock::now();
    tmux.SendKeys("a");
    while (FileSize(log) == before) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) {
        state.SkipWithError("a key was lost");
        return;
      }
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    samples.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["median_ms"] = Median(samples) * 1e3;
}

void KeyLatencyConsole(benchmark::State& state) {
  KeyLatency(state,
             std::string(VELDHOST_BUILD_DIR) + "/terminal-console-driver " +
                 BenchDir().File("console.log"),
             BenchDir().File("console.log"), "ready\n");
}
void KeyLatencyRawCat(benchmark::State& state) {
  std::string log = BenchDir().File("cat.log");
  KeyLatency(state, "sh -c 'stty raw -echo; echo ready > \"$0\"; exec cat >> \"$0\"' " + log, log,
             "ready\n");
}
void KeyLatencyServer(benchmark::State& state) {
  if (!HaveServer()) {
    state.SkipWithError("build/veldhost and build/veldpeer are not built");
    return;
  }
  std::string log = BenchDir().File("keys.log");
  std::string body =
      "echo ready\nrepeat 1000\n  send SP_GETKEY\n  expect SPR_OK ->key\n  echo got "
      "$key\nendrepeat\nend\n";
  KeyLatency(state, ServerCommand("keys", body, log), log, "ready\n");
}

BENCHMARK(OutputCat)
    ->Name("Output/cat")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(OutputConsole)
    ->Name("Output/terminal-console")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(KeyLatencyRawCat)
    ->Name("KeyLatency/raw-cat")
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(OutputServer)
    ->Name("Output/server")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(OutputServerUndrawn)
    ->Name("Output/server-undrawn")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(KeyLatencyServer)
    ->Name("KeyLatency/server")
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(KeyLatencyConsole)
    ->Name("KeyLatency/terminal-console")
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
