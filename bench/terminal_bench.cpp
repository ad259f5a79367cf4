// The terminal console in a real terminal (tmux panes of 80x25), each figure beside its baseline
// in the same run:
//   Output/*: 20 MB of 80-column text through the console window into the terminal console,
//             against cat of the same bytes into a pane of the same size;
//   KeyLatency/*: a key typed while a key is awaited, until it is taken from the event queue,
//             against a raw-mode cat writing the byte it read (the cost of tmux itself).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/terminal/tmux.h"

namespace {

constexpr size_t OUTPUT_BYTES = 20u << 20;

const std::string& TextFile() {
  static TScratchDir dir;
  static std::string path = [] {
    std::string file = dir.File("text");
    std::ofstream out(file, std::ios::binary);
    std::string line;
    // 79 characters and CR LF: a full row that ends where the next begins, in both consoles.
    for (size_t written = 0, n = 0; written < OUTPUT_BYTES; written += line.size(), ++n) {
      line = std::to_string(n) + " ";
      while (line.size() < 79) line += static_cast<char>('a' + (line.size() + n) % 26);
      line += "\r\n";
      out << line;
    }
    return file;
  }();
  return path;
}

size_t FileSize(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
}

// Runs command in an 80x25 pane and gives its running time, measured inside the pane.
double SecondsInPane(const std::string& command) {
  TScratchDir dir;
  std::string script = dir.File("run.sh"), time_file = dir.File("ns");
  std::ofstream(script) << "t0=$(date +%s%N)\n" << command << "\nt1=$(date +%s%N)\necho $((t1 - t0)) > " << time_file
                        << ".tmp && mv " << time_file << ".tmp " << time_file << "\n";
  TTmux tmux("sh " + script, 80, 25);
  if (!WaitUntil([&] { return FileSize(time_file) > 0; }, std::chrono::minutes(5))) return -1;
  return std::stod(ReadFileText(time_file)) / 1e9;
}

void Output(benchmark::State& state, const std::string& command) {
  const std::string& text = TextFile();
  for (auto _ : state) {
    double seconds = SecondsInPane(command + " " + text);
    if (seconds < 0) {
      state.SkipWithError("the pane did not finish");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize(text)));
}

void OutputConsole(benchmark::State& state) {
  Output(state, std::string(VELDHOST_BUILD_DIR) + "/terminal-console-driver --print");
}
void OutputCat(benchmark::State& state) { Output(state, "cat"); }

// Types 'a' into a pane that logs each key it takes to a file; each iteration is one key.
void KeyLatency(benchmark::State& state, const std::string& program, const std::string& ready) {
  if (!TmuxAvailable()) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  TScratchDir dir;
  std::string log = dir.File("log");
  TTmux tmux(program + " " + log, 80, 25);
  if (!WaitUntil([&] { return ReadFileText(log).find(ready) != std::string::npos; })) {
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
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    samples.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  std::sort(samples.begin(), samples.end());
  state.counters["median_ms"] = samples[samples.size() / 2] * 1e3;
}

void KeyLatencyConsole(benchmark::State& state) {
  KeyLatency(state, std::string(VELDHOST_BUILD_DIR) + "/terminal-console-driver", "ready\n");
}
void KeyLatencyRawCat(benchmark::State& state) {
  KeyLatency(state, "sh -c 'stty raw -echo; echo ready > \"$0\"; exec cat >> \"$0\"'", "ready\n");
}

BENCHMARK(OutputCat)->Name("Output/cat")->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(OutputConsole)->Name("Output/terminal-console")->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(KeyLatencyRawCat)->Name("KeyLatency/raw-cat")->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(KeyLatencyConsole)->Name("KeyLatency/terminal-console")->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
