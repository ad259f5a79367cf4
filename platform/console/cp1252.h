// The console's character set: the Windows ANSI code page 1252, shown on a UTF-8 terminal.
#pragma once

#include <cstdint>
#include <string>

// The Unicode character of a code page 1252 byte, or 0 for a byte with no glyph: the control
// codes 0x00-0x1F and 0x7F, and the five codes the code page leaves undefined.
uint32_t Cp1252ToUnicode(uint8_t byte);
// The code page 1252 byte of a Unicode character, or 0 for a character the code page lacks (and
// for the control codes).
uint8_t UnicodeToCp1252(uint32_t code_point);

// Appends the UTF-8 of what a console cell holding byte shows: its character, or
// CELL_PLACEHOLDER for a byte with no glyph, so that every cell takes exactly one column.
void AppendCellGlyph(std::string& out, uint8_t byte);

// A middle dot: visible, one column wide in every terminal font.
inline constexpr uint32_t CELL_PLACEHOLDER = 0x00B7;

void AppendUtf8(std::string& out, uint32_t code_point);
