// A private X server for tests of the window console: Xvfb on a free display number, ended with
// the fixture; programs started on it with their output in files; the X tools of x11-utils,
// xdotool and imagemagick run against it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/shell.h"

// A program started with fork and exec; ended (SIGKILL) with the object unless it was waited for.
class TChild {
 public:
  TChild() = default;
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  ~TChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Runs argv with env (NAME=VALUE entries added to ours, or NAME alone to remove one), its
  // standard output and error in files, its standard input from in_path.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& out_path, const std::string& err_path,
             const std::string& in_path = "/dev/null") {
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      for (const std::string& e : env) {
        const size_t eq = e.find('=');
        if (eq == std::string::npos)
          unsetenv(e.c_str());
        else
          setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
      const int in = open(in_path.c_str(), O_RDONLY);
      const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    return true;
  }

  // Asks it to end (SIGTERM), and after grace ends it (SIGKILL).
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(3)) {
    if (!Running()) return;
    kill(pid_, SIGTERM);
    Wait(grace);
  }

  pid_t Pid() const { return pid_; }
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = 0;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }
  // The exit status (128 + the signal for one that was killed), or -1 when it has not ended
  // within timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    WaitFor([&] { return !Running(); }, timeout);
    return pid_ > 0 ? -1 : status_;
  }

 private:
  pid_t pid_ = 0;
  int status_ = -1;
};

class TXvfb {
 public:
  // Starts Xvfb on the first free display from 90 on, with extra_args; Up() is false when none
  // would start.
  explicit TXvfb(const std::vector<std::string>& extra_args = {}) {
    for (int number = 90 + getpid() % 50; number < 250 && !up_; ++number) {
      // A display is taken while the server named in its lock file runs; Xvfb itself clears
      // the lock and socket of one that is gone.
      const std::string lock_path = "/tmp/.X" + std::to_string(number) + "-lock";
      const std::string lock = Contents(lock_path);
      const long owner = std::atol(lock.c_str());
      if (!lock.empty() && (owner <= 0 || kill(static_cast<pid_t>(owner), 0) == 0)) continue;
      display_ = std::string(":").append(std::to_string(number));
      server_ = std::make_unique<TChild>();
      std::vector<std::string> args = {"Xvfb", display_, "-screen", "0", "1920x1200x24",
                                       "-nolisten", "tcp",
                                       // no reset when its last client goes: a reset refuses
                                       // the next test program's connection while it lasts
                                       "-noreset"};
      args.insert(args.end(), extra_args.begin(), extra_args.end());
      if (!server_->Start(args, {}, "/dev/null", "/dev/null")) return;
      // Up once it answers and its lock names it: another test may have taken the same number
      // a moment before, and then this one ends and the next number is tried.
      auto ours = [&] { return std::atol(Contents(lock_path).c_str()) == server_->Pid(); };
      up_ = WaitFor(
                [&] {
                  return !server_->Running() ||
                         (ours() &&
                          std::system(
                              ("xdpyinfo -display " + display_ + " >/dev/null 2>&1").c_str()) == 0);
                },
                std::chrono::seconds(10)) &&
            server_->Running() && ours();
      if (!up_) server_.reset();
    }
  }
  // Ended with SIGTERM, so that it takes its lock file and socket away.
  ~TXvfb() {
    if (server_) server_->Stop();
  }
  TXvfb(const TXvfb&) = delete;
  TXvfb& operator=(const TXvfb&) = delete;

  bool Up() const { return up_; }
  // Ends the X server at once (SIGKILL), as a display that goes away without a word; waits for it.
  // Its lock and socket stay behind: the next server on that number clears them itself, and
  // removing them here could remove those of a server another test has started there since.
  void Kill() {
    if (!server_) return;
    kill(server_->Pid(), SIGKILL);
    server_->Wait();
    server_.reset();
  }
  const std::string& Display() const { return display_; }

  // Runs a shell command line on this display; its standard output.
  std::string Run(const std::string& command) const {
    return CommandOutput("DISPLAY=" + display_ + " " + command + " 2>/dev/null");
  }

  // The id of the window whose title is title (xwininfo also finds windows with only a UTF-8
  // title, such as SDL's message boxes), or an empty string.
  std::string WindowByName(const std::string& title) const {
    std::string info = Run("xwininfo -name " + ShellQuote(title));
    const std::string mark = "Window id: ";
    const size_t at = info.find(mark);
    if (at == std::string::npos) return "";
    const size_t start = at + mark.size();
    return info.substr(start, info.find(' ', start) - start);
  }
  std::string WaitForWindow(const std::string& title,
                            std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
    std::string id;
    WaitFor([&] { return !(id = WindowByName(title)).empty(); }, timeout);
    return id;
  }

  // The window's contents as rows of RGB bytes, and its size.
  std::string Screenshot(const std::string& window, int& width, int& height) const {
    std::string info = Run("xwininfo -id " + window);
    auto field = [&](const std::string& name) {
      const size_t at = info.find(name);
      return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + name.size());
    };
    width = field("Width: ");
    height = field("Height: ");
    return Run("xwd -silent -id " + window + " | convert xwd:- -depth 8 rgb:-");
  }

 private:
  bool up_ = false;
  std::string display_;
  std::unique_ptr<TChild> server_;
};
