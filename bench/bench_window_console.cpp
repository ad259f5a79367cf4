// The window console on a private X server (Xvfb), each figure beside its baseline in the same run:
//   Output:   20 MB of 80-column text written by the network to stream 1 and shown by the server
//             in the window, against the same through the terminal console in an 80x25 tmux pane;
//             the target is the window no slower (window_vs_terminal at most 1);
//   Start:    the same runs with a network that ends at once: what starting and ending the
//             server with each console takes, to be told apart from the output's share;
//   IdleCpu/*: the CPU time the server takes over 5 s while the network waits in SP_GETKEY, in
//             the window with the caret blinking (window; the target is under 2% of one core),
//             in the stream console (stream) and in the terminal console of a tmux pane
//             (terminal); with it the server's wake-ups a second, counted over all its threads
//             (the target is at most 20 in each console, the window's caret blink allowed);
//   KeyLatency/*: a key typed with xdotool while the network waits in SP_GETKEY until the network
//             has it (window; the target is a median of at most 20 ms), against xdotool's own
//             run for the same key (xdotool).
// Output and Start run the two consoles by turns, each run timed by bench-timed-run on the same
// two processors, and give the median of each console's runs and of the pairs' ratios.
// Needs build/veldhost, build/veldpeer, build/bench-timed-run, Xvfb, xdotool and tmux.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/median.h"
#include "bench/output_workload.h"
#include "tests/platform/console/tmux.h"
#include "tests/platform/console/xvfb.h"

namespace {

using TClock = std::chrono::steady_clock;
const std::string BUILD = VELDHOST_BUILD_DIR;

TScratchDir& BenchDir() {
  static TScratchDir dir;
  return dir;
}

TXvfb& X() {
  static TXvfb x;
  return x;
}

const std::string KEY_SCRIPT =
    "send SP_WRITE 1 \"Type here: \"\nexpect SPR_OK *\necho ready\nrepeat 100000\n"
    "  send SP_GETKEY\n  expect SPR_OK ->key\n  echo got $key\nendrepeat\nend\n";

// The configuration and the script of a network that boots, then runs body; the server's
// arguments.
std::vector<std::string> ServerArgs(const std::string& name, const std::string& body,
                                    const std::string& console) {
  TScratchDir& dir = BenchDir();
  const std::string boot = dir.File("boot");
  std::ofstream(boot) << "BOOT";
  std::ofstream(dir.File(name + ".cfg"))
      << "MAIN_WINDOW_TITLE Bench " << name << "\r\nBOOT " << boot << "\r\n";
  std::ofstream(dir.File(name + ".peer")) << "timeout 0\nboot-file " << boot << "\n" << body;
  return {BUILD + "/veldhost", "--console=" + console,
          "--link=exec:" + BUILD + "/veldpeer " + dir.File(name + ".peer") +
              " --log=" + dir.File(name + ".log"),
          dir.File(name + ".cfg")};
}

std::vector<std::string> WindowEnv() {
  return {"DISPLAY=" + X().Display(), "SDL_AUDIODRIVER=dummy"};
}

size_t FileBytes(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
}

const std::string EXIT_SCRIPT = "send SP_EXIT SPS_SUCCESS\nexpect SPR_OK\nend\n";

// The processors every timed run is held to: the last two this process may use where it may use
// four or more (the others are left to Xvfb, tmux and this program), else any.
const std::string& Processors() {
  static const std::string cpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 4) return std::string("-");
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) allowed.push_back(cpu);
    return std::to_string(allowed[allowed.size() - 2]) + "," + std::to_string(allowed.back());
  }();
  return cpus;
}

// argv run through bench-timed-run, which writes its time to out.
std::vector<std::string> Timed(const std::string& out, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {BUILD + "/bench-timed-run", Processors(), out});
  return argv;
}

// The seconds a run took, as bench-timed-run wrote them; -1 when it wrote none or the run failed.
double TimedRunSeconds(const std::string& out) {
  std::ifstream in(out);
  long long nanoseconds = 0;
  int status = -1;
  return in >> nanoseconds >> status && status == 0 ? static_cast<double>(nanoseconds) / 1e9 : -1;
}

// One run of the network playing script with the server in the window.
double RunWindow(const std::string& script) {
  const std::string out = BenchDir().File("window.time");
  std::remove(out.c_str());
  TChild server;
  server.Start(Timed(out, ServerArgs("output", script, "window")), WindowEnv(), "/dev/null",
               BenchDir().File("window.err"));
  return server.Wait(std::chrono::minutes(5)) == 0 ? TimedRunSeconds(out) : -1;
}

// The same with the server in the terminal console of an 80x25 tmux pane.
double RunTerminal(const std::string& script) {
  const std::string out = BenchDir().File("terminal.time");
  std::remove(out.c_str());
  std::string command;
  for (const std::string& arg : Timed(out, ServerArgs("output", script, "terminal")))
    command += ShellQuote(arg) + " ";
  TTmux tmux(command, 80, 25);
  if (!WaitFor([&] { return FileBytes(out) > 0; }, std::chrono::minutes(5))) return -1;
  return TimedRunSeconds(out);
}

