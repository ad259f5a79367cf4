// What confining the network's names to a root costs an open: opening and closing a file three
// directories down, by its host name with plain open (the baseline), and under a file root by
// the kernel's walk and by our own. The ratio of each to the baseline is printed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "fileio/fileroot.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* NAME = "a/b/c/file.txt";

struct TTree {
  TTree() {
    std::string pattern = (fs::temp_directory_path() / "veldhost-bench-root-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    Root = pattern;
    fs::create_directories(Root + "/a/b/c");
    if (FILE* f = std::fopen((Root + "/" + NAME).c_str(), "w")) std::fclose(f);
  }
  ~TTree() {
    std::error_code ignored;
    fs::remove_all(Root, ignored);
  }
  std::string Root;
};

TTree& Tree() {
  static TTree tree;
  return tree;
}

void BM_PlainOpen(benchmark::State& state) {
  const std::string path = Tree().Root + "/" + NAME;
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) state.SkipWithError("open failed");
    close(fd);
  }
}

void OpenUnderRoot(benchmark::State& state, bool kernel) {
  if (!SetFileRoot(Tree().Root)) state.SkipWithError("no root");
  if (kernel && !KernelResolvesInRoot()) state.SkipWithError("no openat2 here");
  SetKernelResolvesInRoot(kernel);
  const std::string name = std::string("/") + NAME;
  for (auto _ : state) {
    const int fd = OpenNetworkFile(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) state.SkipWithError("open failed");
    close(fd);
  }
  ClearFileRoot();
}

void BM_KernelWalkUnderRoot(benchmark::State& state) { OpenUnderRoot(state, true); }
void BM_OwnWalkUnderRoot(benchmark::State& state) { OpenUnderRoot(state, false); }

BENCHMARK(BM_PlainOpen);
BENCHMARK(BM_KernelWalkUnderRoot);
BENCHMARK(BM_OwnWalkUnderRoot);

// Keeps each run's time per open, to print the ratios once all have run.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (!run.error_occurred && run.iterations > 0) ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto plain = ns_.find("BM_PlainOpen");
    if (plain == ns_.end()) return;
    for (const auto& [name, ns] : ns_)
      if (name != plain->first)
        std::printf("%s: %.0f ns per open, %.2f times the plain open's %.0f ns\n", name.c_str(), ns,
                    ns / plain->second, plain->second);
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
