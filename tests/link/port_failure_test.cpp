// Port calls that fail under the driver give 1292 (or, where the link recovers, 1286) and
// the trace naming the call. The printer's line is a pseudo-terminal; the tty backend's
// kernel-call layer is replaced, for the ports the driver opens, by a fake kernel for it.
// The fake answers or fails the calls for the pty's device; every other call goes on to the
// real one. (A pty has no modem lines of its own: the fake supplies CTS and DSR and keeps
// DTR and RTS.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/tty_linux.h"
#include "prtlink.h"
#include "prtlink/link/link.h"
#include "prtlink/state/shared.h"
#include "tests/support/driver_env.h"

namespace {

// ---- The fake kernel -------------------------------------------------------------------

// A call to fail: every call of `request` (with one of `bits` set, for the modem-line
// requests) after the first `skip` of them.
struct Fault {
    unsigned long request = 0;
    int bits = 0;
    int skip = 0;
};

struct FakeTty {
    std::mutex mu;
    dev_t rdev = 0;                        // the pty the fake stands for; 0: none
    int lines_in = TIOCM_CTS | TIOCM_DSR;  // what the printer drives
    int lines_out = 0;                     // DTR and RTS as the driver left them
    std::optional<Fault> fault;
    int failed = 0;  // calls the fault failed
};
FakeTty g_tty;

bool on_fake(int fd) {
    struct stat st {};
    return g_tty.rdev != 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == g_tty.rdev;
}

// Whether the fault takes this call; counts it.
bool faulted(unsigned long request, int bits) {
    if (!g_tty.fault || g_tty.fault->request != request) return false;
    if (g_tty.fault->bits != 0 && (bits & g_tty.fault->bits) == 0) return false;
    if (g_tty.fault->skip > 0) {
        --g_tty.fault->skip;
        return false;
    }
    ++g_tty.failed;
    errno = EIO;
    return true;
}

// Request codes standing for the two termios calls in the fault table.
constexpr unsigned long kTcsetattr = 0x7C000001;
constexpr unsigned long kTcflush = 0x7C000002;

// The layer the driver's ports get: the fake for the pty, the kernel for anything else.
namespace tty = prt::plat::tty;

int fake_get_modem(int fd, int* bits) {
    if (!on_fake(fd)) return tty::kernel_ops().get_modem(fd, bits);
    std::lock_guard<std::mutex> lk(g_tty.mu);
    if (faulted(TIOCMGET, 0)) return -1;
    *bits = g_tty.lines_in | g_tty.lines_out;
    return 0;
}

int fake_set_modem(int fd, int bits, bool on) {
    if (!on_fake(fd)) return tty::kernel_ops().set_modem(fd, bits, on);
    std::lock_guard<std::mutex> lk(g_tty.mu);
    if (faulted(on ? TIOCMBIS : TIOCMBIC, bits)) return -1;
    if (on) {
        g_tty.lines_out |= bits;
    } else {
        g_tty.lines_out &= ~bits;
    }
    return 0;
}

int fake_set_break(int fd, bool on) {
    if (!on_fake(fd)) return tty::kernel_ops().set_break(fd, on);
    std::lock_guard<std::mutex> lk(g_tty.mu);
    return faulted(on ? TIOCSBRK : TIOCCBRK, 0) ? -1 : 0;
}

int fake_get_counters(int fd, tty::Counters* c) {
    if (on_fake(fd)) {
        std::lock_guard<std::mutex> lk(g_tty.mu);
        if (faulted(TIOCGICOUNT, 0)) return -1;
    }
    // A pty has no counters: its own answer says so.
    return tty::kernel_ops().get_counters(fd, c);
}

int fake_flush(int fd) {
    if (on_fake(fd)) {
        std::lock_guard<std::mutex> lk(g_tty.mu);
        if (faulted(kTcflush, 0)) return -1;
    }
    return tty::kernel_ops().flush(fd);
}

int fake_exclusive(int fd) {
    if (!on_fake(fd)) return tty::kernel_ops().exclusive(fd);
    // Exclusive use stays with the backend's lock file.
    std::lock_guard<std::mutex> lk(g_tty.mu);
    return faulted(TIOCEXCL, 0) ? -1 : 0;
}

int fake_set_attr(int fd, const termios* t) {
    if (on_fake(fd)) {
        std::lock_guard<std::mutex> lk(g_tty.mu);
        if (faulted(kTcsetattr, 0)) return -1;
    }
    return tty::kernel_ops().set_attr(fd, t);
}

const tty::Ops kFakeOps{
    fake_get_modem, fake_set_modem, fake_set_break,       fake_get_counters,
    fake_flush,     fake_exclusive, tty::kernel_get_attr, fake_set_attr,
};

using prt::test::DriverEnv;
constexpr uint32_t kBad = PRT_INVALID_HANDLE_VALUE;

// The printer's end of the pty: answers every poll with a plain acknowledgement while
// `answering`.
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
    std::atomic<bool> answering{true};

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
                if (!poll_frame || !answering) continue;
                const auto ack = prt::test::ScriptedPeer::ack_frame(unit);
                if (::write(master_, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size()))
                    return;
            }
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    dev_t rdev_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One driver instance with printer 1 on the pty in the given CTS mode. The fake is reset
// for the pty and given to the ports the driver opens; faults are set by the test.
class TtyRig {
  public:
    explicit TtyRig(int cts_line) : cts_line_(cts_line) {
        {
            std::lock_guard<std::mutex> lk(g_tty.mu);
            g_tty.rdev = pty.rdev();
            g_tty.lines_in = TIOCM_CTS | TIOCM_DSR;
            g_tty.lines_out = 0;
            g_tty.fault.reset();
            g_tty.failed = 0;
        }
        tty::set_ops_for_new_ports(&kFakeOps);
    }
    ~TtyRig() {
        if (h != kBad) PrtCloseDeviceX(h);
        if (attached_) prtlink::Process_Detach();
        tty::set_ops_for_new_ports(nullptr);
        std::lock_guard<std::mutex> lk(g_tty.mu);
        g_tty.rdev = 0;
        g_tty.fault.reset();
    }
    ::testing::AssertionResult attach() {
        if (!pty.ok()) return ::testing::AssertionFailure() << "no pty";
        env.configure_printer(1, pty.path(), cts_line_);
        env.create_trace(1);
        if (!prtlink::Process_Attach()) return ::testing::AssertionFailure() << "attach";
        attached_ = true;
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult open() {
        auto a = attach();
        if (!a) return a;
        const uint16_t r = PrtOpenDeviceX(&h, 1, 0);
        if (r != 0) return ::testing::AssertionFailure() << "open gave " << r;
        return ::testing::AssertionSuccess();
    }
    void fail(Fault f) {
        std::lock_guard<std::mutex> lk(g_tty.mu);
        g_tty.fault = f;
    }
    void set_lines_in(int bits) {
        std::lock_guard<std::mutex> lk(g_tty.mu);
        g_tty.lines_in = bits;
    }
    int failed() {
        std::lock_guard<std::mutex> lk(g_tty.mu);
        return g_tty.failed;
    }
    int lines_out() {
        std::lock_guard<std::mutex> lk(g_tty.mu);
        return g_tty.lines_out;
    }

    DriverEnv env;
    PtyPrinter pty;
    uint32_t h = kBad;

  private:
    int cts_line_;
    bool attached_ = false;
};

class PortFailure : public ::testing::Test {
  protected:
    void SetUp() override { prt::plat::set_time_scale(0.2); }
    void TearDown() override { prt::plat::set_time_scale(1.0); }
};

// The fake itself: with nothing failing, the driver opens the pty, drives its lines by the
// CTS mode and polls through it.
TEST_F(PortFailure, FakeLineCarriesAPoll) {
    for (const int cts : {1, 2}) {
        SCOPED_TRACE("CTS mode " + std::to_string(cts));
        TtyRig rig(cts);
        ASSERT_TRUE(rig.open());
        EXPECT_EQ(rig.lines_out(), TIOCM_DTR | (cts == 2 ? TIOCM_RTS : 0));
        EXPECT_EQ(prtlink::Poll_Unit(rig.h, 0, prtlink::kUnitPrint), 0) << rig.env.trace_text(1);
        EXPECT_EQ(rig.env.count_tag(1, "POLL ACK PRINTER"), 1u) << rig.env.trace_text(1);
    }
}

// A line set-up step that fails ends the open with 1292: the port is closed again, the
// slot stays closed, and the next open sets the port up afresh.
TEST_F(PortFailure, LineSetupAtOpen) {
    struct Case {
        const char* name;
        int cts_line;
        Fault fault;
        const char* tag;
    };
    const Case cases[] = {
        {"DtrRaised", 1, {TIOCMBIS, TIOCM_DTR, 0}, "EscapeCommFunc 0"},
        {"RtsDroppedInMode1", 1, {TIOCMBIC, TIOCM_RTS, 0}, "EscapeCommFunc 0"},
        {"RtsRaisedInMode2", 2, {TIOCMBIS, TIOCM_RTS, 0}, "EscapeCommFunc 0"},
        {"LineSettings", 1, {kTcsetattr, 0, 0}, "SetCommState"},
        {"Purge", 2, {kTcflush, 0, 0}, "SetCommState"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TtyRig rig(c.cts_line);
        ASSERT_TRUE(rig.attach());
        rig.fail(c.fault);
        uint32_t h = kBad;
        EXPECT_EQ(PrtOpenDeviceX(&h, 1, 0), PRT_INTERNAL_ERROR);
        EXPECT_EQ(rig.failed(), 1);
        EXPECT_NE(h, kBad) << "the caller's variable holds the handle that was opened";
        const auto rec = rig.env.find_tag(1, c.tag);
        ASSERT_TRUE(rec) << rig.env.trace_text(1);
        EXPECT_EQ(rec->code(), 0);
        const auto open_rec = rig.env.find_tag(1, "PrtOpenDevice");
        ASSERT_TRUE(open_rec);
        EXPECT_EQ(open_rec->code(), PRT_INTERNAL_ERROR);
        EXPECT_EQ(prtlink::S(0).slot_state, prtlink::kSlotClosed);
        EXPECT_EQ(prtlink::S(0).open_count, 0);
        // The port was given back: the next open takes it and sets it up.
        rig.fail(Fault{});
        ASSERT_EQ(PrtOpenDeviceX(&rig.h, 1, 0), 0) << rig.env.trace_text(1);
        EXPECT_EQ(prtlink::S(0).slot_state, prtlink::kSlotOpen);
        EXPECT_EQ(rig.lines_out(), TIOCM_DTR | (c.cts_line == 2 ? TIOCM_RTS : 0));
    }
}

// A port call that fails inside a poll: the poll gives 1292 at once, with the call's trace
// and no recovery; a failed modem check after a lost answer counts as a printer that is off.
TEST_F(PortFailure, CallsInsideAPoll) {
    struct Case {
        const char* name;
        int cts_line;
        uint8_t level;  // print unit's interface level
        Fault fault;
        int lines_in;
        bool answering;
        uint16_t result;
        std::vector<const char*> tags;
    };
    const int ready = TIOCM_CTS | TIOCM_DSR;
    // An acknowledgement is 9 bytes: RTS goes on and off for each on a byte-paced
    // interface, then on and off once more to give the line back.
    const Case cases[] = {
        {"ModemStatusWaitingForDsr",
         1,
         0x30,
         {TIOCMGET, 0, 0},
         ready,
         true,
         PRT_INTERNAL_ERROR,
         {"GetCommModemStat"}},
        {"ErrorFlagsAfterDsrStayedOff",
         1,
         0x30,
         {TIOCGICOUNT, 0, 0},
         TIOCM_CTS,
         true,
         PRT_INTERNAL_ERROR,
         {"GetCommMask"}},
        {"RtsForABlockRead",
         1,
         0x42,
         {TIOCMBIS, TIOCM_RTS, 0},
         ready,
         true,
         PRT_INTERNAL_ERROR,
         {"EscapeCommFunc 1"}},
        {"RtsBeforeAByte",
         1,
         0x30,
         {TIOCMBIS, TIOCM_RTS, 0},
         ready,
         true,
         PRT_INTERNAL_ERROR,
         {"EscapeCommFunc 3"}},
        {"RtsAfterAByte",
         1,
         0x30,
         {TIOCMBIC, TIOCM_RTS, 0},
         ready,
         true,
         PRT_INTERNAL_ERROR,
         {"EscapeCommFunc 2"}},
        {"RtsToGiveTheLineBack",
         1,
         0x30,
         {TIOCMBIS, TIOCM_RTS, 9},
         ready,
         true,
         PRT_INTERNAL_ERROR,
         {"EscapeCommFunc 4"}},
        {"ModemStatusWaitingForDsrOff",
         1,
         0x30,
         {TIOCMGET, 0, 1},
         ready,
         true,
         PRT_INTERNAL_ERROR,
         {"GetCommModemStat"}},
        // DSR stays on (the fake's printer never drops it): 3018 first.
        {"RtsOffAtTheEnd",
         1,
         0x30,
         {TIOCMBIC, TIOCM_RTS, 9},
         ready,
         true,
         PRT_INTERNAL_ERROR,
         {"wait dsr off", "EscapeCommFunc 5"}},
        {"PurgeBeforeThePoll",
         2,
         0x30,
         {kTcflush, 0, 0},
         ready,
         true,
         PRT_INTERNAL_ERROR,
         {"PurgeComm"}},
        {"ModemStatusAfterALostAnswer",
         2,
         0x30,
         {TIOCMGET, 0, 0},
         ready,
         false,
         PRT_COMM_ERROR,
         {"ReadFile  1", "GetCommModemStat", "CTS OFF"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TtyRig rig(c.cts_line);
        ASSERT_TRUE(rig.open());
        prtlink::S(0).unit_level[0] = c.level;
        rig.set_lines_in(c.lines_in);
        rig.pty.answering = c.answering;
        rig.env.create_trace(1);
        rig.fail(c.fault);
        EXPECT_EQ(prtlink::Poll_Unit(rig.h, 0, prtlink::kUnitPrint), c.result);
        EXPECT_EQ(rig.failed(), 1);
        const auto recs = rig.env.trace(1);
        std::vector<std::string> got;
        for (const auto& r : recs) {
            const bool traced_call = std::string(r.tag).rfind("POLL ACK", 0) != 0;
            if (traced_call) got.emplace_back(r.tag);
        }
        std::vector<std::string> want(c.tags.begin(), c.tags.end());
        EXPECT_EQ(got, want) << rig.env.trace_text(1);
        for (const auto& r : recs) {
            if (r.tag == "GetCommModemStat" || r.tag.rfind("EscapeCommFunc", 0) == 0 ||
                r.tag == "GetCommMask" || r.tag == "PurgeComm") {
                EXPECT_EQ(r.code(), 0) << r.tag;
            }
        }
        rig.fail(Fault{});
    }
}

// The break of a resynchronisation: a failing step gives 1292, and the link reset that
// was asked for is not made.
TEST_F(PortFailure, ResyncSteps) {
    struct Case {
        const char* name;
        int cts_line;
        Fault fault;
        const char* tag;
    };
    const Case cases[] = {
        {"RtsOffFirst", 1, {TIOCMBIC, TIOCM_RTS, 0}, "EscapeCommFunc 6"},
        {"BreakOn", 2, {TIOCSBRK, 0, 0}, "SetCommBreak"},
        {"BreakOff", 1, {TIOCCBRK, 0, 0}, "ClearCommBreak"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TtyRig rig(c.cts_line);
        ASSERT_TRUE(rig.open());
        rig.env.create_trace(1);
        rig.fail(c.fault);
        EXPECT_EQ(prtlink::Resync_Link(rig.h, 0, prtlink::kUnitPrint, 0xFF), PRT_INTERNAL_ERROR);
        EXPECT_EQ(rig.failed(), 1);
        const auto rec = rig.env.find_tag(1, c.tag);
        ASSERT_TRUE(rec) << rig.env.trace_text(1);
        EXPECT_EQ(rec->code(), 0);
        EXPECT_EQ(rig.env.count_tag(1, "Link Reset"), 0u);
        EXPECT_EQ(prtlink::S(0).unit_counters[0][2] + prtlink::S(0).unit_counters[0][3], 0)
            << "a resync that did not happen is not counted";
        EXPECT_EQ(prtlink::Guard_Value(prtlink::S(0).resync_active, 0), 0u);
        rig.fail(Fault{});
    }
}

}  // namespace
