// Fuzzes name resolution under a file root: names built from path pieces (dot dots, slashes,
// links that lead up, out, round in a loop or nowhere) are opened by the kernel's walk and by our
// own. Neither may ever open a file outside the root, and both must agree on what a name opens.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fileio/fileroot.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t MAX_PIECES = 64;

const char* const PIECES[] = {
    "/",      "..",     ".",       "sub",  "file",  "out",      "abs",     "up",
    "upup",   "root",   "self",    "loop", "chain", "dangling", "dir_out", "back",
    "deeper", "secret", "outside", "f",    "//",    "nothere",  "sub/",    "../..",
};

// A root and what lies around it, made for one input and removed after it, so that a run leaves
// nothing behind.
class TFixture {
 public:
  TFixture() {
    std::string pattern = (fs::temp_directory_path() / "veldhost-fuzz-root-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    tmp_ = pattern;
    const std::string root = tmp_ + "/root";
    fs::create_directories(root + "/sub/deeper");
    fs::create_directories(tmp_ + "/outside");
    for (const char* file : {"/secret", "/outside/f", "/root/file", "/root/sub/file"})
      if (FILE* f = std::fopen((tmp_ + file).c_str(), "w")) std::fclose(f);
    const std::pair<const char*, std::string> links[] = {
        {"out", "../secret"},
        {"abs", tmp_ + "/secret"},
        {"up", ".."},
        {"upup", "../.."},
        {"root", "/"},
        {"self", "."},
        {"loop", "loop"},
        {"chain", "sub/back"},
        {"dangling", "nothere"},
        {"dir_out", tmp_},
        {"sub/back", "../sub"},
        {"sub/deeper/outside", tmp_ + "/outside"},
    };
    for (const auto& [name, target] : links) fs::create_symlink(target, root + "/" + name);
    for (const char* outside : {"", "/secret", "/outside", "/outside/f"})
      Identify(tmp_ + outside, Outside);
    if (!SetFileRoot(root)) std::abort();
    KernelWalks = KernelResolvesInRoot();
  }
  ~TFixture() {
    ClearFileRoot();
    std::error_code ignored;
    fs::remove_all(tmp_, ignored);
  }
  TFixture(const TFixture&) = delete;
  TFixture& operator=(const TFixture&) = delete;

  std::vector<std::pair<dev_t, ino_t>> Outside;  // what no name may reach
  bool KernelWalks = false;

 private:
  static void Identify(const std::string& path, std::vector<std::pair<dev_t, ino_t>>& into) {
    struct stat status;
    if (stat(path.c_str(), &status) == 0) into.emplace_back(status.st_dev, status.st_ino);
  }
  std::string tmp_;
};

struct TOpened {
  bool Ok = false;
  dev_t Dev = 0;
  ino_t Ino = 0;
};

TOpened Open(const TFixture& fixture, const std::string& name, bool kernel) {
  SetKernelResolvesInRoot(kernel);
  TOpened opened;
  const int fd = OpenNetworkFile(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return opened;
  struct stat status;
  if (fstat(fd, &status) != 0) std::abort();
  close(fd);
  opened.Ok = true;
  opened.Dev = status.st_dev;
  opened.Ino = status.st_ino;
  for (const auto& [dev, ino] : fixture.Outside)
    if (dev == opened.Dev && ino == opened.Ino) std::abort();  // reached outside the root
  return opened;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name;
  for (size_t i = 0; i < size && i < MAX_PIECES; ++i) name += PIECES[data[i] % std::size(PIECES)];
  const TFixture fixture;
  const TOpened ours = Open(fixture, name, false);
  if (fixture.KernelWalks) {
    const TOpened kernel = Open(fixture, name, true);
    if (kernel.Ok != ours.Ok || kernel.Dev != ours.Dev || kernel.Ino != ours.Ino) std::abort();
  }
  return 0;
}
