#include "platform/console/termkeys.h"

#include <cstring>

#include "platform/window/keyboard.h"

namespace {

constexpr uint8_t ESC = 0x1B;

// Bytes that are keys of their own rather than the character a key types.
struct TByteKey {
  uint8_t Byte;
  uint8_t VirtualKey;
  bool Control;
};
constexpr TByteKey BYTE_KEYS[] = {
    // byte  key          control
    {0x0D, VK_RETURN, false},
    {0x0A, VK_RETURN, false},  // a terminal in canonical mode sends Enter
                               // as LF
    {0x7F, VK_BACK, false},
    {0x08, VK_BACK, false},
    {0x09, VK_TAB, false},
    {0x1B, VK_ESCAPE, false},
    {0x00, '2', true},  // Control+Space and Control+@ send NUL
};

// The sequences ESC INTRODUCER [NUMBER] [; MODIFIER] FINAL. Number 0: none, or 1, before a
// modifier. The modifier parameter is 1 + (1 Shift, 2 Alt, 4 Control, 8 Meta as Alt).
struct TSequenceKey {
  const char* Introducer;
  int Number;
  char Final;
  uint8_t VirtualKey;
  bool Shift;
};
constexpr TSequenceKey SEQUENCE_KEYS[] = {
    // intro  number final key         shift
    {"[", 0, 'A', VK_UP, false},     {"[", 0, 'B', VK_DOWN, false},
    {"[", 0, 'C', VK_RIGHT, false},  {"[", 0, 'D', VK_LEFT, false},
    {"[", 0, 'H', VK_HOME, false},   {"[", 0, 'F', VK_END, false},
    {"[", 0, 'P', VK_F1, false},     {"[", 0, 'Q', VK_F2, false},
    {"[", 0, 'R', VK_F3, false},     {"[", 0, 'S', VK_F4, false},
    {"[", 0, 'Z', VK_TAB, true},     {"[", 1, '~', VK_HOME, false},
    {"[", 2, '~', VK_INSERT, false}, {"[", 3, '~', VK_DELETE, false},
    {"[", 4, '~', VK_END, false},    {"[", 5, '~', VK_PRIOR, false},
    {"[", 6, '~', VK_NEXT, false},   {"[", 7, '~', VK_HOME, false},
    {"[", 8, '~', VK_END, false},    {"[", 11, '~', VK_F1, false},
    {"[", 12, '~', VK_F2, false},    {"[", 13, '~', VK_F3, false},
    {"[", 14, '~', VK_F4, false},    {"[", 15, '~', VK_F5, false},
    {"[", 17, '~', VK_F6, false},    {"[", 18, '~', VK_F7, false},
    {"[", 19, '~', VK_F8, false},    {"[", 20, '~', VK_F9, false},
    {"[", 21, '~', VK_F10, false},   {"[", 23, '~', VK_F11, false},
    {"[", 24, '~', VK_F12, false},   {"[[", 0, 'A', VK_F1, false},
    {"[[", 0, 'B', VK_F2, false},    {"[[", 0, 'C', VK_F3, false},
    {"[[", 0, 'D', VK_F4, false},    {"[[", 0, 'E', VK_F5, false},
    {"O", 0, 'A', VK_UP, false},     {"O", 0, 'B', VK_DOWN, false},
    {"O", 0, 'C', VK_RIGHT, false},  {"O", 0, 'D', VK_LEFT, false},
    {"O", 0, 'H', VK_HOME, false},   {"O", 0, 'F', VK_END, false},
    {"O", 0, 'P', VK_F1, false},     {"O", 0, 'Q', VK_F2, false},
    {"O", 0, 'R', VK_F3, false},     {"O", 0, 'S', VK_F4, false},
    {"O", 0, 'M', VK_RETURN, false},
};

bool KeyForByte(uint8_t b, TKeyStroke& stroke) {
  for (const TByteKey& row : BYTE_KEYS)
    if (row.Byte == b) {
      stroke = TKeyStroke{};
      stroke.VirtualKey = row.VirtualKey;
      stroke.Modifiers.Control = row.Control;
      return true;
    }
  return KeyStrokeForChar(b, stroke);
}

void ApplyModifier(int modifier, TModifiers& modifiers) {
  if (modifier < 2) return;
  const int bits = modifier - 1;
  if (bits & 1) modifiers.Shift = true;
  if (bits & (2 | 8)) modifiers.Alt = true;
  if (bits & 4) modifiers.Control = true;
}

// ESC, the introducer at bytes[1..], parameters, a final byte. Returns Incomplete while the final
// byte has not come.
TTerminalDecode DecodeSequence(std::span<const uint8_t> bytes, bool complete, TKeyStroke& stroke,
                               size_t& consumed) {
  const char* introducer = bytes[1] == 'O' ? "O" : "[";
  size_t k = 2;
  if (bytes[1] == '[' && bytes.size() > 2 && bytes[2] == '[') {
    introducer = "[[";
    k = 3;
  }
  int params[2] = {-1, -1};
  int index = 0;
  for (; k < bytes.size() && bytes[k] >= 0x30 && bytes[k] <= 0x3F; ++k) {
    const uint8_t c = bytes[k];
    if (c == ';') {
      index = index < 1 ? index + 1 : 2;
    } else if (c >= '0' && c <= '9' && index < 2) {
      int& p = params[index];
      p = (p < 0 ? 0 : p) * 10 + (c - '0');
      if (p > 9999) p = 9999;
    }
  }
  const bool linux_function_key = std::strcmp(introducer, "[[") == 0;
  if (k >= bytes.size() || (!linux_function_key && (bytes[k] < 0x40 || bytes[k] > 0x7E))) {
    if (k < bytes.size() || complete) {
      // Not a sequence after all: the ESC is the Esc key, the rest are characters.
      stroke = TKeyStroke{};
      stroke.VirtualKey = VK_ESCAPE;
      consumed = 1;
      return TTerminalDecode::Key;
    }
    return TTerminalDecode::Incomplete;
  }
  consumed = k + 1;
  const char final = static_cast<char>(bytes[k]);
  int number = params[0];
  int modifier = params[1];
  // ESC O 5 A: some terminals put the modifier where the number goes.
  if (introducer[0] == 'O' && modifier < 0) {
    modifier = number;
    number = -1;
  }
  for (const TSequenceKey& row : SEQUENCE_KEYS) {
    if (row.Final != final || std::strcmp(row.Introducer, introducer) != 0) continue;
    const bool number_matches =
        row.Number == 0 ? (number < 0 || number == 1) : number == row.Number;
    if (!number_matches) continue;
    stroke = TKeyStroke{};
    stroke.VirtualKey = row.VirtualKey;
    stroke.Modifiers.Shift = row.Shift;
    ApplyModifier(modifier, stroke.Modifiers);
    return TTerminalDecode::Key;
  }
  return TTerminalDecode::Skip;
}

}  // namespace

