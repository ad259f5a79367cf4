/*
 * Translates between virtual keys, set-1 scan codes and characters by searching one table, KEYS.
 * ScanCodeOf, IsExtendedKey and ToAscii start from a virtual key; MapVirtualKey and
 * KeyStrokeForChar also search backwards and take the first row that fits, so the order of the
 * rows decides their answers. A character that no key gives travels as VK_PACKET, with the
 * character itself in place of the scan code.
 */
#include "platform/window/keyboard.h"

namespace {

// The first of the codes that carry a typed character in a VK_PACKET key message.
constexpr unsigned PACKET_SCAN_FIRST = 0x80;

// One key with its codes and the character it gives under each modifier. The characters are wider
// than a byte and signed, so that -1 for none cannot be mistaken for a character from 0 to 255.
struct TKeyRow {
  uint8_t VirtualKey;
  uint8_t ScanCode;
  bool Extended;
  int16_t Plain;    // the character without modifiers, -1 for none
  int16_t Shifted;  // with Shift
  int16_t Control;  // with Control (and Control+Shift)
};

// The grey keys come before the keypad keys that share their scan codes, so that a scan code maps
// back to the grey key. Keypad digits are the Num Lock-on keys.
constexpr TKeyRow KEYS[] = {
    // vk            scan  ext    plain  shift  control
    {VK_ESCAPE, 0x01, false, 27, 27, 27},      {'1', 0x02, false, '1', '!', -1},
    {'2', 0x03, false, '2', '@', -1},          {'3', 0x04, false, '3', '#', -1},
    {'4', 0x05, false, '4', '$', -1},          {'5', 0x06, false, '5', '%', -1},
    {'6', 0x07, false, '6', '^', 30},          {'7', 0x08, false, '7', '&', -1},
    {'8', 0x09, false, '8', '*', -1},          {'9', 0x0A, false, '9', '(', -1},
    {'0', 0x0B, false, '0', ')', -1},          {VK_OEM_MINUS, 0x0C, false, '-', '_', 31},
    {VK_OEM_PLUS, 0x0D, false, '=', '+', -1},  {VK_BACK, 0x0E, false, 8, 8, 127},
    {VK_TAB, 0x0F, false, 9, 9, -1},           {'Q', 0x10, false, 'q', 'Q', 17},
    {'W', 0x11, false, 'w', 'W', 23},          {'E', 0x12, false, 'e', 'E', 5},
    {'R', 0x13, false, 'r', 'R', 18},          {'T', 0x14, false, 't', 'T', 20},
    {'Y', 0x15, false, 'y', 'Y', 25},          {'U', 0x16, false, 'u', 'U', 21},
    {'I', 0x17, false, 'i', 'I', 9},           {'O', 0x18, false, 'o', 'O', 15},
    {'P', 0x19, false, 'p', 'P', 16},          {VK_OEM_4, 0x1A, false, '[', '{', 27},
    {VK_OEM_6, 0x1B, false, ']', '}', 29},     {VK_RETURN, 0x1C, false, 13, 13, 10},
    {VK_CONTROL, 0x1D, false, -1, -1, -1},     {'A', 0x1E, false, 'a', 'A', 1},
    {'S', 0x1F, false, 's', 'S', 19},          {'D', 0x20, false, 'd', 'D', 4},
    {'F', 0x21, false, 'f', 'F', 6},           {'G', 0x22, false, 'g', 'G', 7},
    {'H', 0x23, false, 'h', 'H', 8},           {'J', 0x24, false, 'j', 'J', 10},
    {'K', 0x25, false, 'k', 'K', 11},          {'L', 0x26, false, 'l', 'L', 12},
    {VK_OEM_1, 0x27, false, ';', ':', -1},     {VK_OEM_7, 0x28, false, '\'', '"', -1},
    {VK_OEM_3, 0x29, false, '`', '~', -1},     {VK_SHIFT, 0x2A, false, -1, -1, -1},
    {VK_OEM_5, 0x2B, false, '\\', '|', 28},    {'Z', 0x2C, false, 'z', 'Z', 26},
    {'X', 0x2D, false, 'x', 'X', 24},          {'C', 0x2E, false, 'c', 'C', 3},
    {'V', 0x2F, false, 'v', 'V', 22},          {'B', 0x30, false, 'b', 'B', 2},
    {'N', 0x31, false, 'n', 'N', 14},          {'M', 0x32, false, 'm', 'M', 13},
    {VK_OEM_COMMA, 0x33, false, ',', '<', -1}, {VK_OEM_PERIOD, 0x34, false, '.', '>', -1},
    {VK_OEM_2, 0x35, false, '/', '?', -1},     {VK_MULTIPLY, 0x37, false, '*', '*', -1},
    {VK_MENU, 0x38, false, -1, -1, -1},        {VK_SPACE, 0x39, false, ' ', ' ', ' '},
    {VK_CAPITAL, 0x3A, false, -1, -1, -1},     {VK_F1, 0x3B, false, -1, -1, -1},
    {VK_F2, 0x3C, false, -1, -1, -1},          {VK_F3, 0x3D, false, -1, -1, -1},
    {VK_F4, 0x3E, false, -1, -1, -1},          {VK_F5, 0x3F, false, -1, -1, -1},
    {VK_F6, 0x40, false, -1, -1, -1},          {VK_F7, 0x41, false, -1, -1, -1},
    {VK_F8, 0x42, false, -1, -1, -1},          {VK_F9, 0x43, false, -1, -1, -1},
    {VK_F10, 0x44, false, -1, -1, -1},         {VK_NUMLOCK, 0x45, false, -1, -1, -1},
    {VK_SCROLL, 0x46, false, -1, -1, -1},      {VK_HOME, 0x47, true, -1, -1, -1},
    {VK_UP, 0x48, true, -1, -1, -1},           {VK_PRIOR, 0x49, true, -1, -1, -1},
    {VK_SUBTRACT, 0x4A, false, '-', '-', -1},  {VK_LEFT, 0x4B, true, -1, -1, -1},
    {VK_RIGHT, 0x4D, true, -1, -1, -1},        {VK_ADD, 0x4E, false, '+', '+', -1},
    {VK_END, 0x4F, true, -1, -1, -1},          {VK_DOWN, 0x50, true, -1, -1, -1},
    {VK_NEXT, 0x51, true, -1, -1, -1},         {VK_INSERT, 0x52, true, -1, -1, -1},
    {VK_DELETE, 0x53, true, -1, -1, -1},       {VK_F11, 0x57, false, -1, -1, -1},
    {VK_F12, 0x58, false, -1, -1, -1},         {VK_NUMPAD7, 0x47, false, '7', '7', -1},
    {VK_NUMPAD8, 0x48, false, '8', '8', -1},   {VK_NUMPAD9, 0x49, false, '9', '9', -1},
    {VK_NUMPAD4, 0x4B, false, '4', '4', -1},   {VK_NUMPAD5, 0x4C, false, '5', '5', -1},
    {VK_NUMPAD6, 0x4D, false, '6', '6', -1},   {VK_NUMPAD1, 0x4F, false, '1', '1', -1},
    {VK_NUMPAD2, 0x50, false, '2', '2', -1},   {VK_NUMPAD3, 0x51, false, '3', '3', -1},
    {VK_NUMPAD0, 0x52, false, '0', '0', -1},   {VK_DECIMAL, 0x53, false, '.', '.', -1},
    {VK_DIVIDE, 0x35, true, '/', '/', -1},
};

// In the Windows numbering these codes run on without a gap from the keypad digits through its
// operators and decimal point to divide, so two comparisons are enough.
bool IsKeypadKey(uint8_t virtual_key) {
  return virtual_key >= VK_NUMPAD0 && virtual_key <= VK_DIVIDE;
}

// The row belongs to the constant table, so the pointer stays valid for the whole run. Callers
// have to allow for nullptr.
const TKeyRow* RowOfVirtualKey(unsigned virtual_key) {
  for (const TKeyRow& row : KEYS)
    if (row.VirtualKey == virtual_key) return &row;
  return nullptr;
}

}  // namespace