// Each iteration a terminal run and a window run, by turns; the iteration's time is the window's.
void WindowAgainstTerminal(benchmark::State& state, const std::string& script, size_t bytes) {
  if (!X().Up()) return state.SkipWithError("Xvfb cannot start");
  if (!TmuxAvailable()) return state.SkipWithError("tmux is not installed");
  std::vector<double> window, terminal, ratio;
  for (auto _ : state) {
    terminal.push_back(RunTerminal(script));
    window.push_back(RunWindow(script));
    if (terminal.back() < 0) return state.SkipWithError("the terminal run failed");
    if (window.back() < 0) return state.SkipWithError("the window run failed");
    ratio.push_back(window.back() / terminal.back());
    state.SetIterationTime(window.back());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["window_ms"] = Median(window) * 1e3;
  state.counters["terminal_ms"] = Median(terminal) * 1e3;
  // Of each pair's ratio: the machine's pace may change during the run, but hardly within a pair.
  state.counters["window_vs_terminal"] = Median(ratio);
}

void Output(benchmark::State& state) {
  WindowAgainstTerminal(state, OutputScript(), BLOCKS * Block().size());
}
void Start(benchmark::State& state) { WindowAgainstTerminal(state, EXIT_SCRIPT, 0); }

// utime + stime of a process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

// The context switches of every thread of a process: each is a wake-up after a sleep, or a turn
// taken from it. -1 when the process is gone.
long Wakeups(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code failed;
  long total = 0;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(tasks, failed)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::atol(line.c_str() + line.find(':') + 1);
        any = true;
      }
    }
  }
  return any ? total : -1;
}

// A server with the console up, waiting in SP_GETKEY; false when it did not get there. The
// stream console reads its keys from a pipe that stays open.
bool StartKeyWait(TChild& server, const std::string& name, const std::string& console) {
  const std::string keys = BenchDir().File(name + ".keys");
  mkfifo(keys.c_str(), 0600);
  static int held_open = -1;  // a writer, so that the stream console's input never ends
  if (held_open < 0) held_open = open(keys.c_str(), O_RDWR);
  server.Start(ServerArgs(name, KEY_SCRIPT, console), WindowEnv(), "/dev/null",
               BenchDir().File(name + ".err"), console == "stream" ? keys : "/dev/null");
  const std::string log = BenchDir().File(name + ".log");
  return WaitFor([&] { return Contents(log).find("ready") != std::string::npos; });
}

// The server's CPU and wake-ups over MEASURE_MS, pid found by server_pid once it waits.
void MeasureIdle(benchmark::State& state, pid_t pid) {
  constexpr int MEASURE_MS = 5000;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = CpuTicks(pid);
  const long woken_before = Wakeups(pid);
  const auto start = TClock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(MEASURE_MS));
  const long ticks = CpuTicks(pid) - before;
  const long woken = Wakeups(pid) - woken_before;
  const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
  state.counters["idle_cpu_pct"] = 100.0 * ticks / sysconf(_SC_CLK_TCK) / seconds;
  state.counters["wakeups_per_s"] = woken / seconds;
  state.SetIterationTime(seconds);
}

void IdleCpu(benchmark::State& state, const std::string& console) {
  if (!X().Up()) return state.SkipWithError("Xvfb cannot start");
  for (auto _ : state) {
    TChild server;
    if (!StartKeyWait(server, "idle-" + console, console))
      return state.SkipWithError("no key wait");
    MeasureIdle(state, server.Pid());
  }
}
void IdleCpuWindow(benchmark::State& state) { IdleCpu(state, "window"); }
void IdleCpuStream(benchmark::State& state) { IdleCpu(state, "stream"); }
void IdleCpuTerminal(benchmark::State& state) {
  if (!TmuxAvailable()) return state.SkipWithError("tmux is not installed");
  for (auto _ : state) {
    std::string command;
    for (const std::string& arg : ServerArgs("idle-terminal", KEY_SCRIPT, "terminal"))
      command += ShellQuote(arg) + " ";
    TTmux tmux(command, 80, 25);
    const std::string log = BenchDir().File("idle-terminal.log");
    if (!WaitFor([&] { return Contents(log).find("ready") != std::string::npos; }))
      return state.SkipWithError("no key wait");
    const pid_t pid = tmux.PaneProgram();
    if (pid <= 0) return state.SkipWithError("no server in the pane");
    MeasureIdle(state, pid);
  }
}

// Types 'a' with xdotool; each iteration the time until the network has it, or, for the
// baseline, until xdotool has ended.
void KeyLatency(benchmark::State& state, bool to_network) {
  if (!X().Up()) return state.SkipWithError("Xvfb cannot start");
  TChild server;
  const std::string window =
      StartKeyWait(server, "keys", "window") ? X().WaitForWindow("Bench keys") : "";
  if (window.empty()) return state.SkipWithError("no window");
  X().Run("xdotool windowfocus --sync " + window);
  const std::string log = BenchDir().File("keys.log");
  const std::string type = "DISPLAY=" + X().Display() + " xdotool key --delay 0 a";
  std::vector<double> samples;
  for (auto _ : state) {
    const size_t before = FileBytes(log);
    const auto start = TClock::now();
    if (std::system(type.c_str()) != 0) return state.SkipWithError("xdotool failed");
    if (to_network)
      while (FileBytes(log) == before) {
        if (TClock::now() - start > std::chrono::seconds(5))
          return state.SkipWithError("a key was lost");
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
    samples.push_back(seconds);
    state.SetIterationTime(seconds);
    if (!to_network)  // the key is taken before the next one is typed
      WaitFor([&] { return FileBytes(log) != before; }, std::chrono::seconds(5));
  }
  state.counters["median_ms"] = Median(samples) * 1e3;
}
void KeyLatencyWindow(benchmark::State& state) { KeyLatency(state, true); }
void KeyLatencyXdotool(benchmark::State& state) { KeyLatency(state, false); }

BENCHMARK(Output)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(Start)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(IdleCpuStream)
    ->Name("IdleCpu/stream")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(IdleCpuTerminal)
    ->Name("IdleCpu/terminal")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(IdleCpuWindow)
    ->Name("IdleCpu/window")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(KeyLatencyXdotool)
    ->Name("KeyLatency/xdotool")
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(KeyLatencyWindow)
    ->Name("KeyLatency/window")
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
