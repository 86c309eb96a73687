/*
 * Describes the printers' code pages from one X-macro list, and converts text between UTF-8,
 * UTF-16 and a code page through iconv. code_pages.def is expanded twice, so kPages and kCharsets
 * share their indexes, and code_page_charsets relies on that to pair a page with its split names.
 * utf8_length and utf8_to_utf16 both measure each sequence through length_with. length_with takes
 * a length from the first byte and lets one_char decode exactly that many bytes.
 */
#include "platform/charset.h"

#include <sstream>
#include <vector>

namespace prt::plat {

namespace {

constexpr uint8_t LONG = kFamilyLong;
constexpr uint8_t D0 = kFamilyD0;
constexpr uint8_t K8260 = kFamily8260;

constexpr CodePage kPages[] = {
#define CODE_PAGE(page, charsets, families, select) {page, families, select},
#include "platform/code_pages.def"
#undef CODE_PAGE
};

constexpr const char* kCharsets[] = {
#define CODE_PAGE(page, charsets, families, select) charsets,
#include "platform/code_pages.def"
#undef CODE_PAGE
};

// Each page's charset names, split at the blanks once.
struct Names {
    // Every string is stored before any pointer to one is taken. A push_back made while pointers
    // exist could move the strings and leave those pointers dangling.
    std::vector<std::string> words[std::size(kPages)];
    std::vector<const char*> names[std::size(kPages)];
    Names() {
        for (size_t i = 0; i < std::size(kPages); ++i) {
            std::istringstream in(kCharsets[i]);
            for (std::string w; in >> w;) words[i].push_back(w);
            for (const std::string& w : words[i]) names[i].push_back(w.c_str());
        }
    }
};

}  // namespace

std::span<const CodePage> code_pages() {
    return kPages;
}

const CodePage* find_code_page(uint16_t page) {
    for (const CodePage& p : kPages) {
        if (p.page == page) return &p;
    }
    return nullptr;
}

std::span<const char* const> code_page_charsets(uint16_t page) {
    // Built once, on the first call, and shared by every later call; each returned span points
    // into it.
    static const Names names;
    for (size_t i = 0; i < std::size(kPages); ++i) {
        if (kPages[i].page == page) return names.names[i];
    }
    return {};
}

namespace {

// Converts the `n` bytes at `p` as exactly one character to UTF-16LE; 0 when they are not.
size_t one_char(Iconv& cv, const unsigned char* p, size_t n, char16_t out[2]) {
    ::iconv(cv.get(), nullptr, nullptr, nullptr, nullptr);  // a fresh state
    char* in = const_cast<char*>(reinterpret_cast<const char*>(p));
    size_t in_left = n;
    char* o = reinterpret_cast<char*>(out);
    // Room for one UTF-16 unit or a surrogate pair. U+1F600 (F0 9F 98 80) writes 4 bytes and gives
    // 2 units; 'é' (C3 A9) writes 2 bytes and gives 1 unit.
    size_t out_left = 4;
    if (::iconv(cv.get(), &in, &in_left, &o, &out_left) == static_cast<size_t>(-1) || in_left != 0)
        return 0;
    return (4 - out_left) / 2;
}

size_t length_with(Iconv& cv, const unsigned char* p, size_t n, char16_t out[2], size_t* units) {
    if (!cv.ok() || n == 0) return 0;
    // The sequence's length from its first byte; the decoder judges the rest.
    const size_t len = p[0] < 0x80 ? 1 : p[0] < 0xE0 ? 2 : p[0] < 0xF0 ? 3 : 4;
    // A lead byte 0xE2 asks for 3 bytes; with only 2 left, the sequence counts as cut and 0 is
    // returned.
    if (len > n) return 0;
    const size_t u = one_char(cv, p, len, out);
    if (u == 0) return 0;
    if (units != nullptr) *units = u;
    return len;
}

}  // namespace

size_t utf8_length(const unsigned char* p, size_t n) {
    Iconv cv("UTF-16LE", "UTF-8");
    char16_t out[2];
    return length_with(cv, p, n, out, nullptr);
}

std::u16string utf8_to_utf16(std::string_view s, char16_t bad) {
    Iconv cv("UTF-16LE", "UTF-8");
    std::u16string out;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) {
        char16_t units[2];
        size_t n = 0;
        const size_t len = length_with(cv, p + i, s.size() - i, units, &n);
        // Only the first byte is replaced and skipped, so decoding resumes at the next byte:
        // "A\xFFB" becomes A, `bad`, B. Without a converter, every byte becomes `bad`.
        if (len == 0) {
            out += bad;
            ++i;
            continue;
        }
        out.append(units, n);
        i += len;
    }
    return out;
}

std::string code_page_char(char32_t c, iconv_t to_page) {
    char in_bytes[4];
    // The character as four little-endian bytes, the UTF-32LE input that `to_page` converts from.
    for (int i = 0; i < 4; ++i) in_bytes[i] = static_cast<char>(c >> (8 * i));
    char* in = in_bytes;
    size_t in_left = sizeof in_bytes;
    char buf[16];
    char* o = buf;
    size_t o_left = sizeof buf;
    const size_t rc = ::iconv(to_page, &in, &in_left, &o, &o_left);
    ::iconv(to_page, nullptr, nullptr, nullptr, nullptr);
    std::string out;
    if (rc == static_cast<size_t>(-1)) return out;
    for (const char* p = buf; p < o; ++p) {
        const auto b = static_cast<unsigned char>(*p);
        if (b >= 0x20 && b != 0x7F) out += *p;
    }
    // The C library writes '?' for a character it has no transliteration of.
    if (out == "?" && c != U'?') out.clear();
    return out;
}

}  // namespace prt::plat