// Not unique to a key: VK_HOME and VK_NUMPAD7 both give 0x47, and IsExtendedKey tells them apart.
uint8_t ScanCodeOf(uint8_t virtual_key) {
  const TKeyRow* row = RowOfVirtualKey(virtual_key);
  return row ? row->ScanCode : 0;
}

bool IsExtendedKey(uint8_t virtual_key) {
  const TKeyRow* row = RowOfVirtualKey(virtual_key);
  // This holds for VK_DIVIDE as well as the grey keys: it shares scan code 0x35 with the main
  // slash key and differs by this flag.
  return row && row->Extended;
}

unsigned MapVirtualKey(unsigned code, unsigned map_type) {
  // A code above 0xFF is looked up as 0, which has no row, instead of being cut to a byte that
  // could name some other key.
  if (map_type == 0) return ScanCodeOf(static_cast<uint8_t>(code <= 0xFF ? code : 0));
  if (map_type == 1 && code >= PACKET_SCAN_FIRST && code <= 0xFF) return VK_PACKET;
  // The first row with the scan code wins: 0x47 gives VK_HOME and not VK_NUMPAD7, and 0x35 gives
  // VK_OEM_2 and not VK_DIVIDE. A new row that shares a scan code has to be placed with this in
  // mind.
  if (map_type == 1)
    for (const TKeyRow& row : KEYS)
      if (row.ScanCode == code) return row.VirtualKey;
  return 0;
}

