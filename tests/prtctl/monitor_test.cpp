// prtctl document with the monitor kvrmon running: its answer options bound the paper wait
// that the monitor serves, it says what it waits for, and a monitor that the library
// started from AutoExec is said to stay and serves the next document.
#include <thread>

#include "tests/prtctl/prtctl_fixture.h"

namespace {

using namespace prt::ctltest;
using nlohmann::json;

class PrtctlMonitorTest : public PrtctlTest {
  protected:
    // kvrmon, started here, answering paper waits every 50 ms, with its own time-out far
    // away so that only prtctl's bound can end a wait.
    void start_monitor() {
        const std::string log = dir_ + "/kvrmon.log";
        monitor_ = ::fork();
        if (monitor_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl(KVRMON_BIN, KVRMON_BIN, "--recheck-ms", "50", "--paper-timeout", "600",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const std::string sock = dir_ + "/run/" + ns_ + ".KVR8260";
        for (int i = 0; i < 200 && !fs::exists(sock); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(sock));
    }
    // How many paper waits kvrmon has logged (each ask of the library is one).
    size_t paper_waits_logged() const {
        std::ifstream f(dir_ + "/kvrmon.log");
        const std::string log{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        size_t n = 0;
        for (size_t at = log.find("paper wait in"); at != std::string::npos;
             at = log.find("paper wait in", at + 1))
            ++n;
        return n;
    }
    // Waits until kvrmon has logged more than `before` paper waits, 10 s at most.
    bool wait_for_paper_wait(size_t before) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (paper_waits_logged() <= before) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    void TearDown() override {
        if (monitor_ > 0) {
            ::kill(monitor_, SIGTERM);
            ::waitpid(monitor_, nullptr, 0);
        }
        PrtctlTest::TearDown();
    }
    pid_t monitor_ = -1;
};

// No sheet ever comes: each answer option ends the document in its time, through the
// monitor, and so does the answer that stops when there is no terminal (standard input is
// /dev/null here): at once, or after --paper-wait. Within the bound the clerk may end the
// wait at the monitor (here with kvrmon --cancel). prtctl says what it waits for.
TEST_F(PrtctlMonitorTest, AnswerOptionsBoundTheWaitTheMonitorServes) {
    start_monitor();
    const std::string doc = write_file("doc.prn",
                                       "\x1b@\x1b"
                                       "CPassbook page one\r\n\f");
    const struct {
        std::vector<std::string> args;
        long at_least_ms, below_ms;
        const char* waiting;  // what prtctl says about the wait
        const char* reason;
        bool clerk;  // the clerk ends the wait at the monitor once it has begun
    } cases[] = {
        {{"document", "--no", doc},
         0,
         3000,
         "--no ends it at once",
         "(the printing program's --no)",
         false},
        {{"document", "--yes", "--paper-wait", "1200", doc},
         1200,
         6000,
         "it ends after 1.2 s without one (the printing program's --paper-wait)",
         "no sheet for page 1 within 1.2 s",
         false},
        {{"document", doc},
         0,
         3000,
         "--paper-wait ends it at once",
         "(the printing program's --paper-wait)",
         false},
        {{"document", "--paper-wait", "1200", doc},
         1200,
         6000,
         "it ends after 1.2 s without one (the printing program's --paper-wait)",
         "no sheet for page 1 within 1.2 s",
         false},
        {{"document", "--paper-wait", "60000", doc},
         0,
         6000,
         "it ends after 60.0 s without one (the printing program's --paper-wait)",
         "canceled by kvrmon --cancel",
         true},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const auto t0 = std::chrono::steady_clock::now();
        std::thread clerk;
        bool clerk_saw_the_wait = false;
        if (c.clerk) {
            clerk = std::thread([&, before = paper_waits_logged()] {
                clerk_saw_the_wait = wait_for_paper_wait(before);
                const pid_t p = ::fork();
                if (p == 0) {
                    const int null = ::open("/dev/null", O_WRONLY);
                    ::dup2(null, 1);
                    ::execl(KVRMON_BIN, KVRMON_BIN, "--cancel", static_cast<char*>(nullptr));
                    ::_exit(127);
                }
                ::waitpid(p, nullptr, 0);
            });
        }
        const Outcome r = prtctl(c.args);
        if (clerk.joinable()) clerk.join();
        EXPECT_EQ(clerk_saw_the_wait, c.clerk);
        const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - t0)
                                              .count());
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_GE(ms, c.at_least_ms);
        EXPECT_LT(ms, c.below_ms);
        EXPECT_NE(r.err.find("prtctl: waiting for a sheet in printer 1 for page 1: the monitor "
                             "(pid " +
                             std::to_string(monitor_) + ") serves the wait; "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.waiting), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the document was ended: Printing canceled at the monitor: "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(emu_->page_text().find("Passbook"), std::string::npos);
    }
    // The same in JSON: the monitor, the wait and how it ended.
    const json j = prtctl({"--json", "document", "--no", doc}).parsed();
    const json m = j["document"]["monitor"];
    EXPECT_EQ(m["pid"], monitor_) << m;
    EXPECT_EQ(m["started_by_library"], false);
    EXPECT_EQ(m["takes_bound"], true);
    ASSERT_EQ(m["paper_waits"].size(), 1u) << m;
    EXPECT_EQ(m["paper_waits"][0]["page"], 1);
    EXPECT_NE(m["paper_waits"][0]["ended"].get<std::string>().find("--no"), std::string::npos);
}

// A sheet that comes within the bound: the document prints.
TEST_F(PrtctlMonitorTest, SheetWithinTheBoundPrints) {
    start_monitor();
    // The sheet comes once the document waits for it.
    std::thread clerk([&, before = paper_waits_logged()] {
        EXPECT_TRUE(wait_for_paper_wait(before));
        emu_->insert_document();
    });
    const Outcome r = prtctl({"document", "--yes", "--paper-wait", "10000",
                              write_file("doc.prn",
                                         "\x1b@\x1b"
                                         "Clate sheet\r\n\f")});
    clerk.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(emu_->page_text().find("late sheet"), std::string::npos) << emu_->page_text();
    EXPECT_NE(r.err.find("waiting for a sheet in printer 1 for page 1"), std::string::npos)
        << r.err;
}

// The library starts the monitor from AutoExec for a short-lived prtctl: the monitor stays
// (prtctl says so, with its pid) and serves the next document, which does not start another.
TEST_F(PrtctlMonitorTest, MonitorStartedFromAutoExecStays) {
    const std::string log = dir_ + "/auto.log";
    const std::string pid_file = dir_ + "/auto.pid";
    std::ofstream(dir_ + "/cfg/registry.reg", std::ios::app)
        << "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\KVR8260\\Settings]\r\n"
           "\"AutoExec\"=\"/bin/sh -c 'echo $$ > "
        << pid_file << "; exec " << KVRMON_BIN << " --log " << log
        << "'\"\r\n\"Timeout\"=dword:00002710\r\n";
    emu_->insert_document();
    const std::string doc = write_file("doc.prn",
                                       "\x1b@\x1b"
                                       "Cfirst\r\n\f");
    Outcome r = prtctl({"document", "--yes", doc});
    ASSERT_TRUE(fs::exists(pid_file));
    const pid_t pid = static_cast<pid_t>(std::stol(
        std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(pid_file)),
                    std::istreambuf_iterator<char>())));
    struct Stop {
        pid_t pid;
        ~Stop() { ::kill(pid, SIGTERM); }
    } stop{pid};
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("no monitor runs: the document library starts it from AutoExec (/bin/sh "
                         "-c 'echo $$ > " +
                         pid_file + "; exec " + KVRMON_BIN + " --log " + log +
                         "') and waits until it is ready, for up to 10000 ms (Timeout)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("the document library started the monitor (pid " + std::to_string(pid) +
                         ") from AutoExec; it keeps running to serve the next documents (end it "
                         "with: kill " +
                         std::to_string(pid) + ")"),
              std::string::npos)
        << r.err;
    // prtctl has ended; the monitor has not.
    EXPECT_EQ(::kill(pid, 0), 0);

    emu_->insert_document();
    fs::remove(pid_file);
    r = prtctl({"--json", "document", "--yes", doc});
    EXPECT_EQ(r.status, 0) << r.out;
    const json m = r.parsed()["document"]["monitor"];
    EXPECT_EQ(m["started_by_library"], false) << m;
    EXPECT_EQ(m["pid"], pid) << m;
    EXPECT_FALSE(fs::exists(pid_file)) << "a second monitor was started";
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(log)),
                          std::istreambuf_iterator<char>())
                  .find("end of document"),
              std::string::npos);
}

}  // namespace
