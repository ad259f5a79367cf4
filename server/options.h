// The program's command line:
//   veldhost [--link=LINK] [--console=auto|terminal|stream|window] [--scale=N]
//            [--dump-screen=FILE] [--trace=FILE] [--listen-wait=SECONDS] [--root=DIR]
//            [--read-only] [--no-system] [--env=NAME[,NAME...]] [--listen-any-user]
//            [--] [WORDS ...]
//   veldhost --help | --version
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

inline constexpr int DEFAULT_LISTEN_WAIT_SECONDS = 60;
inline constexpr int MAX_LISTEN_WAIT_SECONDS = 86400;

struct TOptions {
  std::string Link = "isa";
  std::string Console = "auto";
  int Scale = 0;           // the window console's scale, 1 to 8; 0: chosen for the screen
  std::string DumpScreen;  // empty: no dump
  std::string Trace;       // empty: no trace
  // How long a listening link waits for its network to connect.
  int ListenWaitSeconds = DEFAULT_LISTEN_WAIT_SECONDS;
  // What the network may touch: only the command line sets these, never the configuration file.
  std::string Root;  // empty: the host's own names
  bool ReadOnly = false;
  bool NoSystem = false;
  // The environment variables the network may read; all of them when not set.
  std::optional<std::vector<std::string>> Env;
  // A listening TCP link serves a peer of any user, and may listen beyond this machine.
  bool ListenAnyUser = false;
  // The words after the options joined with single spaces: what the server takes as its
  // argument text (the configuration file's name).
  std::string ArgumentText;
};

enum class TOptionsResult { Run, Help, Version, Bad };

// Parses argv; on Bad, error is one line saying what was wrong. Options end at the first word
// that is not one, or at "--".
TOptionsResult ParseOptions(int argc, char** argv, TOptions& options, std::string& error);

// The texts --help and --version print.
std::string UsageText();
// The usage in lines for a box: "veldhost", every option that --help lists in brackets and
// words, broken into lines (CR between them) of at most max_columns; then the line of -h and -V.
std::string UsageSynopsis(const std::string& words, size_t max_columns);
std::string VersionText();
