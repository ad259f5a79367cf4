// The examples' runs: build/veldhost with the stream console on build/veldnet, from a temporary
// folder of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/child.h"

namespace veldhost_examples {

inline const std::string BUILD = VELDHOST_BUILD_DIR;
inline const std::string VELDHOST = BUILD + "/veldhost";
inline const std::string VELDNET = BUILD + "/veldnet";

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct TRun {
  int Status = -1;  // the exit status, -1 when it had to be killed
  std::string Out, Err, Screen;
};

class Examples : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/veldhost-examples-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    tmp_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(tmp_); }

  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(tmp_ / name, std::ios::binary) << bytes;
  }

  // Runs veldhost in dir on config, the network as veldnet with net_options, standard input
  // from keys, env added to the environment.
  TRun Run(const std::filesystem::path& dir, const std::string& config,
           const std::string& net_options = "", const std::string& keys = "",
           const std::vector<std::string>& env = {}) {
    Write("stdin", keys);
    const pid_t pid = fork();
    if (pid == 0) {
      const int in_fd = open((tmp_ / "stdin").c_str(), O_RDONLY);
      const int out_fd = open((tmp_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err_fd = open((tmp_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in_fd, 0);
      dup2(out_fd, 1);
      dup2(err_fd, 2);
      if (chdir(dir.c_str()) != 0) _exit(126);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      const std::string link = "--link=exec:" + VELDNET + net_options;
      const std::string dump = "--dump-screen=" + (tmp_ / "screen").string();
      execl(VELDHOST.c_str(), VELDHOST.c_str(), link.c_str(), "--console=stream", dump.c_str(),
            config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    TRun run;
    bool timed_out = false;
    const int status = WaitOrKill(pid, std::chrono::seconds(60), timed_out);
    if (timed_out) ADD_FAILURE() << "veldhost did not end";
    if (WIFEXITED(status)) run.Status = WEXITSTATUS(status);
    run.Out = ReadFile(tmp_ / "stdout");
    run.Err = ReadFile(tmp_ / "stderr");
    run.Screen = ReadFile(tmp_ / "screen");
    return run;
  }

  static std::filesystem::path Example(const std::string& name) {
    return BUILD + "/examples/" + name;
  }

  // Row r (from 1) of a dumped screen, trailing blanks removed.
  static std::string ScreenRow(const std::string& screen, int r) {
    std::string row = screen.substr(static_cast<size_t>(r - 1) * 81, 80);
    row.erase(row.find_last_not_of(' ') + 1);
    return row;
  }

  std::filesystem::path tmp_;
};

}  // namespace veldhost_examples
