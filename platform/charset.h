// Character sets through iconv: the C library's names of the printers' code pages, and an
// iconv conversion that closes itself.
#pragma once

#include <iconv.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace prt::plat {

// Where a code page is resident (platform/code_pages.def).
enum CodePageFamily : uint8_t {
    kFamilyLong = 1,  // the printers of levels 41-4F (the 7395S and FIOPRT files)
    kFamilyD0 = 2,    // print unit model D0
    kFamily8260 = 4,  // levels 3C-3F (the 8260 file)
};

// A printer code page, from the one list in platform/code_pages.def.
struct CodePage {
    uint16_t page;
    uint8_t families;  // CodePageFamily bits; 0: resident nowhere, always downloaded
    int8_t select;     // its number p in the print stream's ESC O p; -1 none
};

// Every code page, in the order the code-page files list them.
std::span<const CodePage> code_pages();
// The entry of `page`; nullptr for a page not in the list.
const CodePage* find_code_page(uint16_t page);

// iconv's names of code page `page`, to be tried in order (the first the C library knows
// serves); empty for a page it has no table of.
std::span<const char* const> code_page_charsets(uint16_t page);

// One iconv conversion from `from` to `to`; ok() is false when the C library has none.
class Iconv {
  public:
    Iconv(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
    Iconv(const std::string& to, const std::string& from) : Iconv(to.c_str(), from.c_str()) {}
    ~Iconv() {
        if (ok()) ::iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

  private:
    iconv_t cd_;
};

// The one UTF-8 check of the stack, by the C library's decoder: the length of the
// well-formed sequence at `p` (of `n` > 0 bytes), 0 when there is none (a stray or cut
// byte, an overlong form, a surrogate, a value above U+10FFFF).
size_t utf8_length(const unsigned char* p, size_t n);
// UTF-8 to UTF-16; each byte that starts no well-formed sequence becomes `bad`.
std::u16string utf8_to_utf16(std::string_view s, char16_t bad);
// One character in a code page, by the rule that prtctl and the CUPS filter share: the
// character itself where the page has it, else the C library's transliteration of it ('œ'
// as "oe", '€' as "EUR", '“' as '"'), with any control byte left out; empty when there is
// neither. `to_page` converts from "UTF-32LE" to the page's charset with "//TRANSLIT".
std::string code_page_char(char32_t c, iconv_t to_page);

}  // namespace prt::plat
