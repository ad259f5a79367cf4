// The emulated network gives the same run on any number of threads: with --deterministic the
// output, the emulated times a program measures and the instruction trace are the same byte for
// byte for --threads 1, 2 and 8, on the examples and on 64-processor rings and grids whose
// processors all compute at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/examples/examples.h"

namespace {

using namespace veldhost_examples;

// Each processor's work: a stretch of arithmetic of its own length, a timer wait, and the
// emulated time both took, so that the result shows the clocks as well as the values. (No
// library: every processor's program carries the outermost procedures.)
const char* WORK = R"(PROC put.int (VAL INT n, CHAN OF BYTE out)
  [10]BYTE digits:
  INT k, rest:
  SEQ
    k := 0
    rest := n
    WHILE (rest > 0) OR (k = 0)
      SEQ
        digits[k] := BYTE ((rest \ 10) + (INT '0'))
        rest := rest / 10
        k := k + 1
    SEQ i = 1 FOR k
      out ! digits[k - i]
:
PROC put.line (VAL []BYTE name, VAL INT n, CHAN OF BYTE out)
  SEQ
    SEQ i = 0 FOR SIZE name
      out ! name[i]
    put.int (n, out)
    out ! '*n'
:
PROC work (VAL INT i, INT value)
  TIMER clock:
  INT start, stop, x:
  SEQ
    clock ? start
    x := i
    SEQ j = 0 FOR 20 + ((i * 37) \ 1000)
      x := ((x TIMES 1103515245) PLUS 12345) /\ #7FFFFFFF
    clock ? AFTER start PLUS (i \ 7)
    clock ? stop
    value := (x /\ #FFF) PLUS (stop MINUS start)
:
)";

std::string Channel(const std::string& name, int word) {
  return "      CHAN OF INT " + name + ":\n      PLACE " + name + " AT " + std::to_string(word) +
         ":\n";
}

// A ring of n: each processor adds its value to the word passed on link 1 and received on
// link 2; processor 0 starts it and prints the sum.
std::string RingProgram(int n) {
  std::string s =
      std::string(WORK) + "PROC main (CHAN OF BYTE keyboard, screen, error)\n  PLACED PAR\n";
  for (int p = 0; p < n; ++p) {
    s += "    PROCESSOR " + std::to_string(p) + "\n" + Channel("next", 1) + Channel("previous", 6);
    s += "      INT value, sum:\n      SEQ\n        work (" + std::to_string(p) + ", value)\n";
    if (p == 0) {
      s += "        next ! value\n        previous ? sum\n"
           "        put.line (\"ring \", sum, screen)\n";
    } else {
      s += "        previous ? sum\n        next ! sum PLUS value\n";
    }
  }
  return s + ":\n";
}

// A w by h grid summed towards processor 0: along each row from the right, then up column 0.
std::string GridProgram(int w, int h) {
  std::string s =
      std::string(WORK) + "PROC main (CHAN OF BYTE keyboard, screen, error)\n  PLACED PAR\n";
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int p = y * w + x;
      s += "    PROCESSOR " + std::to_string(p) + "\n";
      if (x + 1 < w) s += Channel("from.right", 5);
      if (x > 0) s += Channel("to.left", 3);
      if (x == 0 && y + 1 < h) s += Channel("from.below", 6);
      if (x == 0 && y > 0) s += Channel("to.above", 0);
      s += "      INT value, part:\n      SEQ\n        work (" + std::to_string(p) + ", value)\n";
      if (x + 1 < w) s += "        from.right ? part\n        value := value PLUS part\n";
      if (x == 0 && y + 1 < h) {
        s += "        from.below ? part\n        value := value PLUS part\n";
      }
      if (x > 0) s += "        to.left ! value\n";
      if (x == 0 && y > 0) s += "        to.above ! value\n";
      if (p == 0) {
        s += "        put.line (\"grid \", value, screen)\n";
      }
    }
  }
  return s + ":\n";
}

