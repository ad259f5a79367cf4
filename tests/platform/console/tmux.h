// A private tmux server for tests that run a program in a real terminal: its own socket, one pane
// of a given size with TERM set, keys typed with send-keys and the screen read with capture-pane.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

inline bool TmuxAvailable() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

inline std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls condition every 20 ms for up to timeout; true once it holds.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class TTmux {
 public:
  // Runs command (a shell command line) in a pane of cols x rows; the pane stays after the
  // command ends, showing "EXIT=status" on a line of its own.
  TTmux(const std::string& command, int cols, int rows) {
    static int sessions = 0;
    Socket = "veldhost-test-" + std::to_string(getpid()) + "-" + std::to_string(++sessions);
    std::string shell = "env TERM=xterm-256color " + command + "; echo EXIT=$?; exec sleep 600";
    Run("-f /dev/null new-session -d -x " + std::to_string(cols) + " -y " + std::to_string(rows) +
        " " + ShellQuote(shell));
  }
  // tmux leaves its socket file behind after kill-server.
  ~TTmux() {
    Run("kill-server");
    const char* dir = std::getenv("TMUX_TMPDIR");
    unlink(((dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp")) + "/tmux-" +
            std::to_string(getuid()) + "/" + Socket)
               .c_str());
  }
  TTmux(const TTmux&) = delete;
  TTmux& operator=(const TTmux&) = delete;

  // tmux's output for one of its commands on our socket.
  std::string Run(const std::string& arguments) {
    std::string line = "tmux -L " + Socket + " " + arguments + " 2>/dev/null";
    std::string out;
    if (std::FILE* pipe = popen(line.c_str(), "r")) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
      pclose(pipe);
    }
    return out;
  }
  void SendKeys(const std::string& keys) { Run("send-keys " + keys); }
  void SendLiteral(const std::string& bytes) { Run("send-keys -l " + ShellQuote(bytes)); }
  std::string Screen() { return Run("capture-pane -p"); }
  // Appends every byte the program writes to the pane from now on to path.
  void Record(const std::string& path) {
    Run("pipe-pane -O " + ShellQuote("cat >> " + ShellQuote(path)));
  }
  std::string Display(const std::string& format) {
    std::string out = Run("display-message -p " + ShellQuote(format));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The program the pane's shell started (the pane's first child process), or 0.
  pid_t PaneProgram() {
    std::string pane = Display("#{pane_pid}");
    std::string children = ReadFileText("/proc/" + pane + "/task/" + pane + "/children");
    return children.empty() ? 0 : static_cast<pid_t>(std::stol(children));
  }
  // The state letter of process pid ('S' sleeping, 'T' stopped, ...), or 0 when it is gone.
  static char ProcessState(pid_t pid) {
    std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
  }
  bool ScreenShows(const std::string& text) {
    return WaitUntil([&] { return Screen().find(text) != std::string::npos; });
  }

  std::string Socket;
};

// A scratch directory removed with its files at the end.
class TScratchDir {
 public:
  TScratchDir() {
    char name[] = "/tmp/veldhost-term-XXXXXX";
    Path = mkdtemp(name) ? name : "/tmp";
  }
  ~TScratchDir() { std::system(("rm -rf " + ShellQuote(Path)).c_str()); }
  std::string File(const std::string& name) const { return Path + "/" + name; }
  std::string Path;
};
