/*
 * Checks the trace reader end to end: 32-byte records built by the test writer go through
 * decode_record and come back as text from format_line, compared with golden lines. The ring tests
 * write numbered records into a whole section through Writer and read them back with read_section,
 * checking the order and which records survive overwriting and corrupt header words. Follower gets
 * the same section again after more writes and must return only the records it has not yet
 * returned, with a Change that flags loss or a reset. merge_by_time is checked for ordering by
 * time across printers while keeping each printer's own order.
 */
#include "tools/trace_format.h"

#include "tools/status_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/prttrace/trace_writer.h"

namespace prt::trace {
namespace {

using testing::event;
using testing::get_u32;
using testing::put_u32;
using testing::record;
using testing::RecordBytes;
using testing::Stamp;
using testing::value;
using testing::Writer;

// The text every golden line starts with: the time that format_line prints for records built
// without an explicit Stamp.
constexpr char kTime[] = "2026-12-11 14:03:07.123";

// The second argument is the record's offset in its section; 32 is the first slot after the
// 32-byte header, the offset PartlyFilledOldestFirst sees for the first record.
Record decode(const RecordBytes& r) {
    return decode_record(std::span<const uint8_t, 32>(r), 32);
}

// The 1 is the printer number, which appears as the "1" column right after the time in every
// golden line.
std::string line(const RecordBytes& r) {
    return format_line(decode(r), 1);
}

// The stamp of record number i, so that ring order can be read back from the time.
Stamp stamp_of(uint32_t i) {
    // Only the time of day is set; the date stays at the Stamp default. For example, i = 3725
    // gives 01:02:05.725 (3725/3600 = 1 hour, 3725/60 % 60 = 2 minutes, 3725 % 60 = 5 seconds,
    // 3725 % 1000 = 725 ms).
    Stamp t;
    t.hour = static_cast<uint8_t>(i / 3600 % 24);
    t.minute = static_cast<uint8_t>(i / 60 % 60);
    t.second = static_cast<uint8_t>(i % 60);
    t.millisecond = static_cast<uint16_t>(i % 1000);
    return t;
}

// Record number i as the tests write it: a value record carrying i.
RecordBytes numbered(uint32_t i) {
    return value("Read_Data", i, stamp_of(i));
}

// For numbered records the value is the record number, so comparing the result with range() checks
// both which records the ring kept and their order.
std::vector<uint32_t> numbers(const std::vector<Record>& records) {
    std::vector<uint32_t> out;
    for (const Record& r : records) out.push_back(r.value);
    return out;
}

// Both ends are included, so range(1, 3) is {1, 2, 3}; first > last gives an empty list.
std::vector<uint32_t> range(uint32_t first, uint32_t last) {
    std::vector<uint32_t> out;
    for (uint32_t i = first; i <= last; ++i) out.push_back(i);
    return out;
}

// ---------------------------------------------------------------------------------------
// Record encodings and their lines.

TEST(TraceRecord, EncodingOfCodesAndValues) {
    // The event code sits big-endian in bytes 14 and 15 with byte 13 zero, and a value fills bytes
    // 12 to 15 with bytes 8 to 11 zero.
    const RecordBytes e = event("PrtCloseDevice", 0x050C);
    EXPECT_EQ(e[13], 0x00);
    EXPECT_EQ(e[14], 0x05);
    EXPECT_EQ(e[15], 0x0C);
    const RecordBytes v = value("Read_Data_F", 0xFFFFFFFF);
    for (int i = 8; i < 12; ++i) EXPECT_EQ(v[i], 0x00);
    for (int i = 12; i < 16; ++i) EXPECT_EQ(v[i], 0xFF);
}

// One golden case: label names it in SCOPED_TRACE, rec is the raw record, expected is the line
// with the kTime prefix left off.
struct LineCase {
    const char* label;
    RecordBytes rec;
    const char* expected;  // after the time
};

// The length is given so that the trailing NUL stays in the 16-byte tag; built from the literal
// alone, the string would end before it.
const std::string kNulTag1("Load_Parm      \0", 16);
const std::string kNulTag2("Comp not in tbl\0", 16);

// The cases pin down three rules. A known tag decides the kind even when the bytes are shaped like
// another kind. Events print decimal and four hex digits, values eight. A message follows the code
// only for some tag and code pairs: code 0 reads as success after PrtCloseDevice but stays bare
// after SetCommState or an unknown tag, and OpenPort tags add an errno name or a fixed phrase even
// for value 0.
const LineCase kLineCases[] = {
    // Events of operations name their completion code.
    {"completion code", event("PrtOpenDevice", 1286),
     "  1    PrtOpenDevice     event  1286 (0x0506) Communication error"},
    {"success", event("PrtCloseDevice", 0),
     "  1    PrtCloseDevice    event  0 (0x0000) Operation completed successfully"},
    {"trace code", event("Validate ComPort", 3021),
     "  1    Validate ComPort  event  3021 (0x0BCD)"},
    {"failed call", event("SetCommState", 0), "  1    SetCommState      event  0 (0x0000)"},
    {"count that looks like a code", event("RESYNC DETECT", 2),
     "  1    RESYNC DETECT     event  2 (0x0002)"},
    {"unknown tag, completion code", event("Custom tag", 1292),
     "  1    Custom tag        event  1292 (0x050C) Internal subsistem error detected"},
    {"unknown tag, code 0", event("Custom tag", 0), "  1    Custom tag        event  0 (0x0000)"},
    {"message of two lines", event("PrtSetCP", 476),
     "  1    PrtSetCP          event  476 (0x01DC) Specified code-page ID is not defined or not "
     "supported on the printer"},
    {"highest event code", event("Custom tag", 0xFFFF),
     "  1    Custom tag        event  65535 (0xFFFF)"},
    {"NUL in the tag", event(kNulTag2, 0), "  1    Comp not in tbl   event  0 (0x0000)"},
    // Values.
    {"failed wait", value("Read_Data_F", 0xFFFFFFFF),
     "  1    Read_Data_F       value  4294967295 (0xFFFFFFFF)"},
    {"value tag wins over the event shape", value(kNulTag1, 3),
     "  1    Load_Parm         value  3 (0x00000003)"},
    {"system error is no completion code", value("GetLastError", 0x506),
     "  1    GetLastError      value  1286 (0x00000506)"},
    {"two blanks inside a tag", value("ReadFile  1", 5),
     "  1    ReadFile  1       value  5 (0x00000005)"},
    {"unknown tag, value shape", value("Custom tag", 0x00100000),
     "  1    Custom tag        value  1048576 (0x00100000)"},
    // Why a port did not open. Small values would pass for events by their shape alone.
    {"open errno", value("OpenPort errno  ", 13),
     "  1    OpenPort errno    value  13 (0x0000000D) EACCES Permission denied"},
    {"open errno, ENOENT", value("OpenPort errno  ", 2),
     "  1    OpenPort errno    value  2 (0x00000002) ENOENT No such file or directory"},
    {"open errno unknown to the system", value("OpenPort errno  ", 9999),
     "  1    OpenPort errno    value  9999 (0x0000270F)"},
    {"open errno 0", value("OpenPort errno  ", 0),
     "  1    OpenPort errno    value  0 (0x00000000)"},
    {"open busy", value("OpenPort busy   ", 0),
     "  1    OpenPort busy     value  0 (0x00000000) in use by another process"},
    {"open refused", value("OpenPort refused", 0),
     "  1    OpenPort refused  value  0 (0x00000000) connection refused"},
    {"open timeout", value("OpenPort timeout", 0),
     "  1    OpenPort timeout  value  0 (0x00000000) no answer in time"},
    {"open negotiation", value("OpenPort negot. ", 0),
     "  1    OpenPort negot.   value  0 (0x00000000) the server serves no RFC 2217 port"},
    {"open in use", value("OpenPort in use ", 0),
     "  1    OpenPort in use   value  0 (0x00000000) the port server accepted and hung up: "
     "its port is in use"},
    {"bytes dropped, no errno name", value("RX overflow     ", 2),
     "  1    RX overflow       value  2 (0x00000002)"},
    {"bytes dropped", value("RX overflow     ", 300),
     "  1    RX overflow       value  300 (0x0000012C)"},
    {"dead guard's pid", value("Dead guard      ", 1234),
     "  1    Dead guard        value  1234 (0x000004D2)"},
    {"no modem lines", event("No modem lines  ", 0), "  1    No modem lines    event  0 (0x0000)"},
    // Data.
    {"data tag wins over the event shape", record("WRITE DATA LAST", {0, 0, 0, 0, 0, 0, 0, 0x41}),
     "  1    WRITE DATA LAST   data   00 00 00 00 00 00 00 41"},
    {"data tag wins over the value shape", record("PRT_UNIT STATUS", {0, 0, 0, 0, 1, 2, 3, 4}),
     "  1    PRT_UNIT STATUS   data   00 00 00 00 01 02 03 04  exception 0x0000, error 0x0000, "
     "detail 0x0100"},
    {"open arguments", record("PrtOpenDeviceLst", {0, 1, 0, 0, 0x13, 0x88, 0, 0}),
     "  1    PrtOpenDeviceLst  data   00 01 00 00 13 88 00 00"},
    {"unknown tag, data shape", record("Custom tag", {0x1B, 0x5B, 0x63, 0, 5, 1, 2, 0xFF}),
     "  1    Custom tag        data   1B 5B 63 00 05 01 02 FF"},
};

// Each line is compared whole, so any change to column widths or padding shows up in every case.
TEST(TraceRecord, GoldenLines) {
    for (const LineCase& c : kLineCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(line(c.rec), kTime + std::string(c.expected));
    }
}

// A unit's status answer is decoded behind its bytes as the driver decodes it into a
// status record, with the names prtctl status gives the bits; a power-on status names the
// model. A few print-unit bits depend on the model the last power-on status gave.
TEST(TraceRecord, StatusAnswersDecoded) {
    // model stands for the model the last power-on status reported and is passed as the third
    // argument of format_line; the two "d1 bit 0" cases show the same bytes read as an error under
    // 0x1C and as an exception under 0x19.
    const struct {
        const char* label;
        const char* tag;
        std::array<uint8_t, 8> bytes;
        uint8_t model;
        const char* decoded;
    } cases[] = {
        {"power-on", "PRT_UNIT STATUS", {0x80, 0x00, 0x1C, 0x05, 0x31, 0, 0, 0}, 0,
         "power-on reset: model 0x1C (7325-3), features 0x05, level 0x31"},
        {"power-on with its error", "PRT_UNIT STATUS", {0x80, 0x10, 0xD0, 0x40, 0x45, 0, 0, 0},
         0, "power-on reset: model 0xD0 (7395), features 0x40, level 0x45, with its error bit"},
        {"power-on, model without a name", "PRT_UNIT STATUS", {0x80, 0, 0x40, 0, 0x30, 0, 0, 0},
         0, "power-on reset: model 0x40, features 0x00, level 0x30"},
        {"document inserted", "PRT_UNIT STATUS", {0x08, 0, 0, 0, 0, 0, 0, 0}, 0x1C,
         "exception 0x0008 [document-inserted], error 0x0000, detail 0x0000"},
        {"Start 1 key", "PRT_UNIT STATUS", {0x20, 0, 0, 0, 0, 0, 0, 0}, 0x1C,
         "exception 0x0020 [start1-key], error 0x0000, detail 0x0000"},
        {"print error, detail", "PRT_UNIT STATUS", {0, 0x02, 0, 0x34, 0x12, 0, 0, 0}, 0x1C,
         "exception 0x0000, error 0x0002 [error-bit-1], detail 0x1234"},
        {"d1 bit 0, model 0x1C: an error", "PRT_UNIT STATUS", {0, 0x01, 0, 0, 0, 0, 0, 0}, 0x1C,
         "exception 0x0000, error 0x0001 [error-bit-0], detail 0x0000"},
        {"d1 bit 0, model 0x19: an exception", "PRT_UNIT STATUS", {0, 0x01, 0, 0, 0, 0, 0, 0},
         0x19, "exception 0x0004 [exception-bit-2], error 0x0000, detail 0x0000"},
        {"REMS power-on", "REMS_UNIT STATUS", {0, 0, 0x80, 0, 0, 0x02, 0x33, 0}, 0x1C,
         "power-on reset of the REMS unit: features 0x02, level 0x33"},
        {"REMS error", "REMS_UNIT STATUS", {0, 0, 0, 0, 0x01, 0, 0, 0}, 0x1C,
         "exception 0x0000, error 0x0100 [error-bit-8], detail 0x0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Record r = decode(record(c.tag, c.bytes));
        // status_unit gives 1 for PRT_UNIT STATUS, 2 for REMS_UNIT STATUS and 0 for other data
        // tags, as the check after the loop shows.
        EXPECT_EQ(status_unit(r), std::string(c.tag) == "PRT_UNIT STATUS" ? 1 : 2);
        const std::string l = format_line(r, 1, c.model);
        const std::string bytes = format_detail(r);
        // The decoded text must follow the hex bytes of format_detail after exactly two blanks.
        EXPECT_NE(l.find(bytes + "  " + c.decoded), std::string::npos) << l;
        // Nothing may follow the decoded text: it has to end the line.
        EXPECT_EQ(l.size(), l.find(c.decoded) + std::string(c.decoded).size()) << l;
    }
    // Other data records are not status answers.
    EXPECT_EQ(status_unit(decode(record("WRITE DATA LAST", {0x80, 0, 0x1C, 0, 0, 0, 0, 0}))), 0);
    // The model byte (byte 2 of the answer) counts only when byte 0 has the power-on bit 0x80; a
    // document-inserted answer (0x08) gives 0 even with the same byte 2.
    EXPECT_EQ(por_model({0x80, 0, 0x1C, 0, 0, 0, 0, 0}), 0x1C);
    EXPECT_EQ(por_model({0x08, 0, 0x1C, 0, 0, 0, 0, 0}), 0);
}

TEST(TraceRecord, HeaderLineLinesUpWithRecords) {
    const std::string header = header_line();
    const std::string rec = line(event("PrtOpenDevice", 0));
    // The PRT heading starts in the column of the printer digit, one past the blank that find(" 1
    // ") lands on.
    EXPECT_EQ(header.find("PRT"), rec.find(" 1 ") + 1);
    EXPECT_EQ(header.find("TAG"), rec.find("PrtOpenDevice"));
    EXPECT_EQ(header.find("KIND"), rec.find("event"));
    EXPECT_EQ(header.find("DETAIL"), rec.find("0 (0x0000)"));
}

struct ShapeCase {
    std::array<uint8_t, 8> body;
    Kind kind;
};

// Tags the driver never writes fall back to the shape of bytes 8 to 15.
TEST(TraceRecord, ShapeDecidesForUnknownTags) {
    // A nonzero byte among bytes 8 to 11 makes the record data; with those zero, the remaining
    // cases split event from value by bytes 12 to 14, and all zero reads as an event.
    const ShapeCase cases[] = {
        {{0, 0, 0, 0, 0, 0x0F, 0x0F, 0xFF}, Kind::Event},
        {{0, 0, 0, 0, 0, 0, 0, 0}, Kind::Event},
        {{0, 0, 0, 0, 0, 0x10, 0, 0}, Kind::Value},
        {{0, 0, 0, 0, 0, 0, 0x10, 0}, Kind::Value},
        {{0, 0, 0, 0, 1, 0, 0, 0}, Kind::Value},
        {{0, 0, 0, 1, 0, 0, 0, 0}, Kind::Data},
        {{1, 0, 0, 0, 0, 0, 0, 0}, Kind::Data},
    };
    for (const ShapeCase& c : cases) {
        const Record r = decode(record("Not a driver tag", c.body));
        EXPECT_EQ(r.kind, c.kind) << format_detail(r);
    }
}

TEST(TraceRecord, TagAndTimeDisplay) {
    // The nine-byte tag ends in two blanks that do not appear in the result, so trailing blanks
    // are trimmed. The year field counts from 2000, so 5 prints as 2005.
    RecordBytes r = record(std::string("  a\0b\x01\xFF  ", 9), {}, Stamp{5, 1, 2, 3, 4, 5, 999});
    const Record d = decode(r);
    EXPECT_EQ(d.tag, "  ab..");  // leading blanks kept, NUL dropped, others as '.'
    EXPECT_EQ(format_time(d), "2005-01-02 03:04:05.999");
}

// ---------------------------------------------------------------------------------------
// Reading the ring.

class TraceRing : public ::testing::Test {
  protected:
    // A zeroed section of full size; section_ is declared before writer_ so it exists when the
    // writer takes its data pointer.
    std::vector<uint8_t> section_ = std::vector<uint8_t>(kSectionSize);
    Writer writer_{section_.data()};

    void write_numbered(uint32_t first, uint32_t last) {
        for (uint32_t i = first; i <= last; ++i) writer_.write(numbered(i));
    }
    // A local string is always passed, so read_section never sees a null warning pointer even when
    // the caller does not want the warning.
    std::vector<Record> read(std::string* warning = nullptr) {
        std::string w;
        auto out = read_section(section_, &w);
        if (warning) *warning = w;
        return out;
    }
};

// A fresh section is all zero; attach sets word 0 to 32. Neither state holds records, and neither
// counts as corrupt.
TEST_F(TraceRing, FreshAndAttachedSectionsAreEmpty) {
    std::string warning;
    EXPECT_TRUE(read(&warning).empty());
    EXPECT_EQ(warning, "");
    writer_.attach();
    EXPECT_TRUE(read(&warning).empty());
    EXPECT_EQ(warning, "");
}

TEST_F(TraceRing, PartlyFilledOldestFirst) {
    writer_.attach();
    write_numbered(1, 3);
    const auto records = read();
    EXPECT_EQ(numbers(records), range(1, 3));
    EXPECT_EQ(records[0].offset, 32u);
    // The time part of record 3's stamp_of is 00:00:03.003, which shows the stamp survives the
    // ring as written.
    EXPECT_EQ(format_line(records[2], 2).substr(0, 23), "2026-12-11 00:00:03.003");
}

// Slots run from offset 32 to 65504 in steps of 32, which is 2047 slots. After the 2047th write,
// word 0 (next slot to write) wraps back to 32 and word 1 holds the offset of the highest slot
// written.
TEST_F(TraceRing, ExactlyFullStartsAtTheFirstSlot) {
    writer_.attach();
    write_numbered(1, 2047);
    EXPECT_EQ(get_u32(section_.data()), 32u);
    EXPECT_EQ(get_u32(section_.data() + 4), 65504u);
    EXPECT_EQ(numbers(read()), range(1, 2047));
}

// Record 2048 lands in slot 32, so the oldest survivor is record 2 at offset 64, where word 0 now
// points, and the newest is at 32.
TEST_F(TraceRing, The2048thRecordOverwritesTheFirstSlot) {
    writer_.attach();
    write_numbered(1, 2048);
    EXPECT_EQ(get_u32(section_.data()), 64u);
    EXPECT_EQ(get_u32(section_.data() + 4), 65504u);
    const auto records = read();
    EXPECT_EQ(numbers(records), range(2, 2048));
    EXPECT_EQ(records.front().offset, 64u);
    EXPECT_EQ(records.back().offset, 32u);
}

TEST_F(TraceRing, ManyLaps) {
    writer_.attach();
    write_numbered(1, 5000);
    // After 5000 writes only the last 2047 remain: 5000 - 2046 = 2954 through 5000.
    EXPECT_EQ(numbers(read()), range(5000 - 2046, 5000));
}

// Records 11 and 12 overwrite slots 32 and 64. The older records 3 to 10 still sit between word 0
// and word 1 and must not be returned.
TEST_F(TraceRing, ReattachedDriverWritesFromTheStartAgain) {
    writer_.attach();
    write_numbered(1, 10);
    writer_.attach();  // word 0 back to 32, word 1 still 320
    write_numbered(11, 12);
    EXPECT_EQ(numbers(read()), range(11, 12));
}

// The values cover zero, below the first slot, off a slot boundary, past the last slot, at the
// section end and near the 32-bit limit. For each, the reader warns about word 0 and still returns
// both stored records in slot order, ignoring word 1's 64.
TEST_F(TraceRing, CorruptHeaderNeverReadsPastTheSection) {
    // A record in the first slot and one in the last; the slots between are empty.
    writer_.write(numbered(0));
    const RecordBytes last = numbered(7);
    std::memcpy(section_.data() + 65504, last.data(), 32);
    for (uint32_t w0 : {0u, 16u, 33u, 65505u, 65520u, 65536u, 0xFFFFFFE0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(w0);
        put_u32(section_.data(), w0);
        put_u32(section_.data() + 4, 64);
        std::string warning;
        const auto records = read(&warning);
        EXPECT_NE(warning.find("header word 0"), std::string::npos);
        EXPECT_EQ(numbers(records), (std::vector<uint32_t>{0, 7}));
    }
}

// 2100 writes leave records 54 to 2100 (2047 of them); a count far beyond the ring is read as a
// full ring, with a warning about word 1.
TEST_F(TraceRing, CountBeyondAFullRingReadsAsFull) {
    writer_.attach();
    write_numbered(1, 2100);
    put_u32(section_.data() + 4, 0x7FFFFFFF);
    std::string warning;
    EXPECT_EQ(numbers(read(&warning)), range(54, 2100));
    EXPECT_NE(warning.find("word 1"), std::string::npos);
}

// 100 bytes cannot hold a section, so read_section returns nothing with a warning, and
// Follower::poll must accept null change and warning pointers.
TEST(TraceRingShort, ShortSpanGivesNothing) {
    const std::vector<uint8_t> small(100, 0xFF);
    std::string warning;
    EXPECT_TRUE(read_section(small, &warning).empty());
    EXPECT_FALSE(warning.empty());
    Follower f;
    EXPECT_TRUE(f.poll(small, nullptr, nullptr).empty());
}

// ---------------------------------------------------------------------------------------
// Several printers.

TEST(TraceMerge, ByTimeKeepingEachPrintersOrder) {
    // Builds a record with value n at the given second, tagged with its printer.
    auto at = [](int printer, uint8_t second, uint32_t n) {
        Record r = decode(value("x", n, Stamp{26, 1, 1, 0, 0, second, 0}));
        return PrinterRecord{printer, r};
    };
    // Printer 2's clock steps back between its second and third record.
    const std::vector<std::vector<PrinterRecord>> lists = {
        {at(1, 1, 10), at(1, 4, 11), at(1, 6, 12)},
        {at(2, 1, 20), at(2, 5, 21), at(2, 2, 22)},
        {},
    };
    std::vector<uint32_t> order;
    for (const PrinterRecord& pr : merge_by_time(lists)) order.push_back(pr.record.value);
    // 10 and 20 share second 1 and come out in list order. 22 is stamped second 2 but follows 21
    // from its own list, then goes before 12 at second 6: only the heads of the lists are
    // compared.
    EXPECT_EQ(order, (std::vector<uint32_t>{10, 20, 11, 21, 22, 12}));
}

// ---------------------------------------------------------------------------------------
// Following a section between looks.

class TraceFollow : public TraceRing {
  protected:
    Follower follower_;
    Follower::Change change_ = Follower::Change::None;
    // Each call returns only the numbers of records not returned before and stores the Change in
    // change_; no warning is asked for.
    std::vector<uint32_t> poll() { return numbers(follower_.poll(section_, &change_, nullptr)); }
};

// The second poll with nothing written returns nothing. Records written across the end of the ring
// come back once, in order, without a Lost change.
TEST_F(TraceFollow, NewRecordsOnlyAcrossTheWrap) {
    writer_.attach();
    write_numbered(1, 2040);
    EXPECT_EQ(poll(), range(1, 2040));
    EXPECT_EQ(poll(), std::vector<uint32_t>{});
    write_numbered(2041, 2060);  // crosses the end of the ring
    EXPECT_EQ(poll(), range(2041, 2060));
    EXPECT_EQ(change_, Follower::Change::None);
    write_numbered(2061, 2061);
    EXPECT_EQ(poll(), range(2061, 2061));
    EXPECT_EQ(change_, Follower::Change::None);
}

TEST_F(TraceFollow, FromAFreshSection) {
    EXPECT_EQ(poll(), std::vector<uint32_t>{});
    writer_.attach();
    EXPECT_EQ(poll(), std::vector<uint32_t>{});
    write_numbered(1, 2);
    EXPECT_EQ(poll(), range(1, 2));
    EXPECT_EQ(change_, Follower::Change::None);
}

// 2095 records between two polls exceed the 2047 slots: only 54 to 2100 survive and the poll
// reports Lost. The next ordinary poll returns to None.
TEST_F(TraceFollow, MoreThanARingBetweenLooksIsLost) {
    writer_.attach();
    write_numbered(1, 5);
    EXPECT_EQ(poll(), range(1, 5));
    write_numbered(6, 2100);
    EXPECT_EQ(poll(), range(2100 - 2046, 2100));
    EXPECT_EQ(change_, Follower::Change::Lost);
    write_numbered(2101, 2101);
    EXPECT_EQ(poll(), range(2101, 2101));
    EXPECT_EQ(change_, Follower::Change::None);
}

// After 2047 writes word 0 is back at 32, where the follower last saw it, yet all 2047 records
// must come back and the poll must report Lost.
TEST_F(TraceFollow, AWholeRingFromEmptyIsNoticed) {
    writer_.attach();
    EXPECT_EQ(poll(), std::vector<uint32_t>{});
    write_numbered(1, 2047);  // word 0 is back at 32
    EXPECT_EQ(poll(), range(1, 2047));
    EXPECT_EQ(change_, Follower::Change::Lost);
}

// A zeroed section reports Reset and returns nothing; after attach and writes, the follower goes
// on from the start. A second attach with word 1 kept also counts as Reset, and the record written
// after it is still returned.
TEST_F(TraceFollow, ResetAndReattach) {
    writer_.attach();
    write_numbered(1, 4);
    EXPECT_EQ(poll(), range(1, 4));

    std::fill(section_.begin(), section_.end(), 0);  // created afresh by the viewer
    EXPECT_EQ(poll(), std::vector<uint32_t>{});
    EXPECT_EQ(change_, Follower::Change::Reset);
    writer_.attach();
    write_numbered(5, 6);
    EXPECT_EQ(poll(), range(5, 6));
    EXPECT_EQ(change_, Follower::Change::None);

    writer_.attach();  // a new driver generation: word 0 back to 32, count kept
    write_numbered(7, 7);
    EXPECT_EQ(poll(), range(7, 7));
    EXPECT_EQ(change_, Follower::Change::Reset);
}

// Word 0 set to 40 lies off a slot boundary: the poll returns nothing and warns. Once word 0 is
// 128 again (32 + 3 * 32, just past record 3), only record 4 comes back, so records 1 to 3 are not
// delivered twice.
TEST_F(TraceFollow, CorruptHeaderWaitsForAGoodOne) {
    writer_.attach();
    write_numbered(1, 3);
    EXPECT_EQ(poll(), range(1, 3));
    put_u32(section_.data(), 40);
    std::string warning;
    EXPECT_TRUE(follower_.poll(section_, &change_, &warning).empty());
    EXPECT_FALSE(warning.empty());
    put_u32(section_.data(), 32 + 3 * 32);
    write_numbered(4, 4);
    EXPECT_EQ(poll(), range(4, 4));
}

}  // namespace
}  // namespace prt::trace
