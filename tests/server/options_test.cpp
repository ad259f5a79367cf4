// The command line: options, words, and what is wrong with a bad one.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "server/options.h"
#include "server/serverapp.h"

namespace {

// One command line and what parsing it must give. The defaults are the values expected when an
// option is absent, so a row names only what its arguments change, and a changed default in
// TOptions has to be matched here. Designated initializers must keep the order of these fields.
struct TOptionsCase {
  const char* Name;
  std::vector<std::string> Args;  // after the program's name
  TOptionsResult Result;
  std::string ArgumentText = "";
  std::string Link = "isa";
  std::string Console = "auto";
  int Scale = 0;
  std::string DumpScreen = "";
  std::string Trace = "";
  int ListenWaitSeconds = DEFAULT_LISTEN_WAIT_SECONDS;
  std::string Root = "";
  bool ReadOnly = false;
  bool NoSystem = false;
  // No value means that --env was not given, while an empty list means --env= was given and allows
  // no variable. The two must stay distinct.
  std::optional<std::vector<std::string>> Env = std::nullopt;
  bool ListenAnyUser = false;
  std::string Error = "";  // a part of the error line
};

// Numeric options are tried just outside their ranges, such as 0 and 9 for a scale of 1 to 8, and
// with trailing letters, so a parser that stops at the first non-digit fails. The rows with -Vh
// and with --version c also fix precedence: help wins over version even when it comes second, and
// the word after --version is not collected.
const std::vector<TOptionsCase> OPTIONS_CASES = {
    {.Name = "nothing", .Args = {}, .Result = TOptionsResult::Run},
    {.Name = "one word",
     .Args = {"demo.cfg"},
     .Result = TOptionsResult::Run,
     .ArgumentText = "demo.cfg"},
    {.Name = "words joined by single spaces",
     .Args = {"a", "b  c", "d "},
     .Result = TOptionsResult::Run,
     .ArgumentText = "a b  c d "},
    {.Name = "every option",
     .Args = {"--link=exec:peer x", "--console=stream", "--dump-screen=s.txt", "--trace=t.log",
              "c.cfg"},
     .Result = TOptionsResult::Run,
     .ArgumentText = "c.cfg",
     .Link = "exec:peer x",
     .Console = "stream",
     .DumpScreen = "s.txt",
     .Trace = "t.log"},
    {.Name = "the window's scale",
     .Args = {"--console=window", "--scale=2", "c"},
     .Result = TOptionsResult::Run,
     .ArgumentText = "c",
     .Console = "window",
     .Scale = 2},
    {.Name = "scale 0",
     .Args = {"--scale=0"},
     .Result = TOptionsResult::Bad,
     .Error = "--scale needs a whole number from 1 to 8, not '0'"},
    {.Name = "scale too large",
     .Args = {"--scale=9"},
     .Result = TOptionsResult::Bad,
     .Error = "from 1 to 8, not '9'"},
    {.Name = "scale not a number",
     .Args = {"--scale=2x"},
     .Result = TOptionsResult::Bad,
     .Error = "not '2x'"},
    {.Name = "scale empty", .Args = {"--scale="}, .Result = TOptionsResult::Bad, .Error = "not ''"},
    {.Name = "what the network may touch",
     .Args = {"--root=/srv/net", "--read-only", "--no-system", "--listen-wait=5", "c.cfg"},
     .Result = TOptionsResult::Run,
     .ArgumentText = "c.cfg",
     .ListenWaitSeconds = 5,
     .Root = "/srv/net",
     .ReadOnly = true,
     .NoSystem = true},
    {.Name = "empty root",
     .Args = {"--root=", "c"},
     .Result = TOptionsResult::Bad,
     .Error = "--root needs a directory"},
    {.Name = "read-only takes no value",
     .Args = {"--read-only=no", "c"},
     .Result = TOptionsResult::Bad,
     .Error = "--read-only=no"},
    {.Name = "listen wait of 0",
     .Args = {"--listen-wait=0"},
     .Result = TOptionsResult::Bad,
     .Error = "from 1 to 86400, not '0'"},
    {.Name = "listen wait not a number",
     .Args = {"--listen-wait=5s"},
     .Result = TOptionsResult::Bad,
     .Error = "not '5s'"},
    {.Name = "listen wait too long",
     .Args = {"--listen-wait=86401"},
     .Result = TOptionsResult::Bad,
     .Error = "not '86401'"},
    {.Name = "value as the next word",
     .Args = {"--link", "tcp:h:1", "c"},
     .Result = TOptionsResult::Run,
     .ArgumentText = "c",
     .Link = "tcp:h:1"},
    {.Name = "after -- options are words",
     .Args = {"--", "--trace=x", "c"},
     .Result = TOptionsResult::Run,
     .ArgumentText = "--trace=x c"},
    {.Name = "options end at the first word",
     .Args = {"c.cfg", "--console=stream"},
     .Result = TOptionsResult::Run,
     .ArgumentText = "c.cfg --console=stream"},
    {.Name = "leading spaces of a word stay for the server",
     .Args = {"  c.cfg"},
     .Result = TOptionsResult::Run,
     .ArgumentText = "  c.cfg"},
    {.Name = "help", .Args = {"--help"}, .Result = TOptionsResult::Help},
    {.Name = "version", .Args = {"--version", "c"}, .Result = TOptionsResult::Version},
    {.Name = "-h", .Args = {"-h"}, .Result = TOptionsResult::Help},
    {.Name = "-V", .Args = {"-V", "c"}, .Result = TOptionsResult::Version},
    {.Name = "-h and -V in one word", .Args = {"-Vh"}, .Result = TOptionsResult::Help},
    {.Name = "-h after a word is a word",
     .Args = {"c", "-h"},
     .Result = TOptionsResult::Run,
     .ArgumentText = "c -h"},
    {.Name = "-v is no option",
     .Args = {"-v"},
     .Result = TOptionsResult::Bad,
     .Error = "unknown option -v"},
    {.Name = "unknown long option",
     .Args = {"--frobnicate", "c"},
     .Result = TOptionsResult::Bad,
     .Error = "unknown option --frobnicate"},
    {.Name = "unknown short option",
     .Args = {"-x"},
     .Result = TOptionsResult::Bad,
     .Error = "unknown option -x"},
    {.Name = "unknown letters in one word",
     .Args = {"-xy", "c"},
     .Result = TOptionsResult::Bad,
     .Error = "unknown option -x"},
    {.Name = "value missing",
     .Args = {"--link"},
     .Result = TOptionsResult::Bad,
     .Error = "--link needs a value"},
    {.Name = "value given to a flag",
     .Args = {"--help=yes"},
     .Result = TOptionsResult::Bad,
     .Error = "--help=yes"},
    {.Name = "empty dump file name",
     .Args = {"--dump-screen=", "c"},
     .Result = TOptionsResult::Bad,
     .Error = "--dump-screen needs a file name"},
    {.Name = "the variables the network may read, from every --env",
     .Args = {"--env=HOME,LANG", "--env=TERM", "--listen-any-user", "c"},
     .Result = TOptionsResult::Run,
     .ArgumentText = "c",
     .Env = std::vector<std::string>{"HOME", "LANG", "TERM"},
     .ListenAnyUser = true},
    {.Name = "no variable at all",
     .Args = {"--env=", "c"},
     .Result = TOptionsResult::Run,
     .ArgumentText = "c",
     .Env = std::vector<std::string>{}},
    {.Name = "an empty variable name",
     .Args = {"--env=HOME,,LANG"},
     .Result = TOptionsResult::Bad,
     .Error = "--env needs names of variables separated by commas, not 'HOME,,LANG'"},
    {.Name = "a trailing comma",
     .Args = {"--env=HOME,"},
     .Result = TOptionsResult::Bad,
     .Error = "--env needs names"},
    {.Name = "a value instead of a name",
     .Args = {"--env=HOME=/x"},
     .Result = TOptionsResult::Bad,
     .Error = "--env needs names"},
    {.Name = "empty trace file name",
     .Args = {"--trace=", "c"},
     .Result = TOptionsResult::Bad,
     .Error = "--trace needs a file name"},
};

// Runs each row through ParseOptions with an argument vector built as main would receive it. The
// checks do not stop the test, so one run shows every failing row, named by the trace.
TEST(Options, Table) {
  // Twice over, since getopt_long keeps its state between calls.
  for (int pass = 0; pass < 2; ++pass) {
    for (const TOptionsCase& row : OPTIONS_CASES) {
      SCOPED_TRACE(row.Name);
      std::vector<std::string> args = {"veldhost"};
      args.insert(args.end(), row.Args.begin(), row.Args.end());
      std::vector<char*> argv;
      // These pointers lead into the strings of args, so args must be complete before this loop
      // and must not change until parsing is over.
      for (std::string& arg : args) argv.push_back(arg.data());
      // The terminating null pointer is part of argv but not of the count, which is why the call
      // passes args.size() and not argv.size().
      argv.push_back(nullptr);
      // Fresh for each row, so a value set by one command line cannot satisfy the next.
      TOptions options;
      std::string error;
      const TOptionsResult result =
          ParseOptions(static_cast<int>(args.size()), argv.data(), options, error);
      EXPECT_EQ(result, row.Result);
      if (row.Result == TOptionsResult::Bad) {
        // Only a part of the message is compared. An empty Error would be found in any text, so a
        // Bad row has to fill it in.
        EXPECT_NE(error.find(row.Error), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
        // After a refused command line the option values are not compared; what they hold then is
        // left open.
        continue;
      }
      // Help and Version rows get here too, so their options must still equal the defaults of
      // TOptionsCase.
      EXPECT_EQ(options.ArgumentText, row.ArgumentText);
      EXPECT_EQ(options.Link, row.Link);
      EXPECT_EQ(options.Console, row.Console);
      EXPECT_EQ(options.Scale, row.Scale);
      EXPECT_EQ(options.DumpScreen, row.DumpScreen);
      EXPECT_EQ(options.Trace, row.Trace);
      EXPECT_EQ(options.ListenWaitSeconds, row.ListenWaitSeconds);
      EXPECT_EQ(options.Root, row.Root);
      EXPECT_EQ(options.ReadOnly, row.ReadOnly);
      EXPECT_EQ(options.NoSystem, row.NoSystem);
      EXPECT_EQ(options.Env, row.Env);
      EXPECT_EQ(options.ListenAnyUser, row.ListenAnyUser);
    }
  }
}

// The help a user reads before anything else: every exit status, and where the configuration
// file is described.
TEST(Options, UsageListsTheExitStatusesAndTheConfigurationFile) {
  const std::string usage = UsageText();
  // The spaces around each status make it match as a word of its own: " 1 " is not found inside "
  // 15 ".
  for (const char* part : {"-h, --help", "-V, --version", "configuration file", "BOOT FILE",
                           "SERVER_CMD_LINE", "MAIN_WINDOW_TITLE", "PORT_ADDR", "exit status",
                           " 0 ", " 1 ", " 2 ", " 3 ", " 4 ", " 5 ", " 6 ", " 15 ", " 70 "})
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  size_t longest = 0;
  // Walks the text line by line, with end on the newline and so not counted in the length. The
  // step to the next line relies on every line, the last included, ending in a newline.
  for (size_t start = 0, end; start < usage.size(); start = end + 1) {
    end = usage.find('\n', start);
    longest = std::max(longest, end - start);
  }
  EXPECT_LE(longest, 80u) << "fits a terminal";
}

// The About box, shown when no configuration file is named, gives the same usage as --help: every
// option that --help describes, in lines that a box does not break again.
TEST(Options, AboutBoxUsageListsEveryOptionThatHelpDescribes) {
  const std::string usage = UsageText();
  const std::string about = AboutText();
  // Counts the options found, so that a change in the layout of the help cannot make the test pass
  // by checking nothing.
  int described = 0;
  for (size_t start = 0, end; start < usage.size(); start = end + 1) {
    end = usage.find('\n', start);
    const std::string line = usage.substr(start, end - start);
    // Searching backwards from position 0 can match only at the start, so this keeps lines that
    // begin with two spaces and a long option. Lines that begin with a short form are skipped;
    // their forms are checked after the loop.
    if (line.rfind("  --", 0) != 0) continue;
    // The name runs from the dashes to the first '=' or space. For "  --link=X" the '=' is at 8,
    // so 6 characters from position 2 give "--link". With neither character present, the name is
    // the rest of the line.
    const std::string name = line.substr(2, line.find_first_of("= ", 2) - 2);
    ++described;
    // The opening bracket ties the match to the start of an option in the About text, so a mention
    // elsewhere does not count.
    EXPECT_NE(about.find("[" + name), std::string::npos) << name << " is not in\n" << about;
  }
  EXPECT_GT(described, 0) << "no option found in --help's text";
  for (const char* form : {"-h | --help", "-V | --version", "CONFIGURATION-FILE"})
    EXPECT_NE(about.find(form), std::string::npos) << form;
  for (size_t start = 0, end; start < about.size(); start = end + 1) {
    // Lines of the box are separated by '\r', not '\n'. The last one may lack it: the search then
    // gives npos, and the minimum turns that into the end of the text, which also ends the loop.
    end = std::min(about.find('\r', start), about.size());
    EXPECT_LE(end - start, 60u) << about.substr(start, end - start);
  }
}

}  // namespace
