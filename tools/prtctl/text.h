// Text in the user's character set, made into the bytes of a printer's code page.
#pragma once

#include <string>

namespace prt::ctl {

// The character set of the user's locale (LC_ALL, LC_CTYPE, LANG), e.g. "UTF-8".
std::string locale_charset();

// The character set to read `text` in when none is given: the locale's (`locale`), but
// UTF-8 where the locale's is ASCII (no locale set, as after `su -`) and the text is valid
// UTF-8 beyond ASCII; `note` then says so.
std::string input_charset(const std::string& text, const std::string& locale, std::string* note);

// `text` in `charset` converted to code page `page` (437, 850, ...), with its bare line
// feeds made carriage return and line feed, as the printer ends a line; a UTF-8 byte-order
// mark at its head is dropped. A character the page lacks prints as the C library's
// transliteration of it ('œ' as "oe", '€' as "EUR"), the rule of the CUPS filter as well.
// Throws Failure (kExitLocal) naming the line, column and character when the page lacks a
// character that has no transliteration, or the bytes that are no text in `charset`; and
// when the system cannot convert to the page at all.
std::string to_code_page(const std::string& text, const std::string& charset, unsigned page);

// A byte as prtctl shows it: "0x1C".
std::string hex2(unsigned v);

}  // namespace prt::ctl
