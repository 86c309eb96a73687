/*
 * Reads the byte stream sent to the print unit, building a text rendition and, through the
 * PageBuilder sheet_, the pages. feed passes bytes to step; a command cut off at the end of a
 * chunk waits in pending_ until more bytes complete it, and skip_ passes over image or
 * framed-command bytes even across chunks. Code-page commands change page_, mode_ and alternate_,
 * and resolve then picks the table that bytes 0x80..0xFF go through. Events and font records leave
 * through the hooks, and reset restores the power-on state while keeping the text.
 */
#include "emulator/print_stream.h"

#include <algorithm>
#include <cstdio>

namespace prt::emu {
namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint16_t kDefaultPage = 437;
constexpr size_t kSelectData = 8;  // 1B 5B 49 08 00: six reserved bytes, page high, page low

// Big-endian: the bytes 01 B5 give 437. The caller ensures at+1 is in range.
uint16_t be16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

}  // namespace

// The checks run in order, and `why` may be null. The width check comes before the modulo, since a
// width of 0 would divide by zero. The length must fit the 16-bit length field.
std::optional<FontRecord> parse_font_record(uint8_t unit, std::span<const uint8_t> data,
                                            std::string* why) {
    auto fail = [&](const std::string& w) -> std::optional<FontRecord> {
        if (why) *why = w;
        return std::nullopt;
    };
    if (data.size() < kFontHead) return fail("shorter than its head");
    if (data.size() > 0xFFFF) return fail("longer than a record");
    if (data[3] == 0) return fail("glyph width 0");
    if ((data.size() - kFontHead) % data[3] != 0) return fail("glyph bytes not whole glyphs");
    FontRecord r;
    r.unit = unit;
    r.font = data[0];
    r.first = data[1];
    r.level = data[2];
    r.width = data[3];
    r.length = static_cast<uint16_t>(data.size());
    r.glyphs = static_cast<uint16_t>((data.size() - kFontHead) / data[3]);
    return r;
}

PrintStream::PrintStream(Hooks hooks)
    : hooks_(std::move(hooks)), sheet_([this](const Page& p) {
          if (hooks_.page) hooks_.page(p);
      }) {
    // Resolves once at construction so that table_ is set before the first byte.
    resolve();
}

void PrintStream::feed(std::span<const uint8_t> bytes) {
    // With nothing pending, step reads the caller's bytes directly, and only an unfinished tail is
    // copied into pending_.
    if (pending_.empty()) {
        size_t i = 0;
        while (i < bytes.size()) {
            const size_t used = step(bytes.subspan(i));
            // A result of 0 means the rest starts with an incomplete command.
            if (used == 0) break;
            i += used;
        }
        pending_.assign(bytes.begin() + static_cast<ptrdiff_t>(i), bytes.end());
        trim_text();
        return;
    }
    // The incomplete command grows in place; only a complete one is taken off its front.
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    size_t i = 0;
    while (i < pending_.size()) {
        const size_t used = step(std::span<const uint8_t>(pending_).subspan(i));
        if (used == 0) break;
        i += used;
    }
    // Only the consumed prefix goes; an unfinished command stays at the front.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(i));
    trim_text();
}

// Keeps the text within kKeptText: the oldest part goes, from a line start (or, in a line
// longer than that, a character start) on, so that what stays reads whole.
void PrintStream::trim_text() {
    if (text_.size() <= kKeptText) return;
    // Trimming back to three quarters of the limit leaves room, so the text is not trimmed again
    // on every feed. The cut moves forward to the next line start, unless the only newline is the
    // last byte; otherwise it skips UTF-8 continuation bytes (10xxxxxx) so that no character is
    // split.
    size_t from = text_.size() - kKeptText / 4 * 3;
    const size_t nl = text_.find('\n', from);
    if (nl != std::string::npos && nl + 1 < text_.size()) {
        from = nl + 1;
    } else {
        while (from < text_.size() && (static_cast<uint8_t>(text_[from]) & 0xC0) == 0x80) ++from;
    }
    text_ = kTextDropped + text_.substr(from);
}

