// The journal writer against a fake journal: a datagram socket bound in a temporary
// directory, named by PRT_JOURNAL_SOCKET.
#include "tools/journal.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using prt::journal::Entry;
using prt::journal::Event;
using prt::journal::Field;

namespace {

// A bound datagram socket at <tmp>/journal.socket, named by PRT_JOURNAL_SOCKET while it
// lives.
class FakeJournal {
  public:
    // mkdtemp fills in the X's, so each fixture gets a directory and socket of its own. A failed
    // bind is only recorded, and each test asserts bound() before relying on it. setenv overwrites
    // any earlier value, so the writer under test sends here.
    FakeJournal() {
        char tmpl[] = "/tmp/prt-journal-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/journal.socket";
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path_.c_str());
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::setenv("PRT_JOURNAL_SOCKET", path_.c_str(), 1);
    }
    // The variable goes first so that nothing later resolves the path of a closed socket.
    // remove_all also deletes any file a test made in the directory.
    ~FakeJournal() {
        ::unsetenv("PRT_JOURNAL_SOCKET");
        ::close(fd_);
        fs::remove_all(dir_);
    }
    bool bound() const { return bound_; }
    const std::string& dir() const { return dir_; }

    // The next datagram; empty when none is waiting.
    std::string receive() {
        std::string buf(65536, '\0');
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }

  private:
    std::string dir_, path_;
    int fd_ = -1;
    bool bound_ = false;
};

// Decodes a native-protocol datagram as journald does: "KEY=value\n", or "KEY\n", a 64-bit
// little-endian length, the value and "\n". A malformed datagram gives a field "ERROR".
std::vector<Field> decode(const std::string& d) {
    std::vector<Field> out;
    size_t i = 0;
    while (i < d.size()) {
        const size_t nl = d.find('\n', i);
        if (nl == std::string::npos) return {{"ERROR", "no newline at " + std::to_string(i)}};
        const std::string line = d.substr(i, nl - i);
        const size_t eq = line.find('=');
        // A line with '=' is the text form: the key is everything before the first '=', so the
        // value may itself contain '='. A key alone on its line starts the binary form.
        if (eq != std::string::npos) {
            out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
            i = nl + 1;
            continue;
        }
        // The binary form needs the newline plus eight length bytes after the key.
        if (nl + 9 > d.size()) return {{"ERROR", "short length"}};
        uint64_t n = 0;
        // Reading from the highest offset down makes the byte at nl+1 the least significant. The
        // bytes 03 00 00 00 00 00 00 00 give n = 3.
        for (int k = 7; k >= 0; --k) n = n << 8 | static_cast<uint8_t>(d[nl + 1 + k]);
        const size_t at = nl + 9;
        // The value must be followed by a newline at at+n. In the 18-byte datagram below, key B
        // ends at 5, so at = 14 and n = 3; d[17] is that newline, i becomes 18 and the loop ends.
        if (at + n + 1 > d.size() || d[at + n] != '\n') return {{"ERROR", "bad binary value"}};
        out.emplace_back(line, d.substr(at, n));
        i = at + n + 1;
    }
    return out;
}

