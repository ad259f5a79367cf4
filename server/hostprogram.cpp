#include "server/hostprogram.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/runtime/filedescriptor.h"

namespace {

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::vector<std::string> SplitWords(const std::string& command_line) {
  std::vector<std::string> words;
  size_t pos = 0;
  while ((pos = command_line.find_first_not_of(' ', pos)) != std::string::npos) {
    const size_t end = command_line.find(' ', pos);
    words.push_back(command_line.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

// The files the program may be, in the order they are tried.
std::vector<std::string> Candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> candidates;
  size_t pos = 0;
  for (;;) {
    const size_t end = dirs.find(':', pos);
    std::string dir = dirs.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    candidates.push_back(dir.empty() ? program : dir + "/" + program);  // empty: the current dir
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return candidates;
}

// Reports from the two children over one pipe: a tag byte and a 32-bit value, written whole.
struct TReport {
  char Tag;  // 'p': the program's process id; 'e': the errno of its failed start
  int32_t Value;
};

void WriteReport(int fd, char tag, int32_t value) {
  const TReport report{tag, value};
  ssize_t ignored = write(fd, &report, sizeof report);
  (void)ignored;
}

// In the program's process, after the second fork: never returns.
[[noreturn]] void ExecProgram(int report_fd, const std::vector<std::string>& candidates,
                              char* const* argv) {
  // A server started with its standard streams closed may have got the report pipe as one of
  // them; it moves out of the way before /dev/null takes their places.
  if (report_fd <= 2) {
    const int moved = fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      WriteReport(report_fd, 'e', errno);
      _exit(127);
    }
    report_fd = moved;
  }
  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) {
    WriteReport(report_fd, 'e', errno);
    _exit(127);
  }
  dup2(null_fd, 0);
  dup2(null_fd, 1);
  dup2(null_fd, 2);
  // Nothing of the server's stays open in the program: not the link, not the console. One call
  // each side of the report pipe; descriptor by descriptor where the kernel has no close_range.
  const unsigned keep_fd = static_cast<unsigned>(report_fd);
  if ((keep_fd > 3 && close_range(3, keep_fd - 1, 0) != 0) ||
      close_range(keep_fd + 1, ~0U, 0) != 0) {
    const long max_fd = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max_fd > 0 ? max_fd : 1024); ++fd)
      if (fd != report_fd) close(fd);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);

  // As a PATH search does: a file that is there but may not be run is remembered, and a
  // directory without the file is passed over.
  int error_number = ENOENT;
  bool denied = false;
  for (const std::string& candidate : candidates) {
    execv(candidate.c_str(), argv);
    error_number = errno;
    if (error_number == EACCES) {
      denied = true;
    } else if (error_number != ENOENT && error_number != ENOTDIR) {
      break;
    }
  }
  if (denied && (error_number == ENOENT || error_number == ENOTDIR)) error_number = EACCES;
  WriteReport(report_fd, 'e', error_number);
  _exit(127);
}

}  // namespace

const char* FindEnvironmentValue(const std::string& name, char* const* env) {
  if (env == nullptr) return nullptr;
  const std::string key = name.substr(0, name.find('\0'));
  for (; *env != nullptr; ++env) {
    const char* entry = *env;
    size_t i = 0;
    while (i < key.size() && entry[i] != '\0' && AsciiUpper(entry[i]) == AsciiUpper(key[i])) ++i;
    if (i == key.size() && entry[i] == '=') return entry + i + 1;
  }
  return nullptr;
}

int32_t StartErrorCode(int error_number) {
  switch (error_number) {
    case ENOENT: return START_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG: return START_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY: return START_ACCESS_DENIED;
    case ENOMEM:
    case E2BIG:
    case EAGAIN:
    case EMFILE:
    case ENFILE: return START_OUT_OF_MEMORY;
    case ENOEXEC:
    case ELIBBAD:
    case EINVAL: return START_BAD_FORMAT;
    default: return START_FILE_NOT_FOUND;
  }
}

int32_t StartHostProgram(const std::string& command_line) {
  const std::vector<std::string> words =
      SplitWords(command_line.substr(0, command_line.find('\0')));
  if (words.empty()) return START_FILE_NOT_FOUND;
  const std::vector<std::string> candidates = Candidates(words[0]);
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return StartErrorCode(errno);
  TFileDescriptor report_read(report[0]);
  TFileDescriptor report_write(report[1]);
  // Two forks: the first child starts a session and the program, then ends at once, so the
  // program belongs to no process of ours and leaves no zombie behind. Only that child is
  // waited for, by its pid; other children of the server are none of this code's business.
  const pid_t child = fork();
  if (child < 0) {
    return StartErrorCode(errno);
  }
  if (child == 0) {
    close(report[0]);
    setsid();
    const pid_t program = fork();
    if (program < 0) WriteReport(report[1], 'e', errno);
    if (program == 0) ExecProgram(report[1], candidates, argv.data());
    if (program > 0) WriteReport(report[1], 'p', program);
    _exit(0);
  }
  report_write.Reset();
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }

  // The pipe ends when the program has started (its end closes on exec) or given up.
  int32_t program_pid = 0;
  int error_number = 0;
  TReport r;
  size_t have = 0;
  for (;;) {
    const ssize_t got = read(report[0], reinterpret_cast<char*>(&r) + have, sizeof r - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<size_t>(got);
    if (have < sizeof r) continue;
    have = 0;
    if (r.Tag == 'p') program_pid = r.Value;
    if (r.Tag == 'e') error_number = r.Value;
  }
  report_read.Reset();

  if (error_number != 0 || program_pid <= 0) {
    if (error_number == 0) error_number = EAGAIN;
    // A named path whose directory is missing is a path error, not a missing file.
    if (error_number == ENOENT && words[0].find('/') != std::string::npos) {
      const std::string dir = words[0].substr(0, words[0].rfind('/'));
      struct stat info;
      if (!dir.empty() && stat(dir.c_str(), &info) != 0) return START_PATH_NOT_FOUND;
    }
    return StartErrorCode(error_number);
  }
  return START_STATUS_BASE + program_pid % (INT32_MAX - START_STATUS_BASE + 1);
}

int32_t RefuseHostProgram(const std::string&) { return START_ACCESS_DENIED; }