int ToAscii(unsigned virtual_key, unsigned scan_code, const uint8_t* key_state, uint16_t* storage,
            unsigned /*flags*/) {
  if (!key_state || !storage) return 0;
  // Bit 7 of an entry means down; bit 0 is the toggle and plays no part here, so Caps Lock does
  // not change the character.
  const bool shift = key_state[VK_SHIFT] & 0x80;
  const bool control = key_state[VK_CONTROL] & 0x80;
  const bool alt = key_state[VK_MENU] & 0x80;
  // Control and Alt together give no character, while Alt alone leaves the character as it is
  // without Alt.
  if (control && alt) return 0;
  if (virtual_key == VK_PACKET) {
    // For VK_PACKET the scan code is the character. Anything outside 0x80 to 0xFF is refused, as
    // lower codes belong to real keys.
    if (scan_code < PACKET_SCAN_FIRST || scan_code > 0xFF) return 0;
    *storage = static_cast<uint16_t>(scan_code);
    return 1;
  }
  const TKeyRow* row = RowOfVirtualKey(virtual_key);
  if (!row) return 0;
  // A grey key's scan code is also a keypad key's: where the keyboard state has that keypad key
  // down (the keypad as Num Lock makes it digits), the scan code types the keypad's character.
  if (row->Extended)
    for (const TKeyRow& keypad : KEYS)
      if (IsKeypadKey(keypad.VirtualKey) && keypad.ScanCode == row->ScanCode &&
          (key_state[keypad.VirtualKey] & 0x80) != 0)
        row = &keypad;
  // Control is looked at before Shift, so Control+Shift+A gives 1 just as Control+A does, and
  // Shift+A gives 'A'.
  int16_t c = control ? row->Control : shift ? row->Shifted : row->Plain;
  // *storage is left untouched when there is no character, so callers have to check the result
  // before reading it.
  if (c < 0) return 0;
  *storage = static_cast<uint16_t>(c);
  return 1;
}

bool KeyStrokeForChar(uint8_t c, TKeyStroke& stroke) {
  // The columns form the outer loop, so a plain key anywhere in the table beats a modified one: 13
  // comes back as Enter and not Control+M, 8 as Backspace and not Control+H. Within a column the
  // earlier row wins, so 10 is Control+Enter and not Control+J.
  for (int column = 0; column < 3; ++column)
    for (const TKeyRow& row : KEYS) {
      // Without this, '*' would be found in the plain column as VK_MULTIPLY; with it, '*' becomes
      // Shift+8.
      if (IsKeypadKey(row.VirtualKey)) continue;  // typed on the main keyboard
      int16_t given = column == 0 ? row.Plain : column == 1 ? row.Shifted : row.Control;
      // c is at most 255 and not negative, so an entry of -1 cannot match it.
      if (given != c) continue;
      // Starts from a fresh stroke, so nothing the caller left in it survives. When no row fits,
      // the caller's stroke is unchanged.
      stroke = TKeyStroke{};
      stroke.VirtualKey = row.VirtualKey;
      stroke.Modifiers.Shift = column == 1;
      stroke.Modifiers.Control = column == 2;
      return true;
    }
  return false;
}
