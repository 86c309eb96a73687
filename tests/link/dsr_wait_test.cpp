// The DSR wait of the read handshake in CTS mode 1 (byte-paced interface) keeps its bounds
// whatever wakes it: a DSR that never comes on ends the wait at the eighth reading, 224 ms
// after the first, with "wait dsr on" and a plain resync; a break received meanwhile ends it
// there too, with the driver's own break, "RESYNC DETECT" and result 3; the eighth reading
// decides nothing, and a DSR still on after the answer is noted with 3018.
//
// On a local tty (a pseudo-terminal whose modem lines and kernel calls a fake supplies,
// TIOCMIWAIT included) and on an RFC 2217 port (the emulated printer).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "platform/clock.h"
#include "platform/tty_linux.h"
#include "prtlink.h"
#include "prtlink/link/link.h"
#include "prtlink/state/shared.h"
#include "tests/support/emulator_fixture.h"

namespace {

namespace tty = prt::plat::tty;

// The time from the first reading of a DSR wait to its eighth, as the driver scales it.
uint64_t dsr_limit_ms() {
    return prt::plat::scaled_ms((prtlink::kDsrReadings - 1) * prtlink::kPollGapMs);
}

// ---- A printer on a pty, with the modem lines of a fake kernel -------------------------

// How the printer at the other end behaves after a poll.
enum class Reply {
    Answer,         // DSR on and the acknowledgement; DSR off at the release of the line
    AnswerHoldDsr,  // the same, but DSR stays on after the release
    Silent,         // nothing at all: DSR never comes on
    Break,          // a break instead of the answer: DSR never comes on
    LateDsr,        // no answer; DSR reads as on from the moment the eighth reading is due
};

struct Reading {
    uint64_t ms;
    bool dsr;
};

// The fake kernel's state for the pty. The helper thread's wait (fake_wait_modem) only
// reads the change semaphore, as a cancellable kernel wait would.
struct FakeLine {
    std::mutex mu;
    dev_t rdev = 0;
    Reply reply = Reply::Answer;
    bool dsr = false;
    int lines_out = 0;
    int rts_rises = 0;              // since DSR came on
    uint32_t breaks_in = 0;         // breaks received from the printer (TIOCGICOUNT brk)
    int breaks_sent = 0;            // TIOCSBRK calls of the driver
    std::vector<Reading> readings;  // the TIOCMGET calls since the test cleared them
    int changes = -1;               // the semaphore eventfd of modem-line changes
};
FakeLine g_line;

bool on_fake(int fd) {
    struct stat st {};
    return g_line.rdev != 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == g_line.rdev;
}

// Under g_line.mu.
void announce_change_locked() {
    const uint64_t one = 1;
    (void)!::write(g_line.changes, &one, sizeof(one));
}

int fake_get_modem(int fd, int* bits) {
    if (!on_fake(fd)) return tty::kernel_ops().get_modem(fd, bits);
    std::lock_guard<std::mutex> lk(g_line.mu);
    const uint64_t now = prt::plat::monotonic_ms();
    bool dsr = g_line.dsr;
    if (g_line.reply == Reply::LateDsr && !g_line.readings.empty() &&
        now >= g_line.readings.front().ms + dsr_limit_ms()) {
        dsr = true;
    }
    g_line.readings.push_back(Reading{now, dsr});
    *bits = TIOCM_CTS | (dsr ? TIOCM_DSR : 0) | g_line.lines_out;
    return 0;
}

int fake_set_modem(int fd, int bits, bool on) {
    if (!on_fake(fd)) return tty::kernel_ops().set_modem(fd, bits, on);
    std::lock_guard<std::mutex> lk(g_line.mu);
    const bool rising = on && (bits & TIOCM_RTS) && !(g_line.lines_out & TIOCM_RTS);
    g_line.lines_out = on ? g_line.lines_out | bits : g_line.lines_out & ~bits;
    // Nine bytes of an acknowledgement, one rising edge each; the tenth releases the line.
    if (rising && g_line.dsr && ++g_line.rts_rises == 10 && g_line.reply == Reply::Answer) {
        g_line.dsr = false;
        announce_change_locked();
    }
    return 0;
}

int fake_set_break(int fd, bool on) {
    if (!on_fake(fd)) return tty::kernel_ops().set_break(fd, on);
    std::lock_guard<std::mutex> lk(g_line.mu);
    if (on) ++g_line.breaks_sent;
    return 0;
}

int fake_get_counters(int fd, tty::Counters* c) {
    if (!on_fake(fd)) return tty::kernel_ops().get_counters(fd, c);
    std::lock_guard<std::mutex> lk(g_line.mu);
    *c = tty::Counters{};
    c->brk = g_line.breaks_in;
    return 0;
}

int fake_exclusive(int fd) {
    return on_fake(fd) ? 0 : tty::kernel_ops().exclusive(fd);
}

int fake_wait_modem(int fd, int mask) {
    if (!on_fake(fd)) return tty::kernel_ops().wait_modem(fd, mask);
    uint64_t one = 0;
    return ::read(g_line.changes, &one, sizeof(one)) == sizeof(one) ? 0 : -1;
}

const tty::Ops& fake_ops() {
    static const tty::Ops ops = [] {
        tty::Ops o{fake_get_modem,    fake_set_modem,          fake_set_break,
                   fake_get_counters, tty::kernel_ops().flush, fake_exclusive};
        o.wait_modem = fake_wait_modem;
        return o;
    }();
    return ops;
}

// The printer's end of the pty: replies to each poll as g_line.reply says.
class PtyPrinter {
  public:
    PtyPrinter() {
        char name[128];
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
        path_ = name;
        struct stat st {};
        if (::fstat(slave_, &st) == 0) rdev_ = st.st_rdev;
        thread_ = std::thread([this] { run(); });
    }
    ~PtyPrinter() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }
    bool ok() const { return rdev_ != 0; }
    const std::string& path() const { return path_; }
    dev_t rdev() const { return rdev_; }

