/*
 * Turns the argument vector into a TOptions and builds the usage and version texts. ParseOptions
 * takes the options one by one from getopt_long, stores each value straight into the caller's
 * object and joins the words left over into ArgumentText. A bad value ends the parse at once with
 * one line in error, while help and version are only noted and answered after the last option.
 * Both usage texts get their option list from UsageLine, which wraps OPTION_FORMS. A new option
 * therefore needs an id, a LONG_OPTIONS entry, a case in ParseOptions, a form and its help text.
 */
#include "server/options.h"

#include <getopt.h>

#include <charconv>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "version.h"

namespace {

// The ids start at 1000, above any character value, so a long option cannot be mistaken for the
// 'h', 'V', ':' or '?' that getopt_long also returns.
enum TOptionId : int {
  OPT_LINK = 1000,
  OPT_CONSOLE,
  OPT_SCALE,
  OPT_DUMP_SCREEN,
  OPT_TRACE,
  OPT_LISTEN_WAIT,
  OPT_ROOT,
  OPT_READ_ONLY,
  OPT_NO_SYSTEM,
  OPT_ENV,
  OPT_LISTEN_ANY_USER,
  OPT_HELP,
  OPT_VERSION
};

// The null flag pointers make getopt_long return the id in the last field. The zero entry must
// stay last: the library is given no length and finds the end of the table by it.
constexpr option LONG_OPTIONS[] = {
    {"link", required_argument, nullptr, OPT_LINK},
    {"console", required_argument, nullptr, OPT_CONSOLE},
    {"scale", required_argument, nullptr, OPT_SCALE},
    {"dump-screen", required_argument, nullptr, OPT_DUMP_SCREEN},
    {"trace", required_argument, nullptr, OPT_TRACE},
    {"listen-wait", required_argument, nullptr, OPT_LISTEN_WAIT},
    {"root", required_argument, nullptr, OPT_ROOT},
    {"read-only", no_argument, nullptr, OPT_READ_ONLY},
    {"no-system", no_argument, nullptr, OPT_NO_SYSTEM},
    {"env", required_argument, nullptr, OPT_ENV},
    {"listen-any-user", no_argument, nullptr, OPT_LISTEN_ANY_USER},
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

// Every option a run takes, in its usage form, in the order the usage lines give them: the one
// list that --help's usage lines and the About box's are made from.
constexpr const char* OPTION_FORMS[] = {
    "--link=LINK",       "--console=auto|terminal|stream|window",
    "--scale=N",         "--dump-screen=FILE",
    "--trace=FILE",      "--listen-wait=SECONDS",
    "--root=DIR",        "--read-only",
    "--no-system",       "--env=NAME[,NAME...]",
    "--listen-any-user",
};

// Kept out of OPTION_FORMS because these print a text instead of starting a run; both usage texts
// give them a line of their own.
constexpr const char* INFORMATION_FORMS = "-h | --help | -V | --version";

// The usage line that begins with lead: each option in brackets, then the words; broken before
// an option that would pass max_columns, each further line under the first option when indent.
std::string UsageLine(const std::string& lead, const std::string& words, size_t max_columns,
                      bool indent) {
  std::string text = lead;
  size_t line_start = 0;
  // While text is still this long nothing has been placed, so the first option gets no space or
  // break before it.
  const size_t options_column = lead.size();
  std::vector<std::string> items;
  for (const char* form : OPTION_FORMS) items.push_back(std::string("[") + form + "]");
  // The words are one item, so a line break never falls inside them.
  items.push_back(words);
  for (size_t i = 0; i < items.size(); ++i) {
    const bool first = text.size() == options_column;
    // The 1 is the space that would join the item to the line. An item too wide for a line by
    // itself is still written whole.
    if (!first && text.size() - line_start + 1 + items[i].size() > max_columns) {
      text += indent ? "\n" : "\r";
      // Taken after the break but before the padding, so the indent counts towards max_columns.
      line_start = text.size();
      if (indent) text += std::string(options_column, ' ');
    } else if (!first) {
      text += ' ';
    }
    text += items[i];
  }
  return text;
}

}  // namespace

std::string UsageSynopsis(const std::string& words, size_t max_columns) {
  return UsageLine("veldhost ", words, max_columns, false) + "\rveldhost " + INFORMATION_FORMS;
}

// The ranges and defaults in this text (1 to 8, 1 to 86400, 60) are typed by hand and must be
// changed together with MAX_SCALE, MAX_LISTEN_WAIT_SECONDS and DEFAULT_LISTEN_WAIT_SECONDS.
std::string UsageText() {
  // The lead takes 16 columns, [--link=LINK] 13, and a space with the 39 of the console option
  // brings the line to 69; [--scale=N] would make it 81, so it opens the next line.
  constexpr size_t USAGE_COLUMNS = 75;
  return UsageLine("usage: veldhost ", "[--] [WORDS ...]", USAGE_COLUMNS, true) +
         "\n"
         "       veldhost " +
         INFORMATION_FORMS +
         "\n"
         "\n"
         "Serves a transputer network over a B008 link: resets it, sends it the boot\n"
         "file that the configuration file WORDS names, and answers its requests for\n"
         "files, console and host.\n"
         "\n"
         "  --link=LINK          isa (default): the board in the PC's I/O ports;\n"
         "                       exec:COMMAND: a network program on the far end of a pipe;\n"
         "                       unix:PATH, tcp:HOST:PORT: a network waiting on a socket;\n"
         "                       listen-unix:PATH, listen-tcp:[HOST:]PORT: wait for a\n"
         "                       network to connect (HOST 127.0.0.1 unless named;\n"
         "                       PORT 0: any free one)\n"
         "  --listen-any-user    a listen-tcp: link serves a network of any user, and\n"
         "                       may listen on an address beyond this machine\n"
         "  --console=KIND       auto (default), terminal, stream or window\n"
         "  --scale=N            the window's pixels N times their size (1 to 8)\n"
         "  --dump-screen=FILE   write the console's last screen to FILE at the end\n"
         "  --trace=FILE         append one line per request and per reply to FILE\n"
         "  --listen-wait=SECONDS\n"
         "                       how long a listen- link waits for its network,\n"
         "                       1 to 86400 (default 60)\n"
         "  -h, --help           print this text and end\n"
         "  -V, --version        print the version and end\n"
         "\n"
         "What the network may touch (for a network you do not trust):\n"
         "  --root=DIR           the network's file names resolve inside DIR, as if\n"
         "                       DIR were /\n"
         "  --read-only          the network may not write, create, remove or rename\n"
         "                       files\n"
         "  --no-system          the network may not start host programs\n"
         "  --env=NAME[,NAME...] the network may read only these environment variables\n"
         "                       (--env= none at all)\n"
         "With --link=isa under sudo or set-user-id root, the server gives up root for\n"
         "the user who started it once the board's ports are granted.\n"
         "\n"
         "The configuration file: lines that end in CR, each beginning with a keyword\n"
         "and a space (README.md describes the format in full):\n"
         "  BOOT FILE            reset the network and send it FILE (none: end at once)\n"
         "  SERVER_CMD_LINE TEXT the command line the network is given\n"
         "  MAIN_WINDOW_TITLE T  the console's title\n"
         "  PORT_ADDR HEX        the board's I/O port base, 0 to 7FFF (150 when not given)\n"
         "\n"
         "The exit status:\n"
         "   0  the network ended the run, or the console was closed\n"
         "   1  a board or link error: the link broke, or could not be made\n"
         "   2  a request the server does not serve\n"
         "   3  a link too slow on output\n"
         "   4  a link too slow on input\n"
         "   5  a bad command line, or a --trace or --dump-screen file not written\n"
         "   6  a boot file that cannot be read\n"
         "  15  an error shown with its own message: a configuration error, a packet\n"
         "      too large, a field or link string that would run outside its packet\n"
         "  70  an internal fault, or root that could not be given up\n";
}

std::string VersionText() { return std::string("veldhost ") + VELDHOST_VERSION + "\n"; }

// Values are stored as they are met, so after Bad the options before the faulty one are already
// set. A repeated option keeps its last value, except --env, which collects. Nothing in options is
// reset here, so the caller passes a fresh object.
TOptionsResult ParseOptions(int argc, char** argv, TOptions& options, std::string& error) {
  error.clear();
  // getopt_long keeps its place in globals; 0 makes it start afresh, and "+" stops it at the
  // first word instead of moving options found among the words.
  optind = 0;
  // Stops getopt_long from printing its own messages; the reason goes to the caller in error.
  opterr = 0;
  bool help = false;
  bool version = false;
  for (;;) {
    int long_index = -1;
    // The ':' after the "+" makes a missing value come back as ':' instead of '?', so it gets its
    // own message. long_index is set for long options only.
    const int id = getopt_long(argc, argv, "+:hV", LONG_OPTIONS, &long_index);
    if (id == -1) break;
    switch (id) {
      case OPT_LINK: options.Link = optarg; break;
      case OPT_CONSOLE: options.Console = optarg; break;
      case OPT_SCALE: {
        constexpr int MAX_SCALE = 8;
        const std::string value = optarg;
        // One character is compared, so "08", "+3" and "10" all fail, and '3' - '0' below gives 3.
        if (value.size() != 1 || value[0] < '1' || value[0] > '0' + MAX_SCALE) {
          error = "option --scale needs a whole number from 1 to " + std::to_string(MAX_SCALE) +
                  ", not '" + value + "'";
          return TOptionsResult::Bad;
        }
        options.Scale = value[0] - '0';
        break;
      }
      case OPT_DUMP_SCREEN:
      case OPT_TRACE:
        // An empty name means no file in TOptions, so --trace= would otherwise silently turn the
        // trace off.
        if (*optarg == '\0') {
          error = std::string("option --") + LONG_OPTIONS[long_index].name + " needs a file name";
          return TOptionsResult::Bad;
        }
        (id == OPT_TRACE ? options.Trace : options.DumpScreen) = optarg;
        break;
      case OPT_LISTEN_WAIT: {
        const std::string_view text(optarg);
        int seconds = 0;
        auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // from_chars skips no spaces and takes no plus sign. "60s" fails because end stops before
        // the s, a number too big for int sets failed, and "-5" parses but falls below 1.
        if (text.empty() || failed != std::errc{} || end != text.data() + text.size() ||
            seconds < 1 || seconds > MAX_LISTEN_WAIT_SECONDS) {
          error = "option --listen-wait needs a number of seconds from 1 to " +
                  std::to_string(MAX_LISTEN_WAIT_SECONDS) + ", not '" + std::string(text) + "'";
          return TOptionsResult::Bad;
        }
        options.ListenWaitSeconds = seconds;
        break;
      }
      case OPT_ROOT:
        // An empty Root stands for the host's own names, so accepting --root= would drop the
        // confinement that was asked for.
        if (*optarg == '\0') {
          error = "option --root needs a directory";
          return TOptionsResult::Bad;
        }
        options.Root = optarg;
        break;
      case OPT_READ_ONLY: options.ReadOnly = true; break;
      case OPT_NO_SYSTEM: options.NoSystem = true; break;
      case OPT_ENV: {
        // Each --env adds its names; an empty value shows the network no variable at all.
        if (!options.Env) options.Env.emplace();
        const std::string_view names(optarg);
        // For "A,B" the first pass takes "A" and moves start to 2; the second finds no comma,
        // takes the rest, "B", and leaves. For "A," the second name is empty and refused.
        for (size_t start = 0; !names.empty();) {
          const size_t comma = names.find(',', start);
          const std::string_view name = names.substr(start, comma - start);
          // An environment entry is split at its '=', so a name holding one could never match.
          if (name.empty() || name.find('=') != std::string_view::npos) {
            error = "option --env needs names of variables separated by commas, not '" +
                    std::string(names) + "'";
            return TOptionsResult::Bad;
          }
          options.Env->emplace_back(name);
          if (comma == std::string_view::npos) break;
          start = comma + 1;
        }
        break;
      }
      case OPT_LISTEN_ANY_USER: options.ListenAnyUser = true; break;
      case 'h':
      case OPT_HELP: help = true; break;
      case 'V':
      case OPT_VERSION: version = true; break;
      case ':':
        // The option lacking its value was the last argument, and getopt_long has already stepped
        // past it.
        error = std::string("option ") + argv[optind - 1] + " needs a value";
        return TOptionsResult::Bad;
      // The upper bound matters for a value given to an option that takes none, as in
      // --read-only=yes: optopt then holds that option's id, over 1000, and the whole word is
      // named instead.
      default: {
        // A letter not known inside a word such as -xy leaves optind on that word, so the letter
        // is named from optopt; a long option is named by the word it was in.
        const std::string arg = optopt > 0 && optopt <= UCHAR_MAX
                                    ? std::string("-") + static_cast<char>(optopt)
                                    : argv[optind - 1];
        error = "unknown option " + arg;
        return TOptionsResult::Bad;
      }
    }
  }
  // Tested after the loop, so a bad option anywhere before the words wins over --help, and --help
  // wins over --version in either order.
  if (help) return TOptionsResult::Help;
  if (version) return TOptionsResult::Version;
  // optind now stands at the first word, past any "--". The separator is empty the first time, so
  // "my" and "net.cfg" become "my net.cfg".
  for (const char* sep = ""; optind < argc; sep = " ")
    options.ArgumentText.append(sep).append(argv[optind++]);
  return TOptionsResult::Run;
}