// Returns the bytes used, or 0 when b starts with an incomplete command. Every byte or command
// other than ESC 6 clears long_mode_, so ESC 6 takes effect only directly before ESC I.
size_t PrintStream::step(std::span<const uint8_t> b) {
    if (skip_ > 0) {
        const size_t n = std::min(skip_, b.size());
        skip_ -= n;
        return n;
    }
    if (b[0] != kEsc) {
        long_mode_ = false;
        put_byte(b[0]);
        return 1;
    }
    // A lone ESC at the end waits for the next byte.
    if (b.size() < 2) return 0;
    const uint8_t c = b[1];
    if (c == '6') {
        long_mode_ = true;
        return 2;
    }
    if (c == 'I') {
        if (b.size() < 3) return 0;
        short_or_long_mode(b[2]);
        long_mode_ = false;
        return 3;
    }
    if (c == '*') {
        if (b.size() < 5) return 0;
        long_mode_ = false;
        // Little-endian count, e.g. ESC * 0 0A 01 marks 266 columns. Those bytes are passed over
        // through skip_, so they need not arrive in one chunk; the mode byte b[2] is not read.
        const unsigned cols = b[3] | b[4] << 8;
        mark("[IMG %u]", cols);
        skip_ = cols;
        return 5;
    }
    // No command is one byte long, so 1 means "none of them". ESC E/F/G/H also return 1 after
    // setting their attribute, and so get the generic mark below.
    if (const size_t used = page_command(b); used != 1) return used;
    if (c == '[') {
        if (b.size() < 3) return 0;
        const uint8_t x = b[2];
        if (x == 'c' || x == 'I' || x == 'T' || x == 'F') {
            // ESC [ c only marks and skips its parameters. I, T and F wait until all count data
            // bytes are present, so a large record sits in pending_ until it is whole.
            if (b.size() < 5) return 0;
            const size_t count = b[3] | static_cast<size_t>(b[4]) << 8;
            if (x == 'c') {
                long_mode_ = false;
                mark("[CMD %u]", static_cast<unsigned>(count));
                skip_ = count;
                return 5;
            }
            if (b.size() < 5 + count) return 0;
            long_mode_ = false;
            const auto data = b.subspan(5, count);
            if (x == 'I') {
                select(data);
            } else if (x == 'T') {
                define(data);
            } else {
                font(data);
            }
            return 5 + count;
        }
    }
    long_mode_ = false;
    // Any other escape uses two bytes: ESC 0E becomes "[ESC 0E]". Further parameter bytes of an
    // unknown command are then read as text.
    if (c >= 0x21 && c <= 0x7E) {
        text_ += "[ESC ";
        text_ += static_cast<char>(c);
        text_ += ']';
    } else {
        mark("[ESC %02X]", c);
    }
    return 2;
}

// The commands that draw the page: the bytes taken, 0 when more are needed, 1 when `b`
// starts with none of them.
size_t PrintStream::page_command(std::span<const uint8_t> b) {
    const uint8_t c = b[1];
    if (c == 'K' || c == 'L' || c == 'Z') {
        if (b.size() < 4) return 0;
        // ESC K 03 00 followed by three columns uses 7 bytes, drawn at step 4 (60 dpi); L uses
        // step 2 and Z step 1.
        const size_t cols = b[2] | static_cast<size_t>(b[3]) << 8;
        if (b.size() < 4 + cols) return 0;
        long_mode_ = false;
        mark("[IMG %u]", static_cast<unsigned>(cols));
        sheet_.bit_image(b.subspan(4, cols), c == 'K' ? 4 : c == 'L' ? 2 : 1);
        return 4 + cols;
    }
    if (c == '-' || c == 'W' || c == '3' || c == 'Q' || c == 'U' || c == '_') {
        if (b.size() < 3) return 0;
        long_mode_ = false;
        const uint8_t p = b[2];
        param_mark(c, p);
        // Underline and double width accept 0/1 or '0'/'1'; other values are marked but change
        // nothing. ESC 3 takes any value, 0 included. Q, U and _ are only marked.
        const bool on = p == 1 || p == '1', off = p == 0 || p == '0';
        if (c == '3') {
            sheet_.set_line_spacing(p);
        } else if (c == '-' && (on || off)) {
            sheet_.set_underline(on);
        } else if (c == 'W' && (on || off)) {
            sheet_.set_double_width(on);
        }
        return 3;
    }
    if (c == 'E' || c == 'F') sheet_.set_bold(c == 'E');
    if (c == 'G' || c == 'H') sheet_.set_double_strike(c == 'G');
    return 1;  // the two-byte commands are marked by the caller
}

