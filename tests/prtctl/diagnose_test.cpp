// prtctl says why, in words: a port that cannot be opened, a line lost during a command,
// a reset the driver refused, a print that failed part way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "platform/port.h"
#include "tests/prtctl/prtctl_fixture.h"

namespace {

using namespace prt::ctltest;
using nlohmann::json;

// A loopback TCP port that nothing listens on (bound once, then closed).
uint16_t closed_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// A port server that accepts every connection and closes it at once, as ser2net does when
// its serial port is taken.
class HangUpServer {
  public:
    HangUpServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0 || stop_) break;
                ::close(c);
            }
        });
    }
    ~HangUpServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Every way an open fails has its words, its kind in the JSON, the exit status 3 and the
// driver's code 1281 by its name (not its message, "Another handle owns it", which would
// say something else).
TEST_F(PrtctlTest, OpenFailuresSayWhy) {
    HangUpServer hang_up;
    const std::string refused = "127.0.0.1:" + std::to_string(closed_port());
    const std::string long_label(70, 'x');
    fs::create_directories(dir_ + "/adir");
    const struct {
        const char* what;
        std::string device;
        const char* kind;
        std::string text;
    } cases[] = {
        {"missing device", dir_ + "/ttyUSB9", "no-device", "no such device " + dir_ + "/ttyUSB9"},
        {"not a serial port", "/dev/null", "not-a-tty", "/dev/null is not a serial port"},
        {"a directory", dir_ + "/adir", "not-a-tty", dir_ + "/adir is a directory"},
        {"connection refused", "rfc2217://" + refused, "refused",
         "connection refused by " + refused},
        {"host that cannot be resolved", "rfc2217://" + long_label + ".invalid:4001", "unresolved",
         "cannot resolve the host name " + long_label + ".invalid"},
        {"port number out of range", "rfc2217://127.0.0.1:99999", "bad-address",
         "'99999' is not a TCP port number (1 to 65535)"},
        {"no port", "rfc2217://127.0.0.1", "bad-address", "the address names no port"},
        {"server that hangs up", "rfc2217://127.0.0.1:" + std::to_string(hang_up.port()), "in-use",
         "the port server at 127.0.0.1:" + std::to_string(hang_up.port()) +
             " accepted the connection and closed it: its serial port is in use by another "
             "client"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_with({}, printer_key(1) + printer_key(2), "\"COM2\"=\"" + c.device + "\"\r\n");
        const Outcome h = prtctl({"-p", "2", "info"});
        EXPECT_EQ(h.status, 3) << h.err;
        EXPECT_NE(h.err.find("prtctl: printer 2: cannot open its port COM2 (" + c.device +
                             "): " + c.text),
                  std::string::npos)
            << h.err;
        EXPECT_NE(h.err.find("[1281 PRT_ALREADY_OPEN]\n"), std::string::npos) << h.err;
        EXPECT_EQ(h.err.find("Another handle owns it"), std::string::npos) << h.err;

        const Outcome j = prtctl({"--json", "-p", "2", "info"});
        const json e = j.parsed()["error"];
        EXPECT_EQ(e["cause"]["kind"], c.kind) << e;
        EXPECT_EQ(e["code"]["code"], 1281) << e;
    }

    // A port another process holds: in use, and --timeout waits for it.
    start({});
    uint32_t held = prt::plat::kInvalidHandle;
    ASSERT_TRUE(prt::plat::port_open(emu_->url(), &held));
    const Outcome b = prtctl({"--json", "info"});
    prt::plat::port_close(held);
    EXPECT_EQ(b.status, 3);
    const json e = b.parsed()["error"];
    EXPECT_EQ(e["cause"]["kind"], "busy") << e;
    EXPECT_NE(e["message"].get<std::string>().find("is in use by another process"),
              std::string::npos)
        << e;
    EXPECT_NE(e["hint"].get<std::string>().find("--timeout"), std::string::npos) << e;
}

// The document library opens printer 1 itself: its open failure gets the same words.
TEST_F(PrtctlTest, DocumentOpenFailureSaysWhy) {
    const std::string refused = "127.0.0.1:" + std::to_string(closed_port());
    start({});
    add_ports("\"COM1\"=\"rfc2217://" + refused + "\"\r\n");  // the later value wins
    const Outcome r = prtctl({"document", "--yes", write_file("d.prn", "\x1b@text\r\n")});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.err.find("the document could not start: printer 1: cannot open its port COM1 "
                         "(rfc2217://" +
                         refused + "): connection refused by " + refused),
              std::string::npos)
        << r.err;
}

