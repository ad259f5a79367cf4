/*
 * Answers the compiler's basic questions about types: whether one is an integer, how many bytes a
 * scalar takes, whether two agree, and how one is spelled in a message. SameType and TypeName both
 * descend into the items of a channel's unnamed protocol, while a named protocol is settled by its
 * name alone. None of the functions keeps state or reports errors, so they can be called in any
 * order.
 */
#include "compiler/ast.h"

namespace veldocc {

bool IsInteger(TBase b) {
  return b == TBase::INT || b == TBase::BYTE || b == TBase::INT16 || b == TBase::INT32 ||
         b == TBase::INT64;
}

// INT16 falls to the default and takes a whole word of 4 bytes, as a channel does; only BYTE and
// BOOL are packed into single bytes.
int ScalarBytes(TBase b) {
  switch (b) {
    case TBase::BYTE:
    case TBase::BOOL: return 1;
    case TBase::INT64: return 8;
    case TBase::TIMER: return 0;
    default: return 4;
  }
}

// A negative dimension is open and agrees with any size, so the relation does not carry over:
// [4]INT and [5]INT each match []INT but not each other.
bool SameType(const TType& a, const TType& b) {
  // A type already in error matches everything, so one mistake does not cause a second, false
  // mismatch.
  if (a.IsError() || b.IsError()) return true;
  if (a.Base != b.Base || a.Dims.size() != b.Dims.size()) return false;
  for (size_t i = 0; i < a.Dims.size(); ++i)
    if (a.Dims[i] >= 0 && b.Dims[i] >= 0 && a.Dims[i] != b.Dims[i]) return false;
  // When either channel has no protocol recorded, the comparison is skipped and the two count as
  // the same.
  if (a.Base == TBase::CHAN && a.Protocol && b.Protocol) {
    // One name is enough to decide: a named protocol never equals an unnamed one, even with
    // identical items.
    if (!a.Protocol->Name.empty() || !b.Protocol->Name.empty())
      return a.Protocol->Name == b.Protocol->Name;
    if (a.Protocol->Items.size() != b.Protocol->Items.size()) return false;
    for (size_t i = 0; i < a.Protocol->Items.size(); ++i)
      if (!SameType(a.Protocol->Items[i], b.Protocol->Items[i])) return false;
  }
  return true;
}

std::string TypeName(const TType& t) {
  std::string s;
  for (int64_t d : t.Dims) s += d >= 0 ? Numbered("[", d) + "]" : "[]";
  switch (t.Base) {
    case TBase::INT: return s + "INT";
    case TBase::BYTE: return s + "BYTE";
    case TBase::BOOL: return s + "BOOL";
    case TBase::INT16: return s + "INT16";
    case TBase::INT32: return s + "INT32";
    case TBase::INT64: return s + "INT64";
    case TBase::TIMER: return s + "TIMER";
    case TBase::CHAN: {
      s += "CHAN OF ";
      if (!t.Protocol) return s + "?";
      if (!t.Protocol->Name.empty()) return s + t.Protocol->Name;
      // Only the first item of an unnamed protocol is spelled out.
      return s + (t.Protocol->Items.empty() ? "?" : TypeName(t.Protocol->Items[0]));
    }
    default: return s + "?";
  }
}

}  // namespace veldocc
