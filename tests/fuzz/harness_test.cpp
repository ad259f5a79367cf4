// A fuzz target's entry points run as the fuzzer runs them, on every seed of its corpus, a few
// times over: between inputs the process must be where it was started (the fuzzer's relative
// paths), hold no more descriptors than before (a long run would end with "Too many open files")
// and leave nothing in the temporary directory.
#include <dirent.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

std::set<std::string> OpenDescriptors() {
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    fds.insert(entry.path().filename().string() + " -> " +
               std::filesystem::read_symlink(entry.path()).string());
  return fds;
}

std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  return names;
}

struct TSeed {
  std::string Name;
  std::vector<uint8_t> Bytes;
};

std::vector<TSeed> Seeds() {
  std::vector<TSeed> seeds{{"(empty input)", {}}};
  for (const auto& entry : std::filesystem::directory_iterator(VELDHOST_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.push_back({entry.path().filename().string(),
                     std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {})});
  }
  return seeds;
}

TEST(FuzzHarness, LeavesNoDescriptorDirectoryOrFileBehind) {
  const std::filesystem::path start = std::filesystem::current_path();
  std::string tmp_pattern =
      (std::filesystem::temp_directory_path() / "veldhost-harness-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmp_pattern.data()), nullptr);
  const std::filesystem::path tmp = tmp_pattern;
  setenv("TMPDIR", tmp.c_str(), 1);

  if (LLVMFuzzerInitialize) {
    std::string name = "fuzz-target";
    std::string corpus = "corpus";
    char* arguments[] = {name.data(), corpus.data(), nullptr};
    int argc = 2;
    char** argv = arguments;
    EXPECT_EQ(LLVMFuzzerInitialize(&argc, &argv), 0);
    EXPECT_EQ(std::filesystem::current_path(), start) << "after LLVMFuzzerInitialize";
  }
  const std::vector<TSeed> seeds = Seeds();
  // The first run may open what a process keeps for good.
  LLVMFuzzerTestOneInput(seeds[0].Bytes.data(), seeds[0].Bytes.size());
  const std::set<std::string> fds_before = OpenDescriptors();

  for (int round = 0; round < 3; ++round) {
    for (const TSeed& seed : seeds) {
      LLVMFuzzerTestOneInput(seed.Bytes.data(), seed.Bytes.size());
      EXPECT_EQ(std::filesystem::current_path(), start) << seed.Name;
      EXPECT_EQ(OpenDescriptors(), fds_before) << seed.Name;
      EXPECT_EQ(Entries(tmp), std::vector<std::string>{}) << seed.Name;
    }
  }
  std::filesystem::remove_all(tmp);
}

}  // namespace
