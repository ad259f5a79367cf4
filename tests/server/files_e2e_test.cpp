// A whole session of file commands: build/veldhost on an exec: link to build/veldpeer, which plays
// the network from tests/server/files.peer in a temporary directory and checks every reply byte
// and the framing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/fileio/tempdir.h"

namespace {

const std::string VELDHOST = VELDHOST_BUILD_DIR "/veldhost";
const std::string VELDPEER = VELDHOST_BUILD_DIR "/veldpeer";
const std::string SCRIPT = VELDHOST_SOURCE_DIR "/tests/server/files.peer";

// Runs veldhost in dir with args and no standard input; its exit status, or -1 when it had to
// be killed.
int RunServer(const TTempDir& dir, const std::vector<std::string>& args) {
  std::string out = dir.Path("stdout"), err = dir.Path("stderr");
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.Root().c_str()) != 0) _exit(126);
    int in_fd = open("/dev/null", O_RDONLY);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    std::vector<char*> argv = {const_cast<char*>(VELDHOST.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(VELDHOST.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FilesEndToEnd, SessionPlayedByThePeer) {
  TTempDir run_dir;  // configuration, boot file, logs
  TTempDir files;    // what the network makes, and removes again
  run_dir.Write("net.btl", "");
  run_dir.Write("net.cfg", "BOOT net.btl\r\n");
  std::string log = run_dir.Path("peer.log");
  int status = RunServer(run_dir, {"--link=exec:" + VELDPEER + " --trace --log=" + log + " " +
                                       SCRIPT + " DIR=" + files.Root().string(),
                                   "--console=stream", "net.cfg"});
  EXPECT_EQ(status, 0) << Contents(run_dir.Path("stderr"));
  std::string peer_log = Contents(log);
  EXPECT_NE(peer_log.find("every expectation held"), std::string::npos) << peer_log;
  EXPECT_EQ(Contents(run_dir.Path("stdout")), "files done");
  EXPECT_TRUE(std::filesystem::is_empty(files.Root()));
}

}  // namespace