void PrintStream::param_mark(uint8_t c, uint8_t p) {
    text_ += "[ESC ";
    text_ += static_cast<char>(c);
    text_ += ' ';
    if (p >= 0x21 && p <= 0x7E) {
        text_ += static_cast<char>(p);
    } else {
        text_ += hex2(p);
    }
    text_ += ']';
}

void PrintStream::put_byte(uint8_t b) {
    // Control bytes move the head first. Apart from LF, FF, CR and HT they are also marked, so BS
    // appears as "[08]". 0x7F is marked but not given to the sheet.
    if (b < 0x20) sheet_.control(b);
    if (b == '\n') {
        text_ += '\n';
    } else if (b == '\f') {
        text_ += "\f\n";
        ++form_feeds_;
    } else if (b == '\r') {
        // Carriage return alone does not change the text.
    } else if (b == '\t') {
        text_ += '\t';
    } else if (b >= 0x20 && b <= 0x7E) {
        text_ += static_cast<char>(b);
        sheet_.print(b);
    } else if (b < 0x20 || b == 0x7F) {
        mark("[%02X]", b);
    } else {
        // With no table, or an unprintable entry, both the text and the page get '?'.
        const char32_t c = table_ ? (*table_)[b - 0x80] : 0;
        append_utf8(text_, printable(c) ? c : U'?');
        sheet_.print(printable(c) ? c : U'?');
    }
}

void PrintStream::mark(const char* fmt, unsigned v) {
    char m[32];
    // The buffer holds the longest mark made, "[IMG 65535]".
    std::snprintf(m, sizeof m, fmt, v);
    text_ += m;
}

// ESC I: a mode code after ESC 6 (the long select), else the short select's bits.
void PrintStream::short_or_long_mode(uint8_t n) {
    if (long_mode_) {
        const uint8_t mode = mode_of_code(n);
        // An unknown code changes nothing and skips resolve.
        if (mode == 0) {
            emit("ignored: mode code " + hex2(n));
            return;
        }
        mode_ = mode;
        alternate_ = false;
        emit("mode " + std::to_string(mode_));
    } else {
        // Bit 1 picks mode 2 and bit 2 alternate: 0x06 gives "mode 2 alternate".
        mode_ = (n & 0x02) ? 2 : 1;
        alternate_ = (n & 0x04) != 0;
        emit("mode " + std::to_string(mode_) + (alternate_ ? " alternate" : ""));
    }
    resolve();
}

void PrintStream::select(std::span<const uint8_t> data) {
    if (data.size() != kSelectData) {
        emit("ignored: select with " + std::to_string(data.size()) + " data bytes");
        return;
    }
    // The page is in the last two bytes: 03 52 selects 850.
    page_ = be16(data, 6);
    alternate_ = false;
    resolve();
    emit(selection());
}

void PrintStream::define(std::span<const uint8_t> data) {
    if (data.size() < kDefinitionHead) {
        emit("ignored: definition of " + std::to_string(data.size()) + " bytes");
        return;
    }
    const uint16_t page = be16(data, 0);
    // Head layout: page at 0-1, name at 2-13, then first, count, width and flags. first F0 with
    // count 16 ends exactly at 0x100 and passes; count 17 fails.
    const unsigned first = data[14], count = data[15], width = data[16], flags = data[17];
    std::string why;
    if (first < 0x80 || count == 0 || first + count > 0x100) {
        why = "characters " + hex2(first) + " and " + std::to_string(count) + " more";
    } else if (width != 2) {
        why = "character width " + std::to_string(width);
    } else if (data.size() != kDefinitionHead + 2 * count) {
        why = std::to_string(data.size()) + " bytes for " + std::to_string(count) + " characters";
    }
    if (!why.empty()) {
        emit("ignored: definition of " + std::to_string(page) + ": " + why);
        return;
    }
    Definition d;
    // The name stops at the first non-printable byte, and trailing spaces are dropped.
    for (size_t i = 2; i < 14 && data[i] >= 0x20 && data[i] <= 0x7E; ++i) {
        d.name += static_cast<char>(data[i]);
    }
    while (!d.name.empty() && d.name.back() == ' ') d.name.pop_back();
    for (unsigned k = 0; k < count; ++k) {
        // Each entry is a big-endian pair; entries outside first..first+count-1 keep Definition's
        // defaults. A new definition of the same page replaces the old one.
        d.table[first - 0x80 + k] = be16(data, kDefinitionHead + 2 * k);
    }
    defined_[page] = std::move(d);
    // Defining also selects the page, with alternate taken from the flags.
    page_ = page;
    alternate_ = (flags & kDefAlternate) != 0;
    if (flags & kDefModeBit) mode_ = mode_of_code(static_cast<uint8_t>(code_of_mode(mode_) | 2));
    resolve();
    emit("define " + std::to_string(page));
    emit(selection());
}

