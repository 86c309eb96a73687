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

}  // namespace prt::plat
