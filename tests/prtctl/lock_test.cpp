// A process stopped while it holds the driver's open lock (Ctrl-Z, SIGSTOP, a debugger)
// would stop every other process's open behind it: prtctl waits a bounded time, names the
// holder with its state, and the metrics report what the shared state shows at once.
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "platform/state_objects.h"
#include "tests/prtctl/prtctl_fixture.h"
#include "tools/prtctl/open_lock.h"

namespace {

using namespace prt::ctltest;
using nlohmann::json;

// A child that takes the open lock of the test's namespace, as a driver's open does, and
// stops itself holding it. It records nothing anywhere: only the kernel knows it holds it.
// It stops in a process group of its own, which this process keeps from being orphaned:
// in the test runner's group, a stopped process is hung up (SIGHUP) by the kernel as soon
// as that group loses its last tie to the session.
class StoppedHolder {
  public:
    StoppedHolder() {
        const int fd = prt::plat::open_state_object("WPRAM1", prt::plat::Create::kIfMissing);
        if (fd < 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            if (::flock(fd, LOCK_EX) != 0) ::_exit(1);
            ::raise(SIGSTOP);
            ::_exit(0);
        }
        ::close(fd);
        int ws = 0;
        if (pid_ < 0 || ::waitpid(pid_, &ws, WUNTRACED) != pid_ || !WIFSTOPPED(ws)) pid_ = -1;
    }
    ~StoppedHolder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    // "process 4711 (prtctl_test), which is stopped (state T)"
    std::string text() const {
        std::string comm;
        std::getline(std::ifstream("/proc/self/comm"), comm);
        return "process " + std::to_string(pid_) + " (" + comm + "), which is stopped (state T)";
    }

  private:
    pid_t pid_ = -1;
};

long ms_since(Clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

TEST_F(PrtctlTest, AStoppedHolderOfTheOpenLockIsNamedNotWaitedFor) {
    // A first run sets up the driver's state, as any earlier use of the printer would.
    ASSERT_EQ(prtctl({"status"}).status, 0);
    const StoppedHolder holder;
    ASSERT_GT(holder.pid(), 0);
    const std::string doc = write_file("doc.prn", "\x1b@\x1b" "Cpage\r\n\f");
    const struct {
        std::vector<std::string> args;
    } cases[] = {
        {{"status"}},                          // time-out 0: the driver would wait for ever
        {{"--timeout", "2000", "status"}},     // the driver's wait ends; the port is free
        {{"print", doc}},
        {{"document", "--yes", doc}},          // the document library opens with 0
    };
    // Each run waits out prtctl's bound for the lock; they wait side by side, as processes
    // of several users would.
    struct Run {
        std::future<Outcome> outcome;
        Clock::time_point t0;
    };
    std::vector<Run> runs;
    for (const auto& c : cases)
        runs.push_back(
            {std::async(std::launch::async, [&c] { return prtctl(c.args); }), Clock::now()});
    auto as_json = std::async(std::launch::async, [] { return prtctl({"--json", "status"}); });
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string line;
        for (const std::string& a : cases[i].args) line += a + " ";
        SCOPED_TRACE(line);
        const Outcome r = runs[i].outcome.get();
        EXPECT_EQ(r.status, 3) << r.err << " after " << ms_since(runs[i].t0) << " ms";
        EXPECT_NE(r.err.find("the driver's open lock (WPRAM1) is held by " + holder.text()),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("kill -CONT " + std::to_string(holder.pid())), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("opens now"), std::string::npos) << r.err;
    }
    const json j = as_json.get().parsed();
    EXPECT_EQ(j["error"]["cause"]["kind"], "lock-held") << j;
    EXPECT_EQ(emu_->page_text().find("page"), std::string::npos);
}

// The metrics do not wait for the lock: they report at once what the shared state shows,
// without a query of the printer, and that the lock is held by a stopped process.
TEST_F(PrtctlTest, MetricsReportAStoppedHolderOfTheOpenLock) {
    Outcome r = prtctl({"metrics"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("prtlink_printer_up{printer=\"1\"} 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("prtlink_open_lock_held 0\n"), std::string::npos) << r.out;
    const StoppedHolder holder;
    ASSERT_GT(holder.pid(), 0);
    const uint32_t answers = emu_->counters().answers;
    r = prtctl({"metrics"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("prtlink_open_lock_held 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("prtlink_open_lock_holder_stopped 1\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("prtlink_printer_up"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(holder.text()), std::string::npos) << r.err;
    EXPECT_EQ(emu_->counters().answers, answers) << "the printer was queried";
}

// A holder that comes after prtctl opened the printer: a driver call of prtctl that waits
// for the lock behind it (the document's paper wait looks up its handle at each status
// poll; the metrics' query after its status) ends, and the holder is named.
TEST_F(PrtctlTest, AHolderThatComesLaterStopsNoCommandForGood) {
    const std::string doc = write_file("doc.prn", "\x1b@\x1b" "Cpage\r\n\f");
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;  // on standard output or error
    } cases[] = {
        {{"document", "--yes", "--paper-wait", "40000", doc},
         3,
         "a driver call waited 5 s for the driver's open lock, and prtctl gave up: "},
        {{"metrics", "--timeout", "3000"}, 0, "prtlink_open_lock_held 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        start({});
        Outcome r;
        std::thread run([&] { r = prtctl(c.args); });
        // The holder comes once prtctl is inside its driver calls: the paper wait's next
        // ask, the metrics' status query.
        const bool inside = wait_until_asked_again();
        const StoppedHolder holder;
        run.join();
        EXPECT_TRUE(inside) << "prtctl did not reach its driver calls";
        ASSERT_GT(holder.pid(), 0);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.err.find(holder.text()), std::string::npos) << r.err;
    }
}

// The kernel's lock table names holders apart from processes that wait for the lock, and
// only those of the file asked about.
TEST(OpenLockTable, HoldersOfTheFileOnly) {
    const dev_t dev = ::makedev(0x08, 0x01);
    const std::string table =
        "1: FLOCK  ADVISORY  WRITE 4711 08:01:1234 0 EOF\n"
        "1: -> FLOCK  ADVISORY  WRITE 4712 08:01:1234 0 EOF\n"
        "2: FLOCK  ADVISORY  READ 4713 08:01:1234 0 EOF\n"
        "3: FLOCK  ADVISORY  WRITE 4714 08:01:12345 0 EOF\n"
        "4: FLOCK  ADVISORY  WRITE 4715 08:02:1234 0 EOF\n"
        "5: POSIX  ADVISORY  WRITE 4716 08:01:1234 0 EOF\n"
        "6: FLOCK  ADVISORY  WRITE -1 08:01:1234 0 EOF\n"
        "7: OFDLCK ADVISORY  READ  -1 00:05:1234 0 EOF\n";
    EXPECT_EQ(prt::ctl::flock_holder_pids(table, dev, 1234), (std::vector<pid_t>{4711, 4713}));
    EXPECT_EQ(prt::ctl::flock_holder_pids(table, dev, 1234, true), (std::vector<pid_t>{4712}));
    EXPECT_TRUE(prt::ctl::flock_holder_pids("", dev, 1234).empty());
}

}  // namespace