// The cover opens during a document: prtctl has the library's reason for the end (the
// call, its code, the page, the status record), not words read from its message.
TEST_F(PrtctlTest, DocumentEndedByTheCoverSaysItsReason) {
    start({});
    emu_->insert_document();
    emu_->complete_with({0x01, 0x00, 0x00, 0x00, 0x00});  // the first write: cover opened
    const Outcome r = prtctl({"--json", "document", "--yes",
                              write_file("d.prn", "\x1b@\x1b" "CFIRST PAGE\r\n\f" "SECOND\r\n\f")});
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    const json d = r.parsed()["document"];
    ASSERT_TRUE(d.contains("end")) << d;
    const json end = d["end"];
    EXPECT_EQ(end["reason"], "printer-event") << end;
    EXPECT_EQ(end["event"], "cover-open") << end;
    EXPECT_EQ(end["call"], "PrtWriteDevice") << end;
    EXPECT_EQ(end["code"]["code"], 1288) << end;
    EXPECT_EQ(end["page"], 1) << end;
    EXPECT_EQ(end["status"]["exception_word"].get<int>() & 0xFF, 0x01) << end;
    EXPECT_EQ(d["code"]["code"], 1288) << d;
}

// The port server goes away during the transaction's start: the driver answers with a
// code about itself (1292, "internal error") or the link (1286); prtctl sees on the
// connection that the server closed it, says so, and counts it as a communication failure.
TEST_F(PrtctlTest, LineLostDuringTheTransactionStart) {
    for (const char* command : {"info", "status"}) {
        SCOPED_TRACE(command);
        prt::emu::Config cfg;
        cfg.reply_delay_ms = 30;
        start(cfg);
        std::thread stopper([&] {
            emu_->wait_for([&] { return emu_->counters().polls[1] >= 1; }, 10000);
            emu_->stop();
        });
        const Outcome r = prtctl({"--json", command});
        stopper.join();
        EXPECT_EQ(r.status, 4) << r.out;
        const json e = r.parsed()["error"];
        EXPECT_EQ(e["class"], "communication") << e;
        EXPECT_EQ(e["cause"]["kind"], "closed") << e;
        EXPECT_NE(e["message"].get<std::string>().find("the port server at 127.0.0.1:"),
                  std::string::npos)
            << e;
        EXPECT_FALSE(r.parsed().contains("model")) << "nothing shown of a printer not seen";
    }
}

