// Keys as a terminal reports them (decoded by the terminal key library) turned into the key
// strokes of a US PC keyboard.
#pragma once

#include <termkey.h>

#include "platform/console/frontend.h"

// The key stroke for a decoded terminal key; false for a key the PC keyboard has no stroke for
// (a mouse report, a character beyond ASCII, a key symbol with no PC key).
bool KeyStrokeFromTermKey(const TermKeyKey& key, TKeyStroke& stroke);

// A key decoder for a terminal of type term (nullptr: $TERM) reading fd, or an abstract one
// (fd < 0) fed through termkey_push_bytes. It leaves the tty's modes alone, takes the input as
// UTF-8, reads DEL as Backspace, and decodes SGR mouse reports.
TermKey* NewTerminalKeyDecoder(int fd, const char* term);
