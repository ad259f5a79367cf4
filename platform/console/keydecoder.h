// The one decoder of the keys a terminal sends: libtermkey turns the bytes into keys, and
// ReportTermKey hands each to the window layer as a PC key stroke or a typed character. The
// terminal console reads its terminal through it, the stream console feeds it standard input.
#pragma once

#include <termkey.h>

#include "platform/console/frontend.h"
#include "platform/console/keydecoderhandle.h"

// A key decoder for a terminal of type term (nullptr: $TERM) reading fd, or an abstract one
// (fd < 0) fed through termkey_push_bytes. It leaves the tty's modes alone, takes the input as
// UTF-8, reads DEL as Backspace, and decodes SGR mouse reports. Empty when none can be made.
TTermKeyDecoder NewTerminalKeyDecoder(int fd, const char* term);

// Reports a decoded key to sink: a function, cursor or editing key as its key stroke, a
// character as typed, as its code page 1252 code (a keypad key in application mode types what it
// is labelled with). False, and nothing reported, for a key the PC keyboard has nothing for (a
// mouse report, a character code page 1252 lacks, a key symbol with no PC key).
bool ReportTermKey(const TermKeyKey& key, TInputSink& sink);
