// kvrmon's structured log: --log-format json in the --log file, and with --syslog the
// entries sent to a journal socket (a fake one named by PRT_JOURNAL_SOCKET), with their
// fields and message ids.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kvr8260/internal.h"
#include "tests/kvr8260/kvrmon_process.h"
#include "tests/kvr8260/test_bytes.h"
#include "tests/support/driver_env.h"

namespace {

using kvrtest::read_lines;

using prt::test::DriverEnv;

// The JSON line with its "time" member taken out (its value checked for shape).
std::string without_time(const std::string& line) {
    // The stamp "YYYY-MM-DD HH:MM:SS.mmm" is 23 characters, so with its closing quote and comma
    // the prefix is head plus 25 bytes. Only the dash at offset 4, the dot at offset 19 and the
    // closing `",` at 23 are checked, not the digits.
    const std::string head = "{\"time\":\"";
    // "YYYY-MM-DD HH:MM:SS.mmm"
    if (line.compare(0, head.size(), head) != 0 || line.size() < head.size() + 25 ||
        line[head.size() + 4] != '-' || line[head.size() + 19] != '.' ||
        line.compare(head.size() + 23, 2, "\",") != 0) {
        // A malformed line becomes a string that can never equal an expected entry, so the
        // comparison fails and shows the raw line.
        return "bad time: " + line;
    }
    // The removed member is rejoined with "{", so {"time":"…","MESSAGE":… becomes {"MESSAGE":…,
    // ready to compare whole.
    return "{" + line.substr(head.size() + 25);
}

TEST(KvrmonJournal, StructuredLogAndJournalEntries) {
    DriverEnv env;
    const std::string out = env.dir() + "/kvrmon.out";
    const std::string log = env.dir() + "/kvrmon.json";
    const std::string journal = env.dir() + "/journal.socket";
    // A datagram socket bound at this path stands in for the journal, and each entry arrives as
    // one datagram. It is bound before kvrmon starts so that its first sends already find a
    // receiver.
    const int j = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // strcpy also writes the terminating NUL, so the path must be shorter than sun_path.
    ASSERT_LT(journal.size(), sizeof a.sun_path);
    std::strcpy(a.sun_path, journal.c_str());
    ASSERT_EQ(::bind(j, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::setenv("PRT_JOURNAL_SOCKET", journal.c_str(), 1);

    int ready = 0;
    const pid_t mon = start_kvrmon(
        {"--syslog", "--log", log, "--log-format", "json", "--recheck-ms", "0"}, out, ready);
    ::unsetenv("PRT_JOURNAL_SOCKET");
    KillOnExit guard{mon, true};
    ASSERT_EQ(ready, 1);

    uint8_t reply[257];
    ASSERT_TRUE(kvr::MonitorMessage(1, "Slip \xc3\xa9", reply));
    // The bytes after the text carry the page number "3" ended by a zero byte, and that number is
    // used over kvrmon's own count. This is why PRTLINK_PAGE is 3 below.
    ASSERT_TRUE(kvr::MonitorMessage(5, "0", reply, std::string("3\0", 2)));
    ASSERT_TRUE(kvr::MonitorMessage(2, "", reply));
    ASSERT_EQ(::kill(mon, SIGTERM), 0);
    // wait_exit gives 0 only for a normal exit with status 0; a death by signal would give 1000
    // plus the signal number.
    EXPECT_EQ(wait_exit(mon), 0);
    // kvrmon is already reaped, so the guard must not signal a pid that may since have been
    // reused.
    guard.pid = -1;

    const std::string doc = "\"PRTLINK_PRINTER\":\"1\",\"PRTLINK_DOCUMENT\":\"Slip \xc3\xa9\"";
    const std::vector<std::string> expect_log = {
        "{\"MESSAGE\":\"start of document \\\"Slip \xc3\xa9\\\"\",\"PRIORITY\":\"6\","
        "\"SYSLOG_IDENTIFIER\":\"kvrmon\",\"MESSAGE_ID\":\"4c795a9d5fa245f69b3fe1d7013f0799\","
        "\"PRTLINK_EVENT\":\"document-start\"," + doc + "}",
        "{\"MESSAGE\":\"paper wait in \\\"Slip \xc3\xa9\\\", page 3\",\"PRIORITY\":\"5\","
        "\"SYSLOG_IDENTIFIER\":\"kvrmon\",\"MESSAGE_ID\":\"2645306f608940d7a7eb02851245a7d3\","
        "\"PRTLINK_EVENT\":\"paper-wait\",\"PRTLINK_PRINTER\":\"1\",\"PRTLINK_UNIT\":\"1\","
        "\"PRTLINK_DOCUMENT\":\"Slip \xc3\xa9\",\"PRTLINK_PAGE\":\"3\"}",
        "{\"MESSAGE\":\"end of document \\\"Slip \xc3\xa9\\\"\",\"PRIORITY\":\"6\","
        "\"SYSLOG_IDENTIFIER\":\"kvrmon\",\"MESSAGE_ID\":\"d0c6e9ddd0e240cd8784bb25c66afa47\","
        "\"PRTLINK_EVENT\":\"document-end\"," + doc + "}",
    };
    std::vector<std::string> got;
    for (const auto& l : read_lines(log)) got.push_back(without_time(l));
    // The three document entries sit between "monitor ready on …" first and "monitor stopped"
    // last.
    ASSERT_EQ(got.size(), 5u);  // with "monitor ready on ..." and "monitor stopped"
    EXPECT_NE(got[0].find("\"MESSAGE\":\"monitor ready on "), std::string::npos) << got[0];
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.begin() + 4), expect_log);

    // The same entries reached the journal, as "KEY=value" lines.
    std::vector<std::string> datagrams;
    for (;;) {
        char buf[4096];
        // kvrmon has exited, so every datagram it sent is already queued. MSG_DONTWAIT drains them
        // and stops at the first empty read instead of blocking.
        const ssize_t n = ::recv(j, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        datagrams.emplace_back(buf, static_cast<size_t>(n));
    }
    ::close(j);
    ASSERT_EQ(datagrams.size(), 5u);
    // The datagrams come in the same order as the log lines, so index 2 is the paper wait.
    EXPECT_EQ(datagrams[2],
              "MESSAGE=paper wait in \"Slip \xc3\xa9\", page 3\nPRIORITY=5\n"
              "SYSLOG_IDENTIFIER=kvrmon\nMESSAGE_ID=2645306f608940d7a7eb02851245a7d3\n"
              "PRTLINK_EVENT=paper-wait\nPRTLINK_PRINTER=1\nPRTLINK_UNIT=1\n"
              "PRTLINK_DOCUMENT=Slip \xc3\xa9\nPRTLINK_PAGE=3\n");
    EXPECT_NE(datagrams[1].find("MESSAGE_ID=4c795a9d5fa245f69b3fe1d7013f0799\n"),
              std::string::npos);
    EXPECT_NE(datagrams[3].find("MESSAGE_ID=d0c6e9ddd0e240cd8784bb25c66afa47\n"),
              std::string::npos);
}

TEST(KvrmonJournal, LogFormatMustBeKnown) {
    DriverEnv env;
    const std::string out = env.dir() + "/kvrmon.out";
    int ready = 0;
    // kvrmon rejects the unknown format before signalling readiness. The pipe then reaches its end
    // without a byte, giving -1, and exit status 2 is the code for a bad argument.
    const pid_t mon = start_kvrmon({"--log-format", "xml"}, out, ready);
    KillOnExit guard{mon, true};
    EXPECT_EQ(ready, -1);
    EXPECT_EQ(wait_exit(mon), 2);
    guard.pid = -1;
}

}  // namespace