class Threads : public Examples {
 protected:
  // Compiles source for the network file's network into dir; the configuration's name.
  std::string Compile(const std::string& name, const std::string& source,
                      const std::string& network) {
    Write(name + ".occ", source);
    Write(name + ".net", network);
    Write(name + ".cfg", "BOOT " + name + ".btl\r\n");
    const std::string command = "cd " + tmp_.string() + " && timeout 60 " + BUILD +
                                "/veldocc --network=" + name + ".net -o " + name + ".btl " + name +
                                ".occ >compile.log 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << ReadFile(tmp_ / "compile.log");
    return name + ".cfg";
  }

  // The run's output on each thread count and, when traced, its trace; each compared with the
  // one-thread run's.
  void ExpectTheSameOnAnyThreads(const std::filesystem::path& dir, const std::string& config,
                                 const std::string& options, bool trace,
                                 const std::string& expected_prefix) {
    std::string first_out, first_trace;
    for (int threads : {1, 2, 8}) {
      const std::string trace_file = (tmp_ / ("trace" + std::to_string(threads))).string();
      const std::string net = options + " --deterministic --threads=" + std::to_string(threads) +
                              (trace ? " --trace=" + trace_file : "");
      const TRun run = Run(dir, config, net);
      ASSERT_EQ(run.Status, 0) << config << " on " << threads << " threads: " << run.Err;
      const std::string traced = trace ? ReadFile(trace_file) : "";
      if (threads == 1) {
        EXPECT_EQ(run.Out.rfind(expected_prefix, 0), 0u) << config << ": " << run.Out;
        if (trace) {
          EXPECT_GT(traced.size(), 1000u) << config;
        }
        first_out = run.Out;
        first_trace = traced;
        continue;
      }
      EXPECT_EQ(run.Out, first_out) << config << " on " << threads << " threads";
      // Not EXPECT_EQ: a trace runs to megabytes, and where they part is what matters.
      if (traced != first_trace) {
        size_t at = 0;
        while (at < traced.size() && at < first_trace.size() && traced[at] == first_trace[at]) {
          ++at;
        }
        size_t line = first_trace.rfind('\n', at);
        line = line == std::string::npos ? 0 : line + 1;
        ADD_FAILURE() << config << " on " << threads << " threads: the traces part at byte " << at
                      << ":\n  one thread: " << first_trace.substr(line, 120) << "\n  " << threads
                      << " threads: " << traced.substr(line, 120);
      }
    }
  }
};

TEST_F(Threads, TheExamplesRunTheSameOnAnyNumberOfThreads) {
  struct TRow {
    const char* Example;
    const char* Config;
    const char* Options;
    bool Trace;
    const char* Out;  // how the output begins
  } rows[] = {
      {"hello", "hello.cfg", "", true, "Hello"},
      {"primes", "primes.cfg", " --network=pipeline.net", true, "2 3 5 7"},
      {"primes", "grid.cfg", " --network=grid.net", true, "2 3 5 7"},
      {"occam/gridsum", "gridsum.cfg", " --network=grid.net", false, "The sum"},
      {"occam/primes", "primes.cfg", " --network=pipeline.net", false, "2 3 5 7"},
  };
  for (const TRow& row : rows) {
    const std::filesystem::path dir = Example(row.Example);
    if (!std::filesystem::exists(dir / row.Config)) {
      ADD_FAILURE() << row.Example << " is not built";
      continue;
    }
    ExpectTheSameOnAnyThreads(dir, row.Config, row.Options, row.Trace, row.Out);
  }
}

TEST_F(Threads, SixtyFourProcessorsRunTheSameOnAnyNumberOfThreads) {
  const std::string ring = Compile("ring", RingProgram(64), "ring 64\n");
  ExpectTheSameOnAnyThreads(tmp_, ring, " --network=ring.net", true, "ring ");
  const std::string grid = Compile("grid", GridProgram(8, 8), "grid 8 8\n");
  ExpectTheSameOnAnyThreads(tmp_, grid, " --network=grid.net", true, "grid ");
}

}  // namespace
