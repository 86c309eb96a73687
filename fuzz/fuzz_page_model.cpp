// The emulated printer's print unit on any print data: the PrintStream that reads it
// (text through the code pages, selects and definitions, font records, attributes, bit
// images) and the pages it lays out (page_model.h).
//
// Input: a byte that decides where the data is cut into pieces, then the data.
//
// Checks, beyond "no crash":
// - The same pages, page text and code-page state whether the data comes whole, byte by
//   byte, or in pieces of any length.
// - Every dot and every character cell lies on the sheet: a dot inside the page, a cell
//   within its width and below its top.
// - The page text is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "emulator/print_stream.h"

namespace {

namespace emu = prt::emu;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_page_model: %s\n", what);
        std::abort();
    }
}

bool valid_utf8(const std::string& s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    for (size_t i = 0; i < s.size();) {
        const uint8_t c = p[i];
        size_t len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                               : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

void check_page(const emu::Page& p) {
    for (const emu::Dot& d : p.dots) {
        check(d.x >= 0 && d.x < p.width && d.y >= 0 && d.y < p.height, "a dot off the sheet");
    }
    for (const emu::PrintedChar& c : p.chars) {
        check(c.x >= 0 && c.x + c.width <= p.width && c.y >= 0 && c.y < p.height,
              "a character off the sheet");
    }
}

struct Result {
    std::vector<emu::Page> ended;  // every page as it ended
    std::string text;
    emu::Page current;
    uint64_t pages_ended = 0;
    uint64_t form_feeds = 0;
    emu::CodePageState state;
};

bool same_pages(const std::vector<emu::Page>& a, const std::vector<emu::Page>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].chars != b[i].chars || a[i].dots != b[i].dots) return false;
    }
    return true;
}

template <typename Cut>
Result run(std::span<const uint8_t> data, Cut cut) {
    Result r;
    emu::PrintStream::Hooks hooks;
    hooks.page = [&](const emu::Page& p) { r.ended.push_back(p); };
    emu::PrintStream ps(hooks);
    for (size_t at = 0; at < data.size();) {
        const size_t n = std::min(cut(), data.size() - at);
        ps.feed(data.subspan(at, n));
        at += n;
    }
    r.text = ps.text();
    r.current = ps.current_page();
    r.pages_ended = ps.pages_ended();
    r.form_feeds = ps.form_feeds();
    r.state = ps.state();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint32_t cut_state = data[0];
    const std::span<const uint8_t> print(data + 1, size - 1);

    const Result whole = run(print, [&] { return print.size() + 1; });
    const Result single = run(print, [] { return size_t{1}; });
    const Result pieces = run(print, [&] {
        cut_state = cut_state * 1103515245u + 12345u;
        return static_cast<size_t>(1 + (cut_state >> 16) % 23);
    });

    for (const Result* r : {&whole, &single, &pieces}) {
        for (const emu::Page& p : r->ended) check_page(p);
        check_page(r->current);
        check(valid_utf8(r->text), "page text that is not UTF-8");
        check(r->pages_ended == r->ended.size(), "pages ended without being reported");
    }
    for (const Result* r : {&single, &pieces}) {
        check(same_pages(r->ended, whole.ended), "other pages when the data comes in pieces");
        check(r->current.chars == whole.current.chars && r->current.dots == whole.current.dots,
              "another page in the printer when the data comes in pieces");
        check(r->text == whole.text, "other page text when the data comes in pieces");
        check(r->form_feeds == whole.form_feeds, "other form feeds when the data comes in pieces");
        check(r->state.page == whole.state.page && r->state.mode == whole.state.mode &&
                  r->state.alternate == whole.state.alternate &&
                  r->state.prints_as == whole.state.prints_as &&
                  r->state.downloaded == whole.state.downloaded,
              "another code-page state when the data comes in pieces");
    }
    return 0;
}
