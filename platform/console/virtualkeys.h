// The virtual-key codes of the US PC keyboard: the words in which a console front end reports the
// keys pressed, and in which the window layer's key messages name them.
#pragma once

#include <cstdint>

// ---- Virtual-key codes -------------------------------------------------------------------------
// Letter keys are the capital letters' codes ('A'..'Z'), digit keys the digits' ('0'..'9').

inline constexpr uint8_t VK_BACK = 0x08;
inline constexpr uint8_t VK_TAB = 0x09;
inline constexpr uint8_t VK_RETURN = 0x0D;
inline constexpr uint8_t VK_SHIFT = 0x10;
inline constexpr uint8_t VK_CONTROL = 0x11;
inline constexpr uint8_t VK_MENU = 0x12;  // Alt
inline constexpr uint8_t VK_PAUSE = 0x13;
inline constexpr uint8_t VK_CAPITAL = 0x14;
inline constexpr uint8_t VK_ESCAPE = 0x1B;
inline constexpr uint8_t VK_SPACE = 0x20;
inline constexpr uint8_t VK_PRIOR = 0x21;  // Page Up
inline constexpr uint8_t VK_NEXT = 0x22;   // Page Down
inline constexpr uint8_t VK_END = 0x23;
inline constexpr uint8_t VK_HOME = 0x24;
inline constexpr uint8_t VK_LEFT = 0x25;
inline constexpr uint8_t VK_UP = 0x26;
inline constexpr uint8_t VK_RIGHT = 0x27;
inline constexpr uint8_t VK_DOWN = 0x28;
inline constexpr uint8_t VK_INSERT = 0x2D;
inline constexpr uint8_t VK_DELETE = 0x2E;
inline constexpr uint8_t VK_0 = 0x30;
inline constexpr uint8_t VK_9 = 0x39;
inline constexpr uint8_t VK_A = 0x41;
inline constexpr uint8_t VK_Z = 0x5A;
inline constexpr uint8_t VK_NUMPAD0 = 0x60;
inline constexpr uint8_t VK_NUMPAD1 = 0x61;
inline constexpr uint8_t VK_NUMPAD2 = 0x62;
inline constexpr uint8_t VK_NUMPAD3 = 0x63;
inline constexpr uint8_t VK_NUMPAD4 = 0x64;
inline constexpr uint8_t VK_NUMPAD5 = 0x65;
inline constexpr uint8_t VK_NUMPAD6 = 0x66;
inline constexpr uint8_t VK_NUMPAD7 = 0x67;
inline constexpr uint8_t VK_NUMPAD8 = 0x68;
inline constexpr uint8_t VK_NUMPAD9 = 0x69;
inline constexpr uint8_t VK_MULTIPLY = 0x6A;
inline constexpr uint8_t VK_ADD = 0x6B;
inline constexpr uint8_t VK_SUBTRACT = 0x6D;
inline constexpr uint8_t VK_DECIMAL = 0x6E;
inline constexpr uint8_t VK_DIVIDE = 0x6F;
inline constexpr uint8_t VK_F1 = 0x70;
inline constexpr uint8_t VK_F2 = 0x71;
inline constexpr uint8_t VK_F3 = 0x72;
inline constexpr uint8_t VK_F4 = 0x73;
inline constexpr uint8_t VK_F5 = 0x74;
inline constexpr uint8_t VK_F6 = 0x75;
inline constexpr uint8_t VK_F7 = 0x76;
inline constexpr uint8_t VK_F8 = 0x77;
inline constexpr uint8_t VK_F9 = 0x78;
inline constexpr uint8_t VK_F10 = 0x79;
inline constexpr uint8_t VK_F11 = 0x7A;
inline constexpr uint8_t VK_F12 = 0x7B;
inline constexpr uint8_t VK_NUMLOCK = 0x90;
inline constexpr uint8_t VK_SCROLL = 0x91;
inline constexpr uint8_t VK_OEM_1 = 0xBA;       // ; :
inline constexpr uint8_t VK_OEM_PLUS = 0xBB;    // = +
inline constexpr uint8_t VK_OEM_COMMA = 0xBC;   // , <
inline constexpr uint8_t VK_OEM_MINUS = 0xBD;   // - _
inline constexpr uint8_t VK_OEM_PERIOD = 0xBE;  // . >
inline constexpr uint8_t VK_OEM_2 = 0xBF;       // / ?
inline constexpr uint8_t VK_OEM_3 = 0xC0;       // ` ~
inline constexpr uint8_t VK_OEM_4 = 0xDB;       // [ {
inline constexpr uint8_t VK_OEM_5 = 0xDC;       // \ |
inline constexpr uint8_t VK_OEM_6 = 0xDD;       // ] }
inline constexpr uint8_t VK_OEM_7 = 0xDE;       // ' "
// A character typed with no key of the US keyboard behind it (a é from another layout): its key
// message carries the character where a key's carries its scan code.
inline constexpr uint8_t VK_PACKET = 0xE7;
