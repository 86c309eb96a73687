#include "platform/charset.h"

namespace prt::plat {

namespace {

struct PageCharsets {
    uint16_t page;
    const char* names[3];
    size_t count;
};

constexpr PageCharsets kPages[] = {
    {437, {"IBM437", "CP437", nullptr}, 2},
    {813, {"ISO-8859-7", nullptr, nullptr}, 1},
    {850, {"IBM850", "CP850", nullptr}, 2},
    {851, {"IBM851", nullptr, nullptr}, 1},
    {852, {"IBM852", "CP852", nullptr}, 2},
    {855, {"IBM855", "CP855", nullptr}, 2},
    {857, {"IBM857", "CP857", nullptr}, 2},
    {860, {"IBM860", "CP860", nullptr}, 2},
    {862, {"IBM862", "CP862", nullptr}, 2},
    {863, {"IBM863", "CP863", nullptr}, 2},
    {864, {"IBM864", "CP864", nullptr}, 2},
    {865, {"IBM865", "CP865", nullptr}, 2},
    {866, {"IBM866", "CP866", nullptr}, 2},
    {868, {"IBM868", "CP868", nullptr}, 2},
    {869, {"IBM869", "CP869", nullptr}, 2},
    // IBM874 carries the Windows additions (euro sign, quotes) that TIS-620 lacks.
    {874, {"IBM874", "CP874", "TIS-620"}, 3},
};

}  // namespace

std::span<const char* const> code_page_charsets(uint16_t page) {
    for (const PageCharsets& p : kPages) {
        if (p.page == page) return {p.names, p.count};
    }
    return {};
}

std::string code_page_char(char32_t c, iconv_t to_page) {
    char in_bytes[4];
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
