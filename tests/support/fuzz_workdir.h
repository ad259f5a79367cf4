// Where a fuzz input that touches files runs: a fresh temporary directory made for the input,
// entered while it is served and removed with everything in it afterwards.
//
// Between inputs the process is back in the directory it was started in, so the fuzzer's own
// relative paths (corpus directories, -fork jobs, its merge and artifact files) keep their
// meaning; a crash in the middle of an input still writes its artifact where the fuzzer was
// started (AnchorArtifacts) instead of in the temporary directory.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

class TFuzzWorkDir {
 public:
  TFuzzWorkDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "veldhost-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) std::abort();
    path_ = pattern;
  }
  ~TFuzzWorkDir() {
    if (fchdir(StartDir()) != 0) std::abort();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TFuzzWorkDir(const TFuzzWorkDir&) = delete;
  TFuzzWorkDir& operator=(const TFuzzWorkDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // The directory the process was in when the first work directory was made; kept open for the
  // whole run, so that it is found again whatever happens to its name.
  static int StartDir() {
    static const int fd = [] {
      const int opened = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (opened < 0) std::abort();
      return opened;
    }();
    return fd;
  }

  // For LLVMFuzzerInitialize, which may change the arguments before the fuzzer reads its flags:
  // without an -artifact_prefix of its own, a crash or time-out artifact goes to the directory
  // the fuzzer was started in.
  static void AnchorArtifacts(int* argc, char*** argv) {
    StartDir();
    for (int i = 1; i < *argc; ++i)
      if (std::strncmp((*argv)[i], "-artifact_prefix=", 17) == 0) return;
    static std::string flag = "-artifact_prefix=" + std::filesystem::current_path().string() + "/";
    static std::vector<char*> arguments;
    // Right after the program's name: flags after -ignore_remaining_args=1 would not count.
    arguments.assign(*argv, *argv + *argc);
    arguments.insert(arguments.begin() + 1, flag.data());
    arguments.push_back(nullptr);
    *argv = arguments.data();
    ++*argc;
  }

 private:
  std::filesystem::path path_;
};
