// The assembler source of the run-time routines (code) and of their storage (reserved blocks,
// which go last so that they stay out of the boot file).
#pragma once

namespace veldocc {

// The routines' workspace need below their caller's W, in words.
constexpr int RUNTIME_NEED = 40;

const char* RuntimeSource();
const char* RuntimeData();

}  // namespace veldocc
