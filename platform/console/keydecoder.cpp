#include "platform/console/keydecoder.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/console/cp1252.h"

namespace {

struct TSymRow {
  TermKeySym Sym;
  uint8_t VirtualKey;
};

// Terminal key symbol -> PC key. Find and Select are what a VT-style keyboard sends (ESC [ 1 ~,
// ESC [ 4 ~) from the keys that sit where a PC has Home and End.
constexpr TSymRow SYM_ROWS[] = {
    // symbol                 virtual key
    {TERMKEY_SYM_BACKSPACE, VK_BACK}, {TERMKEY_SYM_DEL, VK_BACK},
    {TERMKEY_SYM_TAB, VK_TAB},        {TERMKEY_SYM_ENTER, VK_RETURN},
    {TERMKEY_SYM_KPENTER, VK_RETURN}, {TERMKEY_SYM_ESCAPE, VK_ESCAPE},
    {TERMKEY_SYM_SPACE, VK_SPACE},    {TERMKEY_SYM_UP, VK_UP},
    {TERMKEY_SYM_DOWN, VK_DOWN},      {TERMKEY_SYM_LEFT, VK_LEFT},
    {TERMKEY_SYM_RIGHT, VK_RIGHT},    {TERMKEY_SYM_INSERT, VK_INSERT},
    {TERMKEY_SYM_DELETE, VK_DELETE},  {TERMKEY_SYM_HOME, VK_HOME},
    {TERMKEY_SYM_FIND, VK_HOME},      {TERMKEY_SYM_END, VK_END},
    {TERMKEY_SYM_SELECT, VK_END},     {TERMKEY_SYM_PAGEUP, VK_PRIOR},
    {TERMKEY_SYM_PAGEDOWN, VK_NEXT},
};

struct TKeypadRow {
  TermKeySym Sym;
  char Char;
};

// Keypad keys in application mode type what they are labelled with (NumLock on).
constexpr TKeypadRow KEYPAD_ROWS[] = {
    {TERMKEY_SYM_KP0, '0'},      {TERMKEY_SYM_KP1, '1'},      {TERMKEY_SYM_KP2, '2'},
    {TERMKEY_SYM_KP3, '3'},      {TERMKEY_SYM_KP4, '4'},      {TERMKEY_SYM_KP5, '5'},
    {TERMKEY_SYM_KP6, '6'},      {TERMKEY_SYM_KP7, '7'},      {TERMKEY_SYM_KP8, '8'},
    {TERMKEY_SYM_KP9, '9'},      {TERMKEY_SYM_KPPLUS, '+'},   {TERMKEY_SYM_KPMINUS, '-'},
    {TERMKEY_SYM_KPMULT, '*'},   {TERMKEY_SYM_KPDIV, '/'},    {TERMKEY_SYM_KPCOMMA, ','},
    {TERMKEY_SYM_KPPERIOD, '.'}, {TERMKEY_SYM_KPEQUALS, '='},
};

// A terminal reports Shift, Control and Alt with the function keys beyond F12 in groups of
// twelve: F13-F24 Shift, F25-F36 Control, F37-F48 Control+Shift, F49-F60 Alt, F61- Alt+Shift.
constexpr TModifiers FUNCTION_GROUPS[] = {
    {false, false, false}, {true, false, false}, {false, true, false},
    {true, true, false},   {false, false, true}, {true, false, true},
};

void AddModifiers(TModifiers& to, int termkey_modifiers) {
  if (termkey_modifiers & TERMKEY_KEYMOD_SHIFT) to.Shift = true;
  if (termkey_modifiers & TERMKEY_KEYMOD_CTRL) to.Control = true;
  if (termkey_modifiers & TERMKEY_KEYMOD_ALT) to.Alt = true;
}

TModifiers ModifiersOf(int termkey_modifiers) {
  TModifiers modifiers;
  AddModifiers(modifiers, termkey_modifiers);
  return modifiers;
}

// The terminfo entries of many terminals name the start of an SGR mouse report as the mouse key,
// which makes the decoder read it as an old-style 3-byte report; without it the SGR form is
// decoded whole.
const char* HideMouseKey(const char* name, const char* value, void* /*data*/) {
  return std::strcmp(name, "key_mouse") == 0 ? nullptr : value;
}

}  // namespace

bool ReportTermKey(const TermKeyKey& key, TInputSink& sink) {
  TKeyStroke stroke;
  switch (key.type) {
    case TERMKEY_TYPE_UNICODE: {
      // A keyboard that is not US English types characters beyond ASCII (é, £, €): those of code
      // page 1252, the console's character set, as their code in it.
      const uint8_t c = UnicodeToCp1252(static_cast<uint32_t>(key.code.codepoint));
      if (c == 0) return false;
      sink.CharTyped(c, ModifiersOf(key.modifiers));
      return true;
    }
    case TERMKEY_TYPE_FUNCTION: {
      int number = key.code.number;
      if (number < 1) return false;
      size_t group = static_cast<size_t>(number - 1) / 12;
      if (group >= std::size(FUNCTION_GROUPS)) return false;
      stroke.VirtualKey = static_cast<uint8_t>(VK_F1 + (number - 1) % 12);
      stroke.Modifiers = FUNCTION_GROUPS[group];
      AddModifiers(stroke.Modifiers, key.modifiers);
      sink.KeyPressed(stroke);
      return true;
    }
    case TERMKEY_TYPE_KEYSYM:
      for (const TSymRow& row : SYM_ROWS) {
        if (row.Sym == key.code.sym) {
          stroke.VirtualKey = row.VirtualKey;
          AddModifiers(stroke.Modifiers, key.modifiers);
          sink.KeyPressed(stroke);
          return true;
        }
      }
      for (const TKeypadRow& row : KEYPAD_ROWS) {
        if (row.Sym == key.code.sym) {
          sink.CharTyped(static_cast<uint8_t>(row.Char), ModifiersOf(key.modifiers));
          return true;
        }
      }
      return false;
    default: return false;
  }
}

void TTermKeyDeleter::operator()(TermKey* decoder) const {
  termkey_stop(decoder);
  termkey_destroy(decoder);
}

TTermKeyDecoder NewTerminalKeyDecoder(int fd, const char* term) {
  int flags =
      TERMKEY_FLAG_UTF8 | TERMKEY_FLAG_NOSTART | TERMKEY_FLAG_NOTERMIOS | TERMKEY_FLAG_EINTR;
  if (fd < 0 && term == nullptr) term = std::getenv("TERM");
  // An abstract decoder needs a terminal type; the CSI and SS3 sequences are decoded whatever the
  // type names.
  if (fd < 0 && (term == nullptr || *term == '\0')) term = "xterm";
  TermKey* decoder = fd >= 0 ? termkey_new(fd, flags) : termkey_new_abstract(term, flags);
  if (decoder == nullptr) return nullptr;
  termkey_hook_terminfo_getstr(decoder, HideMouseKey, nullptr);
  termkey_set_canonflags(decoder, TERMKEY_CANON_DELBS);
  termkey_start(decoder);
  return TTermKeyDecoder(decoder);
}
