// Random source text through every stage of the compiler, with the io library and a library
// made of the same bytes to #USE, and what it generates through the assembler and the boot
// file writer: errors are fine; crashes, hangs, sanitizer reports and generated code that does
// not assemble are not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "compiler/checker.h"
#include "compiler/codegen.h"
#include "compiler/lexer.h"
#include "compiler/parser.h"
#include "tools/veldasm/assembler.h"
#include "tools/veldasm/bootfile.h"

namespace {

const std::string& IoLibrary() {
  static const std::string text = [] {
    std::ifstream in(VELDOCC_IO_LIBRARY, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  veldocc::TDiagnostics diags;
  const int file = diags.AddFile("main.occ", text);
  std::set<std::string> used;
  veldocc::TUseLoader loader = [&](const std::string& name, const veldocc::TPos& pos,
                                   std::vector<std::unique_ptr<veldocc::TDecl>>& decls) {
    const std::string* lib = name == "io" ? &IoLibrary() : name == "self" ? &text : nullptr;
    if (lib == nullptr) {
      diags.Error(pos, "library \"" + name + "\" not found");
      return;
    }
    if (!used.insert(name).second) return;
    const int f = diags.AddFile(name + ".occ", *lib);
    veldocc::Parse(veldocc::Lex(*lib, f, diags), diags, loader, decls);
  };
  veldocc::TProgram program;
  veldocc::Parse(veldocc::Lex(text, file, diags), diags, loader, program.Decls);
  veldocc::TCheckedProgram checked;
  if (!diags.Full()) veldocc::Check(program, diags, checked);
  if (diags.Failed()) return 0;
  const std::string assembly = veldocc::Generate(program, checked, diags);
  if (diags.Failed()) return 0;

  veldasm::TAssemblerOptions options;
  options.Listing = true;
  options.ReadFile = [&assembly](const std::string& path) -> std::optional<std::string> {
    if (path == "main.s") return assembly;
    return std::nullopt;
  };
  const veldasm::TAssembly assembled = veldasm::Assemble("main.s", options);
  if (!assembled.Ok) std::abort();  // the compiler wrote code its own assembler refuses
  std::vector<uint8_t> boot;
  std::string error;
  veldasm::MakeBootFile(assembled, boot, error);
  return 0;
}