TTerminalDecode DecodeTerminalKey(std::span<const uint8_t> bytes, bool complete, TKeyStroke& stroke,
                                  size_t& consumed) {
  consumed = 0;
  if (bytes.empty()) return TTerminalDecode::Incomplete;
  const uint8_t b = bytes[0];
  if (b != ESC) {
    consumed = 1;
    return KeyForByte(b, stroke) ? TTerminalDecode::Key : TTerminalDecode::Skip;
  }
  if (bytes.size() == 1) {
    if (!complete) return TTerminalDecode::Incomplete;
    KeyForByte(ESC, stroke);
    consumed = 1;
    return TTerminalDecode::Key;
  }
  if (bytes[1] == '[' || bytes[1] == 'O') {
    if (bytes.size() == 2 && !complete) return TTerminalDecode::Incomplete;
    if (bytes.size() > 2) return DecodeSequence(bytes, complete, stroke, consumed);
  }
  // ESC and a character: Alt with that key. ESC ESC is the Esc key, then whatever follows.
  if (bytes[1] != ESC && KeyForByte(bytes[1], stroke)) {
    stroke.Modifiers.Alt = true;
    consumed = 2;
    return TTerminalDecode::Key;
  }
  KeyForByte(ESC, stroke);
  consumed = 1;
  return TTerminalDecode::Key;
}
