/*
 * Turns plain text into the library's print stream. decode converts the job's character set to
 * code points with iconv, and encode turns each printable character into the printer's code page.
 * Three lambdas lay out the result in lines and pages, sharing the current line, the current page
 * and the page list. The stream opens with ESC @, the code page select and the line spacing, then
 * repeats every page, each between ESC C and a form feed, once per copy.
 */
#include "cups/text_layout.h"

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/charset.h"

namespace prt::cups {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr int kTabStop = 8;

using prt::plat::Iconv;

// The text as code points; a byte that is no character of `charset` becomes U+FFFD.
std::u32string decode(std::string_view text, iconv_t cd) {
    std::u32string out;
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    std::vector<char> buf(4096);
    // Each iconv call fills at most 4096 bytes, that is 1024 UTF-32LE code points; E2BIG only
    // means the buffer is full, so the loop takes what was produced and goes on from where iconv
    // stopped.
    while (in_left > 0) {
        char* o = buf.data();
        size_t o_left = buf.size();
        const size_t rc = ::iconv(cd, &in, &in_left, &o, &o_left);
        const size_t produced = buf.size() - o_left;
        for (size_t i = 0; i + 4 <= produced; i += 4) {
            const auto* b = reinterpret_cast<const unsigned char*>(buf.data() + i);
            // UTF-32LE puts the low byte first, so the bytes 41 00 00 00 give U+0041.
            out += static_cast<char32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24));
        }
        if (rc != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        out += kReplacement;
        if (errno == EINVAL) break;  // cut off at the end
        // The byte iconv could not read is skipped, and the converter's state is reset so the next
        // byte starts fresh.
        ++in;                        // EILSEQ: skip the byte
        --in_left;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

// One character in the code page: its bytes or its transliteration (the rule prtctl
// follows as well), else '?'. Control bytes never come out of it.
std::string encode(char32_t c, iconv_t cd) {
    std::string out = prt::plat::code_page_char(c, cd);
    return out.empty() ? std::string("?") : out;
}

}  // namespace

int code_page_parameter(int code_page) {
    switch (code_page) {
        case 437: return 0;
        case 855: return 1;
        case 850: return 4;
        default: return -1;
    }
}

bool text_to_stream(std::string_view text, const TextLayout& layout, std::string* stream,
                    std::string* error) {
    const int cp_param = code_page_parameter(layout.code_page);
    if (cp_param < 0) {
        *error = "code page " + std::to_string(layout.code_page) + " cannot be selected (437, 850, 855)";
        return false;
    }
    Iconv in("UTF-32LE", layout.charset);
    if (!in.ok()) {
        *error = "unknown character set \"" + layout.charset + "\"";
        return false;
    }
    // The first charset name listed for the code page is used, with //TRANSLIT so that iconv may
    // put a near character in place of a missing one.
    const auto names = prt::plat::code_page_charsets(static_cast<uint16_t>(layout.code_page));
    Iconv out(names.empty() ? std::string() : std::string(names.front()) + "//TRANSLIT",
              "UTF-32LE");
    if (names.empty() || !out.ok()) {
        *error = "no conversion to code page " + std::to_string(layout.code_page);
        return false;
    }
    const std::u32string chars = decode(text, in.get());
    // A zero or negative size would keep end_line from ever closing a page and put from ever
    // fitting a byte, so both are at least 1.
    const size_t lines = static_cast<size_t>(layout.lines_per_page > 0 ? layout.lines_per_page : 1);
    const size_t columns = static_cast<size_t>(layout.columns > 0 ? layout.columns : 1);

    std::vector<std::vector<std::string>> pages;
    std::vector<std::string> page;
    std::string line;
    const auto end_line = [&] {
        page.push_back(line);
        line.clear();
        // A page closes as soon as it holds `lines` lines, so long text splits without any form
        // feed in it: 130 lines at 63 a page give pages of 63, 63 and 4 lines.
        if (page.size() == lines) {
            pages.push_back(std::move(page));
            page.clear();
        }
    };
    const auto end_page = [&] {
        if (!line.empty()) end_line();
        if (!page.empty()) {
            pages.push_back(std::move(page));
            page.clear();
        }
    };
    const auto put = [&](const std::string& bytes) {
        // Length counts code-page bytes, not characters, so a transliteration of several bytes
        // takes as many columns; without wrap the bytes that do not fit are dropped.
        if (line.size() + bytes.size() > columns) {
            if (!layout.wrap) return;
            end_line();
        }
        line += bytes;
    };
    for (size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (c == U'\r') {
            // CR LF counts as one line end: the CR is skipped and the LF ends the line.
            if (i + 1 < chars.size() && chars[i + 1] == U'\n') continue;
            end_line();
        } else if (c == U'\n') {
            end_line();
        } else if (c == U'\f') {
            end_page();
        } else if (c == U'\t') {
            // Goes to the next multiple of 8: at column 3, n = 5 and the line reaches 8; at column
            // 8, n = 8. A tab that does not fit ends the line when wrapping and is ignored
            // otherwise.
            const size_t n = kTabStop - line.size() % kTabStop;
            if (line.size() + n <= columns) {
                line.append(n, ' ');
            } else if (layout.wrap) {
                end_line();
            }
        } else if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xFEFF) {
            // Control characters and a byte-order mark print nothing.
        } else {
            put(encode(c, out.get()));
        }
    }
    // Ends a last line that has no line break and flushes the last page; an empty text gives no
    // pages, so only the header is written.
    end_page();

    std::string& s = *stream;
    s.clear();
    s += "\x1b@";                                    // the transaction
    s += "\x1bO";                                    // the code page
    s += static_cast<char>(cp_param);
    s += "\x1b" "3";                                 // line spacing in 1/216 inch
    // ESC 3 takes n/216 inch: 36 for 6 lines an inch, 27 for 8; any other lines_per_inch is
    // treated as 6.
    s += static_cast<char>(216 / (layout.lines_per_inch == 8 ? 8 : 6));
    // Copies repeat the whole set of pages; a copies value below 1 still prints once.
    for (int copy = 0; copy < std::max(1, layout.copies); ++copy) {
        for (const auto& p : pages) {
            s += "\x1b" "C";                         // page start: wait for a sheet
            for (const auto& l : p) s += l + "\r\n";
            s += '\f';
        }
    }
    return true;
}

}  // namespace prt::cups
