// The print unit's reading of its data: text printed through the selected code page, the
// code-page select and definition commands, font records, and the marks of other commands
// on the page text. Pure byte work, no I/O and no lock: the Printer keeps one under its lock.
//
// Commands (n16: 16-bit count, low byte first; command_help() has the same list):
//   1B 36                        the next ESC I carries a long mode code
//   1B 49 m                      after 1B 36: print mode by mode code (codepage.h)
//   1B 49 n                      short select: bit 1 (02) print mode 2, else 1; bit 2 (04)
//                                alternate: the page's downloaded definition is used
//   1B 5B 49 08 00 0*6 pH pL     select code page p (0 the default, 437); not alternate
//   1B 5B 54 n16 definition      define and select a code page (kDefinitionHead below)
//   1B 5B 46 n16 record          font record: font id, first character, level, bytes per
//                                glyph W, glyphs of W bytes
//   1B 5B 63 n16 ...             framed command, "[CMD n]"; 1B 2A m n16 ...: bit image, "[IMG n]"
//
// The page (page_model.h) is drawn from the text and these commands ("[ESC x p]" marks
// show the parameter as a character when printable, else in hex):
//   1B 4B n16 data               bit image, n16 columns at 60 dpi, "[IMG n]"
//   1B 4C n16 data               the same at 120 dpi; 1B 5A n16 data at 240 dpi
//   1B 45 / 1B 46                bold on / off           "[ESC E]", "[ESC F]"
//   1B 47 / 1B 48                double-strike on / off (drawn bold)
//   1B 2D p                      underline: p 01 or '1' on, 00 or '0' off
//   1B 57 p                      double width, the same p
//   1B 33 p                      line spacing p/216 inch
//   1B 51 p, 1B 55 p, 1B 5F p    taken, no effect on the page; 1B 3A: taken
//   08 BS, 09 HT, 0A LF, 0C FF, 0D CR, 0E SO (double width to the end of the line),
//   14 DC4 (cancels SO), 0F SI (condensed, 17.1 cpi), 12 DC2 (cancels SI)
// A command split across calls of feed() is kept until its last byte arrives; the body of a
// definition, font record or ESC K/L/Z bit image is taken whole by its count, never printed
// as text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulator/codepage.h"
#include "emulator/page_model.h"

namespace prt::emu {

// Code-page definition, the data after 1B 5B 54 n16 (numbers high byte first):
//   0..1   page number
//   2..13  name, ASCII, padded with spaces
//   14     code F of the first character, 0x80..0xFF
//   15     number N of characters, 1..0x100 - F
//   16     bytes per character: 2 (UCS-2)
//   17     flags: 0x04 alternate (the definition is used even where the page is resident),
//          0x02 sets bit 1 of the mode code (print mode 1 becomes 2, 3 becomes 4, ...)
//   18..   N characters, 2 bytes each; 0000 for none
// n16 is exactly 18 + 2 N. Byte 17 is byte 40 of a long-select DCP entry (18-byte select,
// then the 5-byte command head), which the driver sets to 6 for print modes 2, 4, 6 and 8.
constexpr size_t kDefinitionHead = 18;
constexpr uint8_t kDefAlternate = 0x04;
constexpr uint8_t kDefModeBit = 0x02;

// The page text a long-running printer keeps, and the line that stands for what it dropped.
constexpr size_t kKeptText = size_t{4} << 20;
constexpr const char* kTextDropped = "[... earlier text dropped]\n";

// Font record, the data after 1B 5B 46 n16 (a PCH file record is exactly this command).
constexpr size_t kFontHead = 4;

struct FontRecord {
    uint8_t unit = 0;     // 1 print unit, 2 REMS unit
    uint8_t font = 0;     // font id, data byte 0
    uint8_t first = 0;    // character code of the first glyph, data byte 1
    uint8_t level = 0;    // level byte, data byte 2 (record byte 7)
    uint8_t width = 0;    // bytes per glyph, data byte 3
    uint16_t length = 0;  // L, the record's data bytes
    uint16_t glyphs = 0;  // (L - 4) / width
};

// A font record's data (L bytes). Empty with `why` set when it is not one: shorter than its
// head, a width of 0, glyph bytes that are not whole glyphs.
std::optional<FontRecord> parse_font_record(uint8_t unit, std::span<const uint8_t> data,
                                            std::string* why = nullptr);

struct CodePageState {
    uint16_t page = 0;             // selected page; 0 the printer's default
    uint8_t mode = 1;              // print mode 1..8
    bool alternate = false;        // the downloaded definition of the page is preferred
    uint16_t prints_as = 437;      // the page whose characters print: 437 for 0 and for a
                                   // page with neither a resident table nor a definition
    bool from_definition = false;  // those characters come from a downloaded definition
    // Pages defined since the last power-on reset, with the names their definitions carry.
    std::map<uint16_t, std::string> downloaded;
};

class PrintStream {
  public:
    // Called for what changed the code-page state, in order ("mode 2", "select 850 mode 2",
    // "define 1250", "ignored: ..."; printer.h lists them), and for each font record taken.
    struct Hooks {
        std::function<void(const std::string&)> event;
        std::function<void(const FontRecord&)> font;
        std::function<void(const Page&)> page;  // each page as it ends
    };
    explicit PrintStream(Hooks hooks = {});
    PrintStream(const PrintStream&) = delete;
    PrintStream& operator=(const PrintStream&) = delete;

