// kvrmon ends a paper wait that gets no sheet: after its paper time-out, at the bound a
// printing program set, on a key on its terminal, or on `kvrmon --cancel`; its reply "cancel"
// carries the reason, and the document library then ends the document with it. kvrmon runs
// here on a clock ten times as fast as the real one: its time-outs and bounds, in the
// monitor's milliseconds, pass in a tenth of the time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvr8260/internal.h"
#include "tests/kvr8260/kvrmon_process.h"
#include "tests/support/driver_env.h"
#include "tools/monitor_control.h"

namespace {

using Clock = std::chrono::steady_clock;
using prt::test::DriverEnv;

constexpr double kScale = 0.1;

// The real milliseconds that `ms` of kvrmon's clock take.
long real_ms(long ms) {
    return static_cast<long>(static_cast<double>(ms) * kScale);
}

class ScaledMonitor : public ::testing::Environment {
  public:
    void SetUp() override { ::setenv("PRT_TEST_TIME_SCALE", std::to_string(kScale).c_str(), 1); }
};
[[maybe_unused]] const auto* const kScaledMonitor =
    ::testing::AddGlobalTestEnvironment(new ScaledMonitor);

long ms_since(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Waits until the file at `path` holds `what`, 10 s at most; whether it does.
bool wait_for_text(const std::string& path, const std::string& what) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (slurp(path).find(what) == std::string::npos) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Reads the terminal's output into `screen` until it holds `what` (with no `what`, to the
// end: kvrmon gone), or 10 s pass without output; whether it holds `what`.
bool read_screen_until(int master, std::string& screen, const std::string& what = {}) {
    char buf[512];
    while (what.empty() || screen.find(what) == std::string::npos) {
        pollfd pf{master, POLLIN, 0};
        if (::poll(&pf, 1, 10000) <= 0) return false;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) return false;
        screen.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// A paper wait as the library keeps it: message 5 for `page` until the reply is not "1"
// (for 20 s at most). The final reply's text and the reason behind it.
struct Ended {
    std::string text, reason;
    long after_ms = 0;
};
Ended wait_for_paper(int page) {
    const auto start = Clock::now();
    uint8_t reply[257];
    while (ms_since(start) < 20000) {
        if (!kvr::MonitorMessage(5, "0", reply, std::to_string(page) + std::string(1, '\0')))
            return {"(no answer)", "", ms_since(start)};
        const std::string text = prt::mon::message_text(reply, sizeof reply);
        if (text != "1") return {text, prt::mon::text_after(reply, sizeof reply), ms_since(start)};
    }
    return {"(still waiting)", "", ms_since(start)};
}

// `kvrmon --cancel [PID]`: exit status and output.
std::pair<int, std::string> run_cancel(DriverEnv& env, const std::vector<std::string>& more) {
    std::vector<std::string> args = {KVRMON_PATH, "--cancel"};
    args.insert(args.end(), more.begin(), more.end());
    const std::string out = env.dir() + "/cancel.out";
    std::remove(out.c_str());
    const int status = wait_exit(spawn(args, out, -1));
    return {status, slurp(out)};
}

TEST(KvrmonPaper, TimeOutEndsTheWaitWithItsReason) {
    DriverEnv env;
    const std::string out = env.dir() + "/kvrmon.out";
    int ready = 0;
    const pid_t mon = start_kvrmon({"--recheck-ms", "50", "--paper-timeout", "1"}, out, ready);
    KillOnExit guard{mon, true};
    ASSERT_EQ(ready, 1);
    uint8_t reply[257];
    ASSERT_TRUE(kvr::MonitorMessage(1, "Passbook", reply));
    const Ended e = wait_for_paper(3);
    EXPECT_EQ(e.text, "cancel");
    EXPECT_EQ(e.reason, "no sheet for page 3 within 1 s (kvrmon --paper-timeout)");
    EXPECT_GE(e.after_ms, real_ms(1000));
    EXPECT_LT(e.after_ms, 5000);
    // The next page's wait starts afresh.
    const Ended next = wait_for_paper(4);
    EXPECT_GE(next.after_ms, real_ms(1000));
    ::kill(mon, SIGTERM);
    EXPECT_EQ(wait_exit(mon), 0);
    guard.pid = -1;
    EXPECT_NE(slurp(out).find("paper wait in \"Passbook\", page 3 ended: no sheet for page 3 "
                              "within 1 s"),
              std::string::npos)
        << slurp(out);
}

// A printing program's watch: its bound ends its own waits (not another process's), and it
// hears when a wait starts with the limit in force.
TEST(KvrmonPaper, BoundOfTheWatchingProgram) {
    DriverEnv env;
    int ready = 0;
    const pid_t mon = start_kvrmon({"--recheck-ms", "50", "--paper-timeout", "600"},
                                   env.dir() + "/kvrmon.out", ready);
    KillOnExit guard{mon, true};
    ASSERT_EQ(ready, 1);
    for (const int bound : {0, 700}) {
        SCOPED_TRACE(bound);
        const int fd = prt::mon::connect_monitor();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(prt::mon::send_message(fd, prt::mon::kMsgWatch, std::to_string(bound),
                                           std::string("--paper-wait") + '\0'));
        uint8_t msg[257];
        ASSERT_GT(prt::mon::read_message(fd, msg, 5000), 2);
        EXPECT_EQ(prt::mon::message_text(msg, sizeof msg), "1");

        const Ended e = wait_for_paper(1);
        EXPECT_EQ(e.text, "cancel");
        EXPECT_GE(e.after_ms, real_ms(bound));
        EXPECT_LT(e.after_ms, real_ms(bound) + 3000);
        EXPECT_EQ(e.reason, bound == 0 ? "no sheet for page 1, and no wait for one (the "
                                         "printing program's --paper-wait)"
                                       : "no sheet for page 1 within 0.7 s (the printing "
                                         "program's --paper-wait)");
        // What the watcher heard: the wait with its limit, then its end.
        ASSERT_GT(prt::mon::read_message(fd, msg, 5000), 2);
        EXPECT_EQ(msg[0], prt::mon::kNoticeWait);
        EXPECT_EQ(prt::mon::message_text(msg, sizeof msg), "1");
        EXPECT_EQ(prt::mon::text_after(msg, sizeof msg),
                  std::to_string(bound) + " the printing program's --paper-wait");
        ASSERT_GT(prt::mon::read_message(fd, msg, 5000), 2);
        EXPECT_EQ(msg[0], prt::mon::kNoticeEnded);
        EXPECT_EQ(prt::mon::message_text(msg, sizeof msg), e.reason);
        ::close(fd);
        // With the watcher gone, its bound is gone: a wait lasts (the monitor's 600 s) past
        // the bound.
        std::atomic<bool> done{false};
        std::thread asker([&] { wait_for_paper(2), done = true; });
        std::this_thread::sleep_for(std::chrono::milliseconds(real_ms(bound + 400)));
        EXPECT_FALSE(done);
        EXPECT_EQ(run_cancel(env, {}).first, 0);
        asker.join();
    }
}

TEST(KvrmonPaper, CancelCommand) {
    DriverEnv env;
    // No monitor: said, with its own exit status.
    auto [status, said] = run_cancel(env, {});
    EXPECT_EQ(status, 3);
    EXPECT_NE(said.find("no monitor is running"), std::string::npos) << said;

    int ready = 0;
    const std::string out = env.dir() + "/kvrmon.out";
    const pid_t mon = start_kvrmon({"--recheck-ms", "50", "--paper-timeout", "0"}, out, ready);
    KillOnExit guard{mon, true};
    ASSERT_EQ(ready, 1);
    uint8_t reply[257];
    ASSERT_TRUE(kvr::MonitorMessage(1, "Slip", reply));
    // Nothing waits: nothing ended.
    std::tie(status, said) = run_cancel(env, {});
    EXPECT_EQ(status, 1);
    EXPECT_NE(said.find("no paper wait to end"), std::string::npos) << said;

    Ended e;
    std::thread asker([&] { e = wait_for_paper(2); });
    EXPECT_TRUE(wait_for_text(out, "paper wait in \"Slip\", page 2"));
    // Another process's waits are not touched.
    std::tie(status, said) = run_cancel(env, {std::to_string(::getpid() + 100000)});
    EXPECT_EQ(status, 1) << said;
    std::tie(status, said) = run_cancel(env, {std::to_string(::getpid())});
    asker.join();
    EXPECT_EQ(status, 0) << said;
    EXPECT_NE(said.find("ended the paper wait for page 2 of \"Slip\" (pid " +
                        std::to_string(::getpid()) + ")"),
              std::string::npos)
        << said;
    EXPECT_EQ(e.text, "cancel");
    EXPECT_NE(e.reason.find("canceled by kvrmon --cancel"), std::string::npos) << e.reason;
}

// On kvrmon's terminal the clerk presses c: the wait going on ends.
TEST(KvrmonPaper, KeyOnItsTerminal) {
    DriverEnv env;
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const pid_t mon = ::fork();
    if (mon == 0) {
        // A session of its own with the terminal as its controlling terminal, in the
        // foreground, as when the clerk starts it in a shell.
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::dup2(p[1], 3);
        ::setenv("KVR8260_READY_FD", "3", 1);
        ::execl(KVRMON_PATH, KVRMON_PATH, "--recheck-ms", "50", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    KillOnExit guard{mon, true};
    ::close(slave);
    ::close(p[1]);
    char b = 0;
    ASSERT_EQ(::read(p[0], &b, 1), 1);
    ::close(p[0]);

    uint8_t reply[257];
    ASSERT_TRUE(kvr::MonitorMessage(1, "Passbook 0421", reply));
    Ended e;
    std::thread asker([&] { e = wait_for_paper(1); });
    std::string screen;
    EXPECT_TRUE(read_screen_until(master, screen, "insert a sheet for page 1")) << screen;
    ASSERT_EQ(::write(master, "c", 1), 1);
    asker.join();
    EXPECT_EQ(e.text, "cancel");
    EXPECT_EQ(e.reason, "canceled at the monitor's terminal");

    ASSERT_EQ(::kill(mon, SIGTERM), 0);
    EXPECT_EQ(wait_exit(mon), 0);
    guard.pid = -1;
    read_screen_until(master, screen);
    ::close(master);
    EXPECT_NE(screen.find("insert a sheet for page 1 of \"Passbook 0421\" (c: cancel; ends in "
                          "300 s)"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("no sheet for page 1 of \"Passbook 0421\": canceled at the "
                          "monitor's terminal"),
              std::string::npos)
        << screen;
}

// The library's paper wait with the monitor up: the reply "cancel" ends the document with the
// monitor's reason, and the monitor hears of the end (message 6).
TEST(KvrmonPaper, LibraryEndsTheDocumentWhenTheMonitorEndsTheWait) {
    DriverEnv env;
    const std::string out = env.dir() + "/kvrmon.out";
    int ready = 0;
    const pid_t mon = start_kvrmon({"--recheck-ms", "50", "--paper-timeout", "1"}, out, ready);
    KillOnExit guard{mon, true};
    ASSERT_EQ(ready, 1);
    auto ctx = std::make_unique<kvr::TKVR8260Data>();
    ctx->MonitorUp = -1;  // the monitor answered the document's start
    ctx->PageNo = 2;      // no printer open: the status reads as no sheet
    try {
        kvr::WaitForPaper(ctx.get());
        ADD_FAILURE() << "the wait ended without a sheet and without an error";
    } catch (const kvr::EKvr8260Except& e) {
        EXPECT_STREQ(e.what(),
                     "Printing canceled at the monitor: no sheet for page 2 within 1 s "
                     "(kvrmon --paper-timeout)");
    }
    // The library tells the monitor without waiting for it (message 6 has no reply): give
    // the monitor the time to read it.
    EXPECT_TRUE(wait_for_text(out, "event in")) << slurp(out);
    ::kill(mon, SIGTERM);
    EXPECT_EQ(wait_exit(mon), 0);
    guard.pid = -1;
    EXPECT_NE(slurp(out).find("event in"), std::string::npos) << slurp(out);
}

}  // namespace
