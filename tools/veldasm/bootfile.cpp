/*
 * Builds what a transputer takes in from its boot link: a length byte, a bootstrap, then the
 * program's image. The bootstrap is kept as source text and assembled anew for each program,
 * because load address, image size and workspace are constants in its code. Once running, it
 * resets scheduler, links and clocks, reads SIZE bytes to LOAD, fills three words at WORKSPACE and
 * jumps to LOAD. MakeBootFile does not look at program.Ok, so the caller checks it first.
 */
#include "tools/veldasm/bootfile.h"

#include <string>

namespace veldasm {
namespace {

// The length travels in the single control byte, so it cannot exceed 255.
constexpr size_t MAX_BOOTSTRAP_BYTES = 255;
// The bootstrap's own workspace: W after its first ajw, which must clear its code and stay
// below the program's origin with the five scheduler words under it.
constexpr uint32_t BOOTSTRAP_WORKSPACE_WORDS = 16;

// Started by the processor at MemStart, low priority, W just above this code, C = the boot
// link's input channel.
constexpr const char* BOOTSTRAP_SOURCE = R"(
start:  ajw     16              ; clear of this code (BOOTSTRAP_WORKSPACE_WORDS)
        stl     0
        stl     0
        stl     0               ; W@0: the boot link's input channel (C at entry)
        mint
        sthf
        mint
        stlf                    ; both run queues empty
        mint
        stl     1               ; NotProcess.p, also the address of the first link channel word
        ldl 1
        ldl 1
        stnl 0                  ; link 0..3 output, link 0..3 input, event, both timer queues
        ldl 1
        ldl 1
        stnl 1
        ldl 1
        ldl 1
        stnl 2
        ldl 1
        ldl 1
        stnl 3
        ldl 1
        ldl 1
        stnl 4
        ldl 1
        ldl 1
        stnl 5
        ldl 1
        ldl 1
        stnl 6
        ldl 1
        ldl 1
        stnl 7
        ldl 1
        ldl 1
        stnl 8
        ldl 1
        ldl 1
        stnl 9
        ldl 1
        ldl 1
        stnl 10
        ldc     0
        sttimer                 ; both clocks run from 0
        testerr                 ; Error clear
        clrhalterr
        ldc     WORKSPACE
        stl     2
        ldc     SIZE
        cj      .loaded
        ldc     LOAD
        ldl     0
        ldc     SIZE
        in                      ; the program, from the boot link
.loaded:
        ldl     0
        ldl     2
        stnl    0               ; program's W@0: the boot link
        ldc     SIZE
        ldl     2
        stnl    1               ; W@1: the image size
        ldc     end - start
        ldl     2
        stnl    2               ; W@2: this bootstrap's size
        ldl     2
        gajw
        ldc     LOAD
        gcall
end:
)";

}  // namespace

bool MakeBootFile(const TAssembly& program, std::vector<uint8_t>& boot, std::string& error) {
  const uint64_t end = uint64_t{program.Origin} + program.Image.size() + program.ReservedBytes;
  // Rounded up to a word before the stack is added: an end of 0x8000017A becomes 0x8000017C, and
  // with 4096 stack bytes W is 0x8000117C. The sums are 64-bit so that the test below sees an
  // overflow instead of a wrapped address.
  const uint64_t workspace = ((end + 3) & ~uint64_t{3}) + program.StackBytes;
  if (workspace + 12 > 0xFFFFFFFFull) {
    error = "the program and its stack run past the end of memory";
    return false;
  }
  TAssemblerOptions options;
  options.Origin = MEM_START;
  options.Defines = {{"LOAD", program.Origin},
                     {"SIZE", static_cast<int64_t>(program.Image.size())},
                     {"WORKSPACE", static_cast<int64_t>(workspace)}};
  // Whatever path is asked for, the built-in text comes back; "bootstrap" only serves as the file
  // name in messages.
  options.ReadFile = [](const std::string&) { return std::string(BOOTSTRAP_SOURCE); };
  const TAssembly bootstrap = Assemble("bootstrap", options);
  if (!bootstrap.Ok) {
    error = bootstrap.Errors.empty() ? "the bootstrap does not assemble" : bootstrap.Errors[0];
    return false;
  }
  const size_t n = bootstrap.Image.size();
  // Its workspace (16 words above the end of its code, rounded up, with locals 0..2 above and
  // the scheduler's five words below) must lie under the program.
  const uint64_t bootstrap_w = ((MEM_START + n + 3) & ~uint64_t{3}) + 4 * BOOTSTRAP_WORKSPACE_WORDS;
  // Control bytes 0 and 1 mean poke and peek to a transputer, hence at least 2. With the default
  // origin 0x80000170 the workspace test allows 180 bytes of code: 0x80000124 + 64 + 12 is exactly
  // the origin.
  if (n < 2 || n > MAX_BOOTSTRAP_BYTES || bootstrap_w + 12 > program.Origin) {
    error = "the program's origin leaves no room for the bootstrap below it";
    return false;
  }
  // boot is untouched on failure. It must not be program.Image itself, which is still read after
  // this clear.
  boot.clear();
  boot.push_back(static_cast<uint8_t>(n));
  boot.insert(boot.end(), bootstrap.Image.begin(), bootstrap.Image.end());
  boot.insert(boot.end(), program.Image.begin(), program.Image.end());
  return true;
}

std::string ReplaceExtension(const std::string& path, const std::string& extension) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: "a.b/prog" gains the extension and keeps
  // "a.b".
  const bool has_one = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (has_one ? path.substr(0, dot) : path) + extension;
}

}  // namespace veldasm