    void feed(std::span<const uint8_t> bytes);
    // The page text so far; a command still incomplete shows as "[ESC x cut]" ("[ESC]"
    // for a lone ESC) until the rest arrives. Past kKeptText bytes the oldest lines are
    // dropped, down to three quarters of it, and the text starts with kTextDropped.
    std::string text() const;
    // Power-on reset: an incomplete command is dropped (its mark stays on the page), the
    // definitions are forgotten, page 0 and print mode 1 are selected, pitch, line spacing
    // and print attributes go back to their defaults (the page keeps what is on it).
    void reset();
    CodePageState state() const;
    // Form feeds printed since the stream was made.
    uint64_t form_feeds() const { return form_feeds_; }
    // The sheet left the printer: the page on it ends.
    void end_page();
    // The last kKeptPages pages that ended (page_model.h), how many ended in all, and the
    // one in the printer.
    const std::vector<Page>& pages() const { return sheet_.pages(); }
    uint64_t pages_ended() const { return sheet_.pages_ended(); }
    const Page& current_page() const { return sheet_.current(); }

  private:
    struct Definition {
        std::string name;
        CharTable table{};
    };

    // Takes one item at the start of `b`: the number of bytes used, 0 when it needs more.
    size_t step(std::span<const uint8_t> b);
    void put_byte(uint8_t b);
    void mark(const char* fmt, unsigned v);
    void short_or_long_mode(uint8_t n);
    void select(std::span<const uint8_t> data);
    void define(std::span<const uint8_t> data);
    void font(std::span<const uint8_t> data);
    size_t page_command(std::span<const uint8_t> b);
    void param_mark(uint8_t c, uint8_t p);
    void resolve();
    void emit(const std::string& e);
    std::string selection() const;
    std::string cut_mark() const;
    void trim_text();

    Hooks hooks_;
    std::string text_;
    std::vector<uint8_t> pending_;  // an incomplete command, from its ESC
    size_t skip_ = 0;               // body bytes of a marked command still to pass over
    bool long_mode_ = false;        // 1B 36 came: the next ESC I carries a mode code
    uint64_t form_feeds_ = 0;
    PageBuilder sheet_;

    uint16_t page_ = 0;
    uint8_t mode_ = 1;
    bool alternate_ = false;
    std::map<uint16_t, Definition> defined_;
    const CharTable* table_ = nullptr;  // what prints now (resolve())
    uint16_t prints_as_ = 437;
    bool from_definition_ = false;
};

}  // namespace prt::emu
