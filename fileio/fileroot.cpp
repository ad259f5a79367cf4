#include "fileio/fileroot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <string_view>
#include <vector>

#include "platform/runtime/filedescriptor.h"

namespace {

struct TFileRoot {
  TFileDescriptor Root;  // empty: no root, the host's own names
  bool ReadOnly = false;
  bool KernelResolves = true;
};

TFileRoot& Settings() {
  static TFileRoot settings;
  return settings;
}

// The kernel's own limit on the links one lookup follows.
constexpr int MAX_LINKS_FOLLOWED = 40;
// A link's target longer than this is refused, as the kernel refuses a longer path.
constexpr size_t MAX_LINK_TARGET = 4096;
// Magic links (/proc/PID/fd/N and the like) would jump wherever their file is.
constexpr uint64_t RESOLVE_FLAGS = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
// The kernel asks for a fresh walk (EAGAIN) when a rename elsewhere raced one of its "..".
constexpr int MAX_KERNEL_ATTEMPTS = 16;

bool OpensForChange(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

int Fail(int error_number) {
  errno = error_number;
  return -1;
}

int KernelOpenInRoot(int root_fd, const char* name, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags));
  // openat2 refuses a mode without a flag that creates.
  how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
  how.resolve = RESOLVE_FLAGS;
  for (int attempt = 1;; ++attempt) {
    const long fd = syscall(SYS_openat2, root_fd, name, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if ((errno != EAGAIN && errno != EINTR) || attempt == MAX_KERNEL_ATTEMPTS) return -1;
  }
}

// The directories from the root down to where our walk stands; the root's descriptor is not
// the walk's, the others are.
class TWalk {
 public:
  explicit TWalk(int root_fd) : root_fd_(root_fd) {}

  int Here() const { return dirs_.empty() ? root_fd_ : dirs_.back().Get(); }
  void Down(int fd) { dirs_.emplace_back(fd); }
  // ".." at the root stays at the root.
  void Up() {
    if (!dirs_.empty()) dirs_.pop_back();
  }
  void BackToRoot() { dirs_.clear(); }

