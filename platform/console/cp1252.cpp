#include "platform/console/cp1252.h"

namespace {

// 0x80-0x9F; 0 where the code page defines no character.
constexpr uint16_t HIGH_CONTROL_ROW[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88-8F
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98-9F
};

}  // namespace

uint32_t Cp1252ToUnicode(uint8_t byte) {
  if (byte < 0x20 || byte == 0x7F) return 0;
  if (byte >= 0x80 && byte < 0xA0) return HIGH_CONTROL_ROW[byte - 0x80];
  return byte;
}

uint8_t UnicodeToCp1252(uint32_t code_point) {
  if (code_point >= 0x20 && code_point < 0x7F) return static_cast<uint8_t>(code_point);
  if (code_point >= 0xA0 && code_point <= 0xFF) return static_cast<uint8_t>(code_point);
  for (uint8_t i = 0; i < 32; ++i)
    if (HIGH_CONTROL_ROW[i] != 0 && HIGH_CONTROL_ROW[i] == code_point)
      return static_cast<uint8_t>(0x80 + i);
  return 0;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendCellGlyph(std::string& out, uint8_t byte) {
  if (byte >= 0x20 && byte < 0x7F) {
    out += static_cast<char>(byte);
    return;
  }
  uint32_t cp = Cp1252ToUnicode(byte);
  // The soft hyphen is drawn by the fixed font as a hyphen, but many terminals give it no
  // column at all, which would shift the rest of the row.
  if (cp == 0x00AD) cp = '-';
  AppendUtf8(out, cp == 0 ? CELL_PLACEHOLDER : cp);
}
