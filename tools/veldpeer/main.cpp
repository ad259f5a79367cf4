// veldpeer: plays the transputer network from a script, on the far end of the server's link.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "tools/veldpeer/link.h"
#include "tools/veldpeer/runner.h"
#include "tools/veldpeer/script.h"
#include "version.h"

namespace {

constexpr const char* USAGE =
    "usage: veldpeer SCRIPT [--log=FILE] [--connect=unix:PATH|tcp:HOST:PORT | "
    "--listen=unix:PATH|tcp:HOST:PORT]\n"
    "                [--timeout=MS] [--trace] [VAR=VALUE ...]\n"
    "       veldpeer --help | --version\n"
    "Plays the network side of the link from SCRIPT. The link is standard input and output unless\n"
    "--connect or --listen is given; reports go to standard error or FILE. Exit status: 0 when "
    "every\n"
    "expectation held, 1 at the first that failed, 2 for a bad script or bad arguments.\n";

// Returns the exit status so that main can report and leave in one statement. It writes to
// standard error even with --log, since the log may not be open yet.
int BadUse(const std::string& message) {
  std::fprintf(stderr, "veldpeer: %s\n%s", message.c_str(), USAGE);
  return veldpeer::EXIT_BAD_USE;
}

// Splits at the first '=', so "A=b=c" gives the value "b=c" and "A=" an empty one. The name must
// be letters, digits and underscores with no digit in front; name and value are set only when this
// returns true.
bool IsVariableArgument(std::string_view arg, std::string& name, std::string& value) {
  const size_t equals = arg.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  for (size_t i = 0; i < equals; ++i) {
    const char c = arg[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  name = std::string(arg.substr(0, equals));
  value = std::string(arg.substr(equals + 1));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a server that goes away shows as a failed write instead

  std::string script_path, log_path, connect_target, listen_target;
  bool have_script = false;
  veldpeer::TRunOptions options;
  veldpeer::TVariables variables;
  // Names given on the command line go to the parser, while their values go to the runner, so the
  // set and the map must be filled together. For a repeated name the last value wins.
  std::set<std::string, std::less<>> names;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string name, value;
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stderr);
      return veldpeer::EXIT_HELD;
    } else if (arg == "--version") {
      std::printf("veldpeer %s\n", VELDHOST_VERSION);
      return veldpeer::EXIT_HELD;
    } else if (arg.starts_with("--log=")) {
      log_path = std::string(arg.substr(6));
    } else if (arg.starts_with("--connect=")) {
      connect_target = std::string(arg.substr(10));
    } else if (arg.starts_with("--listen=")) {
      listen_target = std::string(arg.substr(9));
    } else if (arg.starts_with("--timeout=")) {
      const std::string digits(arg.substr(10));
      char* end = nullptr;
      const long ms = std::strtol(digits.c_str(), &end, 10);
      // strtol stops at the first character it cannot use, so "50ms" leaves end at 'm' and is
      // refused. The upper limit keeps the cast to int from overflowing; 0 is allowed.
      if (digits.empty() || *end != '\0' || ms < 0 || ms > 0x7FFFFFFF)
        return BadUse("bad --timeout value: " + digits);
      options.TimeoutMs = static_cast<int>(ms);
    } else if (arg == "--trace") {
      options.Trace = true;
    } else if (arg.starts_with("-") && arg != "-") {
      return BadUse("unknown option " + std::string(arg));
    } else if (have_script && IsVariableArgument(arg, name, value)) {
      variables[name] = veldpeer::TValue::OfBytes(value);
      names.insert(name);
    } else if (!have_script) {
      script_path = std::string(arg);
      have_script = true;
    } else {
      return BadUse("unexpected argument " + std::string(arg) + " (variables are NAME=VALUE)");
    }
  }
  if (!have_script) return BadUse("no script given");
  if (!connect_target.empty() && !listen_target.empty())
    return BadUse("--connect and --listen exclude each other");

  // Standard output may be the link itself, and text printed there would land among the packets.
  std::FILE* report = stderr;
  if (!log_path.empty()) {
    report = std::fopen(log_path.c_str(), "w");
    if (report == nullptr)
      return BadUse("cannot write the log " + log_path + ": " + std::strerror(errno));
  }
  options.Report = report;
  options.ScriptName = script_path;
  // Every return after the log is opened goes through here, so that the file is closed. Nothing
  // may write to report afterwards.
  const auto finish = [&](int status) {
    if (report != stderr) std::fclose(report);
    return status;
  };

  std::ifstream file(script_path, std::ios::binary);
  if (!file) {
    std::fprintf(report, "veldpeer: cannot read the script %s\n", script_path.c_str());
    return finish(veldpeer::EXIT_BAD_USE);
  }
  // The parentheses around the first iterator keep the line from being read as a function
  // declaration. Binary mode above passes the script's bytes on unchanged.
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  veldpeer::TParseError error;
  // Parsing comes before the link is opened, so a bad script ends the run without connecting or
  // listening.
  const std::optional<veldpeer::TScript> script = veldpeer::ParseScript(text, names, error);
  if (!script) {
    std::fprintf(report, "veldpeer: %s:%d: %s\n", script_path.c_str(), error.Line,
                 error.Message.c_str());
    return finish(veldpeer::EXIT_BAD_USE);
  }

  int read_fd = STDIN_FILENO;
  int write_fd = STDOUT_FILENO;
  bool is_socket = false;
  if (!connect_target.empty() || !listen_target.empty()) {
    std::string link_error;
    const int fd = !connect_target.empty()
                       ? veldpeer::ConnectTo(connect_target, options.TimeoutMs, link_error)
                       : veldpeer::ListenOn(listen_target, options.TimeoutMs, report, link_error);
    if (fd < 0) {
      std::fprintf(report, "veldpeer: %s: %s\n",
                   (!connect_target.empty() ? connect_target : listen_target).c_str(),
                   link_error.c_str());
      return finish(veldpeer::EXIT_BAD_USE);
    }
    // One socket serves both directions; TPeerLink compares the two numbers to know that it must
    // close it once.
    read_fd = write_fd = fd;
    is_socket = true;
  }
  // Declared outside the block because the link is destroyed at the block's end. That closes its
  // descriptors, standard input and output included, before the log is closed and the status
  // returned.
  int status;
  {
    veldpeer::TPeerLink link(read_fd, write_fd, is_socket);
    status = veldpeer::RunScript(*script, link, std::move(variables), options);
  }
  return finish(status);
}
