// The printer's code pages: the resident tables, the print modes of the select commands and
// how a table turns a printed byte into UTF-8 for the page text.
//
// The resident tables are built once, at first use, from the C library's iconv; a page
// whose conversion this system lacks keeps a table without characters. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace prt::emu {

// The characters of bytes 0x80..0xFF, index 0 for 0x80; 0 where the page has none.
using CharTable = std::array<char32_t, 128>;

// The resident code pages, ascending: 437 813 850 851 852 855 857 860 862 863 864 865 866
// 868 869 874 876 877. 876 and 877 (OCR-A, OCR-B) have no characters above 0x7F.
const std::vector<uint16_t>& resident_pages();

// The table of a resident page; nullptr for any other page (0 included).
const CharTable* resident_table(uint16_t page);

// True for a character the printer prints: not 0, no C0 or C1 control, no surrogate, at
// most U+10FFFF. A table entry that is not printable prints as '?'.
bool printable(char32_t c);

void append_utf8(std::string& out, char32_t c);

// Print mode of a long-select mode code: 00 1, 02 2, 08 3, 0A 4, 0C 5, 0E 6, 10 7, 12 8;
// 0 for any other code.
uint8_t mode_of_code(uint8_t code);
// The mode code of print mode 1..8; 0 for any other mode.
uint8_t code_of_mode(uint8_t mode);

}  // namespace prt::emu
