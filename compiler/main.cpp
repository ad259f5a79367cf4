// veldocc: compiles a program in the transputer's parallel language into a boot file, through
// the assembler.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/checker.h"
#include "compiler/codegen.h"
#include "compiler/lexer.h"
#include "compiler/parser.h"
#include "tools/veldasm/assembler.h"
#include "tools/veldasm/bootfile.h"
#include "version.h"

namespace {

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
  out.close();
  return static_cast<bool>(out);
}

std::string Folder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Where the installed library lies: beside the program (share/veldhost/veldocc under its
// prefix), or in the source tree the program was built from.
std::vector<std::string> LibraryFolders() {
  std::vector<std::string> dirs;
  char buf[4096];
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
      listing = arg.substr(10);
      if (listing.empty()) return BadUse("--listing needs a file name");
    } else if (arg.starts_with("--network=")) {
      network_file = arg.substr(10);
      if (network_file.empty()) return BadUse("--network needs a file name");
    } else if (arg.starts_with("-") && arg != "-") {
      return BadUse("unknown option " + std::string(arg));
    } else if (!source.empty()) {
      return BadUse("only one source file may be given");
    } else {
      source = arg;
    }
  }
  if (source.empty()) return BadUse("no source file given");
  if (output.empty()) {
    const size_t slash = source.find_last_of('/');
    const size_t dot = source.find_last_of('.');
    output = (dot != std::string::npos && (slash == std::string::npos || dot > slash)
                  ? source.substr(0, dot)
                  : source) +
             ".btl";
  }

  veldocc::TDiagnostics diags;
  std::string text;
  if (!ReadWhole(source, text)) {
    std::fprintf(stderr, "veldocc: cannot read %s\n", source.c_str());
    return EXIT_SOURCE_ERROR;
  }
  const int file = diags.AddFile(source, text);
  std::set<std::string> used;
  const std::vector<std::string> library = LibraryFolders();
  veldocc::TUseLoader loader;
  int use_depth = 0;
  loader = [&](const std::string& name, const veldocc::TPos& pos,
               std::vector<std::unique_ptr<veldocc::TDecl>>& decls) {
    std::vector<std::string> dirs = {Folder(diags.File(pos.File).Path)};
    dirs.insert(dirs.end(), include_dirs.begin(), include_dirs.end());
    dirs.insert(dirs.end(), library.begin(), library.end());
    const std::string file_name = name.ends_with(".occ") ? name : name + ".occ";
    if (name.empty() || name.find('/') != std::string::npos) {
      diags.Error(pos, "a library is named without a folder");
      return;
    }
    for (const std::string& dir : dirs) {
      const std::string path = dir + "/" + file_name;
      std::string lib;
      if (!ReadWhole(path, lib)) continue;
      if (!used.insert(file_name).second) return;  // already in the program
      if (++use_depth > 16) {
        diags.Error(pos, "libraries use each other too deeply");
        --use_depth;
        return;
      }
      const int f = diags.AddFile(path, lib);
      const std::vector<veldocc::TToken> tokens = veldocc::Lex(lib, f, diags);
      veldocc::Parse(tokens, diags, loader, decls);
      --use_depth;
      return;
    }
    diags.Error(pos, "library \"" + name + "\" not found");
  };

  veldocc::TProgram program;
  const std::vector<veldocc::TToken> tokens = veldocc::Lex(text, file, diags);
  veldocc::Parse(tokens, diags, loader, program.Decls);
  veldocc::TCheckedProgram checked;
  // The checks run after syntax errors too (the parser drops what it could not read), so that
  // one run reports every independent error.
  if (!diags.Full()) veldocc::Check(program, diags, checked);
  std::string assembly;
  transputer::TNetworkConfig network;
  veldocc::TGenerateOptions generate;
  if (!network_file.empty()) {
    std::string net_text;
    if (!ReadWhole(network_file, net_text)) {
      std::fprintf(stderr, "veldocc: cannot read %s\n", network_file.c_str());
      return EXIT_SOURCE_ERROR;
    }
    const std::string net_error = transputer::ParseNetwork(net_text, &network);
    if (!net_error.empty()) {
      std::fprintf(stderr, "%s:%s\n", network_file.c_str(), net_error.c_str());
      return EXIT_SOURCE_ERROR;
    }
    generate.Network = &network;
  }
  generate.Build = [&](const std::string& processor_source, std::vector<uint8_t>& boot,
                       std::string& error) {
    const std::string path = output + ".processor.s";
    veldasm::TAssemblerOptions o;
    o.ReadFile = [&](const std::string& p) -> std::optional<std::string> {
      if (p == path) return processor_source;
      return std::nullopt;
    };
    const veldasm::TAssembly a = veldasm::Assemble(path, o);
    if (!a.Ok) {
      error = "internal error: the generated code does not assemble";
      for (const std::string& e : a.Errors) error += "\n" + e;
      return false;
    }
    return veldasm::MakeBootFile(a, boot, error);
  };
  if (!diags.Failed()) assembly = veldocc::Generate(program, checked, diags, generate);
  if (diags.Failed()) {
    std::fputs(diags.Text().c_str(), stderr);
    return EXIT_SOURCE_ERROR;
  }

  const std::string asm_path = output + ".s";
  veldasm::TAssemblerOptions options;
  options.Listing = !listing.empty();
  options.ReadFile = [&](const std::string& path) -> std::optional<std::string> {
    if (path == asm_path) return assembly;
    return std::nullopt;
  };
  const veldasm::TAssembly assembled = veldasm::Assemble(asm_path, options);
  if (!assembled.Ok) {
    std::fprintf(stderr, "%s: internal error: the generated code does not assemble\n",
                 source.c_str());
    for (const std::string& e : assembled.Errors) std::fprintf(stderr, "%s\n", e.c_str());
    return EXIT_SOURCE_ERROR;
  }
  std::vector<uint8_t> boot;
  std::string error;
  if (!veldasm::MakeBootFile(assembled, boot, error)) {
    std::fprintf(stderr, "%s: %s\n", source.c_str(), error.c_str());
    return EXIT_SOURCE_ERROR;
  }
  if (!WriteFile(output, boot.data(), boot.size())) {
    std::fprintf(stderr, "veldocc: cannot write %s\n", output.c_str());
    return EXIT_OUTPUT_ERROR;
  }
  if (!listing.empty() && !WriteFile(listing, assembled.Listing.data(), assembled.Listing.size())) {
    std::fprintf(stderr, "veldocc: cannot write %s\n", listing.c_str());
    return EXIT_OUTPUT_ERROR;
  }
  return EXIT_OK;
}
