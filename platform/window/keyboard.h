// The US PC keyboard: set-1 scan codes, and the character each key gives (its virtual-key codes
// are the console seam's, in platform/console/virtualkeys.h).
#pragma once

#include <cstdint>

#include "platform/console/frontend.h"
#include "platform/console/virtualkeys.h"

// ---- Scan codes and characters -----------------------------------------------------------------

// The key's set-1 make code, 0 for a virtual key the keyboard does not have.
uint8_t ScanCodeOf(uint8_t virtual_key);
// Whether the key is one of the grey cursor and editing keys, which the keyboard sends with the
// E0 prefix (bit 24 of a key message's LPARAM).
bool IsExtendedKey(uint8_t virtual_key);

// map_type 0: virtual key -> scan code; 1: scan code -> virtual key (the grey keys' virtual keys
// for the scan codes they share with the keypad); 0 when there is none. The codes 0x80 to 0xFF,
// which no key makes (they are release codes), are the typed characters of VK_PACKET key messages:
// map type 1 gives VK_PACKET for them, and ToAscii the character itself.
unsigned MapVirtualKey(unsigned code, unsigned map_type);

// The character the key gives with the modifiers of key_state (256 bytes, bit 7 of an entry set
// while that key is down): returns 1 and stores it in the low byte of *storage, or 0 for a key
// that gives no character. A grey key that shares its scan code with a keypad key (Home and
// keypad 7) types the keypad's character while key_state has that keypad key down. scan_code and
// flags are taken for their place in the call only.
int ToAscii(unsigned virtual_key, unsigned scan_code, const uint8_t* key_state, uint16_t* storage,
            unsigned flags);

// The key stroke that types c on this keyboard (the unshifted key first, then the shifted one, then
// Control with a key); false for a byte that no key gives.
bool KeyStrokeForChar(uint8_t c, TKeyStroke& stroke);
