// Names under a file root: every escape tried resolves inside the root or fails, by the kernel's
// walk and by our own; read-only leaves the disk as it was.
#include "fileio/fileroot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "fileio/fileio.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;

enum class TWalkBy { KERNEL, OURS };

std::string ReadAll(int fd) {
  std::string bytes;
  char buffer[256];
  ssize_t count;
  while ((count = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, count);
  close(fd);
  return bytes;
}

// A root with files of its own, and outside it a secret that no name may reach:
//   TMP/secret, TMP/outside/f ("OUT")
//   TMP/root/inside.txt ("IN"), sub/file ("SUB"), etc/passwd ("FAKE"), and links:
//     out -> ../secret, abs_out -> TMP/secret, in -> /sub/file, up -> ../.., dir_out -> TMP,
//     loop -> loop, sub/up_twice -> ../../..
class FileRoot : public ::testing::TestWithParam<TWalkBy> {
 protected:
  void SetUp() override {
    tmp_ = dir_.Root().string();
    root_ = tmp_ + "/root";
    fs::create_directories(root_ + "/sub");
    fs::create_directories(root_ + "/etc");
    fs::create_directories(tmp_ + "/outside");
    dir_.Write("secret", "SECRET");
    dir_.Write("outside/f", "OUT");
    dir_.Write("root/inside.txt", "IN");
    dir_.Write("root/sub/file", "SUB");
    dir_.Write("root/etc/passwd", "FAKE");
    fs::create_symlink("../secret", root_ + "/out");
    fs::create_symlink(tmp_ + "/secret", root_ + "/abs_out");
    fs::create_symlink("/sub/file", root_ + "/in");
    fs::create_symlink("../..", root_ + "/up");
    fs::create_symlink(tmp_, root_ + "/dir_out");
    fs::create_symlink("loop", root_ + "/loop");
    fs::create_symlink("../../..", root_ + "/sub/up_twice");
    ASSERT_TRUE(SetFileRoot(root_)) << std::strerror(errno);
    if (GetParam() == TWalkBy::OURS)
      SetKernelResolvesInRoot(false);
    else if (!KernelResolvesInRoot())
      GTEST_SKIP() << "this kernel has no openat2";
  }
  void TearDown() override {
    ClearFileRoot();
    SetFilesReadOnly(false);
  }

  // The bytes of name opened for reading under the root, or "error" when the open failed.
  static std::string Read(const std::string& name) {
    const int fd = OpenNetworkFile(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    return fd < 0 ? "error" : ReadAll(fd);
  }

  TTempDir dir_;
  std::string tmp_, root_;
};

TEST_P(FileRoot, EveryNameResolvesInsideTheRoot) {
  struct TRow {
    const char* Name;
    std::string Input;
    const char* Expected;  // the file's bytes, or "error"
  };
  const TRow rows[] = {
      {"relative", "inside.txt", "IN"},
      {"absolute", "/inside.txt", "IN"},
      {"dot dot inside", "sub/../inside.txt", "IN"},
      {"dot dot above the root", "../secret", "error"},
      {"many dot dots", "../../../../../etc/passwd", "FAKE"},
      {"host's passwd", "/etc/passwd", "FAKE"},
      {"link out by dot dot", "out", "error"},
      {"link out by a host path", "abs_out", "error"},
      {"absolute link stays inside", "in", "SUB"},
      {"link up to the root", "up/inside.txt", "IN"},
      {"link up from a subdirectory", "sub/up_twice/inside.txt", "IN"},
      {"directory link to a host path", "dir_out/secret", "error"},
      {"host path of the secret", tmp_ + "/secret", "error"},
      {"link loop", "loop", "error"},
      {"empty", "", "error"},
      {"slash on a file", "inside.txt/", "error"},
  };
  for (const TRow& row : rows) EXPECT_EQ(Read(row.Input), row.Expected) << row.Name;
}

TEST_P(FileRoot, CreatingThroughALinkOutCreatesInsideTheRoot) {
  const int fd = OpenNetworkFile("out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(write(fd, "NEW", 3), 3);
  close(fd);
  EXPECT_EQ(Contents(tmp_ + "/secret"), "SECRET");
  EXPECT_EQ(Contents(root_ + "/secret"), "NEW");
}

TEST_P(FileRoot, RemoveAndRenameActInsideTheRoot) {
  // The link goes, not the file it names; a name above the root is not there.
  EXPECT_EQ(RemoveNetworkFile("abs_out"), 0);
  EXPECT_FALSE(fs::is_symlink(root_ + "/abs_out"));
  EXPECT_NE(RemoveNetworkFile("../secret"), 0);
  EXPECT_NE(RemoveNetworkFile((tmp_ + "/secret").c_str()), 0);
  EXPECT_NE(RemoveNetworkFile("dir_out/secret"), 0);
  EXPECT_NE(RemoveNetworkFile("up/../secret"), 0);
  EXPECT_EQ(Contents(tmp_ + "/secret"), "SECRET");

  EXPECT_EQ(RenameNetworkFile("/etc/passwd", "../../moved"), 0);
  EXPECT_EQ(Contents(root_ + "/moved"), "FAKE");
  EXPECT_FALSE(fs::exists(tmp_ + "/moved"));
  EXPECT_NE(RenameNetworkFile("dir_out/secret", "taken"), 0);
  EXPECT_NE(RenameNetworkFile("inside.txt", "dir_out/stolen"), 0);
  EXPECT_FALSE(fs::exists(tmp_ + "/stolen"));
  EXPECT_EQ(RenameNetworkFile("sub/up_twice/inside.txt", "in_sub"), 0);
  EXPECT_EQ(Contents(root_ + "/in_sub"), "IN");
  // Never over an existing file; never on a name that ends on no entry.
  EXPECT_NE(RenameNetworkFile("in_sub", "moved"), 0);
  EXPECT_EQ(Contents(root_ + "/moved"), "FAKE");
  EXPECT_NE(RemoveNetworkFile("sub/.."), 0);
  EXPECT_NE(RenameNetworkFile("sub/", "sub2"), 0);
  EXPECT_TRUE(fs::is_directory(root_ + "/sub"));
}

// A directory on the way is swapped for a link out, and back, while names are opened through
// it: no open may ever reach the file outside.
TEST_P(FileRoot, ADirectorySwappedForALinkNeverLeadsOut) {
  fs::create_directories(root_ + "/race");
  dir_.Write("root/race/f", "IN");
  fs::create_symlink(tmp_ + "/outside", root_ + "/swap");
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const std::string a = root_ + "/race", b = root_ + "/swap";
    while (!stop) {
      if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int inside = 0, failed = 0, outside = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string got = Read(i % 2 ? "race/f" : "/swap/../race/f");
    if (got == "IN")
      ++inside;
    else if (got == "error")
      ++failed;
    else
      ++outside;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(outside, 0) << inside << " inside, " << failed << " failed";
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(inside, 0);
}

TEST_P(FileRoot, ReadOnlyChangesNothingOnDisk) {
  SetFilesReadOnly(true);
  EXPECT_EQ(Read("inside.txt"), "IN");
  struct TRow {
    const char* Name;
    int Flags;
  };
  const TRow rows[] = {
      {"write only", O_WRONLY},        {"read and write", O_RDWR},
      {"create", O_RDONLY | O_CREAT},  {"truncate", O_RDONLY | O_TRUNC},
      {"append", O_WRONLY | O_APPEND},
  };
  for (const TRow& row : rows) {
    errno = 0;
    EXPECT_LT(OpenNetworkFile("inside.txt", row.Flags, 0600), 0) << row.Name;
    EXPECT_EQ(errno, EROFS) << row.Name;
    EXPECT_LT(OpenNetworkFile("new.txt", row.Flags, 0600), 0) << row.Name;
  }
  EXPECT_NE(RemoveNetworkFile("inside.txt"), 0);
  EXPECT_NE(RenameNetworkFile("inside.txt", "renamed"), 0);
  EXPECT_EQ(Contents(root_ + "/inside.txt"), "IN");
  EXPECT_FALSE(fs::exists(root_ + "/new.txt"));
  EXPECT_FALSE(fs::exists(root_ + "/renamed"));
}

INSTANTIATE_TEST_SUITE_P(Walks, FileRoot, ::testing::Values(TWalkBy::KERNEL, TWalkBy::OURS),
                         [](const auto& info) {
                           return info.param == TWalkBy::KERNEL ? "Kernel" : "Ours";
                         });

// Through the file module: the codes of a file that cannot be opened, and the disk unchanged.
TEST(FileRootAndFileModule, ReadOnlyFailsAsAFileThatCannotBeOpened) {
  TTempDir dir;
  const std::string path = dir.Write("data", "DATA");
  SetFilesReadOnly(true);
  for (const char* mode : {"wb", "ab", "r+b", "w+t", "a+t", "at"}) {
    TFileHandle handle;
    FileOpen(path, mode, &handle);
    EXPECT_EQ(handle.FileError, FILE_GENERAL_ERROR) << mode;
    EXPECT_EQ(handle.FileRec.Handle, -1) << mode;
    FileOpen(dir.Path("new"), mode, &handle);
    EXPECT_EQ(handle.FileError, FILE_GENERAL_ERROR) << mode;
  }
  TFileHandle handle;
  FileOpen(path, "rb", &handle);
  EXPECT_EQ(handle.FileError, NO_FILE_ERROR);
  FileClose(&handle);
  int16_t result = 0;
  FileRemove(path, result);
  EXPECT_EQ(result, FILE_GENERAL_ERROR);
  FileRename(path, dir.Path("other"), result);
  EXPECT_EQ(result, FILE_GENERAL_ERROR);
  SetFilesReadOnly(false);
  EXPECT_EQ(Contents(path), "DATA");
  EXPECT_FALSE(FileExists(dir.Path("new")));
  EXPECT_FALSE(FileExists(dir.Path("other")));
}

TEST(FileRootAndFileModule, ARootThatIsNoDirectoryIsRefused) {
  TTempDir dir;
  const std::string file = dir.Write("plain", "x");
  for (const std::string& bad : {std::string(), file, dir.Path("missing")}) {
    EXPECT_FALSE(SetFileRoot(bad)) << bad;
    EXPECT_FALSE(HasFileRoot()) << bad;
  }
}

}  // namespace
