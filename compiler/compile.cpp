/*
 * Runs a whole compilation in memory: the text is lexed and parsed, with libraries pulled in
 * during parsing, then checked, fitted to the network, turned into assembler source and assembled
 * into a boot file. Compile drives these stages; Build does the assembling, both for the main
 * program and, through a callback given to the generator, for single processors' programs. Errors
 * in the sources gather in one TDiagnostics, while errors from the network file or the assembler
 * go straight into the result's text.
 */
#include "compiler/compile.h"

#include <fstream>
#include <set>
#include <sstream>

#include "compiler/checker.h"
#include "compiler/codegen.h"
#include "compiler/lexer.h"
#include "compiler/parser.h"
#include "tools/veldasm/assembler.h"
#include "tools/veldasm/bootfile.h"
#include "tools/veldasm/symbols.h"

namespace veldocc {

namespace {

// Libraries larger than this are refused rather than read.
constexpr size_t MAX_LIBRARY_BYTES = 64 << 20;
// How deep libraries may use each other.
constexpr int MAX_USE_DEPTH = 16;

// Gives nothing both for a file that cannot be opened and for one over MAX_LIBRARY_BYTES, so the
// library search passes over either and tries the next folder.
std::optional<std::string> HostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (text.size() > MAX_LIBRARY_BYTES) return std::nullopt;
  return text;
}

// "lib/a.occ" gives "lib" and "a.occ" gives "."; "/a.occ" gives an empty string, which still works
// because the caller adds "/" after it.
std::string Folder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Assembles generated source (named path for its errors) into a boot file.
bool Build(const std::string& path, const std::string& source, bool listing, uint32_t memory_bytes,
           std::vector<uint8_t>& boot, std::string* listing_text, std::string& error,
           std::string* symbols = nullptr) {
  veldasm::TAssemblerOptions o;
  o.Listing = listing;
  // The assembler gets the generated text from memory under the name path; a request for another
  // name finds nothing.
  o.ReadFile = [&](const std::string& p) -> std::optional<std::string> {
    if (p == path) return source;
    return std::nullopt;
  };
  const veldasm::TAssembly a = veldasm::Assemble(path, o);
  if (!a.Ok) {
    error = "internal error: the generated code does not assemble";
    for (const std::string& e : a.Errors) error += "\n" + e;
    return false;
  }
  if (listing_text) *listing_text = a.Listing;
  if (symbols) *symbols = "processor 0\n" + veldasm::SymbolText(a);
  // The program, its reserved blocks and its workspace from its origin on must fit the
  // processor's memory, which starts at MostNeg.
  const uint64_t end =
      uint64_t{a.Origin} - 0x80000000u + a.Image.size() + a.ReservedBytes + a.StackBytes;
  // With an origin of 0x80000100 and 1000 bytes of image, reserved blocks and workspace, end is
  // 256 + 1000 = 1256. A memory size of 0 means no limit.
  if (memory_bytes != 0 && end > memory_bytes) {
    error = Numbered("the program needs ", end) +
            Numbered(" bytes of memory; the network's processors have ", memory_bytes);
    return false;
  }
  return veldasm::MakeBootFile(a, boot, error);
}

}  // namespace

TCompileResult Compile(const std::string& path, const std::string& text,
                       const TCompileOptions& options) {
  TCompileResult result;
  const TReadFile read = options.ReadFile ? options.ReadFile : TReadFile(HostFile);
  TDiagnostics diags;
  const int file = diags.AddFile(path, text);
  std::set<std::string> used;
  int use_depth = 0;
  TUseLoader loader;
  // Declared before it is assigned because it hands itself to Parse: a #USE inside a library comes
  // back here.
  loader = [&](const std::string& name, const TPos& pos,
               std::vector<std::unique_ptr<TDecl>>& decls) {
    if (name.empty() || name.find('/') != std::string::npos) {
      diags.Error(pos, "a library is named without a folder");
      return;
    }
    std::vector<std::string> dirs = {Folder(diags.File(pos.File).Path)};
    dirs.insert(dirs.end(), options.IncludeDirs.begin(), options.IncludeDirs.end());
    dirs.insert(dirs.end(), options.LibraryDirs.begin(), options.LibraryDirs.end());
    const std::string file_name = name.ends_with(".occ") ? name : name + ".occ";
    for (const std::string& dir : dirs) {
      const std::string lib_path = dir + "/" + file_name;
      const std::optional<std::string> lib = read(lib_path);
      if (!lib) continue;
      // The key is the file name, not the full path, so the first copy found serves the whole
      // program. It is entered before the library is parsed, which ends a circle of two libraries
      // using each other.
      if (!used.insert(file_name).second) return;  // already in the program
      if (use_depth >= MAX_USE_DEPTH) {
        diags.Error(pos, "libraries use each other too deeply");
        return;
      }
      ++use_depth;
      const int f = diags.AddFile(lib_path, *lib);
      // Lexing finishes before Parse starts: a nested #USE adds a file, which may move the stored
      // texts that the lexer reads by reference.
      const std::vector<TToken> tokens = Lex(diags.File(f).Text, f, diags);
      Parse(tokens, diags, loader, decls);
      --use_depth;
      return;
    }
    diags.Error(pos, "library \"" + name + "\" not found");
  };

  TProgram program;
  const std::vector<TToken> tokens = Lex(diags.File(file).Text, file, diags);
  Parse(tokens, diags, loader, program.Decls);
  // The checks run after syntax errors too (the parser drops what it could not read), so that
  // one run reports every independent error.
  TCheckedProgram checked;
  if (!diags.Full()) Check(program, diags, checked);

  transputer::TNetworkConfig network;
  TGenerateOptions generate;
  if (!options.NetworkText.empty()) {
    const std::string error = transputer::ParseNetwork(options.NetworkText, &network);
    if (!error.empty()) {
      result.Errors = options.NetworkPath + ":" + error + "\n";
      return result;
    }
    generate.Network = &network;
  }
  // What does not fit the network is reported with the program's other errors.
  if (!diags.Full()) CheckNetwork(checked, diags, generate.Network);
  generate.Build = [&](const std::string& source, std::vector<uint8_t>& boot, std::string& error) {
    return Build(path + ".processor.s", source, false, network.MemoryBytes, boot, nullptr, error);
  };
  // Generate needs a program without errors, and can report errors of its own, hence the second
  // test after it.
  if (!diags.Failed()) result.Assembly = Generate(program, checked, diags, generate);
  if (diags.Failed()) {
    result.Errors = diags.Text();
    return result;
  }
  std::string error;
  const uint32_t memory = options.NetworkText.empty() ? 0 : network.MemoryBytes;
  if (!Build(path + ".s", result.Assembly, options.Listing, memory, result.Boot, &result.Listing,
             error, &result.Symbols)) {
    result.Errors = path + ": " + error + "\n";
    // A failed result carries no boot file, but keeps the assembler source for inspection.
    result.Boot.clear();
    return result;
  }
  result.Ok = true;
  return result;
}

}  // namespace veldocc