  private:
    void run() {
        std::vector<uint8_t> in;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            uint8_t buf[256];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            in.insert(in.end(), buf, buf + n);
            while (in.size() >= 9) {
                const bool poll_frame = (in[6] & 0x03) == 0x01;
                const uint8_t unit = in[5];
                in.erase(in.begin(), in.begin() + 9);
                if (poll_frame) reply(unit);
            }
        }
    }
    void reply(uint8_t unit) {
        std::lock_guard<std::mutex> lk(g_line.mu);
        switch (g_line.reply) {
            case Reply::Answer:
            case Reply::AnswerHoldDsr: {
                const auto ack = prt::test::ScriptedPeer::ack_frame(unit);
                (void)!::write(master_, ack.data(), ack.size());
                g_line.dsr = true;
                g_line.rts_rises = 0;
                announce_change_locked();
                break;
            }
            case Reply::Break:
                ++g_line.breaks_in;
                break;
            case Reply::Silent:
            case Reply::LateDsr:
                break;
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    dev_t rdev_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Printer 1 on the pty in CTS mode 1, with a print unit of a byte-paced level (the driver
// knows no level before a power-on status).
class DsrRig : public prt::test::EmulatedPrinter {
  public:
    DsrRig() {
        std::lock_guard<std::mutex> lk(g_line.mu);
        if (g_line.changes < 0) g_line.changes = ::eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE);
        uint64_t n = 0;
        pollfd p{g_line.changes, POLLIN, 0};
        while (::poll(&p, 1, 0) == 1 && ::read(g_line.changes, &n, sizeof n) == sizeof n) {
        }
        g_line.rdev = pty.rdev();
        g_line.reply = Reply::Answer;
        g_line.dsr = false;
        g_line.lines_out = 0;
        g_line.breaks_in = 0;
        g_line.breaks_sent = 0;
        g_line.readings.clear();
        tty::set_ops_for_new_ports(&fake_ops());
    }
    ~DsrRig() {
        close();
        tty::set_ops_for_new_ports(nullptr);
        std::lock_guard<std::mutex> lk(g_line.mu);
        g_line.rdev = 0;
    }
    ::testing::AssertionResult open() {
        if (!pty.ok()) return ::testing::AssertionFailure() << "no pty";
        return open_on(pty.path(), 1);
    }
    // The reply to the next polls; the readings count from here.
    void set_reply(Reply r) {
        std::lock_guard<std::mutex> lk(g_line.mu);
        g_line.reply = r;
        g_line.readings.clear();
    }
    std::vector<Reading> readings() {
        std::lock_guard<std::mutex> lk(g_line.mu);
        return g_line.readings;
    }
    int breaks_sent() {
        std::lock_guard<std::mutex> lk(g_line.mu);
        return g_line.breaks_sent;
    }

    PtyPrinter pty;
};

class DsrWait : public ::testing::Test {
  protected:
    void TearDown() override { prt::plat::set_time_scale(1.0); }
};

// One poll for each way the printer can reply, on the tty: the result, the trace, the own
// breaks, and the readings of the wait that ran out (from the first to the eighth, 224 ms,
// never more than eight).
TEST_F(DsrWait, BoundsOnATty) {
    struct Case {
        const char* name;
        Reply reply;
        uint16_t result;
        const char* tag;  // the record the wait leaves, if any
        uint32_t value;   // its code or value
        int own_breaks;   // breaks the driver sent
        bool runs_out;    // the DSR wait (on, or off after the answer) ran its course
    };
    const Case cases[] = {
        {.name = "answer",
         .reply = Reply::Answer,
         .result = 0,
         .tag = nullptr,
         .value = 0,
         .own_breaks = 0,
         .runs_out = false},
        {.name = "dsr stays on",
         .reply = Reply::AnswerHoldDsr,
         .result = 0,
         .tag = "wait dsr off",
         .value = 3018,
         .own_breaks = 0,
         .runs_out = true},
        {.name = "no dsr",
         .reply = Reply::Silent,
         .result = PRT_COMM_ERROR,
         .tag = "wait dsr on",
         .value = 0,
         .own_breaks = 1,
         .runs_out = true},
        {.name = "dsr at the eighth reading",
         .reply = Reply::LateDsr,
         .result = PRT_COMM_ERROR,
         .tag = "wait dsr on",
         .value = 0,
         .own_breaks = 1,
         .runs_out = true},
        {.name = "break",
         .reply = Reply::Break,
         .result = prtlink::kLinkResyncSeen,
         .tag = "RESYNC DETECT",
         .value = 1,
         .own_breaks = 1,
         .runs_out = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DsrRig rig;
        ASSERT_TRUE(rig.open());
        rig.set_reply(c.reply);
        const uint64_t start = prt::plat::monotonic_ms();
        EXPECT_EQ(prtlink::Send_Poll(rig.h_, 0, prtlink::kUnitPrint), c.result)
            << rig.env_.trace_text(1);
        const uint64_t took = prt::plat::monotonic_ms() - start;
        const auto& env = rig.env_;
        EXPECT_EQ(rig.breaks_sent(), c.own_breaks);
        for (const char* tag : {"wait dsr on", "wait dsr off", "RESYNC DETECT"}) {
            EXPECT_EQ(env.count_tag(1, tag),
                      c.tag != nullptr && std::string(c.tag) == tag ? 1u : 0u)
                << tag << "\n"
                << env.trace_text(1);
        }
        if (c.tag != nullptr) {
            const auto rec = env.find_tag(1, c.tag);
            ASSERT_TRUE(rec);
            EXPECT_EQ(rec->value(), c.value);
        }
        const std::vector<Reading> r = rig.readings();
        // An answer's wait for DSR on ends at the first reading that shows it; what follows
        // is the wait for DSR off.
        size_t first = 0;
        if (c.reply == Reply::Answer || c.reply == Reply::AnswerHoldDsr) {
            while (first < r.size() && !r[first].dsr) ++first;
            ASSERT_LT(first, r.size());
            ++first;
        }
        if (c.runs_out) {
            EXPECT_GE(took, dsr_limit_ms());
            ASSERT_LT(first + 1, r.size());
            // The wait began before its first reading: at the poll, or after the reading
            // that ended the wait for DSR on.
            const uint64_t began = first == 0 ? start : r[first - 1].ms;
            EXPECT_GE(r.back().ms - began, dsr_limit_ms()) << "the eighth reading ends it";
            // One more at most: a change the helper saw before the wait began (DSR coming
            // on while the driver already read it on) wakes the wait once.
            EXPECT_LE(r.size() - first, prtlink::kDsrReadings + 1) << "no busier than the gaps";
        } else {
            // DSR off at the first reading after the release.
            EXPECT_EQ(r.size(), first + 1);
        }
    }
}

// ---- The same bounds on the RFC 2217 port ----------------------------------------------

// No power-on statuses: the first poll is answered by an ack.
prt::emu::Config long_on() {
    prt::emu::Config cfg;
    cfg.long_on = true;
    return cfg;
}

TEST_F(DsrWait, BoundsOnAnRfc2217Port) {
    prt::plat::set_time_scale(0.5);
    struct Case {
        const char* name;
        void (prt::emu::Printer::*fault)(uint32_t);
        uint16_t result;
        const char* tag;
    };
    const Case cases[] = {
        {.name = "no dsr",
         .fault = &prt::emu::Printer::fault_lose_answer,
         .result = PRT_COMM_ERROR,
         .tag = "wait dsr on"},
        {.name = "break",
         .fault = &prt::emu::Printer::fault_break_answer,
         .result = prtlink::kLinkResyncSeen,
         .tag = "RESYNC DETECT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prt::test::EmulatedPrinter rig;
        ASSERT_TRUE(rig.open(long_on(), 1));
        auto& emu = *rig.emu_;
        ASSERT_EQ(prtlink::Send_Poll(rig.h_, 0, prtlink::kUnitPrint), 0) << rig.env_.trace_text(1);
        (emu.*c.fault)(1);
        const uint32_t breaks = emu.counters().breaks_received;
        const uint64_t start = prt::plat::monotonic_ms();
        EXPECT_EQ(prtlink::Send_Poll(rig.h_, 0, prtlink::kUnitPrint), c.result)
            << rig.env_.trace_text(1);
        EXPECT_GE(prt::plat::monotonic_ms() - start, dsr_limit_ms());
        EXPECT_EQ(rig.env_.count_tag(1, c.tag), 1u) << rig.env_.trace_text(1);
        EXPECT_EQ(rig.env_.count_tag(
                      1, std::string(c.tag) == "wait dsr on" ? "RESYNC DETECT" : "wait dsr on"),
                  0u);
        // The driver's own break (the resync, or the answer to the printer's break) follows.
        EXPECT_TRUE(
            emu.wait_for([&] { return emu.counters().breaks_received == breaks + 1; }, 5000));
        // And the line works on.
        EXPECT_EQ(prtlink::Send_Poll(rig.h_, 0, prtlink::kUnitPrint), 0) << rig.env_.trace_text(1);
    }
}

}  // namespace
