// A private tmux server for tests that run a program in a real terminal: its own socket, one pane
// of a given size with TERM set, keys typed with send-keys and the screen read with capture-pane.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/files.h"
#include "tests/support/shell.h"

inline bool TmuxAvailable() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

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
    return CommandOutput("tmux -L " + Socket + " " + arguments + " 2>/dev/null");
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
    std::string children = Contents("/proc/" + pane + "/task/" + pane + "/children");
    return children.empty() ? 0 : static_cast<pid_t>(std::stol(children));
  }
  // The state letter of process pid ('S' sleeping, 'T' stopped, ...), or 0 when it is gone.
  static char ProcessState(pid_t pid) {
    std::string stat = Contents("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
  }
  bool ScreenShows(const std::string& text) {
    return WaitFor([&] { return Screen().find(text) != std::string::npos; });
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
