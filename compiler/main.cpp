// veldocc: compiles a program in the transputer's parallel language into a boot file, through
// the assembler.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/compile.h"
#include "tools/veldasm/bootfile.h"
#include "version.h"

namespace {

// These numbers are repeated in USAGE, so the two must change together. A source or network file
// that cannot be read also ends with EXIT_SOURCE_ERROR.
constexpr int EXIT_OK = 0;
constexpr int EXIT_SOURCE_ERROR = 1;
constexpr int EXIT_BAD_COMMAND_LINE = 5;
constexpr int EXIT_OUTPUT_ERROR = 6;
// Sources larger than this are refused rather than read.
constexpr std::streamsize MAX_SOURCE_BYTES = 64 << 20;

constexpr const char* USAGE =
    "usage: veldocc [-I DIR]... [-o OUT.btl] [--listing=FILE] [--network=FILE] FILE.occ\n"
    "       veldocc --help | --version\n"
    "Compiles FILE.occ into a boot file (OUT.btl, by default FILE.btl) for\n"
    "veldhost --link=exec:veldnet. #USE \"NAME\" reads NAME.occ from the source's folder, the\n"
    "-I folders, then the installed library (\"io\" among others). --listing writes the\n"
    "assembler's listing of the generated code. --network names the network file (as\n"
    "veldnet's) that the program's PROCESSORs and PLACEd channels must fit; processor 0's boot\n"
    "file then boots every other processor through the links.\n"
    "Exit status: 0 a boot file was written, 1 errors in the source (each as\n"
    "FILE:LINE:COL: message), 5 a bad command line, 6 an output file that cannot be written.\n";

int BadUse(const std::string& message) {
  std::fprintf(stderr, "veldocc: %s\n", message.c_str());
  std::fputs(USAGE, stderr);
  return EXIT_BAD_COMMAND_LINE;
}

// False covers a file that cannot be opened or read and one longer than MAX_SOURCE_BYTES; main
// prints the same message for each. An empty file counts as read and gives an empty text.
bool ReadWhole(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  if (!in.good() && !in.eof()) return false;
  text = s.str();
  return text.size() <= static_cast<size_t>(MAX_SOURCE_BYTES);
}

bool WriteFile(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes the buffer, so a write that fails only then, as on a full disk, still shows in
  // the stream's state below.
  out.close();
  return static_cast<bool>(out);
}

// "a/b.occ" gives "a", a bare "b.occ" gives ".", and "/b.occ" gives an empty string, to which
// "/name" can still be appended to make a path from the root.
std::string Folder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Where the installed library lies: beside the program (share/veldhost/veldocc under its
// prefix), or in the source tree the program was built from.
std::vector<std::string> LibraryFolders() {
  std::vector<std::string> dirs;
  char buf[4096];
  // readlink adds no terminating zero, so one byte of buf is held back for it. When the call fails
  // n is -1, and only the folder built into the program is returned.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = '\0';
    const std::string exe_dir = Folder(buf);
    dirs.push_back(exe_dir + "/../share/veldhost/veldocc");
    dirs.push_back(exe_dir + "/veldocc-lib");
  }
  dirs.emplace_back(VELDOCC_SOURCE_LIBRARY);
  return dirs;
}

}  // namespace

// The command line is read to its end before any file is touched. Options may stand before or
// after the source; a later -o replaces an earlier one, while each -I adds a folder.
int main(int argc, char** argv) {
  std::vector<std::string> include_dirs;
  std::string source, output, listing, network_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return EXIT_OK;
    } else if (arg == "--version") {
      std::printf("veldocc %s\n", VELDHOST_VERSION);
      return EXIT_OK;
    } else if (arg == "-o" || arg == "-I") {
      // The next argument is taken as the value whatever it looks like, so "-o -x" names an output
      // file "-x".
      if (i + 1 == argc) return BadUse(std::string(arg) + " needs a value");
      const std::string value = argv[++i];
      if (value.empty()) return BadUse(std::string(arg) + " needs a value");
      if (arg == "-o")
        output = value;
      else
        include_dirs.push_back(value);
    } else if (arg.starts_with("-I") && arg.size() > 2) {
      include_dirs.emplace_back(arg.substr(2));
    } else if (arg.starts_with("--listing=")) {
      // "--listing=" and "--network=" are both ten characters long, hence the 10 in each substr.
      listing = arg.substr(10);
      if (listing.empty()) return BadUse("--listing needs a file name");
    } else if (arg.starts_with("--network=")) {
      network_file = arg.substr(10);
      if (network_file.empty()) return BadUse("--network needs a file name");
    } else if (arg.starts_with("-") && arg != "-") {
      // A lone "-" is not refused here: it falls through and is taken as a source file name.
      return BadUse("unknown option " + std::string(arg));
    } else if (!source.empty()) {
      return BadUse("only one source file may be given");
    } else {
      source = arg;
    }
  }
  if (source.empty()) return BadUse("no source file given");
  // This waits until the loop is over because -o may follow the source name.
  if (output.empty()) output = veldasm::ReplaceExtension(source, ".btl");

  std::string text;
  if (!ReadWhole(source, text)) {
    std::fprintf(stderr, "veldocc: cannot read %s\n", source.c_str());
    return EXIT_SOURCE_ERROR;
  }
  veldocc::TCompileOptions options;
  options.IncludeDirs = include_dirs;
  options.LibraryDirs = LibraryFolders();
  options.Listing = !listing.empty();
  if (!network_file.empty()) {
    options.NetworkPath = network_file;
    if (!ReadWhole(network_file, options.NetworkText)) {
      std::fprintf(stderr, "veldocc: cannot read %s\n", network_file.c_str());
      return EXIT_SOURCE_ERROR;
    }
    // An empty network file would otherwise look the same as no --network at all, where
    // NetworkText stays empty.
    if (options.NetworkText.empty()) options.NetworkText = "\n";
  }
  const veldocc::TCompileResult result = veldocc::Compile(source, text, options);
  if (!result.Ok) {
    // No output file has been opened yet, so after a source error the boot file of an earlier run
    // is still there unchanged.
    std::fputs(result.Errors.c_str(), stderr);
    return EXIT_SOURCE_ERROR;
  }
  const std::vector<uint8_t>& boot = result.Boot;
  if (!WriteFile(output, boot.data(), boot.size())) {
    std::fprintf(stderr, "veldocc: cannot write %s\n", output.c_str());
    return EXIT_OUTPUT_ERROR;
  }
  // The symbol file goes beside the boot file, where the server finds it to name addresses in a
  // post-mortem.
  const std::string symbols = veldasm::ReplaceExtension(output, ".sym");
  // The name follows the output, not the source: "-o out/a.btl" puts the symbols in out/a.sym. A
  // failure here leaves the boot file already written.
  if (!WriteFile(symbols, result.Symbols.data(), result.Symbols.size())) {
    std::fprintf(stderr, "veldocc: cannot write %s\n", symbols.c_str());
    return EXIT_OUTPUT_ERROR;
  }
  if (!listing.empty() && !WriteFile(listing, result.Listing.data(), result.Listing.size())) {
    std::fprintf(stderr, "veldocc: cannot write %s\n", listing.c_str());
    return EXIT_OUTPUT_ERROR;
  }
  return EXIT_OK;
}
