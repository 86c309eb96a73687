// Plain-text rendition of what the print unit printed: text, line feeds and form feeds kept;
// escape sequences, commands and bit images shown as short bracketed marks.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace prt::emu {

// The print data read from a printer just switched on (print_stream.h): bytes 0x80..0xFF
// through the selected code page as UTF-8 ('?' where it has no character); code-page
// selects and definitions and font records print nothing. Marks: "[ESC x]" for an escape
// sequence, "[ESC x p]" for one with a parameter byte p (ESC - W 3 Q U _; p as a character
// when printable, else hex), "[CMD n]" for a framed command ESC [ c with n parameter bytes,
// "[IMG n]" for a bit image of n columns (ESC * m nL nH, ESC K, ESC L, ESC Z nL nH), "[xx]"
// for other control bytes, "[ESC x cut]" for a
// command that the data ends in. A form feed becomes '\f' followed by a line break;
// carriage returns are dropped.
std::string render_page_text(std::span<const uint8_t> printed);

}  // namespace prt::emu