// The expectations show which fields are optional. A unit of 0, no code, no document or a page of
// 0 leaves its field out. PRIORITY follows the syslog levels, from 6 for information down to 3 for
// errors.
TEST(Journal, EachEventKindWithItsFieldsAndMessageId) {
    FakeJournal j;
    ASSERT_TRUE(j.bound());
    ASSERT_TRUE(prt::journal::available());

    struct Case {
        Entry entry;
        std::vector<Field> expect;
    };
    const std::vector<Case> cases = {
        {{Event::DocumentStart, "start of document \"Slip\"", 1, 1, {}, "", "Slip", 0},
         {{"MESSAGE", "start of document \"Slip\""},
          {"PRIORITY", "6"},
          {"SYSLOG_IDENTIFIER", "kvrmon"},
          {"MESSAGE_ID", "4c795a9d5fa245f69b3fe1d7013f0799"},
          {"PRTLINK_EVENT", "document-start"},
          {"PRTLINK_PRINTER", "1"},
          {"PRTLINK_UNIT", "1"},
          {"PRTLINK_DOCUMENT", "Slip"}}},
        {{Event::DocumentEnd, "end of document \"Slip\"", 1, 0, {}, "", "Slip", 0},
         {{"MESSAGE", "end of document \"Slip\""},
          {"PRIORITY", "6"},
          {"SYSLOG_IDENTIFIER", "kvrmon"},
          {"MESSAGE_ID", "d0c6e9ddd0e240cd8784bb25c66afa47"},
          {"PRTLINK_EVENT", "document-end"},
          {"PRTLINK_PRINTER", "1"},
          {"PRTLINK_DOCUMENT", "Slip"}}},
        {{Event::PaperWait, "paper wait in \"Slip\", page 2", 1, 1, {}, "", "Slip", 2},
         {{"MESSAGE", "paper wait in \"Slip\", page 2"},
          {"PRIORITY", "5"},
          {"SYSLOG_IDENTIFIER", "kvrmon"},
          {"MESSAGE_ID", "2645306f608940d7a7eb02851245a7d3"},
          {"PRTLINK_EVENT", "paper-wait"},
          {"PRTLINK_PRINTER", "1"},
          {"PRTLINK_UNIT", "1"},
          {"PRTLINK_DOCUMENT", "Slip"},
          {"PRTLINK_PAGE", "2"}}},
        {{Event::PrinterEvent, "event in \"Slip\"", 1, 0, {}, "", "Slip", 0},
         {{"MESSAGE", "event in \"Slip\""},
          {"PRIORITY", "4"},
          {"SYSLOG_IDENTIFIER", "kvrmon"},
          {"MESSAGE_ID", "dde06a330a9a4d11ae012442a1b4f2ea"},
          {"PRTLINK_EVENT", "printer-event"},
          {"PRTLINK_PRINTER", "1"},
          {"PRTLINK_DOCUMENT", "Slip"}}},
        {{Event::PowerOff, "power-on reset", 3, 1, 1299, "PRT_POR_WITHOUT_STATUS", {}, 0},
         {{"MESSAGE", "power-on reset"},
          {"PRIORITY", "3"},
          {"SYSLOG_IDENTIFIER", "kvrmon"},
          {"MESSAGE_ID", "5988b383a1e84b7a97c26d1c22ea94f7"},
          {"PRTLINK_EVENT", "power-off"},
          {"PRTLINK_PRINTER", "3"},
          {"PRTLINK_UNIT", "1"},
          {"PRTLINK_CODE", "1299"},
          {"PRTLINK_CODE_NAME", "PRT_POR_WITHOUT_STATUS"},
          {"PRTLINK_CODE_CLASS", "printer status"}}},
        {{Event::CommFailure, "no answer", 2, 2, 1286, "PRT_COMM_ERROR", {}, 0},
         {{"MESSAGE", "no answer"},
          {"PRIORITY", "3"},
          {"SYSLOG_IDENTIFIER", "kvrmon"},
          {"MESSAGE_ID", "ca4b4cf63f7441dc94c4793c20a3bbef"},
          {"PRTLINK_EVENT", "communication-failure"},
          {"PRTLINK_PRINTER", "2"},
          {"PRTLINK_UNIT", "2"},
          {"PRTLINK_CODE", "1286"},
          {"PRTLINK_CODE_NAME", "PRT_COMM_ERROR"},
          {"PRTLINK_CODE_CLASS", "communication"}}},
        // A name with a newline goes in the binary-safe form, unchanged.
        {{Event::UserEnded, "ended", 1, 0, {}, "", "two\nlines", 0},
         {{"MESSAGE", "ended"},
          {"PRIORITY", "4"},
          {"SYSLOG_IDENTIFIER", "kvrmon"},
          {"MESSAGE_ID", "5e88f3ee40a741c6be38aa9d0acdf949"},
          {"PRTLINK_EVENT", "ended-by-user"},
          {"PRTLINK_PRINTER", "1"},
          {"PRTLINK_DOCUMENT", "two\nlines"}}},
        // No MESSAGE_ID for what nobody alerts on.
        {{Event::Failure, "refused", 1, 0, 1282, "PRT_INVALID_PARAMETERS", {}, 0},
         {{"MESSAGE", "refused"},
          {"PRIORITY", "3"},
          {"SYSLOG_IDENTIFIER", "kvrmon"},
          {"PRTLINK_EVENT", "failure"},
          {"PRTLINK_PRINTER", "1"},
          {"PRTLINK_CODE", "1282"},
          {"PRTLINK_CODE_NAME", "PRT_INVALID_PARAMETERS"},
          {"PRTLINK_CODE_CLASS", "refused"}}},
        {{Event::Other, "monitor ready", 0, 0, {}, "", {}, 0},
         {{"MESSAGE", "monitor ready"},
          {"PRIORITY", "6"},
          {"SYSLOG_IDENTIFIER", "kvrmon"},
          {"PRTLINK_EVENT", "message"}}},
    };
    // The expected fields are compared as a vector, so their order must match the datagram's order
    // too.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.message);
        ASSERT_TRUE(prt::journal::send(c.entry, "kvrmon"));
        EXPECT_EQ(decode(j.receive()), c.expect);
    }
}

