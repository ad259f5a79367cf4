/*
 * Checks the translation between virtual keys, scan codes and characters, over tables of cases or
 * the whole byte range. Keypad and grey keys share scan codes, so going from key to scan code and
 * back need not return the same key. The way from a character to a key is checked against ToAscii
 * itself, which reads the modifiers from a 256-byte state array indexed by virtual key.
 */
#include "platform/window/keyboard.h"

#include <gtest/gtest.h>

namespace {

TEST(Keyboard, MapVirtualKeyBothWays) {
  struct TCase {
    const char* Name;
    unsigned Code;
    unsigned MapType;
    unsigned Expected;
  };
  // Map type 0 goes from virtual key to scan code, and 1 goes back. Up and keypad 8 both give
  // 0x48, but 0x48 gives back only VK_UP, while 0x4C gives VK_NUMPAD5. An unknown code or map type
  // gives 0.
  const TCase cases[] = {
      {"Esc to scan", VK_ESCAPE, 0, 0x01},
      {"A to scan", 'A', 0, 0x1E},
      {"1 to scan", '1', 0, 0x02},
      {"0 to scan", '0', 0, 0x0B},
      {"Enter to scan", VK_RETURN, 0, 0x1C},
      {"F1 to scan", VK_F1, 0, 0x3B},
      {"F10 to scan", VK_F10, 0, 0x44},
      {"F11 to scan", VK_F11, 0, 0x57},
      {"Up to scan", VK_UP, 0, 0x48},
      {"keypad 8 to scan", VK_NUMPAD8, 0, 0x48},
      {"Delete to scan", VK_DELETE, 0, 0x53},
      {"unknown to scan", 0xE8, 0, 0},
      {"scan to A", 0x1E, 1, 'A'},
      {"scan to Z", 0x2C, 1, 'Z'},
      {"shared scan to the grey Up", 0x48, 1, VK_UP},
      {"shared scan to the grey Insert", 0x52, 1, VK_INSERT},
      {"shared scan to slash", 0x35, 1, VK_OEM_2},
      {"keypad 5 scan", 0x4C, 1, VK_NUMPAD5},
      {"unknown scan", 0x7F, 1, 0},
      {"unknown map type", 'A', 7, 0},
  };
  for (const TCase& c : cases) EXPECT_EQ(MapVirtualKey(c.Code, c.MapType), c.Expected) << c.Name;
}

TEST(Keyboard, ToAsciiIsTheUsLayout) {
  struct TCase {
    const char* Name;
    uint8_t VirtualKey;
    bool Shift, Control, Alt;
    int Expected;  // -1: no character
  };
  // Control takes 64 from the character: 'A' is 65 and gives 1, and '6' gives 94 - 64 = 30 by way
  // of its shifted '^'. Control+2 would give 0 from '@' in the same way, but types nothing. Alt
  // alone leaves 'a' as it is, while Control and Alt together type nothing.
  const TCase cases[] = {
      {"a", 'A', false, false, false, 'a'},
      {"A", 'A', true, false, false, 'A'},
      {"Control+A", 'A', false, true, false, 1},
      {"Control+Shift+Z", 'Z', true, true, false, 26},
      {"Alt+A still types a", 'A', false, false, true, 'a'},
      {"Control+Alt+A", 'A', false, true, true, -1},
      {"2", '2', false, false, false, '2'},
      {"@", '2', true, false, false, '@'},
      {"Control+6", '6', false, true, false, 30},
      {"Control+-", VK_OEM_MINUS, false, true, false, 31},
      {"Control+2 types nothing", '2', false, true, false, -1},
      {"semicolon", VK_OEM_1, false, false, false, ';'},
      {"colon", VK_OEM_1, true, false, false, ':'},
      {"quote", VK_OEM_7, true, false, false, '"'},
      {"tilde", VK_OEM_3, true, false, false, '~'},
      {"pipe", VK_OEM_5, true, false, false, '|'},
      {"Control+[", VK_OEM_4, false, true, false, 27},
      {"Enter", VK_RETURN, false, false, false, 13},
      {"Control+Enter", VK_RETURN, false, true, false, 10},
      {"Control+Backspace", VK_BACK, false, true, false, 127},
      {"Escape", VK_ESCAPE, false, false, false, 27},
      {"F1", VK_F1, false, false, false, -1},
      {"Up", VK_UP, false, false, false, -1},
      {"Shift", VK_SHIFT, true, false, false, -1},
      {"keypad 7", VK_NUMPAD7, false, false, false, '7'},
      {"keypad /", VK_DIVIDE, false, false, false, '/'},
  };
  for (const TCase& c : cases) {
    uint8_t state[256] = {};
    // The high bit of an entry, 0x80, marks that key as down.
    if (c.Shift) state[VK_SHIFT] = 0x80;
    if (c.Control) state[VK_CONTROL] = 0x80;
    if (c.Alt) state[VK_MENU] = 0x80;
    // Filled with ones so that a call that reports a character without storing it fails: 0xFF is
    // no expected value in the table.
    uint16_t storage = 0xFFFF;
    const int result = ToAscii(c.VirtualKey, ScanCodeOf(c.VirtualKey), state, &storage, 0);
    if (c.Expected < 0) {
      EXPECT_EQ(result, 0) << c.Name;
    } else {
      EXPECT_EQ(result, 1) << c.Name;
      EXPECT_EQ(storage & 0xFF, c.Expected) << c.Name;
    }
  }
}

// The console window translates a key from its scan code, which the keypad digits share with the
// grey keys: the key that is down in the keyboard state decides which of the two types.
TEST(Keyboard, SharedScanCodeTypesTheKeypadCharacterWhileThatKeypadKeyIsDown) {
  struct TCase {
    const char* Name;
    uint8_t Down;  // the key down in the keyboard state
    int Expected;  // -1: no character
  };
  const TCase cases[] = {
      {"keypad 7", VK_NUMPAD7, '7'}, {"keypad 8", VK_NUMPAD8, '8'},
      {"keypad 9", VK_NUMPAD9, '9'}, {"keypad 4", VK_NUMPAD4, '4'},
      {"keypad 6", VK_NUMPAD6, '6'}, {"keypad 1", VK_NUMPAD1, '1'},
      {"keypad 2", VK_NUMPAD2, '2'}, {"keypad 3", VK_NUMPAD3, '3'},
      {"keypad 0", VK_NUMPAD0, '0'}, {"keypad point", VK_DECIMAL, '.'},
      {"grey Home", VK_HOME, -1},    {"grey Delete", VK_DELETE, -1},
      {"keypad 5", VK_NUMPAD5, '5'}, {"keypad slash", VK_DIVIDE, '/'},
      {"main slash", VK_OEM_2, '/'},
  };
  for (const TCase& c : cases) {
    uint8_t state[256] = {};
    state[c.Down] = 0x80;
    const unsigned scan_code = ScanCodeOf(c.Down);
    uint16_t storage = 0xFFFF;
    // For keypad 8 the scan code is 0x48, which maps to VK_UP, a key that types nothing by itself;
    // the entry for VK_NUMPAD8 in state turns it into '8'. With grey Home down there is no keypad
    // key to find, and the result is 0.
    const int result = ToAscii(MapVirtualKey(scan_code, 1), scan_code, state, &storage, 0);
    EXPECT_EQ(result, c.Expected < 0 ? 0 : 1) << c.Name;
    if (c.Expected >= 0) {
      EXPECT_EQ(storage & 0xFF, c.Expected) << c.Name;
    }
  }
}

TEST(Keyboard, EveryTypedCharacterHasAKeyThatTypesItBack) {
  for (int c = 0; c < 256; ++c) {
    TKeyStroke stroke;
    const bool typed = KeyStrokeForChar(static_cast<uint8_t>(c), stroke);
    // 0 and the bytes from 128 on have no key; 127 has one, as Control+Backspace types it.
    const bool expected = c >= 1 && c <= 127;
    EXPECT_EQ(typed, expected) << c;
    if (!typed) continue;
    uint8_t state[256] = {};
    if (stroke.Modifiers.Shift) state[VK_SHIFT] = 0x80;
    if (stroke.Modifiers.Control) state[VK_CONTROL] = 0x80;
    uint16_t storage = 0;
    // Scan code 0 leaves the virtual key and the modifiers to settle the character. ASSERT leaves
    // the test here, so storage is not compared when nothing was typed.
    ASSERT_EQ(ToAscii(stroke.VirtualKey, 0, state, &storage, 0), 1) << c;
    EXPECT_EQ(storage & 0xFF, c) << c;
  }
}

TEST(Keyboard, KeyStrokeForCharPrefersThePlainKeyOnTheMainKeyboard) {
  struct TCase {
    const char* Name;
    uint8_t Char;
    uint8_t VirtualKey;
    bool Shift, Control;
  };
  // Several keys can type one character: 8 comes from Backspace or Control+H, and '*' from Shift+8
  // or the keypad. LF needs Control with either Enter or J, and Enter is the one expected.
  const TCase cases[] = {
      {"a", 'a', 'A', false, false},
      {"A", 'A', 'A', true, false},
      {"CR is Enter", 13, VK_RETURN, false, false},
      {"tab is Tab", 9, VK_TAB, false, false},
      {"8 is Backspace", 8, VK_BACK, false, false},
      {"27 is Esc", 27, VK_ESCAPE, false, false},
      {"LF is Control+Enter", 10, VK_RETURN, false, true},
      {"Control+C", 3, 'C', false, true},
      {"* from the main keyboard", '*', '8', true, false},
      {"- from the main keyboard", '-', VK_OEM_MINUS, false, false},
      {"7 from the main keyboard", '7', '7', false, false},
  };
  for (const TCase& c : cases) {
    TKeyStroke stroke;
    ASSERT_TRUE(KeyStrokeForChar(c.Char, stroke)) << c.Name;
    EXPECT_EQ(stroke.VirtualKey, c.VirtualKey) << c.Name;
    EXPECT_EQ(stroke.Modifiers.Shift, c.Shift) << c.Name;
    EXPECT_EQ(stroke.Modifiers.Control, c.Control) << c.Name;
  }
}

}  // namespace