// The driver refuses a reset with 1294, "another process owns it", whatever the reason:
// prtctl names the reason, and no other process.
TEST_F(PrtctlTest, ResetSaysWhyItWasRefused) {
    const struct {
        uint8_t model, features;
        const char* why;
    } cases[] = {
        {0x1C, 0x00,
         "it resets only a printer of model 0xD0 (7395) that asked for a reset, "
         "and this is model 0x1C (7325-3)"},
        {0xD0, 0x00, "this printer does not offer the reset (feature bit 0x40 is clear"},
        {0xD0, 0x40, "the printer has not asked for a reset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        prt::emu::Config cfg;
        cfg.model = c.model;
        cfg.features = c.features;
        start(cfg);
        const Outcome r = prtctl({"reset"});
        EXPECT_EQ(r.status, 6) << r.err;
        EXPECT_NE(r.err.find(std::string("the driver did not reset the link: ") + c.why),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("[1294 PRT_ACCESS_DENIED]"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Another process owns it"), std::string::npos) << r.err;
    }
}

// A print that fails part way: what the printer acknowledged is said, and the bytes that
// may have printed in part, so that nobody sends the whole job again blindly.
TEST_F(PrtctlTest, FailedPrintSaysWhatMayHavePrinted) {
    prt::emu::Config cfg;
    cfg.print_rate = 8000;
    cfg.buffer_size = 2048;
    start(cfg);
    std::string job;
    for (int i = 0; job.size() < 20000; ++i)
        job += "line " + std::to_string(i) + " of a long job\r\n";
    const std::string file = write_file("job.txt", job);
    std::thread off([&] {
        emu_->wait_for([&] { return emu_->print_log().size() >= 6000; }, 20000);
        emu_->power_off();
    });
    const Outcome r = prtctl({"--json", "print", file});
    off.join();
    EXPECT_EQ(r.status, 4) << r.out;
    const json j = r.parsed();
    ASSERT_TRUE(j.contains("bytes_acknowledged")) << j;
    const size_t acknowledged = j["bytes_acknowledged"];
    const size_t from = j["bytes_in_doubt"]["from"];
    const size_t count = j["bytes_in_doubt"]["count"];
    const std::vector<uint8_t> log = emu_->print_log();
    const size_t printed = log.size();
    EXPECT_FALSE(j.contains("bytes_sent")) << j;
    EXPECT_EQ(j["bytes_total"], job.size());
    EXPECT_EQ(from, acknowledged);
    EXPECT_GE(acknowledged, 4096u) << "the writes before the failure were acknowledged";
    // What the printer took lies between what was acknowledged and the end of the doubt.
    EXPECT_LE(acknowledged, printed);
    EXPECT_LE(printed, from + count);
    ASSERT_LE(acknowledged, printed);
    EXPECT_EQ(std::string(log.begin(), log.begin() + static_cast<long>(acknowledged)),
              job.substr(0, acknowledged));

    // In words, the same.
    emu_->power_on();
    start(cfg);
    std::thread off2([&] {
        emu_->wait_for([&] { return emu_->print_log().size() >= 6000; }, 20000);
        emu_->power_off();
    });
    const Outcome h = prtctl({"print", file});
    off2.join();
    EXPECT_EQ(h.status, 4);
    EXPECT_NE(h.out.find(" bytes printed and acknowledged by the printer; bytes "),
              std::string::npos)
        << h.out;
    EXPECT_NE(h.err.find("look at the sheet before sending the data again"), std::string::npos)
        << h.err;
}

}  // namespace

namespace {

// A write the driver refuses before sending anything (a stripe longer than it takes) is
// said as unsent: nothing is in doubt, and the words are those of a stripe, not a sheet.
TEST_F(PrtctlTest, RefusedWriteSaysNothingWasSent) {
    const std::string stripe(300, 'A');
    const Outcome j = prtctl({"--json", "stripe", "write", stripe});
    EXPECT_EQ(j.status, 6) << j.out;
    const json p = j.parsed();
    EXPECT_EQ(p["bytes_acknowledged"], 0) << p;
    EXPECT_EQ(p["bytes_in_doubt"]["count"], 0) << p;

    const Outcome t = prtctl({"stripe", "write", stripe});
    EXPECT_EQ(t.status, 6);
    EXPECT_NE(t.out.find("0 of 300 bytes written and acknowledged by the printer; 300 bytes not sent"),
              std::string::npos)
        << t.out;
    EXPECT_EQ(t.out.find("may have"), std::string::npos) << t.out;
    EXPECT_NE(t.err.find("the write was not sent"), std::string::npos) << t.err;
    EXPECT_EQ(t.err.find("sheet"), std::string::npos) << t.err;
}

}  // namespace