 private:
  int root_fd_;
  std::vector<TFileDescriptor> dirs_;
};

// A path that names a directory by its form: it ends in a slash, ".", or "..".
bool EndsAsDirectory(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view tail = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return tail.empty() || tail == "." || tail == "..";
}

// Puts path's components, in order, in front of those still to walk; "" and "." are no step.
void PushComponents(std::deque<std::string>& pending, std::string_view path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    pos = end + 1;
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

// The target of the link name in dir_fd; false when it is no link (or it changed meanwhile).
bool ReadLink(int dir_fd, const std::string& name, std::string& target) {
  target.resize(256);
  for (;;) {
    const ssize_t length = readlinkat(dir_fd, name.c_str(), target.data(), target.size());
    if (length < 0) return false;
    if (static_cast<size_t>(length) < target.size()) {
      target.resize(static_cast<size_t>(length));
      return true;
    }
    if (target.size() > MAX_LINK_TARGET) return false;
    target.resize(target.size() * 2);
  }
}

// The same lookup as KernelOpenInRoot, one component at a time from the root. Every step opens
// relative to the directory the walk holds, with O_NOFOLLOW, so a link is never followed by the
// kernel; each link met is read and its target walked from the root (absolute) or from where
// the walk stands (relative).
int WalkOpenInRoot(int root_fd, std::string_view name, int flags, mode_t mode) {
  if (name.empty()) return Fail(ENOENT);
  TWalk walk(root_fd);
  std::deque<std::string> pending;
  PushComponents(pending, name);
  bool must_be_directory = EndsAsDirectory(name);
  int links_followed = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      walk.Up();
      continue;
    }
    const bool last = pending.empty();
    const int fd =
        last ? openat(walk.Here(), part.c_str(),
                      flags | O_NOFOLLOW | (must_be_directory ? O_DIRECTORY : 0), mode)
             : openat(walk.Here(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      if (last) return fd;
      walk.Down(fd);
      continue;
    }
    // A link where a directory or a file was wanted fails with ENOTDIR or ELOOP; any other
    // failure, or one of those for something that is no link, is the answer.
    const int reason = errno;
    std::string target;
    if ((reason != ENOTDIR && reason != ELOOP) || !ReadLink(walk.Here(), part, target))
      return Fail(reason);
    if (++links_followed > MAX_LINKS_FOLLOWED) return Fail(ELOOP);
    if (target.empty()) return Fail(ENOENT);
    if (last && EndsAsDirectory(target)) must_be_directory = true;
    if (target.front() == '/') walk.BackToRoot();
    PushComponents(pending, target);
  }
  // The name ended on a directory the walk holds: "..", or a link to "/" or ".".
  return openat(walk.Here(), ".", flags | O_DIRECTORY, mode);
}

int OpenInRoot(const char* name, int flags, mode_t mode) {
  const TFileRoot& settings = Settings();
  return settings.KernelResolves ? KernelOpenInRoot(settings.Root.Get(), name, flags, mode)
                                 : WalkOpenInRoot(settings.Root.Get(), name, flags, mode);
}

// The directory that holds name's last component, opened inside the root, and that component.
// A name whose last component is no entry ("", ".", "..", or a trailing slash) is refused.
int OpenParentInRoot(const char* name, std::string& last) {
  const std::string_view text(name);
  const size_t slash = text.rfind('/');
  last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (text.empty()) return Fail(ENOENT);
  if (last.empty() || last == "." || last == "..") return Fail(EINVAL);
  const std::string parent(slash == std::string_view::npos ? "." : text.substr(0, slash + 1));
  return OpenInRoot(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
}

int RenameWithoutReplacing(int old_dir, const char* old_name, int new_dir, const char* new_name) {
  if (renameat2(old_dir, old_name, new_dir, new_name, RENAME_NOREPLACE) == 0) return 0;
  // A file system or kernel without RENAME_NOREPLACE: look first, then rename.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat status;
  if (fstatat(new_dir, new_name, &status, AT_SYMLINK_NOFOLLOW) == 0) return Fail(EEXIST);
  return renameat(old_dir, old_name, new_dir, new_name);
}

}  // namespace

bool SetFileRoot(const std::string& dir_name) {
  if (dir_name.empty() || dir_name.find('\0') != std::string::npos) {
    errno = ENOENT;
    return false;
  }
  const int fd = open(dir_name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  ClearFileRoot();
  TFileRoot& settings = Settings();
  settings.Root.Reset(fd);
  // A kernel without openat2 (ENOSYS), or one whose filter refuses it, fails even on ".".
  const TFileDescriptor probe(KernelOpenInRoot(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  settings.KernelResolves = probe.Valid();
  return true;
}

void ClearFileRoot() {
  TFileRoot& settings = Settings();
  settings.Root.Reset();
  settings.KernelResolves = true;
}

bool HasFileRoot() { return Settings().Root.Valid(); }

void SetFilesReadOnly(bool read_only) { Settings().ReadOnly = read_only; }
bool FilesReadOnly() { return Settings().ReadOnly; }

bool KernelResolvesInRoot() { return Settings().KernelResolves; }
void SetKernelResolvesInRoot(bool kernel) { Settings().KernelResolves = kernel; }

int OpenNetworkFile(const char* name, int flags, mode_t mode) {
  const TFileRoot& settings = Settings();
  if (settings.ReadOnly && OpensForChange(flags)) return Fail(EROFS);
  if (!settings.Root.Valid()) return open(name, flags, mode);
  return OpenInRoot(name, flags, mode);
}

int RemoveNetworkFile(const char* name) {
  const TFileRoot& settings = Settings();
  if (settings.ReadOnly) return Fail(EROFS);
  if (!settings.Root.Valid()) return unlink(name);
  std::string last;
  const TFileDescriptor parent(OpenParentInRoot(name, last));
  if (!parent.Valid()) return -1;
  return unlinkat(parent.Get(), last.c_str(), 0);
}

int RenameNetworkFile(const char* old_name, const char* new_name) {
  const TFileRoot& settings = Settings();
  if (settings.ReadOnly) return Fail(EROFS);
  if (!settings.Root.Valid()) return RenameWithoutReplacing(AT_FDCWD, old_name, AT_FDCWD, new_name);
  std::string old_last, new_last;
  const TFileDescriptor old_parent(OpenParentInRoot(old_name, old_last));
  if (!old_parent.Valid()) return -1;
  const TFileDescriptor new_parent(OpenParentInRoot(new_name, new_last));
  if (!new_parent.Valid()) return -1;
  return RenameWithoutReplacing(old_parent.Get(), old_last.c_str(), new_parent.Get(),
                                new_last.c_str());
}