TEST(Journal, BinarySafeFormIsExact) {
    // The length 18 is given because the literal holds NUL bytes that would end a plain C string.
    // It is 4 bytes for A=x, 2 for the key B, 8 for the length 3 and 4 for the value with its
    // newline. The literal is split so that the last \0 and the 1 are not read as one octal
    // escape.
    const std::string d = prt::journal::encode({{"A", "x"}, {"B", "1\n2"}});
    EXPECT_EQ(d, std::string("A=x\nB\n\x03\0\0\0\0\0\0\0" "1\n2\n", 18));
}

TEST(Journal, WithoutAJournalNothingIsSent) {
    FakeJournal j;
    ASSERT_TRUE(j.bound());
    const std::string missing = j.dir() + "/none";
    ::setenv("PRT_JOURNAL_SOCKET", missing.c_str(), 1);
    // A path with nothing at it, and then a regular file, must both make available() false and
    // send() return false.
    EXPECT_FALSE(prt::journal::available());
    EXPECT_FALSE(prt::journal::send({Event::PaperWait, "paper wait", 1, 1, {}, "", "D", 1}, "t"));
    // A plain file is no journal either.
    const std::string plain = j.dir() + "/file";
    ::close(::creat(plain.c_str(), 0600));
    ::setenv("PRT_JOURNAL_SOCKET", plain.c_str(), 1);
    EXPECT_FALSE(prt::journal::available());
    EXPECT_FALSE(prt::journal::send({Event::Other, "x", 0, 0, {}, "", {}, 0}, "t"));
    ::unsetenv("PRT_JOURNAL_SOCKET");
    // With no variable, the writer falls back to the systemd journal's standard socket path.
    EXPECT_EQ(prt::journal::socket_path(), "/run/systemd/journal/socket");
}

TEST(Journal, CodesThatOperationsAlertOn) {
    const struct {
        uint16_t code;
        Event event;
    } cases[] = {
        {1299, Event::PowerOff},   {1286, Event::CommFailure}, {1293, Event::CommFailure},
        {1288, Event::Failure},    {1287, Event::Failure},     {0, Event::Failure},
    };
    for (const auto& c : cases) {
        // Among these codes, 1299 (PRT_POR_WITHOUT_STATUS) becomes PowerOff, and 1286 and 1293
        // (PRT_COMM_ERROR, PRT_NO_POR_STATUS) become CommFailure. 1288, 1287 and even 0 get the
        // fallback passed as the second argument.
        EXPECT_EQ(prt::journal::event_for_code(c.code, Event::Failure), c.event) << c.code;
    }
}

TEST(Journal, JsonObjectEscapesAndKeepsUtf8) {
    EXPECT_EQ(prt::journal::json_object({{"MESSAGE", "a\"b\\c\n\x01"},
                                         {"PRTLINK_DOCUMENT", "\xc3\xa9\xff"}},
                                        "2026-01-02 03:04:05.006"),
              "{\"time\":\"2026-01-02 03:04:05.006\",\"MESSAGE\":\"a\\\"b\\\\c\\n\\u0001\","
              "\"PRTLINK_DOCUMENT\":\"\xc3\xa9\xef\xbf\xbd\"}");
}

}  // namespace
