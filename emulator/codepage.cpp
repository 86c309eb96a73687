/*
 * Builds the printer's resident code-page tables from iconv once, then answers the lookups the
 * emulator needs: a page's table, whether a character prints, UTF-8 encoding, and the mapping
 * between print modes and long-select mode codes. resident() collects the pages of the long family
 * and sorts them. For each page, the first charset name whose conversion yields any character
 * supplies the table.
 */
#include "emulator/codepage.h"

#include <algorithm>
#include <map>

#include "platform/charset.h"

namespace prt::emu {
namespace {

// One byte at a time, so that a byte the page does not map leaves only its own entry empty.
CharTable convert(const char* name) {
    CharTable t{};
    const plat::Iconv cd("UTF-32LE", name);
    if (!cd.ok()) return t;
    for (unsigned b = 0x80; b <= 0xFF; ++b) {
        // The reset before each byte keeps state left by the previous byte from changing this
        // byte's result.
        iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
        char in[1] = {static_cast<char>(b)};
        unsigned char out[8] = {};
        char* ip = in;
        char* op = reinterpret_cast<char*>(out);
        size_t il = 1, ol = sizeof out;
        // A byte that fails, is not consumed, or yields anything but exactly one code point (4
        // bytes) keeps entry 0; so does one whose character is not printable.
        if (iconv(cd.get(), &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0 ||
            sizeof out - ol != 4) {
            continue;
        }
        const char32_t c =
            out[0] | out[1] << 8 | out[2] << 16 | static_cast<char32_t>(out[3]) << 24;
        t[b - 0x80] = printable(c) ? c : 0;
    }
    return t;
}

struct Resident {
    std::map<uint16_t, CharTable> tables;
    std::vector<uint16_t> pages;
};

const Resident& resident() {
    // A function-local static is initialized only once, even when several threads call this at the
    // same time first, and is only read afterwards.
    static const Resident r = [] {
        Resident out;
        // The emulated printer (levels 41-4F) has the long family's pages, and lists them in
        // ascending order; 876 and 877 have no table in the C library.
        std::vector<uint16_t> pages;
        for (const plat::CodePage& p : plat::code_pages()) {
            if ((p.families & plat::kFamilyLong) != 0) pages.push_back(p.page);
        }
        std::sort(pages.begin(), pages.end());
        for (const uint16_t page : pages) {
            CharTable t{};
            for (const char* name : plat::code_page_charsets(page)) {
                t = convert(name);
                // An all-zero table means this name converted nothing, so the page's next charset
                // name is tried; the page is listed even when every name fails.
                if (t != CharTable{}) break;
            }
            out.tables.emplace(page, t);
            out.pages.push_back(page);
        }
        return out;
    }();
    return r;
}

constexpr uint8_t kModeCodes[8] = {0x00, 0x02, 0x08, 0x0A, 0x0C, 0x0E, 0x10, 0x12};

}  // namespace

const std::vector<uint16_t>& resident_pages() {
    return resident().pages;
}

const CharTable* resident_table(uint16_t page) {
    const auto& t = resident().tables;
    const auto it = t.find(page);
    return it == t.end() ? nullptr : &it->second;
}

bool printable(char32_t c) {
    return c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F) && !(c >= 0xD800 && c <= 0xDFFF) &&
           c <= 0x10FFFF;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Returns the position in kModeCodes plus one: code 0A is at index 3, so mode 4; code_of_mode(4)
// gives 0A back.
uint8_t mode_of_code(uint8_t code) {
    for (uint8_t i = 0; i < 8; ++i) {
        if (kModeCodes[i] == code) return static_cast<uint8_t>(i + 1);
    }
    return 0;
}

uint8_t code_of_mode(uint8_t mode) {
    return mode >= 1 && mode <= 8 ? kModeCodes[mode - 1] : 0;
}

}  // namespace prt::emu
