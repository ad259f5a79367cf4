// The language, one program at a time: every file in tests/compiler/programs/ is compiled with
// build/veldocc and, when it compiles, booted through build/veldhost onto build/veldnet
// (--deterministic, the stream console), and what happens is compared with what the program's
// own comments say. A comment line of the form `-- WORD: text` is a directive:
//
//   OUTPUT: text    one line of the screen output expected, in order (CR LF counts as LF, and
//                   blanks at the end of a line are not compared)
//   ERROR: text     one diagnostic expected, `FILE:LINE:COL: words`: the compiler must report
//                   that place with a message containing each of those words (any letter case),
//                   report no other, and write no boot file. The place is where the fault
//                   starts: the name or the value of the wrong type (the operator when two
//                   operands disagree), the later component's use in a parallel usage fault,
//                   the called procedure or the channel when the number of items is wrong
//   EXIT: n         the server's exit status expected (0 unless said); 1 also means the board's
//                   error line, "B008 Board Error" on standard error
//   INPUT: text     a line typed at the keyboard (the lines end in LF)
//   CMDLINE: text   the command line the configuration hands to the network
//   FILE: name=text a host file in the run's folder, written before the run
//   NETWORK: name   the network file (in programs/), for veldocc and veldnet alike
//   PENDING: why    the compiler does not do this yet: the program is reported as skipped
//
// A program with neither OUTPUT nor ERROR lines is expected to print nothing and end with its
// exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/shell.h"
#include "tests/support/tempdir.h"

