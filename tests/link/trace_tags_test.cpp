// The driver's trace vocabulary, byte for byte: every tag the trace viewer's users know
// from the design's table is written by the driver with exactly its 16 bytes and its kind
// of record, and the driver writes no tag that neither that table nor the short list of
// its own additions names. The tags are read from the driver's sources (every 16-byte
// string literal), so a tag that only a rare failure writes is checked as well. The
// viewer decodes each with the same kind.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "tools/trace_format.h"

namespace {

namespace fs = std::filesystem;

enum class Kind { Event, Value, Data, Either };

struct Tag {
    std::string bytes;  // all 16
    Kind kind;
};

Tag E(const char (&t)[17]) {
    return {std::string(t, 16), Kind::Event};
}
Tag V(const char (&t)[17]) {
    return {std::string(t, 16), Kind::Value};
}
Tag D(const char (&t)[17]) {
    return {std::string(t, 16), Kind::Data};
}

// The design's tag table, but for "CreateTimer     ": the open and the status call wait
// against a deadline of their own, and start no timer thread that could fail to start.
// clang-format off
const std::vector<Tag> kTable = {
    // Configuration.
    E("Validate ComPort"), E("Validate Baud   "), E("Validate Stop   "),
    // Opening and closing.
    D("PrtOpenDeviceLst"), D("PrtOpenDevPrmLst"), E("Invalid CTS set "),
    E("EscapeCommFunc 0"), E("SetCommState    "), E("PrtOpenDevice   "), E("PrtOpenDevicePrm"),
    E("PrtSetCTSLine   "), E("CloseHandle     "), E("Open Count      "), E("PrtCloseDevice  "),
    // Transactions and driver reset.
    V("Wait4SingleObj_F"), V("GetLastError    "), V("Wait4SingleObj  "), E("PrtBeginTrans   "),
    E("ReleaseSemaphore"), E("PrtEndTrans     "), E("PrtResetDriver  "),
    // Link frames, receiving and recovery.
    E("POR_Required    "), E("RETRY OCCURED 1 "), E("RETRY FAILED 1  "), E("CTS OFF         "),
    E("RETRY OCCURED 2 "), E("RETRY FAILED 2  "), E("doublestatus    "), E("resyncORtag     "),
    E("WriteFile 10    "), D("PRT_UNIT STATUS "), D("REMS_UNIT STATUS"), E("POLL ACK PRINTER"),
    E("POLL ACK REMS   "), E("headerORcrc     "), E("GetCommModemStat"), E("RESYNC DETECT   "),
    V("wait dsr on     "), E("GetCommMask     "), E("EscapeCommFunc 1"), E("EscapeCommFunc 2"),
    E("EscapeCommFunc 3"), E("EscapeCommFunc 4"), E("EscapeCommFunc 5"), V("ReadFile  1     "),
    V("ReadFile  2     "), E("wait dsr off    "), E("TAG UNMATCH     "), V("printer off     "),
    E("PurgeComm       "), E("Link Reset      "), E("POR PRT response"), E("POR REMS respons"),
    E("WriteFile 11    "), E("SetCommBreak    "), E("ClearCommBreak  "), E("EscapeCommFunc 6"),
    E("double resync   "),
    // Device status.
    V("Wait Ack Stat_F "), V("Wait Ack Status "), E("PrtDeviceStatus "),
    // Print data transmission and background printing.
    E("PrtWriteDevice  "), V("Print_Norm_F 1  "), V("Print_Norm 1    "), V("Print_Norm_F 2  "),
    V("Print_Norm 2    "), D("WRITE DATA F/M  "), D("WRITE DATA LAST "), E("WriteFile 2     "),
    E("WriteFile 1     "), E("WaitComp        "), E("WriteFile 3     "), E("WriteFile 4     "),
    E("comp wait 1     "), E("ERROR RECEIVE   "), E("COMPWAIT        "), V("Encode_Data_F   "),
    V("Encode_Data     "), D("REMS DATA LAST  "), V("WriteFile 5     "), V("WriteFile 6     "),
    E("comp wait 3     "), D("RE-WRITE DATA   "), E("re transmit 1   "), E("re transmit 2   "),
    E("Try GlobalAlloc "), E("Try ResetEvent  "), E("Try CreateThread"), E("CreateThread    "),
    E("overlap resp    "), V("Print_Norm_F 3  "), V("Print_Norm 3    "), E("EXIT THREAD     "),
    E("buffer avail    "),
    // Reading device data and MICR, environment variables.
    E("PrtReadDevice   "), V("Read_Data_F     "), V("Read_Data       "), E("PrtReqMicrDevice"),
    V("Read_Micr_Data_F"), V("Read_Micr_Data  "), V("Micr GetLastErro"), E("PrtGetEnvVars   "),
    E("PrtSetEnvVars   "), V("Load_Parm_F     "), V("Load_Parm      \0"),
    // Code pages and fonts: "SearchPath Error" is a value for a code-page file and an event
    // of code 0 for a font file, the same bytes either way.
    E("PrtGetCP        "), E("PrtSetCP        "), E("No DCP file     "), E("DCP file empty  "),
    E("CreateFile Error"), {std::string("SearchPath Error", 16), Kind::Either},
    E("Comp not in tbl\0"),
};
// clang-format on

// What the driver traces beyond the table, for what this platform adds: why a port did not
// open, a port without modem lines, bytes a flooding peer made the port drop, a lock held
// by a process that died, a link left in doubt by one, a code-page file that does not hold
// together, the waits for the link lock of the exchanges that take it here too, a
// completion owed to an earlier write, a dead holder's status settled, and a status
// waiting behind an unfetched one.
// clang-format off
const std::vector<Tag> kOwn = {
    V("OpenPort errno  "), V("OpenPort busy   "), V("OpenPort refused"), V("OpenPort timeout"),
    V("OpenPort negot. "), V("OpenPort in use "), E("No modem lines  "), V("RX overflow     "),
    V("Dead guard      "), E("DCP too short   "), E("DCP bad entry   "), E("DCP chain loops "),
    E("DCP bad data    "), V("Begin link wait "), V("PrtSetCP wait   "), V("ResetDriver     "),
    V("ResetDriver_F   "), V("State refused   "), V("DataFile refused"), V("WPRAM1 time-out "),
    V("Link in doubt   "), E("owed completion "), E("settled status  "), E("status waits    "),
};
// clang-format on

// A 16-byte string literal of the sources, and the trace routine it is handed to when the
// statement calls one directly (empty when it reaches one through a helper).
struct Found {
    std::string bytes;
    std::string call;
    std::string where;
};

bool ident(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// The string literals of one file, escapes decoded; comments, character literals and
// #include lines skipped.
void scan(const fs::path& file, std::vector<Found>* out) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string src = ss.str();
    std::string statement;  // code since the last ; { or }
    int line = 1;
    bool line_start = true;
    for (size_t i = 0; i < src.size(); ++i) {
        const char c = src[i];
        if (c == '\n') {
            ++line;
            line_start = true;
            statement += ' ';
            continue;
        }
        if (line_start && c == '#') {
            const size_t end = src.find('\n', i);
            if (src.compare(i, 8, "#include") == 0) {
                i = (end == std::string::npos ? src.size() : end) - 1;
                continue;
            }
        }
        if (c != ' ' && c != '\t') line_start = false;
        if (src.compare(i, 2, "//") == 0) {
            const size_t end = src.find('\n', i);
            i = (end == std::string::npos ? src.size() : end) - 1;
            continue;
        }
        if (src.compare(i, 2, "/*") == 0) {
            const size_t end = src.find("*/", i + 2);
            for (size_t k = i; k < end && k < src.size(); ++k) line += src[k] == '\n' ? 1 : 0;
            i = end == std::string::npos ? src.size() : end + 1;
            continue;
        }
        if (c == '\'') {
            for (++i; i < src.size() && src[i] != '\''; ++i) i += src[i] == '\\' ? 1 : 0;
            continue;
        }
        if (c == '"') {
            if (i > 0 && src[i - 1] == 'R' && (i < 2 || !ident(src[i - 2]))) {
                ADD_FAILURE_AT(file.c_str(), line) << "a raw string, which this reader skips";
                return;
            }
            std::string bytes;
            for (++i; i < src.size() && src[i] != '"'; ++i) {
                if (src[i] != '\\') {
                    bytes += src[i];
                    continue;
                }
                const char e = src[++i];
                if (e >= '0' && e <= '7') {
                    int v = 0;
                    for (int n = 0; n < 3 && src[i] >= '0' && src[i] <= '7'; ++n, ++i) {
                        v = v * 8 + (src[i] - '0');
                    }
                    --i;
                    bytes += static_cast<char>(v);
                } else if (e == 'x') {
                    int v = 0;
                    while (std::isxdigit(static_cast<unsigned char>(src[i + 1])) != 0) {
                        const char h = src[++i];
                        v = v * 16 + (std::isdigit(static_cast<unsigned char>(h)) != 0
                                          ? h - '0'
                                          : (std::tolower(h) - 'a' + 10));
                    }
                    bytes += static_cast<char>(v);
                } else {
                    bytes += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
                }
            }
            if (bytes.size() == 16) {
                std::string call;
                size_t best = std::string::npos;
                for (const char* f : {"Trace_Event(", "Trace_Value(", "Trace_Bytes("}) {
                    const size_t at = statement.rfind(f);
                    if (at != std::string::npos && (best == std::string::npos || at > best)) {
                        best = at;
                        call = std::string(f, 11);
                    }
                }
                out->push_back(
                    {bytes, call, file.filename().string() + ":" + std::to_string(line)});
            }
            continue;
        }
        if (c == ';' || c == '{' || c == '}') {
            statement.clear();
        } else {
            statement += c;
        }
    }
}

std::string shown(const std::string& bytes) {
    std::string s = "\"";
    for (const char c : bytes) s += c == '\0' ? std::string("\\0") : std::string(1, c);
    return s + "\"";
}

const char* routine(Kind k) {
    switch (k) {
        case Kind::Event:
            return "Trace_Event";
        case Kind::Value:
            return "Trace_Value";
        case Kind::Data:
            return "Trace_Bytes";
        case Kind::Either:
            return "";
    }
    return "";
}

TEST(TraceTags, TheDriverWritesTheTableByteForByte) {
    std::vector<Found> found;
    for (const auto& entry :
         fs::recursive_directory_iterator(fs::path(PRT_SOURCE_DIR) / "prtlink")) {
        const std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h")) scan(entry.path(), &found);
    }
    ASSERT_GT(found.size(), 100u) << "the sources were not found";

    std::map<std::string, const Tag*> known;
    for (const std::vector<Tag>* list : {&kTable, &kOwn}) {
        for (const Tag& t : *list) {
            ASSERT_EQ(t.bytes.size(), 16u);
            known.emplace(t.bytes, &t);
        }
    }
    // Every literal the driver writes as a tag is known, and is written by its kind.
    std::set<std::string> written;
    for (const Found& f : found) {
        SCOPED_TRACE(f.where + " " + shown(f.bytes));
        const auto it = known.find(f.bytes);
        if (it == known.end()) {
            ADD_FAILURE() << "a tag that is neither in the table nor one of the driver's own";
            continue;
        }
        written.insert(f.bytes);
        const Kind k = it->second->kind;
        if (!f.call.empty() && k != Kind::Either) {
            EXPECT_EQ(f.call, routine(k));
        }
    }
    // Every tag of the table, and of the driver's own, is written somewhere.
    for (const std::vector<Tag>* list : {&kTable, &kOwn}) {
        for (const Tag& t : *list) {
            EXPECT_EQ(written.count(t.bytes), 1u) << shown(t.bytes) << " is written by no code";
        }
    }

    // The viewer decodes each tag's records by the tag's kind, also where the record's
    // shape alone would say otherwise, and shows the tag without its padding.
    for (const std::vector<Tag>* list : {&kTable, &kOwn}) {
        for (const Tag& t : *list) {
            if (t.kind == Kind::Either) continue;
            SCOPED_TRACE(shown(t.bytes));
            std::array<uint8_t, 32> rec{};
            // Bytes 8 to 15 that pass for an event and, for a value record, for a value.
            rec[14] = 0x01;
            rec[15] = 0x02;
            std::memcpy(rec.data() + 16, t.bytes.data(), 16);
            const prt::trace::Record r =
                prt::trace::decode_record(std::span<const uint8_t, 32>(rec), 32);
            const prt::trace::Kind want = t.kind == Kind::Event   ? prt::trace::Kind::Event
                                          : t.kind == Kind::Value ? prt::trace::Kind::Value
                                                                  : prt::trace::Kind::Data;
            EXPECT_EQ(r.kind, want);
            std::string bare = t.bytes;
            while (!bare.empty() && (bare.back() == ' ' || bare.back() == '\0')) bare.pop_back();
            EXPECT_EQ(r.tag, bare);
        }
    }
}

}  // namespace
