// Code pages and fonts of the emulated printer: the resident tables against published
// characters, the select commands, downloaded definitions, font records on both units,
// power-on resets, and malformed or cut commands.
#include "emulator/codepage.h"

#include <algorithm>
#include <memory>
#include <random>

#include "emulator/emulator.h"
#include "emulator/page_text.h"
#include "tests/emulator/printer_rig.h"
#include "tests/emulator/host.h"

namespace prt::emu {
namespace {

using test::Bench;
using test::Bytes;
using test::cat;
using test::default_select;
using test::definition;
using test::font_record;
using test::long_select;
using test::short_select;

// Returns the bytes without their last one, which turns a whole command into one cut a byte short;
// the argument must not be empty.
Bytes drop_last(Bytes b) {
    b.pop_back();
    return b;
}

// Matches whole event strings only, so "define 850" does not match "define 8500" or a longer line
// that contains it.
bool has(const std::vector<std::string>& events, const std::string& e) {
    return std::find(events.begin(), events.end(), e) != events.end();
}

// The part of the page text printed after `before` characters.
std::string page_after(const Printer& p, size_t before) {
    // std::string::substr throws std::out_of_range if `before` is past the end, so callers take
    // `before` from the same printer before printing more.
    return p.page_text().substr(before);
}

// Each case gets its own Bench, so no select or definition from an earlier case can change how the
// byte prints.
TEST(EmuCodePage, ResidentTablesGivePublishedCharacters) {
    struct Case {
        uint16_t page;
        uint8_t byte;
        const char* text;
    };
    // From the code-page charts; 876 and 877 (OCR) have nothing above 0x7F.
    const Case cases[] = {
        {437, 0x80, "Ç"}, {437, 0xE1, "ß"}, {850, 0x81, "ü"}, {850, 0x9B, "ø"}, {851, 0xB3, "│"},
        {852, 0x85, "ů"}, {855, 0x80, "ђ"}, {857, 0x8D, "ı"}, {860, 0x84, "ã"}, {862, 0x80, "א"},
        {863, 0x84, "Â"}, {864, 0x80, "°"}, {865, 0x9B, "ø"}, {866, 0x80, "А"}, {869, 0xA4, "Α"},
        {874, 0xA1, "ก"}, {813, 0xE1, "α"}, {876, 0x80, "?"}, {877, 0xC1, "?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.page << " byte " << std::hex << int{c.byte});
        Bench b;
        b.print(long_select(c.page));
        // The length is taken after the select, so only the three bytes printed next are compared;
        // the angle brackets show that exactly one character came from the byte, with nothing
        // dropped or added around it.
        const size_t before = b.printer.page_text().size();
        b.print(Bytes{'<', c.byte, '>'});
        EXPECT_EQ(page_after(b.printer, before), std::string("<") + c.text + ">");
        EXPECT_EQ(b.printer.codepage().prints_as, c.page);
    }
    // Every resident page has a table, and only those.
    for (uint16_t page : resident_pages()) EXPECT_NE(resident_table(page), nullptr) << page;
    // 1250 is here because other tests use it as a page with no resident table, which then prints
    // as 437 unless a definition supplies it.
    for (uint16_t page : {0, 1250, 1, 65535}) EXPECT_EQ(resident_table(page), nullptr) << page;
}

TEST(EmuCodePage, SelectsChangePageAndMode) {
    struct Case {
        const char* name;
        Bytes before;  // sent first, from a printer just switched on
        Bytes select;
        uint16_t page;
        uint8_t mode;
        bool alternate;
        uint16_t prints_as;
        std::string event;  // the last event
    };
    // The long-select mode codes step by two from 0x00 for mode 1, with 0x04 and 0x06 skipped:
    // 0x08 is mode 3 and 0x12 is mode 8. An unknown code such as 0x07 keeps the mode set before it
    // (3 from 0x08). Pages 0 and 1250 are stored as selected, but their prints_as falls back to
    // 437. Short selects keep the page: bit 0x02 picks mode 2 and bit 0x04 sets alternate, so 0x06
    // gives mode 2 alternate.
    const Case cases[] = {
        {"long 850 mode 1", {}, long_select(850, 0x00), 850, 1, false, 850, "select 850 mode 1"},
        {"long 850 mode 2", {}, long_select(850, 0x02), 850, 2, false, 850, "select 850 mode 2"},
        {"long 866 mode 3", {}, long_select(866, 0x08), 866, 3, false, 866, "select 866 mode 3"},
        {"long 437 mode 4", {}, long_select(437, 0x0A), 437, 4, false, 437, "select 437 mode 4"},
        {"long 852 mode 5", {}, long_select(852, 0x0C), 852, 5, false, 852, "select 852 mode 5"},
        {"long 857 mode 6", {}, long_select(857, 0x0E), 857, 6, false, 857, "select 857 mode 6"},
        {"long 860 mode 7", {}, long_select(860, 0x10), 860, 7, false, 860, "select 860 mode 7"},
        {"long 869 mode 8", {}, long_select(869, 0x12), 869, 8, false, 869, "select 869 mode 8"},
        {"long default", long_select(850, 0x02), default_select(), 437, 1, false, 437,
         "select 437 mode 1"},
        {"long page 0", long_select(850, 0x02), long_select(0), 0, 1, false, 437,
         "select 0 mode 1"},
        {"long, unknown mode code keeps the mode", long_select(850, 0x08), long_select(852, 0x07),
         852, 3, false, 852, "select 852 mode 3"},
        {"long, not loaded",
         {},
         long_select(1250, 0x02),
         1250,
         2,
         false,
         437,
         "select 1250 mode 2 not loaded"},
        {"short 00", long_select(850, 0x12), short_select(0x00), 850, 1, false, 850, "mode 1"},
        {"short 02", long_select(850), short_select(0x02), 850, 2, false, 850, "mode 2"},
        {"short 04", long_select(850), short_select(0x04), 850, 1, true, 850, "mode 1 alternate"},
        {"short 06", long_select(850), short_select(0x06), 850, 2, true, 850, "mode 2 alternate"},
        {"short after long keeps the page", long_select(866), short_select(0x02), 866, 2, false,
         866, "mode 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        // The 'a' before and the 'b' after the select show that the select sits inside the text
        // stream and that the text on both sides still prints.
        b.print(cat({c.before, Bytes{'a'}, c.select, Bytes{'b'}}));
        const CodePageState s = b.printer.codepage();
        EXPECT_EQ(s.page, c.page);
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ(s.alternate, c.alternate);
        EXPECT_EQ(s.prints_as, c.prints_as);
        EXPECT_FALSE(s.from_definition);
        const auto events = b.printer.codepage_events();
        // Asserted rather than expected, since back() on an empty vector would be undefined.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), c.event);
        EXPECT_EQ(b.printer.page_text(), "ab") << "selects print nothing";
    }
}

TEST(EmuCodePage, PrintedBytesFollowTheSelectedPage) {
    Bench b;
    // The default is 437; 850 after the select; 437 again after the default select.
    b.print(cat({Bytes{0x80, 0x81, ' '}, long_select(850, 0x02), Bytes{0x80, 0x81, ' '},
                 default_select(), Bytes{0x81}}));
    // 0x80 and 0x81 are Ç and ü in both 437 and 850, so this line checks that text survives the
    // page switches; the pages are told apart further on.
    EXPECT_EQ(b.printer.page_text(), "Çü Çü ü");
    b.print(cat({long_select(866), Bytes{0x80, 0x9F}, long_select(1250), Bytes{0x80}}));
    // Page text piles up over prints, so the earlier "Çü Çü ü" stays in front: 866 turns 0x80 and
    // 0x9F into Cyrillic А and Я, and 1250, which has no table, prints 0x80 as 437's Ç.
    EXPECT_EQ(b.printer.page_text(), "Çü Çü üАЯÇ") << "a page without a table prints as 437";
}

TEST(EmuCodePage, DefinitionPrintsWhereSelected) {
    // Two characters of our own at 0xA0 and 0xA1 of page 850; nothing else defined.
    const Bytes def850 = definition(850, "OWN-850", 0xA0, {U'Ж', U'€'}, 0x00);
    Bench b;
    b.print(cat({long_select(850), def850, Bytes{0xA0, 0xA1, 0xA2, '|'}}));
    auto s = b.printer.codepage();
    EXPECT_EQ(s.page, 850);
    EXPECT_FALSE(s.from_definition) << "a resident page prints from its table unless alternate";
    ASSERT_EQ(s.downloaded.size(), 1u);
    EXPECT_EQ(s.downloaded.at(850), "OWN-850");

    // The short select with the alternate bit prints through the definition, without it
    // through the resident table again.
    b.print(
        cat({short_select(0x04), Bytes{0xA0, 0xA1, 0xA2, '|'}, short_select(0x00), Bytes{0xA0}}));
    // Read in order: the resident 850 table gives "áíó" for 0xA0 to 0xA2; after the alternate
    // select the definition gives Ж and €, and 0xA2, which it leaves out, prints as "?"; the plain
    // short select returns 0xA0 to the table's á.
    EXPECT_EQ(b.printer.page_text(), "áíó|Ж€?|á");
    const auto events = b.printer.codepage_events();
    EXPECT_TRUE(has(events, "define 850"));
    EXPECT_TRUE(has(events, "mode 1 alternate"));

    // A definition with the alternate flag selects its page at once; one of a page without
    // a resident table prints without the flag too.
    Bench c;
    // The first definition's flags 0x04 select 1250 at once, so its 0x8A prints without a select
    // command. The second has flags 0x00, yet 1251 has no resident table, so the following 0x80
    // still prints through the definition and the state ends on 1251.
    c.print(cat({definition(1250, "CP1250", 0x8A, {U'Š'}, 0x04), Bytes{0x8A},
                 definition(1251, "X", 0x80, {U'Ђ'}, 0x00), Bytes{0x80}}));
    EXPECT_EQ(c.printer.page_text(), "ŠЂ");
    s = c.printer.codepage();
    EXPECT_EQ(s.page, 1251);
    EXPECT_TRUE(s.from_definition);
    EXPECT_EQ(s.downloaded.size(), 2u);
    EXPECT_TRUE(has(c.printer.codepage_events(), "select 1250 mode 1 alternate"));
}

// The flags byte of a definition is byte 40 of a long-select DCP entry, where the driver
// writes 6 for print modes 2, 4, 6 and 8: bit 1 of the mode code stays set.
TEST(EmuCodePage, DefinitionFlagsCarryTheModeBit) {
    struct Case {
        uint8_t mode_code;
        uint8_t flags;
        uint8_t mode;
    };
    // The mode comes from the mode code, and flags 0x06 set bit 1 of that code: code 0x08 alone is
    // mode 3, but 0x08 with bit 1 set is 0x0A, mode 4, while 0x0C with flags 0x04 stays mode 5.
    const Case cases[] = {
        {0x00, 0x04, 1}, {0x00, 0x06, 2}, {0x02, 0x06, 2}, {0x08, 0x04, 3},
        {0x08, 0x06, 4}, {0x0A, 0x06, 4}, {0x0C, 0x04, 5}, {0x10, 0x06, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "code " << int{c.mode_code} << " flags " << int{c.flags});
        Bench b;
        const Bytes entry = cat(
            {long_select(1250, c.mode_code), definition(1250, "CP1250", 0x80, {U'€'}, c.flags)});
        // Fixing the layout here means a change in the helpers' sizes fails on this line, not
        // later as a puzzling wrong mode.
        ASSERT_EQ(entry[40], c.flags);
        b.print(cat({entry, Bytes{0x80}}));
        const CodePageState s = b.printer.codepage();
        EXPECT_EQ(s.page, 1250);
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_TRUE(s.alternate);
        EXPECT_TRUE(s.from_definition);
        EXPECT_EQ(b.printer.page_text(), "€");
    }
}

TEST(EmuCodePage, FontRecordsOnBothUnits) {
    Bench b;
    // Print unit: records in print data, between text.
    b.print(cat({Bytes{'x'}, font_record(0x01, 0x80, 0x20, 6, 3),
                 font_record(0x02, 0x41, 0x5F, 8, 1), Bytes{'y'}}));
    EXPECT_EQ(b.printer.page_text(), "xy");
    const auto f1 = b.printer.fonts(1);
    ASSERT_EQ(f1.size(), 2u);
    EXPECT_EQ(f1[0].font, 0x01);
    EXPECT_EQ(f1[0].first, 0x80);
    EXPECT_EQ(f1[0].level, 0x20);
    EXPECT_EQ(f1[0].width, 6);
    EXPECT_EQ(f1[0].glyphs, 3);
    // The length is a four-byte head plus width times glyphs, here 6 × 3 = 18; the same rule gives
    // 4 + 12 × 10 for the second REMS record below.
    EXPECT_EQ(f1[0].length, 4 + 18);
    EXPECT_EQ(f1[1].level, 0x5F);
    EXPECT_EQ(f1[1].unit, 1);

    // REMS unit: one block of records over three frames, records across frame borders.
    const Bytes block =
        cat({font_record(0x21, 0x30, 0x26, 10, 40), font_record(0x23, 0x30, 0x30, 12, 10),
             font_record(0x24, 0x20, 0x5F, 8, 2)});
    ASSERT_GT(block.size(), 2 * kMaxHostData);
    // Both counts are taken before the block so the checks below count only what the block itself
    // added, whatever statuses the print-unit data left behind.
    const size_t statuses = b.printer.pending_statuses();
    const uint32_t completions = b.printer.counters().completions;
    b.write(2, block);
    const auto f2 = b.printer.fonts(2);
    ASSERT_EQ(f2.size(), 3u);
    EXPECT_EQ(f2[0].level, 0x26);
    EXPECT_EQ(f2[1].level, 0x30);
    EXPECT_EQ(f2[1].length, 4 + 120);
    EXPECT_EQ(f2[2].level, 0x5F);
    EXPECT_EQ(f2[2].unit, 2);
    // The block reaches the REMS unit yet is parsed as font records, not as a REMS command.
    EXPECT_TRUE(b.printer.rems_commands().empty()) << "a font block is no REMS command";
    EXPECT_EQ(b.printer.pending_statuses(), statuses + 1) << "one completion for the block";
    EXPECT_EQ(b.printer.counters().completions, completions + 1);
    EXPECT_EQ(b.printer.fonts(1).size(), 2u) << "units keep their own fonts";
    EXPECT_TRUE(has(b.printer.codepage_events(), "font unit 2 id 23 level 30 length 124"));

    // A REMS command after the block is a command again.
    b.write(2, Bytes{0x1B, 0x5B, 0x63, 0x03, 0x00, 0x01, 0x04, 0x00});
    // The unit returns to reading REMS commands once the whole block has been taken.
    EXPECT_EQ(b.printer.rems_commands().size(), 1u);
}

// Each way of resetting must clear definitions, fonts on both units and the selection alike; the
// selection returns to page 0, mode 1, not to 437.
TEST(EmuCodePage, PowerOnResetForgetsDefinitionsAndFonts) {
    struct Case {
        const char* name;
        std::function<void(Bench&)> reset;
    };
    const Case cases[] = {
        {"power off and on", [](Bench& b) { b.power_cycle(); }},
        {"power on only", [](Bench& b) { b.printer.power_on(); }},
        {"command", [](Bench& b) { b.printer.command("power cycle"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.print(cat({definition(1250, "CP1250", 0x80, {U'€'}, 0x04), long_select(850, 0x02),
                     font_record(1, 0x80, 0x30, 6, 2)}));
        b.write(2, font_record(0x21, 0x30, 0x26, 10, 1));
        ASSERT_EQ(b.printer.codepage().downloaded.size(), 1u);
        ASSERT_EQ(b.printer.fonts(1).size(), 1u);
        ASSERT_EQ(b.printer.fonts(2).size(), 1u);
        c.reset(b);
        b.restart_link();
        const CodePageState s = b.printer.codepage();
        EXPECT_EQ(s.page, 0);
        EXPECT_EQ(s.mode, 1);
        EXPECT_FALSE(s.alternate);
        EXPECT_TRUE(s.downloaded.empty());
        EXPECT_TRUE(b.printer.fonts(1).empty());
        EXPECT_TRUE(b.printer.fonts(2).empty());
        EXPECT_EQ(b.printer.codepage_events().back(), "power-on reset");
        // 1250 is gone: selecting it prints as 437.
        b.print(cat({long_select(1250), Bytes{0x80}}));
        EXPECT_EQ(b.printer.codepage().prints_as, 437);
        EXPECT_EQ(b.printer.page_text(), "Ç");
    }
}

// Malformed and cut commands: each is skipped whole by its count, or kept until the data
// ends, and never reads past the data it was given. Bytes behind the data would complete
// the cut commands, so reading them would change the result.
TEST(EmuCodePage, MalformedAndCutCommands) {
    // Changing byte 3 makes the count claim one byte more than the characters hold, and the
    // appended 0x41 fills that byte, so the command is complete but inconsistent; the event shows
    // it as 21 bytes for 1 character.
    const Bytes def_ok = definition(1250, "CP1250", 0x80, {U'€'}, 0x04);
    Bytes def_long = def_ok;  // one byte more than its characters
    def_long[3] += 1;
    def_long.push_back(0x41);
    Bytes def_width = def_ok;
    def_width[5 + 16] = 3;
    struct Case {
        const char* name;
        Bytes data;
        std::string text;
        std::string event;  // the last event, "" for none since the power-on reset
        uint16_t page;
    };
    // Two outcomes appear: a command cut at the end of the data prints a bracketed marker, and the
    // last event stays "power-on reset". A complete but invalid command is skipped by its count
    // with an "ignored:" event, and the bytes after it print as normal. In "definition count past
    // its characters" the 0x80 prints as 437's Ç because 1250 was never defined.
    const Case cases[] = {
        {"definition cut", cat({Bytes{'a'}, drop_last(def_ok)}), "a[ESC [ T cut]", "power-on reset",
         0},
        {"definition head cut", Bytes{'a', 0x1B, 0x5B, 0x54, 0x14}, "a[ESC [ T cut]",
         "power-on reset", 0},
        {"definition count past its characters", cat({def_long, Bytes{'b', 0x80}}), "bÇ",
         "ignored: definition of 1250: 21 bytes for 1 characters", 0},
        {"definition width 3", cat({def_width, Bytes{'b'}}), "b",
         "ignored: definition of 1250: character width 3", 0},
        {"definition without characters", cat({definition(1250, "X", 0x80, {}, 0x04), Bytes{'b'}}),
         "b", "ignored: definition of 1250: characters 80 and 0 more", 0},
        {"definition below 0x80", cat({definition(1250, "X", 0x7F, {U'x'}, 0x04), Bytes{'b'}}), "b",
         "ignored: definition of 1250: characters 7F and 1 more", 0},
        {"definition past 0xFF", cat({definition(1250, "X", 0xFF, {U'x', U'y'}, 0x04), Bytes{'b'}}),
         "b", "ignored: definition of 1250: characters FF and 2 more", 0},
        {"definition shorter than its head", Bytes{0x1B, 0x5B, 0x54, 0x02, 0x00, 0x04, 0xE2, 'b'},
         "b", "ignored: definition of 2 bytes", 0},
        {"select with 7 bytes", Bytes{0x1B, 0x5B, 0x49, 0x07, 0x00, 0, 0, 0, 0, 0, 0x03, 0x52, 'b'},
         "b", "ignored: select with 7 data bytes", 0},
        {"select cut", drop_last(long_select(850)), "[ESC [ I cut]", "mode 1", 0},
        {"font record cut", Bytes{'a', 0x1B, 0x5B, 0x46, 0x10, 0x00, 1, 0x80, 0x30},
         "a[ESC [ F cut]", "power-on reset", 0},
        {"font width 0", Bytes{0x1B, 0x5B, 0x46, 0x05, 0x00, 1, 0x80, 0x30, 0, 0x55, 'b'}, "b",
         "ignored: font record of 5 bytes: glyph width 0", 0},
        {"font glyph bytes not whole",
         Bytes{0x1B, 0x5B, 0x46, 0x07, 0x00, 1, 0x80, 0x30, 2, 1, 2, 3, 'b'}, "b",
         "ignored: font record of 7 bytes: glyph bytes not whole glyphs", 0},
        {"font shorter than its head", Bytes{0x1B, 0x5B, 0x46, 0x02, 0x00, 1, 2, 'b'}, "b",
         "ignored: font record of 2 bytes: shorter than its head", 0},
        {"lone ESC", Bytes{'a', 0x1B}, "a[ESC]", "power-on reset", 0},
        {"ESC [ alone", Bytes{'a', 0x1B, 0x5B}, "a[ESC [ cut]", "power-on reset", 0},
        {"ESC I alone", Bytes{'a', 0x1B, 0x49}, "a[ESC I cut]", "power-on reset", 0},
        {"ESC 6 then text", Bytes{0x1B, 0x36, 'a', 0x1B, 0x49, 0x0C}, "a", "mode 1 alternate", 0},
        {"other ESC [ as before", Bytes{0x1B, 0x5B, 'K', 'b'}, "[ESC []Kb", "power-on reset", 0},
    };
    for (const Case& c : cases) {
        // The expected results are the same for both runs, so a command split over many prints
        // must be held until it completes; only what is still unfinished when the data ends is
        // shown as cut.
        for (const bool bytewise : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (bytewise ? " byte by byte" : ""));
            Bytes buffer = c.data;
            // What a reader past the end would find: the rest of a definition, text.
            const Bytes behind = cat({Bytes(300, 0x41), Bytes{'Z', 'Z'}});
            buffer.insert(buffer.end(), behind.begin(), behind.end());
            // The span covers only the case's bytes, but the extra bytes sit right after them in
            // the same vector, so reading past the end shows up as different text or events rather
            // than as a crash.
            const std::span<const uint8_t> data = std::span(buffer).first(c.data.size());
            Bench b;
            if (bytewise) {
                for (size_t i = 0; i < data.size(); ++i) b.print(data.subspan(i, 1));
            } else {
                b.print(data);
            }
            EXPECT_EQ(b.printer.page_text(), c.text);
            const auto events = b.printer.codepage_events();
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back(), c.event);
            EXPECT_EQ(b.printer.codepage().page, c.page);
            EXPECT_TRUE(b.printer.codepage().downloaded.empty());
            EXPECT_TRUE(b.printer.fonts(1).empty());
        }
    }
}

// However the print data is cut into writes, the page, the events and the state come out
// the same. The data: pieces of commands, whole commands and text in a seeded random order.
TEST(EmuCodePage, SameResultHoweverTheDataIsCut) {
    // Besides whole commands and text, the list holds command heads that are left hanging, such as
    // a lone ESC, ESC [ and a definition head with only its count byte, so a piece can swallow the
    // bytes of the pieces after it.
    const std::vector<Bytes> pieces = {long_select(850, 0x02),
                                       default_select(),
                                       short_select(0x06),
                                       Bytes{0x1B, 0x36},
                                       definition(1250, "CP1250", 0x80, {U'€', U'‚'}, 0x04),
                                       font_record(3, 0x20, 0x31, 4, 5),
                                       Bytes{'t', 'e', 'x', 't', 0x80, 0x81, 0xFF, '\n'},
                                       Bytes{0x1B, 0x2A, 0, 2, 0, 7, 8},
                                       Bytes{0x1B, 0x5B, 0x63, 1, 0, 9},
                                       Bytes{0x1B},
                                       Bytes{0x1B, 0x5B},
                                       Bytes{0x1B, 0x5B, 0x54, 3},
                                       Bytes{0x1B, 'C'},
                                       Bytes{0x0C, 0x7F, 0x01}};
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        Bytes data;
        for (int i = 0; i < 30; ++i) {
            const Bytes& p = pieces[rng() % pieces.size()];
            data.insert(data.end(), p.begin(), p.end());
        }
        Bench whole, cut;
        whole.print(data);
        for (size_t at = 0; at < data.size();) {
            // Each write is 1 to 40 bytes, cut down to what is left, so the last write never runs
            // past the data.
            const size_t n = std::min<size_t>(1 + rng() % 40, data.size() - at);
            cut.print(std::span(data).subspan(at, n));
            at += n;
        }
        EXPECT_EQ(cut.printer.page_text(), whole.printer.page_text());
        EXPECT_EQ(cut.printer.codepage_events(), whole.printer.codepage_events());
        const CodePageState a = cut.printer.codepage(), b = whole.printer.codepage();
        EXPECT_EQ(a.page, b.page);
        EXPECT_EQ(a.mode, b.mode);
        EXPECT_EQ(a.downloaded, b.downloaded);
        EXPECT_EQ(cut.printer.fonts(1).size(), whole.printer.fonts(1).size());
        // The pure render_page_text over the same bytes must agree with the printer fed all at
        // once, which ties the two code paths together.
        EXPECT_EQ(render_page_text(data), whole.printer.page_text());
    }
}

// The pure rendering reads the same: a cut command at the very end of the data stays cut.
TEST(EmuCodePage, RenderingStopsAtTheEndOfTheData) {
    const Bytes full =
        cat({Bytes{'a'}, definition(1250, "CP1250", 0x80, {U'€'}, 0x04), Bytes{0x80}});
    // With full = 'a', a definition and 0x80: n = 0 matches no branch and expects "". n = 2 ends
    // on ESC, n = 3 on ESC [, and any longer cut of the definition gives the T-cut marker. At n =
    // full.size() - 1 the definition is whole but 0x80 has not come, so only "a" shows.
    for (size_t n = 0; n <= full.size(); ++n) {
        std::string want;
        if (n == 1 || n == full.size() - 1) {
            want = "a";
        } else if (n == 2) {
            want = "a[ESC]";
        } else if (n == 3) {
            want = "a[ESC [ cut]";
        } else if (n > 3 && n < full.size() - 1) {
            want = "a[ESC [ T cut]";
        } else if (n == full.size()) {
            want = "a€";
        }
        EXPECT_EQ(render_page_text(std::span(full).first(n)), want) << n;
    }
}

TEST(EmuCodePage, ReportingCommands) {
    Bench b;
    EXPECT_EQ(b.printer.command("codepage"),
              "page=0 mode=1 alternate=no prints-as=437 (resident) downloaded=none");
    EXPECT_EQ(b.printer.command("fonts"), "no fonts");
    b.print(cat({definition(1250, "CP1250", 0x80, {U'€'}, 0x04), short_select(0x06),
                 font_record(0x07, 0x20, 0x4F, 8, 2)}));
    EXPECT_EQ(b.printer.command("codepage"),
              "page=1250 mode=2 alternate=yes prints-as=1250 (downloaded) downloaded=1250(CP1250)");
    EXPECT_EQ(b.printer.command("fonts"),
              "unit=1 font=07 first=20 level=4F width=8 glyphs=2 length=20");
    EXPECT_EQ(b.printer.command("codepage events"),
              "power-on reset\ndefine 1250\nselect 1250 mode 1 alternate\nmode 2 alternate\n"
              "font unit 1 id 07 level 4F length 20");
    // rfind with position 0 tests only for a prefix: an unknown subcommand answers with text that
    // begins with "error:".
    EXPECT_EQ(b.printer.command("codepage sideways").rfind("error:", 0), 0u);
    const std::string help = b.printer.command("help");
    for (const char* word :
         {"codepage", "codepage events", "fonts", "Command data the printer understands",
          "1B 5B 54", "1B 5B 46", "1B 49 n"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
    // The same events reach the frame log, by unit.
    bool seen = false;
    // Frame log entries carry the unit name in front of the same event text.
    for (const auto& r : b.printer.frames()) seen |= r.text == "print unit: define 1250";
    EXPECT_TRUE(seen);
}

// Over the real loopback link: a select and text on the print unit, a font block on the
// REMS unit completed by a REMS status.
TEST(EmuCodePageLoopback, SelectAndFontsOverTheLink) {
    test::use_private_runtime();
    Emulator emu;
    ASSERT_TRUE(emu.start("127.0.0.1", 0)) << emu.error();
    test::Host host;
    ASSERT_TRUE(host.open(emu.url()));
    // Statuses are read only once CTS is raised on the link.
    ASSERT_TRUE(host.wait_modem(plat::kModemCts, true));
    // The first status on each unit has bit 0x80 set. Reading these off leaves the queues holding
    // only the answers to the writes below.
    ASSERT_EQ(host.next_status(1).at(0) & 0x80, 0x80);
    ASSERT_EQ(host.next_status(2).at(2) & 0x80, 0x80);

    // In 850, 0x81 and 0xE1 are ü and ß, giving "Grüße".
    host.write(host.data_frame(1, cat({long_select(850, 0x02), Bytes{'G', 'r', 0x81, 0xE1, 'e'}})));
    EXPECT_EQ(host.next_status(1), (Bytes{0, 0, 0, 0, 0}));
    EXPECT_EQ(emu.page_text(), "Grüße");
    EXPECT_TRUE(has(emu.codepage_events(), "select 850 mode 2"));

    const Bytes block =
        cat({font_record(0x21, 0x30, 0x20, 10, 20), font_record(0x22, 0x41, 0x55, 10, 6)});
    ASSERT_GT(block.size(), kMaxHostData);
    // The block is larger than one frame's data, so it is sent in two frames; false marks the
    // first one as not the last.
    host.write(host.data_frame(2, Bytes(block.begin(), block.begin() + kMaxHostData), false));
    EXPECT_EQ(host.poll(2).size(), 9u) << "no completion before the last frame";
    host.write(host.data_frame(2, Bytes(block.begin() + kMaxHostData, block.end())));
    EXPECT_EQ(host.next_status(2), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
    const auto fonts = emu.fonts(2);
    ASSERT_EQ(fonts.size(), 2u);
    EXPECT_EQ(fonts[0].level, 0x20);
    EXPECT_EQ(fonts[1].level, 0x55);
    EXPECT_TRUE(emu.rems_commands().empty());
}

}  // namespace
}  // namespace prt::emu