namespace {

const std::string BUILD = VELDHOST_BUILD_DIR;
const std::string PROGRAMS = std::string(VELDHOST_SOURCE_DIR) + "/tests/compiler/programs";
const std::string VELDOCC = BUILD + "/veldocc";
const std::string VELDHOST = BUILD + "/veldhost";
const std::string VELDNET = BUILD + "/veldnet";

constexpr auto COMPILE_LIMIT = std::chrono::seconds(30);
constexpr auto RUN_LIMIT = std::chrono::seconds(30);

struct TProgram {
  std::string Name;  // the file's name, foo.occ
  std::string Pending;
  std::vector<std::string> Output, Errors, Input, Files;
  std::string CmdLine, Network;
  int Exit = 0;
};

// The directives of a program's comment lines.
TProgram ReadProgram(const std::filesystem::path& path) {
  TProgram program;
  program.Name = path.filename().string();
  std::istringstream source(Contents(path.string()));
  static const std::regex directive(R"(^\s*-- ([A-Z]+):( (.*))?$)");
  std::string line;
  while (std::getline(source, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (!std::regex_match(line, m, directive)) continue;
    const std::string word = m[1], text = m[3];
    if (word == "OUTPUT") program.Output.push_back(text);
    if (word == "ERROR") program.Errors.push_back(text);
    if (word == "INPUT") program.Input.push_back(text);
    if (word == "FILE") program.Files.push_back(text);
    if (word == "CMDLINE") program.CmdLine = text;
    if (word == "NETWORK") program.Network = text;
    if (word == "PENDING") program.Pending = text;
    if (word == "EXIT") program.Exit = std::stoi(text);
  }
  return program;
}

// The programs in programs/, as the build found them.
const char* const PROGRAM_NAMES[] = {
#include "programs.inc"
};

struct TRun {
  int Status = -1;  // the exit status; -1 when it had to be killed or died of a signal
  bool TimedOut = false;
  std::string Out, Err;
};

// Runs argv in dir with standard input from in_path, within limit.
TRun RunWithin(const std::vector<std::string>& argv, const std::filesystem::path& dir,
               const std::string& in_path, std::chrono::seconds limit) {
  const std::string out_path = (dir / ".stdout").string(), err_path = (dir / ".stderr").string();
  const pid_t pid = fork();
  if (pid == 0) {
    const int in_fd = open(in_path.c_str(), O_RDONLY);
    const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  TRun run;
  const int status = WaitOrKill(pid, limit, run.TimedOut);
  if (WIFEXITED(status)) run.Status = WEXITSTATUS(status);
  run.Out = Contents(out_path);
  run.Err = Contents(err_path);
  return run;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The compiler's diagnostics: the lines of its standard error in the form FILE:LINE:COL: text.
std::vector<std::string> Diagnostics(const std::string& err) {
  static const std::regex form(R"(^[^:\s]+:\d+:\d+: .*$)");
  std::vector<std::string> found;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    if (std::regex_match(line, form)) found.push_back(line);
  }
  return found;
}

// Whether diagnostic reports the place of expected (FILE:LINE:COL) and every word of its text.
bool Matches(const std::string& diagnostic, const std::string& expected) {
  static const std::regex place(R"(^([^:\s]+:\d+:\d+):\s*(.*)$)");
  std::smatch want, got;
  if (!std::regex_match(expected, want, place) || !std::regex_match(diagnostic, got, place)) {
    return false;
  }
  if (want[1] != got[1]) return false;
  const std::string message = Lower(got[2]);
  std::istringstream words(Lower(want[2]));
  std::string word;
  while (words >> word) {
    if (message.find(word) == std::string::npos) return false;
  }
  return true;
}

bool NetworkHasControlLine() {
  static const bool has =
      CommandOutput(ShellQuote(VELDNET) + " --help 2>&1").find("VELDHOST_CONTROL_FD") !=
      std::string::npos;
  return has;
}

class Program : public ::testing::TestWithParam<std::string> {};

TEST_P(Program, BehavesAsItsCommentsSay) {
  const TProgram program = ReadProgram(std::filesystem::path(PROGRAMS) / GetParam());
  if (!program.Pending.empty()) GTEST_SKIP() << "pending: " << program.Pending;
  if (!FileExists(VELDOCC)) GTEST_SKIP() << "build/veldocc is not built";
  if (program.Errors.empty() && program.Exit == 1 && !NetworkHasControlLine()) {
    GTEST_SKIP() << "build/veldnet has no control line (no VELDHOST_CONTROL_FD in its --help): "
                    "the board's error line cannot reach the server";
  }

  TTempDir tmp;
  std::filesystem::copy_file(std::filesystem::path(PROGRAMS) / program.Name,
                             tmp.Root() / program.Name);
  std::vector<std::string> compile = {VELDOCC, "-o", "prog.btl"};
  std::string network;
  if (!program.Network.empty()) {
    network = (std::filesystem::path(PROGRAMS) / program.Network).string();
    compile.push_back("--network=" + network);
  }
  compile.push_back(program.Name);
  const std::string no_input = tmp.Write(".empty", "");
  const TRun compiled = RunWithin(compile, tmp.Root(), no_input, COMPILE_LIMIT);
  ASSERT_FALSE(compiled.TimedOut) << "veldocc did not end";
  ASSERT_GE(compiled.Status, 0) << "veldocc died of a signal\n" << compiled.Err;

  if (!program.Errors.empty()) {
    EXPECT_NE(compiled.Status, 0) << "the program compiled";
    EXPECT_FALSE(FileExists(tmp.Path("prog.btl"))) << "a boot file was written";
    const std::vector<std::string> found = Diagnostics(compiled.Err + compiled.Out);
    for (const std::string& expected : program.Errors) {
      EXPECT_TRUE(std::any_of(found.begin(), found.end(),
                              [&](const std::string& d) { return Matches(d, expected); }))
          << "missing: " << expected << "\nveldocc said:\n"
          << compiled.Err;
    }
    EXPECT_EQ(found.size(), program.Errors.size()) << "veldocc said:\n" << compiled.Err;
    return;
  }
  ASSERT_EQ(compiled.Status, 0) << compiled.Err;
  ASSERT_TRUE(FileExists(tmp.Path("prog.btl")));

  std::string config;
  if (!program.CmdLine.empty()) config += "SERVER_CMD_LINE " + program.CmdLine + "\r\n";
  config += "BOOT prog.btl\r\n";
  tmp.Write("prog.cfg", config);
  for (const std::string& file : program.Files) {
    const size_t eq = file.find('=');
    ASSERT_NE(eq, std::string::npos) << "FILE needs name=text: " << file;
    tmp.Write(file.substr(0, eq), file.substr(eq + 1));
  }
  const std::string keys = tmp.Write(".keys", Lines(program.Input));
  std::string link = "--link=exec:" + VELDNET + " --deterministic";
  if (!network.empty()) link += " --network=" + network;
  const TRun run =
      RunWithin({VELDHOST, link, "--console=stream", "prog.cfg"}, tmp.Root(), keys, RUN_LIMIT);
  EXPECT_FALSE(run.TimedOut) << "veldhost did not end";
  const std::string out = std::regex_replace(run.Out, std::regex(" *\r?\n"), "\n");
  EXPECT_EQ(out, Lines(program.Output));
  EXPECT_EQ(run.Status, program.Exit) << run.Err;
  if (program.Exit == 1) {
    EXPECT_NE(run.Err.find("B008 Board Error"), std::string::npos) << run.Err;
  }
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = std::filesystem::path(info.param).stem().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Compiler, Program,
                         ::testing::ValuesIn(std::vector<std::string>(std::begin(PROGRAM_NAMES),
                                                                      std::end(PROGRAM_NAMES))),
                         TestName);

}  // namespace
