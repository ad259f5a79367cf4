// build/veldnet: an emulated transputer network whose host link (processor 0, link 0) is this
// program's standard input and output. Once standard input has closed it runs until every
// process waits, then ends. When no process of any processor can run it sleeps in poll until host
// input arrives, output can drain, or the next timer is due.
//
// Exit status: 0 standard input closed (or standard output gone), 5 a bad command line, 15 a
// network file that cannot be read or is malformed, 70 an internal fault.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "transputer/network.h"

namespace {

using transputer::TNetwork;
using transputer::TNetworkConfig;

constexpr int EXIT_BAD_COMMAND_LINE = 5;
constexpr int EXIT_BAD_NETWORK_FILE = 15;

const char USAGE[] =
    "usage: veldnet [--memory=BYTES] [--network=FILE] [--deterministic] [--trace=FILE]\n"
    "       veldnet --help | --version\n"
    "\n"
    "Emulates a network of T425 transputers. Standard input and output are the host link\n"
    "(link 0 of processor 0); every processor boots from the first link that sends it a\n"
    "control byte. Once standard input closes it ends when every process waits.\n"
    "\n"
    "  --memory=BYTES   memory of every processor from the lowest address, K or M suffix\n"
    "                   allowed (default 1M, or the network file's memory line)\n"
    "  --network=FILE   the processors and their link connections (default: one processor)\n"
    "  --deterministic  the clocks follow executed cycles (20 MHz), not the wall clock\n"
    "  --trace=FILE     write one line per executed instruction to FILE\n"
    "  --help, --version  print this text, or the version, and end\n";

int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "veldnet: %s\n", message.c_str());
  return status;
}

bool StartsWith(const std::string& s, const char* prefix, std::string* rest) {
  size_t n = std::strlen(prefix);
  if (s.compare(0, n, prefix) != 0) return false;
  *rest = s.substr(n);
  return true;
}

// Writes what the network sent up; false once standard output is gone.
bool DrainOutput(std::vector<uint8_t>& out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = write(1, out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return false;
    }
  }
  out.erase(out.begin(), out.begin() + static_cast<long>(done));
  return true;
}

int SaveFlags(int fd) { return fcntl(fd, F_GETFL); }

int saved_flags[2] = {-1, -1};
void RestoreFlags() {
  for (int fd = 0; fd < 2; ++fd) {
    if (saved_flags[fd] >= 0) fcntl(fd, F_SETFL, saved_flags[fd]);
  }
}

int Serve(TNetwork& network, bool deterministic) {
  for (int fd = 0; fd < 2; ++fd) {
    saved_flags[fd] = SaveFlags(fd);
    if (saved_flags[fd] >= 0) fcntl(fd, F_SETFL, saved_flags[fd] | O_NONBLOCK);
  }
  std::atexit(RestoreFlags);
  std::vector<uint8_t>& out = network.HostOutput();
  uint8_t buffer[TNetwork::HOST_BUFFER_BYTES];
  bool input_open = true;
  for (;;) {
    network.Step();
    if (!out.empty() && !DrainOutput(out)) return 0;
    if (input_open && network.HostInputSpace() > 0) {
      ssize_t n = read(0, buffer, network.HostInputSpace());
      if (n > 0) {
        network.HostInput(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) input_open = false;
    }
    if (!network.Quiet()) continue;
    if (!input_open) {
      // The host has gone (or reset the board) and every process waits: hand over what is
      // left, then end.
      if (saved_flags[1] >= 0) fcntl(1, F_SETFL, saved_flags[1]);
      DrainOutput(out);
      return 0;
    }
    int timeout_ms = -1;
    int64_t due_us = network.NextTimerDueUs();
    if (due_us >= 0) {
      if (deterministic) {
        network.SkipToNextTimer();
        continue;
      }
      timeout_ms = static_cast<int>(std::min<int64_t>((due_us + 999) / 1000, 1 << 30));
    }
    // Standard input is watched only while there is room for its bytes (a hang-up would
    // otherwise wake the poll at once, again and again).
    pollfd fds[2] = {{network.HostInputSpace() > 0 ? 0 : -1, POLLIN, 0}, {1, POLLOUT, 0}};
    nfds_t count = out.empty() ? 1 : 2;
    poll(fds, count, timeout_ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  TNetworkConfig config;
  bool memory_given = false;
  uint32_t memory = 0;
  std::string network_file, trace_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    if (arg == "--help") {
      std::fputs(USAGE, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("veldnet %s\n", VELDHOST_VERSION);
      return 0;
    } else if (arg == "--deterministic") {
      config.Deterministic = true;
    } else if (StartsWith(arg, "--memory=", &value)) {
      if (!transputer::ParseMemorySize(value, &memory)) {
        return Fail(EXIT_BAD_COMMAND_LINE,
                    "--memory=" + value + ": a size in bytes from 4K to 1024M (K or M suffix)");
      }
      memory_given = true;
    } else if (StartsWith(arg, "--network=", &value)) {
      if (value.empty()) return Fail(EXIT_BAD_COMMAND_LINE, "--network= needs a file name");
      network_file = value;
    } else if (StartsWith(arg, "--trace=", &value)) {
      if (value.empty()) return Fail(EXIT_BAD_COMMAND_LINE, "--trace= needs a file name");
      trace_file = value;
    } else {
      return Fail(EXIT_BAD_COMMAND_LINE, "unknown option '" + arg + "' (see veldnet --help)");
    }
  }
  if (!network_file.empty()) {
    std::ifstream file(network_file);
    if (!file) return Fail(EXIT_BAD_NETWORK_FILE, network_file + ": cannot be read");
    std::stringstream text;
    text << file.rdbuf();
    bool deterministic = config.Deterministic;
    std::string error = transputer::ParseNetwork(text.str(), &config);
    if (!error.empty()) return Fail(EXIT_BAD_NETWORK_FILE, network_file + ":" + error);
    config.Deterministic = deterministic;
  }
  if (memory_given) config.MemoryBytes = memory;
  std::FILE* trace = nullptr;
  if (!trace_file.empty()) {
    trace = std::fopen(trace_file.c_str(), "w");
    if (trace == nullptr) {
      return Fail(EXIT_BAD_COMMAND_LINE, "--trace=" + trace_file + ": cannot be written");
    }
    // Whole lines reach the file at once: the server ends this program with a signal at a
    // board reset, and the trace must show what came before.
    std::setvbuf(trace, nullptr, _IOLBF, 1 << 16);
  }
  TNetwork network(config);
  if (trace != nullptr) {
    for (int i = 0; i < network.Size(); ++i) network.Processor(i).SetTrace(trace, i);
  }
  int status = Serve(network, config.Deterministic);
  if (trace != nullptr) std::fclose(trace);
  return status;
}
