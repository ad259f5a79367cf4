// bench-timed-run CPUS OUT PROGRAM [ARG...]
//
// Runs PROGRAM and writes how long it took, from just before it is started to its end, as
// "NANOSECONDS STATUS\n" to OUT (whole, by a rename, once it has ended). The console benchmarks
// time each console's runs through it, so that a run in a tmux pane and one outside are measured
// the same way; CPUS (a list such as 6,7, or - for any) is where the program and what it starts
// run, the same processors for every console, so that neither is timed on better placed ones.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench-timed-run CPUS OUT PROGRAM [ARG...]\n");
    return 2;
  }
  if (std::strcmp(argv[1], "-") != 0) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    std::istringstream list(argv[1]);
    for (std::string cpu; std::getline(list, cpu, ',');) CPU_SET(std::atoi(cpu.c_str()), &cpus);
    if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
      std::fprintf(stderr, "bench-timed-run: processors %s: %s\n", argv[1], std::strerror(errno));
      return 2;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    execv(argv[3], argv + 3);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  const std::string out = argv[2], written = out + ".part";
  std::FILE* file = std::fopen(written.c_str(), "w");
  if (file == nullptr) return 2;
  std::fprintf(file, "%lld %d\n", static_cast<long long>(nanoseconds),
               WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  if (std::fclose(file) != 0 || std::rename(written.c_str(), out.c_str()) != 0) return 2;
  return 0;
}