void PrintStream::font(std::span<const uint8_t> data) {
    std::string why;
    // Font records count as unit 1 and reach only the hook; the text is unchanged.
    const auto rec = parse_font_record(1, data, &why);
    if (!rec) {
        emit("ignored: font record of " + std::to_string(data.size()) + " bytes: " + why);
        return;
    }
    if (hooks_.font) hooks_.font(*rec);
}

// The table of the selected page: its definition when alternate, else the resident table,
// else its definition, else 437.
void PrintStream::resolve() {
    const auto def = defined_.find(page_);
    // Page 0 stands for 437. For page 1234, with no resident table and no definition, the last
    // branch prints through 437.
    const CharTable* resident = page_ == 0 ? resident_table(kDefaultPage) : resident_table(page_);
    from_definition_ = false;
    if (def != defined_.end() && (alternate_ || !resident)) {
        table_ = &def->second.table;
        prints_as_ = page_;
        from_definition_ = true;
    } else if (resident) {
        table_ = resident;
        prints_as_ = page_ == 0 ? kDefaultPage : page_;
    } else {
        table_ = resident_table(kDefaultPage);
        prints_as_ = kDefaultPage;
    }
}

std::string PrintStream::selection() const {
    std::string s = "select " + std::to_string(page_) + " mode " + std::to_string(mode_);
    if (alternate_) s += " alternate";
    // prints_as_ differs from page_ only after that fallback to 437, e.g. "select 1234 mode 1 not
    // loaded".
    if (page_ != 0 && page_ != prints_as_) s += " not loaded";
    return s;
}

void PrintStream::emit(const std::string& e) {
    if (hooks_.event) hooks_.event(e);
}

std::string PrintStream::cut_mark() const {
    if (pending_.size() < 2) return "[ESC]";
    std::string m = "[ESC ";
    const uint8_t c = pending_[1];
    if (c >= 0x21 && c <= 0x7E) {
        m += static_cast<char>(c);
    } else {
        m += hex2(c);
    }
    if (c == '[' && pending_.size() >= 3) {
        m += ' ';
        m += pending_[2] >= 0x21 && pending_[2] <= 0x7E
                 ? std::string(1, static_cast<char>(pending_[2]))
                 : hex2(pending_[2]);
    }
    return m + " cut]";
}

std::string PrintStream::text() const {
    // The cut mark is added to the copy only, so bytes that later complete the command leave no
    // mark in text_.
    return pending_.empty() ? text_ : text_ + cut_mark();
}

void PrintStream::reset() {
    // The unfinished command is dropped, with a mark in the text and an event.
    if (!pending_.empty()) {
        text_ += cut_mark();
        emit("ignored: " + std::to_string(pending_.size()) + " bytes of an incomplete command");
        pending_.clear();
    }
    // Clearing skip_ makes any remaining image bytes read as data again. Definitions are
    // forgotten, and page 0 prints through 437. The text, the form-feed count and the pages stay,
    // and the head is not moved.
    skip_ = 0;
    long_mode_ = false;
    page_ = 0;
    mode_ = 1;
    alternate_ = false;
    defined_.clear();
    resolve();
    sheet_.reset_attributes();
}

void PrintStream::end_page() {
    sheet_.end_page();
}

CodePageState PrintStream::state() const {
    CodePageState s;
    s.page = page_;
    s.mode = mode_;
    s.alternate = alternate_;
    s.prints_as = prints_as_;
    s.from_definition = from_definition_;
    // Maps each defined page to the name from its definition.
    for (const auto& [page, def] : defined_) s.downloaded.emplace(page, def.name);
    return s;
}

}  // namespace prt::emu
