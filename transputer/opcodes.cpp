/*
 * Holds the instruction set as one constant table and finds rows in it by mnemonic, by direct
 * function or by operation code. Mnemonics are found by a scan. Direct functions index the first
 * sixteen rows, and operation codes go through a second array that is built on first use. The
 * lookups return pointers into the table, valid for the whole run, or nullptr.
 */
#include "transputer/opcodes.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace transputer {
namespace {

constexpr TOpKind D = TOpKind::DIRECT;
constexpr TOpKind P = TOpKind::OPERATION;

// Cycle counts from the datasheet tables; where the time depends on the data the fixed part is
// given (prod b+4, shl n+2, in/out 2w+19, move 2w+8, move2d* (2p+23)r as 23).
constexpr TOpInfo OPS[] = {
    // mnemonic       kind code  cycles
    {"j", D, 0x0, 3},
    {"ldlp", D, 0x1, 1},
    {"pfix", D, 0x2, 1},
    {"ldnl", D, 0x3, 2},
    {"ldc", D, 0x4, 1},
    {"ldnlp", D, 0x5, 1},
    {"nfix", D, 0x6, 1},
    {"ldl", D, 0x7, 2},
    {"adc", D, 0x8, 1},
    {"call", D, 0x9, 7},
    {"cj", D, 0xA, 2},
    {"ajw", D, 0xB, 1},
    {"eqc", D, 0xC, 2},
    {"stl", D, 0xD, 1},
    {"stnl", D, 0xE, 2},
    {"opr", D, 0xF, 0},
    {"rev", P, 0x00, 1},
    {"lb", P, 0x01, 5},
    {"bsub", P, 0x02, 1},
    {"endp", P, 0x03, 13},
    {"diff", P, 0x04, 1},
    {"add", P, 0x05, 1},
    {"gcall", P, 0x06, 4},
    {"in", P, 0x07, 19},
    {"prod", P, 0x08, 4},
    {"gt", P, 0x09, 2},
    {"wsub", P, 0x0A, 2},
    {"out", P, 0x0B, 19},
    {"sub", P, 0x0C, 1},
    {"startp", P, 0x0D, 12},
    {"outbyte", P, 0x0E, 23},
    {"outword", P, 0x0F, 23},
    {"seterr", P, 0x10, 1},
    {"resetch", P, 0x12, 3},
    {"csub0", P, 0x13, 2},
    {"stopp", P, 0x15, 11},
    {"ladd", P, 0x16, 2},
    {"stlb", P, 0x17, 1},
    {"sthf", P, 0x18, 1},
    {"norm", P, 0x19, 5},
    {"ldiv", P, 0x1A, 35},
    {"ldpi", P, 0x1B, 2},
    {"stlf", P, 0x1C, 1},
    {"xdble", P, 0x1D, 2},
    {"ldpri", P, 0x1E, 1},
    {"rem", P, 0x1F, 37},
    {"ret", P, 0x20, 5},
    {"lend", P, 0x21, 10},
    {"ldtimer", P, 0x22, 2},
    {"testerr", P, 0x29, 2},
    {"testpranal", P, 0x2A, 2},
    {"tin", P, 0x2B, 30},
    {"div", P, 0x2C, 39},
    {"dist", P, 0x2E, 23},
    {"disc", P, 0x2F, 8},
    {"diss", P, 0x30, 4},
    {"lmul", P, 0x31, 33},
    {"not", P, 0x32, 1},
    {"xor", P, 0x33, 1},
    {"bcnt", P, 0x34, 2},
    {"lshr", P, 0x35, 3},
    {"lshl", P, 0x36, 3},
    {"lsum", P, 0x37, 3},
    {"lsub", P, 0x38, 2},
    {"runp", P, 0x39, 10},
    {"xword", P, 0x3A, 4},
    {"sb", P, 0x3B, 4},
    {"gajw", P, 0x3C, 2},
    {"savel", P, 0x3D, 4},
    {"saveh", P, 0x3E, 4},
    {"wcnt", P, 0x3F, 5},
    {"shr", P, 0x40, 2},
    {"shl", P, 0x41, 2},
    {"mint", P, 0x42, 1},
    {"alt", P, 0x43, 2},
    {"altwt", P, 0x44, 5},
    {"altend", P, 0x45, 4},
    {"and", P, 0x46, 1},
    {"enbt", P, 0x47, 8},
    {"enbc", P, 0x48, 7},
    {"enbs", P, 0x49, 3},
    {"move", P, 0x4A, 8},
    {"or", P, 0x4B, 1},
    {"csngl", P, 0x4C, 3},
    {"ccnt1", P, 0x4D, 3},
    {"talt", P, 0x4E, 4},
    {"ldiff", P, 0x4F, 3},
    {"sthb", P, 0x50, 1},
    {"taltwt", P, 0x51, 5},
    {"sum", P, 0x52, 1},
    {"mul", P, 0x53, 38},
    {"sttimer", P, 0x54, 1},
    {"stoperr", P, 0x55, 2},
    {"cword", P, 0x56, 5},
    {"clrhalterr", P, 0x57, 1},
    {"sethalterr", P, 0x58, 1},
    {"testhalterr", P, 0x59, 2},
    {"dup", P, 0x5A, 1},
    {"move2dinit", P, 0x5B, 8},
    {"move2dall", P, 0x5C, 23},
    {"move2dnonzero", P, 0x5D, 23},
    {"move2dzero", P, 0x5E, 23},
    {"unpacksn", P, 0x63, 15},
    {"postnormsn", P, 0x6C, 0},
    {"roundsn", P, 0x6D, 0},
    {"ldinf", P, 0x71, 1},
    {"fmul", P, 0x72, 35},
    {"cflerr", P, 0x73, 3},
    {"crcword", P, 0x74, 9},
    {"crcbyte", P, 0x75, 9},
    {"bitcnt", P, 0x76, 2},
    {"bitrevword", P, 0x77, 36},
    {"bitrevnbits", P, 0x78, 4},
    {"pop", P, 0x79, 1},
    {"timerdisableh", P, 0x7A, 0},
    {"timerdisablel", P, 0x7B, 0},
    {"timerenableh", P, 0x7C, 0},
    {"timerenablel", P, 0x7D, 0},
    {"ldmemstartval", P, 0x7E, 1},
    {"wsubdb", P, 0x81, 3},
    {"break", P, 0xB1, 0},
    {"clrj0break", P, 0xB2, 0},
    {"setj0break", P, 0xB3, 0},
    {"testj0break", P, 0xB4, 0},
    {"lddevid", P, 0x17C, 1},
};

// The largest code in OPS, here that of lddevid. It sizes the index below, whose array is written
// without a bounds check, so a row with a larger code needs this raised too.
constexpr uint32_t MAX_OPERATION = 0x17C;

// Index from operation code to its row (or -1), built once.
struct TOperationIndex {
  std::array<int16_t, MAX_OPERATION + 1> Row{};
  TOperationIndex() {
    Row.fill(-1);
    for (size_t i = 0; i < std::size(OPS); ++i) {
      // Direct rows are left out because their codes 0 to 15 overlap those of operations: ldc and
      // diff both have code 4, and one would overwrite the other.
      if (OPS[i].Kind == P) Row[OPS[i].Code] = static_cast<int16_t>(i);
    }
  }
};

// The index is a function-local static, so it is filled at the first call, once even if several
// threads arrive together, and is read-only afterwards.
const TOperationIndex& OperationIndex() {
  static const TOperationIndex index;
  return index;
}

// The size test comes first because std::equal reads as many characters from b as a has. The casts
// are needed as std::tolower is undefined for negative char values other than EOF.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::span<const TOpInfo> OpTable() { return OPS; }

const TOpInfo* FindOp(std::string_view mnemonic) {
  for (const TOpInfo& op : OPS) {
    if (EqualNoCase(op.Mnemonic, mnemonic)) return &op;
  }
  return nullptr;
}

// Relies on the first sixteen rows of OPS being the direct functions in the order of their codes:
// 4 gives row 4, ldc. New rows belong after them.
const TOpInfo* FindDirect(uint8_t function) { return function < 16 ? &OPS[function] : nullptr; }

// Code 5 leads to row 21, add, as sixteen direct rows and five operations come before it; 0x11 has
// no row and gives nullptr. A negative operand passed as unsigned is far above the limit and is
// turned away before the array is read.
const TOpInfo* FindOperation(uint32_t code) {
  if (code > MAX_OPERATION) return nullptr;
  int row = OperationIndex().Row[code];
  return row < 0 ? nullptr : &OPS[row];
}

}  // namespace transputer
