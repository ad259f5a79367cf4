// veldasm: assembles a transputer program into a boot file (or a raw image), with a listing.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "tools/veldasm/assembler.h"
#include "tools/veldasm/bootfile.h"
#include "tools/veldasm/symbols.h"
#include "version.h"

namespace {

// The exit codes are also spelled out in USAGE, which must change with them.
constexpr int EXIT_OK = 0;
constexpr int EXIT_SOURCE_ERROR = 1;
constexpr int EXIT_BAD_COMMAND_LINE = 5;
constexpr int EXIT_OUTPUT_ERROR = 6;

// The default address in this text is DEFAULT_ORIGIN, 0x80000070 + 256, written out by hand.
constexpr const char* USAGE =
    "usage: veldasm [-o FILE] [-I DIR]... [--listing=FILE] [--raw] [--origin=ADDRESS]\n"
    "               [--symbols=FILE | --no-symbols] SOURCE\n"
    "       veldasm --help | --version\n"
    "Assembles SOURCE into a boot file (FILE, by default SOURCE with the extension .btl): a\n"
    "control byte, a primary bootstrap for MemStart, then the program, loaded at ADDRESS\n"
    "(default #80000170) and started there. --raw writes the program's bytes alone.\n"
    "The symbol file (FILE with the extension .sym, or the --symbols FILE) lists the labels,\n"
    "one a line as \"HHHHHHHH NAME\", sorted by address; veldnet names addresses with it.\n"
    "Exit status: 0 done, 1 errors in the source (each as FILE:LINE: message), 5 a bad command\n"
    "line, 6 an output file that cannot be written.\n";

// Returns the exit code so that main can report and leave in one statement. The usage goes to
// stderr here, but to stdout for --help.
int BadUse(const std::string& message) {
  std::fprintf(stderr, "veldasm: %s\n", message.c_str());
  std::fputs(USAGE, stderr);
  return EXIT_BAD_COMMAND_LINE;
}

// Strips the prefix that selects the base and has strtoull read the rest: "#80000170" gives
// 2147484016. value is left alone on failure.
bool ParseAddress(std::string_view text, uint32_t& value) {
  int base = 10;
  if (text.starts_with("#")) {
    base = 16;
    text.remove_prefix(1);
  } else if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  }
  // Ten characters are enough for the largest address in decimal, 4294967295.
  if (text.empty() || text.size() > 10) return false;
  const std::string digits(text);
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(digits.c_str(), &end, base);
  // strtoull would accept a sign and negate "-1" into a huge value, and it stops quietly at the
  // first foreign character; hence the tests on digits[0] and *end.
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull || digits[0] == '-' || digits[0] == '+') {
    return false;
  }
  value = static_cast<uint32_t>(v);
  return true;
}

bool WriteFile(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closed before the final test because buffered bytes may only reach the disk now, and a full
  // disk would otherwise go unnoticed.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

// Reads the whole command line first, since options may follow the source name, then assembles and
// writes the files. A repeated option replaces its earlier value, except -I, which adds a folder.
int main(int argc, char** argv) {
  veldasm::TAssemblerOptions options;
  std::string source, output, listing, symbols;
  bool raw = false, no_symbols = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return EXIT_OK;
    } else if (arg == "--version") {
      std::printf("veldasm %s\n", VELDHOST_VERSION);
      return EXIT_OK;
    } else if (arg == "-o" || arg == "-I") {
      if (i + 1 == argc) return BadUse(std::string(arg) + " needs a value");
      // The next argument is taken as it is, even if it begins with a dash.
      const std::string value = argv[++i];
      if (value.empty()) return BadUse(std::string(arg) + " needs a value");
      if (arg == "-o") {
        output = value;
      } else {
        options.IncludeDirs.push_back(value);
      }
    } else if (arg.starts_with("-I") && arg.size() > 2) {
      options.IncludeDirs.emplace_back(arg.substr(2));
    } else if (arg.starts_with("--listing=")) {
      listing = arg.substr(10);
      if (listing.empty()) return BadUse("--listing needs a file name");
      options.Listing = true;
    } else if (arg.starts_with("--symbols=")) {
      symbols = arg.substr(10);
      if (symbols.empty()) return BadUse("--symbols needs a file name");
    } else if (arg == "--no-symbols") {
      no_symbols = true;
    } else if (arg == "--raw") {
      raw = true;
    } else if (arg.starts_with("--origin=")) {
      if (!ParseAddress(arg.substr(9), options.Origin) || options.Origin % 4 != 0) {
        return BadUse("--origin needs a word-aligned address, decimal, #hex or 0x hex");
      }
    } else if (arg.starts_with("-") && arg != "-") {
      return BadUse("unknown option " + std::string(arg));
    } else if (!source.empty()) {
      return BadUse("only one source file may be given");
    } else {
      source = arg;
    }
  }
  if (source.empty()) return BadUse("no source file given");
  // Waits for the end of the loop because --raw may come last: prog.s gives prog.bin with it and
  // prog.btl without.
  if (output.empty()) output = veldasm::ReplaceExtension(source, raw ? ".bin" : ".btl");

  // Has to precede the default below, which fills symbols in and would hide whether the user named
  // a file.
  if (!symbols.empty() && no_symbols)
    return BadUse("--symbols and --no-symbols exclude each other");
  // Follows the output's name, not the source's: -o out/a.btl puts the symbols in out/a.sym.
  if (symbols.empty() && !no_symbols) symbols = veldasm::ReplaceExtension(output, ".sym");

  const veldasm::TAssembly program = veldasm::Assemble(source, options);
  // Returns before any file is opened for writing, so source errors leave earlier outputs as they
  // were.
  if (!program.Ok) {
    for (const std::string& e : program.Errors) std::fprintf(stderr, "%s\n", e.c_str());
    return EXIT_SOURCE_ERROR;
  }
  // A copy, because MakeBootFile clears its output before it reads program.Image. With --raw it is
  // written unchanged, and the checks on memory and bootstrap space do not apply.
  std::vector<uint8_t> bytes = program.Image;
  if (!raw) {
    std::string error;
    if (!veldasm::MakeBootFile(program, bytes, error)) {
      std::fprintf(stderr, "%s: %s\n", source.c_str(), error.c_str());
      // A program that cannot be booted counts as a source error, not an output error.
      return EXIT_SOURCE_ERROR;
    }
  }
  // The files are written one after another, and a failure leaves those already written in place.
  if (!WriteFile(output, bytes.data(), bytes.size())) {
    std::fprintf(stderr, "veldasm: cannot write %s\n", output.c_str());
    return EXIT_OUTPUT_ERROR;
  }
  if (!listing.empty() && !WriteFile(listing, program.Listing.data(), program.Listing.size())) {
    std::fprintf(stderr, "veldasm: cannot write %s\n", listing.c_str());
    return EXIT_OUTPUT_ERROR;
  }
  // Empty at this point only with --no-symbols.
  if (!symbols.empty()) {
    const std::string text = veldasm::SymbolText(program);
    if (!WriteFile(symbols, text.data(), text.size())) {
      std::fprintf(stderr, "veldasm: cannot write %s\n", symbols.c_str());
      return EXIT_OUTPUT_ERROR;
    }
  }
  return EXIT_OK;
}
