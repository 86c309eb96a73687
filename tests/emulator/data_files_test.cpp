// The files of data/: DCP chains that end at their sentinel, PCH files of whole records, and
// what the emulated printer makes of their command data when it is sent as the driver
// sends it. The characters of the definitions (from Python's codecs) are checked against
// the printer's resident tables (from the C library's iconv).
#include <fstream>
#include <iterator>
#include <set>

#include "emulator/codepage.h"
#include "tests/emulator/printer_rig.h"

#ifndef PRT_DATA_DIR
#error "PRT_DATA_DIR: the data/ folder of the source tree"
#endif

namespace prt::emu {
namespace {

using test::Bench;
using test::Bytes;
using test::cat;

Bytes read_file(const std::string& name) {
    std::ifstream in(std::string(PRT_DATA_DIR) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint16_t le16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8);
}

struct Entry {
    uint16_t page = 0;
    Bytes data;
};

// Walks the chain from the offset at 16 to the entry with next offset 0, which is not
// returned. Fails the test on an offset outside the file or an entry seen twice.
std::vector<Entry> read_dcp(const Bytes& file) {
    std::vector<Entry> out;
    std::set<size_t> seen;
    EXPECT_GE(file.size(), 18u);
    if (file.size() < 18) return out;
    size_t at = le16(file, 16);
    for (;;) {
        if (at + 8 > file.size()) {
            ADD_FAILURE() << "entry at " << at << " outside the file";
            return out;
        }
        if (!seen.insert(at).second) {
            ADD_FAILURE() << "the chain comes back to " << at;
            return out;
        }
        const uint16_t next = le16(file, at);
        if (next == 0) return out;
        const size_t length = le16(file, at + 4), offset = le16(file, at + 6);
        if (offset + length > file.size() || length == 0) {
            ADD_FAILURE() << "data of entry at " << at << " outside the file";
            return out;
        }
        out.push_back(
            {le16(file, at + 2), Bytes(file.begin() + offset, file.begin() + offset + length)});
        at = next;
    }
}

struct Definition {
    uint16_t page = 0;
    uint8_t flags = 0;
    std::vector<char32_t> chars;  // of bytes 0x80..0xFF
};

// The definition command filling `b` from `at` to its end.
Definition read_definition(const Bytes& b, size_t at) {
    Definition d;
    EXPECT_GE(b.size(), at + 5 + 18);
    if (b.size() < at + 5 + 18) return d;
    EXPECT_EQ(Bytes(b.begin() + at, b.begin() + at + 3), (Bytes{0x1B, 0x5B, 0x54}));
    const size_t n = le16(b, at + 3);
    EXPECT_EQ(at + 5 + n, b.size()) << "the definition ends the data";
    const size_t d0 = at + 5;
    d.page = static_cast<uint16_t>(b[d0] << 8 | b[d0 + 1]);
    EXPECT_EQ(b[d0 + 14], 0x80);
    EXPECT_EQ(b[d0 + 15], 128);
    EXPECT_EQ(b[d0 + 16], 2);
    EXPECT_EQ(n, 18u + 2 * 128);
    d.flags = b[d0 + 17];
    for (size_t k = 0; k < 128 && d0 + 19 + 2 * k < b.size(); ++k) {
        d.chars.push_back(static_cast<char32_t>(b[d0 + 18 + 2 * k] << 8 | b[d0 + 19 + 2 * k]));
    }
    return d;
}

// Code pages of the three files; 0 is the printer's default, 1250 is resident nowhere.
const std::vector<uint16_t> kLongPages = {0,   437, 850, 851, 852, 855, 857, 860, 862, 863,
                                          864, 865, 866, 868, 869, 874, 813, 876, 877, 1250};
const std::vector<uint16_t> k8260Pages = {0, 437, 850, 852, 855, 857, 864, 866, 876, 877, 1250};

struct DcpFile {
    const char* name;
    const std::vector<uint16_t>& pages;
};
const DcpFile kDcpFiles[] = {
    {"7395S.DCP", kLongPages}, {"8260.DCP", k8260Pages}, {"FIOPRT.DCP", kLongPages}};

TEST(DataFiles, DcpChainsEndAtTheirSentinel) {
    for (const DcpFile& f : kDcpFiles) {
        SCOPED_TRACE(f.name);
        const Bytes file = read_file(f.name);
        ASSERT_FALSE(file.empty());
        std::vector<uint16_t> pages;
        for (const Entry& e : read_dcp(file)) pages.push_back(e.page);
        EXPECT_EQ(pages, f.pages);
    }
}

// The command data: the select the driver alters, then the definition of the entry's page.
TEST(DataFiles, DcpCommandData) {
    for (const DcpFile& f : kDcpFiles) {
        const bool long_select = std::string(f.name) == "7395S.DCP";
        for (const Entry& e : read_dcp(read_file(f.name))) {
            SCOPED_TRACE(testing::Message() << f.name << " page " << e.page);
            if (long_select) {
                ASSERT_GE(e.data.size(), 18u);
                EXPECT_EQ(Bytes(e.data.begin(), e.data.begin() + 18), test::long_select(e.page));
            } else {
                ASSERT_GE(e.data.size(), 3u);
                EXPECT_EQ(e.data[0], 0x1B);
                EXPECT_EQ(e.data[1], 0x49);
            }
            if (e.page == 0) {
                // A select of page 0 and nothing else.
                const size_t select = long_select ? 18 : 3 + 13;
                EXPECT_EQ(e.data.size(), select);
                EXPECT_EQ(Bytes(e.data.end() - 13, e.data.end()),
                          (Bytes{0x1B, 0x5B, 0x49, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
                continue;
            }
            const Definition d = read_definition(e.data, long_select ? 18 : 3);
            EXPECT_EQ(d.page, e.page);
            if (long_select) {
                EXPECT_EQ(e.data.at(40), 0x04) << "byte 40, set to 6 by the driver, is the flags";
            }
        }
    }
}

// Python's codecs and the C library agree on every character a definition gives; the
// pages Python has a codec for give all of them.
TEST(DataFiles, DefinitionsAgreeWithTheResidentTables) {
    const std::set<uint16_t> complete = {437, 813, 850, 852, 855, 857, 860,
                                         862, 863, 864, 865, 866, 869, 874};
    for (const DcpFile& f : kDcpFiles) {
        const size_t at = std::string(f.name) == "7395S.DCP" ? 18 : 3;
        for (const Entry& e : read_dcp(read_file(f.name))) {
            const CharTable* resident = resident_table(e.page);
            if (e.page == 0 || !resident) continue;
            SCOPED_TRACE(testing::Message() << f.name << " page " << e.page);
            const Definition d = read_definition(e.data, at);
            ASSERT_EQ(d.chars.size(), 128u);
            size_t missing = 0;
            for (size_t k = 0; k < 128; ++k) {
                if (d.chars[k] != 0) {
                    EXPECT_EQ(d.chars[k], (*resident)[k]) << "byte " << 0x80 + k;
                } else if ((*resident)[k] != 0) {
                    ++missing;
                }
            }
            if (complete.count(e.page)) {
                EXPECT_EQ(missing, 0u);
            }
        }
    }
}

// Each entry sent as the driver sends it selects its page in the mode asked for, and the
// bytes 0x80..0xFF then print as the definition or the resident table says.
TEST(DataFiles, DcpEntriesSelectTheirPage) {
    struct Case {
        const char* file;
        std::vector<uint8_t> modes;
    };
    const Case cases[] = {
        {"7395S.DCP", {1, 2, 3, 4, 5, 6, 7, 8}}, {"FIOPRT.DCP", {1, 2}}, {"8260.DCP", {1}}};
    for (const Case& c : cases) {
        const std::string file = c.file;
        for (const Entry& e : read_dcp(read_file(file))) {
            for (uint8_t mode : c.modes) {
                SCOPED_TRACE(testing::Message()
                             << file << " page " << e.page << " mode " << int{mode});
                Bytes sent = e.data;
                bool downloaded = e.page != 0;
                if (file == "7395S.DCP") {
                    // Long-select printer of a level 41..4F: all but 1250 are resident.
                    downloaded = e.page == 1250;
                    if (!downloaded && e.page != 0) sent.resize(18);
                    sent[4] = code_of_mode(mode);
                    if (mode % 2 == 0 && sent.size() > 40) sent[40] = 6;
                } else if (file == "FIOPRT.DCP") {
                    sent[2] = static_cast<uint8_t>(mode == 2 ? sent[2] | 2 : sent[2] & ~2);
                } else {
                    downloaded = e.page == 1250;
                }
                Bench b;
                b.print(sent);
                const CodePageState s = b.printer.codepage();
                EXPECT_EQ(s.page, e.page);
                EXPECT_EQ(s.mode, mode);
                EXPECT_EQ(s.prints_as, e.page == 0 ? 437 : e.page);
                EXPECT_EQ(s.from_definition, downloaded);
                EXPECT_EQ(s.downloaded.size(), sent.size() > 18 ? 1u : 0u);
                EXPECT_EQ(b.printer.page_text(), "") << "the command data prints nothing";

                Bytes high;
                for (unsigned v = 0x80; v <= 0xFF; ++v) high.push_back(static_cast<uint8_t>(v));
                b.print(high);
                const CharTable* resident = resident_table(e.page == 0 ? 437 : e.page);
                std::vector<char32_t> chars;
                if (downloaded) {
                    chars = read_definition(e.data, file == "7395S.DCP" ? 18 : 3).chars;
                } else {
                    ASSERT_NE(resident, nullptr);
                    chars.assign(resident->begin(), resident->end());
                }
                ASSERT_EQ(chars.size(), 128u);
                std::string want;
                for (char32_t ch : chars) want += test::utf8(ch ? ch : U'?');
                EXPECT_EQ(b.printer.page_text(), want);
            }
        }
    }
}

struct Record {
    uint8_t font = 0, level = 0;
    uint16_t length = 0;
    Bytes bytes;  // the whole record
};

// The records of a PCH file; fails the test when they do not fill it exactly.
std::vector<Record> read_pch(const Bytes& file) {
    std::vector<Record> out;
    size_t at = 0;
    while (at < file.size()) {
        if (at + 5 > file.size()) {
            ADD_FAILURE() << "a record head cut at " << at;
            break;
        }
        EXPECT_EQ(Bytes(file.begin() + at, file.begin() + at + 3), (Bytes{0x1B, 0x5B, 0x46}));
        const size_t length = le16(file, at + 3);
        if (at + 5 + length > file.size() || length < 4) {
            ADD_FAILURE() << "record at " << at << " of " << length << " bytes does not fit";
            break;
        }
        const uint8_t width = file[at + 8];
        EXPECT_NE(width, 0);
        if (width != 0) {
            EXPECT_EQ((length - 4) % width, 0u) << "record at " << at;
        }
        out.push_back({file[at + 5], file[at + 7], static_cast<uint16_t>(length),
                       Bytes(file.begin() + at, file.begin() + at + 5 + length)});
        at += 5 + length;
    }
    return out;
}

struct PchFile {
    const char* name;
    uint8_t unit;
};
const PchFile kPchFiles[] = {{"P7315.PCH", 1},   {"P7325-OP.PCH", 1}, {"P7325.PCH", 1},
                             {"P7325-3.PCH", 1}, {"P7395-1.PCH", 1},  {"R7325-3.PCH", 2},
                             {"R7395-1.PCH", 2}};

TEST(DataFiles, PchFilesAreWholeRecordsOfSpreadLevels) {
    for (const PchFile& f : kPchFiles) {
        SCOPED_TRACE(f.name);
        const Bytes file = read_file(f.name);
        ASSERT_FALSE(file.empty());
        const auto records = read_pch(file);
        std::set<uint8_t> levels;
        for (const Record& r : records) {
            EXPECT_GE(r.level, 0x20);
            EXPECT_LE(r.level, 0x5F);
            levels.insert(r.level);
        }
        EXPECT_GE(levels.size(), 3u) << "levels spread, so that filtering shows";
    }
}

// The records a unit of some level keeps, sent as one block to their unit, are the fonts
// the printer then holds, in order.
TEST(DataFiles, FilteredFontsReachTheirUnit) {
    for (const PchFile& f : kPchFiles) {
        const auto records = read_pch(read_file(f.name));
        bool partial = false;  // some level keeps some records and drops others
        for (const uint8_t level : {0x00, 0x20, 0x28, 0x30, 0x38, 0x3B, 0x45, 0x5F, 0x60}) {
            SCOPED_TRACE(testing::Message() << f.name << " level " << std::hex << int{level});
            Bytes block;
            std::vector<const Record*> kept;
            for (const Record& r : records) {
                if (r.level < level) continue;
                block.insert(block.end(), r.bytes.begin(), r.bytes.end());
                kept.push_back(&r);
            }
            partial |= !kept.empty() && kept.size() < records.size();
            if (block.empty()) continue;
            Bench b;
            b.write(f.unit, block);
            const auto fonts = b.printer.fonts(f.unit);
            ASSERT_EQ(fonts.size(), kept.size());
            for (size_t i = 0; i < kept.size(); ++i) {
                EXPECT_EQ(fonts[i].font, kept[i]->font);
                EXPECT_EQ(fonts[i].level, kept[i]->level);
                EXPECT_EQ(fonts[i].length, kept[i]->length);
            }
            EXPECT_TRUE(b.printer.fonts(f.unit == 1 ? 2 : 1).empty());
            EXPECT_EQ(b.printer.page_text(), "");
        }
        EXPECT_TRUE(partial) << f.name;
    }
}

}  // namespace
}  // namespace prt::emu
