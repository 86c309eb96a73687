// The local tty backend: its line logic through a fake ioctl layer, and its data paths,
// deadlines and exclusive open on a pseudo-terminal (which has no modem lines, breaks or
// counters).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/port.h"
#include "platform/tty_linux.h"
#include "port_test_util.h"

namespace prt::plat {
namespace {

using prt::test::Pty;

// The fake kernel: what it reports and what it was asked. Function pointers cannot carry
// state, so it is one global, reset by the fixture.
struct FakeKernel {
    int modem = 0;
    int modem_errno = 0;
    int set_modem_errno = 0;
    tty::Counters counters;
    int counters_errno = 0;
    std::vector<std::string> calls;
};
FakeKernel g_fake;

const tty::Ops kFakeOps{
    [](int, int* bits) {
        if (g_fake.modem_errno != 0) {
            errno = g_fake.modem_errno;
            return -1;
        }
        *bits = g_fake.modem;
        return 0;
    },
    [](int, int bits, bool on) {
        g_fake.calls.push_back((on ? "bis " : "bic ") + std::to_string(bits));
        if (g_fake.set_modem_errno != 0) {
            errno = g_fake.set_modem_errno;
            return -1;
        }
        return 0;
    },
    [](int, bool on) {
        g_fake.calls.push_back(on ? "sbrk" : "cbrk");
        return 0;
    },
    [](int, tty::Counters* c) {
        if (g_fake.counters_errno != 0) {
            errno = g_fake.counters_errno;
            return -1;
        }
        *c = g_fake.counters;
        return 0;
    },
    [](int) {
        g_fake.calls.push_back("flush");
        return 0;
    },
    [](int) {
        g_fake.calls.push_back("excl");
        return 0;
    },
};

// The fake TIOCMIWAIT: returns once for each change a test announces on g_changes (a
// semaphore eventfd), or fails with g_wait_errno. Lock-free: the port's close cancels the
// helper thread that runs it wherever it is.
std::atomic<int> g_wait_errno{0};
std::atomic<int> g_wait_calls{0};
const int g_changes = ::eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE);

int fake_wait_modem(int, int) {
    ++g_wait_calls;
    if (const int err = g_wait_errno.load(); err != 0) {
        errno = err;
        return -1;
    }
    uint64_t one = 0;
    return ::read(g_changes, &one, sizeof(one)) == sizeof(one) ? 0 : -1;
}

void announce_change() {
    const uint64_t one = 1;
    ASSERT_EQ(::write(g_changes, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
}

const tty::Ops& waiting_ops() {
    static const tty::Ops ops = [] {
        tty::Ops o = kFakeOps;
        o.wait_modem = fake_wait_modem;
        return o;
    }();
    return ops;
}

class TtyLogicTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_fake = FakeKernel{};
        port_ = tty::open_port(pty_.path(), kFakeOps);
        ASSERT_TRUE(port_) << errno;
    }
    Pty pty_;
    std::unique_ptr<PortBackend> port_;
};

TEST_F(TtyLogicTest, OpenAsksForExclusiveUse) {
    EXPECT_EQ(g_fake.calls, std::vector<std::string>{"excl"});
}

TEST_F(TtyLogicTest, ModemBitsAreMapped) {
    const struct {
        int tiocm;
        uint32_t bits;
    } cases[] = {
        {0, 0},
        {tty::kTiocmCts, kModemCts},
        {tty::kTiocmDsr, kModemDsr},
        {tty::kTiocmRng, kModemRing},
        {tty::kTiocmCar, kModemCd},
        // Our own outputs are not inputs.
        {tty::kTiocmRts | tty::kTiocmDtr, 0},
        {tty::kTiocmCts | tty::kTiocmDsr | tty::kTiocmRts, kModemCts | kModemDsr},
    };
    for (const auto& c : cases) {
        g_fake.modem = c.tiocm;
        uint32_t bits = 0xDEAD;
        ASSERT_TRUE(port_->modem_status(&bits));
        EXPECT_EQ(bits, c.bits) << "tiocm " << c.tiocm;
    }
    g_fake.modem_errno = ENOTTY;
    uint32_t bits = 0;
    EXPECT_FALSE(port_->modem_status(&bits));
}

TEST_F(TtyLogicTest, LinesBreakAndPurgeReachTheKernel) {
    g_fake.calls.clear();
    ASSERT_TRUE(port_->set_rts(true));
    ASSERT_TRUE(port_->set_dtr(false));
    ASSERT_TRUE(port_->set_break(true));
    ASSERT_TRUE(port_->set_break(false));
    ASSERT_TRUE(port_->purge());
    const std::vector<std::string> want = {"bis " + std::to_string(tty::kTiocmRts),
                                           "bic " + std::to_string(tty::kTiocmDtr), "sbrk", "cbrk",
                                           "flush"};
    EXPECT_EQ(g_fake.calls, want);
}

TEST_F(TtyLogicTest, ErrorFlagsAreCounterDifferencesSinceTheLastCall) {
    // The snapshot was taken at open with all counters 0.
    const struct {
        tty::Counters now;
        uint32_t flags;
    } steps[] = {
        {{0, 0, 0, 0, 0}, 0},
        {{0, 0, 0, 1, 0}, kErrBreak},
        {{0, 0, 0, 1, 0}, 0},  // read and clear
        {{2, 0, 0, 1, 0}, kErrFrame},
        {{2, 1, 1, 1, 0}, kErrOverrun | kErrParity},
        {{2, 1, 1, 1, 5}, kErrRxOver},
        {{3, 2, 2, 2, 6}, kErrFrame | kErrOverrun | kErrParity | kErrBreak | kErrRxOver},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        g_fake.counters = steps[i].now;
        uint32_t flags = 0xDEAD;
        ASSERT_TRUE(port_->take_errors(&flags));
        EXPECT_EQ(flags, steps[i].flags) << "step " << i;
    }
    // A counter that wraps still counts as a change.
    g_fake.counters.brk = 0;
    uint32_t flags = 0;
    ASSERT_TRUE(port_->take_errors(&flags));
    EXPECT_EQ(flags, kErrBreak);
}

// Ptys, gadgets and some USB adapters have no modem-control lines: the port still works.
TEST(TtyLogic, DriversWithoutModemLinesAreAccepted) {
    Pty pty;
    for (const int err : {ENOTTY, EINVAL}) {
        g_fake = FakeKernel{};
        g_fake.modem_errno = err;
        auto port = tty::open_port(pty.path(), kFakeOps);
        ASSERT_TRUE(port) << err;
        EXPECT_FALSE(port->has_modem_lines());
        EXPECT_TRUE(port->set_rts(true));
        EXPECT_TRUE(port->set_dtr(false));
        EXPECT_EQ(g_fake.calls, std::vector<std::string>{"excl"}) << "nothing to drive";
        uint32_t bits = 0;
        ASSERT_TRUE(port->modem_status(&bits));
        EXPECT_EQ(bits, kModemCts | kModemDsr) << "the other end counts as there and ready";
        port->close();
    }

    // Lines that can be read but not driven: the reading still counts.
    g_fake = FakeKernel{};
    g_fake.modem = tty::kTiocmDsr;
    g_fake.set_modem_errno = ENOTTY;
    auto port = tty::open_port(pty.path(), kFakeOps);
    ASSERT_TRUE(port);
    EXPECT_TRUE(port->has_modem_lines());
    EXPECT_TRUE(port->set_rts(true));
    EXPECT_FALSE(port->has_modem_lines());
    EXPECT_TRUE(port->set_rts(false));
    EXPECT_EQ(g_fake.calls,
              (std::vector<std::string>{"excl", "bis " + std::to_string(tty::kTiocmRts)}))
        << "skipped once found unsupported";
    uint32_t bits = 0;
    ASSERT_TRUE(port->modem_status(&bits));
    EXPECT_EQ(bits, kModemDsr);
    port->close();

    // Other failures are not hidden.
    g_fake = FakeKernel{};
    port = tty::open_port(pty.path(), kFakeOps);
    ASSERT_TRUE(port);
    g_fake.set_modem_errno = EIO;
    EXPECT_FALSE(port->set_dtr(true));
    EXPECT_TRUE(port->has_modem_lines());
    port->close();
    g_fake = FakeKernel{};
    g_fake.modem_errno = EIO;
    port = tty::open_port(pty.path(), kFakeOps);
    ASSERT_TRUE(port);
    EXPECT_TRUE(port->has_modem_lines()) << "EIO says nothing about the lines";
    EXPECT_FALSE(port->modem_status(&bits));
}

TEST(TtyLogic, DriversWithoutCountersReportNoErrors) {
    Pty pty;
    for (const int err : {ENOTTY, EINVAL}) {
        g_fake = FakeKernel{};
        g_fake.counters_errno = err;
        auto port = tty::open_port(pty.path(), kFakeOps);
        ASSERT_TRUE(port);
        uint32_t flags = 0xDEAD;
        EXPECT_TRUE(port->take_errors(&flags)) << err;
        EXPECT_EQ(flags, 0u);
        // Counters that appear later start from there, not from zero.
        g_fake.counters_errno = 0;
        g_fake.counters.brk = 7;
        EXPECT_TRUE(port->take_errors(&flags));
        EXPECT_EQ(flags, 0u);
        port->close();
    }
    g_fake = FakeKernel{};
    auto port = tty::open_port(pty.path(), kFakeOps);
    ASSERT_TRUE(port);
    g_fake.counters_errno = EIO;
    uint32_t flags = 0;
    EXPECT_FALSE(port->take_errors(&flags)) << "a real failure is not hidden";
}

// Waiting for a modem-line change: the helper thread's kernel wait wakes the waiting call
// at once, a wait without a change lasts until its deadline, and the close ends the helper
// wherever it waits.
class TtyModemWait : public ::testing::Test {
  protected:
    void SetUp() override {
        g_fake = FakeKernel{};
        g_wait_errno = 0;
        g_wait_calls = 0;
        uint64_t n = 0;
        pollfd p{g_changes, POLLIN, 0};
        while (::poll(&p, 1, 0) == 1) {
            ASSERT_EQ(::read(g_changes, &n, sizeof(n)), static_cast<ssize_t>(sizeof(n)));
        }
        port_ = tty::open_port(pty_.path(), waiting_ops());
        ASSERT_TRUE(port_) << errno;
    }
    void TearDown() override {
        if (port_) port_->close();
    }
    Pty pty_;
    std::unique_ptr<PortBackend> port_;
};

TEST_F(TtyModemWait, ChangeWakesTheWaitAndTheReadingShowsIt) {
    const uint64_t start = monotonic_ms();
    std::thread printer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        g_fake.modem = tty::kTiocmDsr;
        announce_change();
    });
    EXPECT_TRUE(port_->wait_modem(kModemDsr, start + 20000));
    const uint64_t woke = monotonic_ms();
    printer.join();
    EXPECT_GE(woke - start, 30u) << "not before the change";
    EXPECT_LT(woke - start, 10000u) << "woken by the change, not by the deadline";
    uint32_t bits = 0;
    ASSERT_TRUE(port_->modem_status(&bits));
    EXPECT_EQ(bits, kModemDsr);

    // Without a change the wait lasts until its deadline.
    const uint64_t until = monotonic_ms() + 60;
    EXPECT_TRUE(port_->wait_modem(kModemDsr, until));
    EXPECT_GE(monotonic_ms(), until);
    // A PortDeadline that comes first ends it as a failure.
    {
        PortDeadline scope(20);
        const uint64_t t0 = monotonic_ms();
        errno = 0;
        EXPECT_FALSE(port_->wait_modem(kModemDsr, t0 + 20000));
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_LT(monotonic_ms() - t0, 10000u);
    }
}

TEST_F(TtyModemWait, CloseEndsTheHelperInItsKernelWaitAndWakesAWaiter) {
    // The open started the helper, which sits in the kernel wait for good.
    ASSERT_TRUE(prt::test::wait_until([] { return g_wait_calls.load() == 1; }));
    std::atomic<int> woken_errno{-1};
    std::thread waiter([&] {
        errno = 0;
        const bool ok = port_->wait_modem(kModemDsr, monotonic_ms() + 60000);
        woken_errno = ok ? 0 : errno;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    port_->interrupt();
    ASSERT_TRUE(prt::test::wait_until([&] { return woken_errno.load() != -1; }));
    waiter.join();
    EXPECT_EQ(woken_errno.load(), EBADF);

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        port_->close();
        closed = true;
    });
    const bool in_time = prt::test::wait_until([&] { return closed.load(); });
    if (!in_time) {
        // Let the helper out so that the test can end.
        g_wait_errno = EIO;
        announce_change();
    }
    closer.join();
    EXPECT_TRUE(in_time) << "the close waited for a change of the lines";
    // The exclusive lock went with the close.
    auto again = tty::open_port(pty_.path(), waiting_ops());
    EXPECT_TRUE(again) << errno;
}

TEST_F(TtyModemWait, WithoutAKernelWaitEachWaitSleepsOutItsDeadline) {
    port_->close();
    g_wait_calls = 0;
    g_wait_errno = ENOTTY;
    port_ = tty::open_port(pty_.path(), waiting_ops());
    ASSERT_TRUE(port_);
    for (int i = 0; i < 3; ++i) {
        const uint64_t until = monotonic_ms() + 30;
        EXPECT_TRUE(port_->wait_modem(kModemDsr, until));
        // The first may end early: the helper wakes it as it gives up.
        if (i > 0) {
            EXPECT_GE(monotonic_ms(), until) << "wait " << i;
        }
    }
    EXPECT_EQ(g_wait_calls.load(), 1) << "the helper gave up at once";

    // A port without modem lines has nothing to wait for, and no helper.
    port_->close();
    g_fake = FakeKernel{};
    g_fake.modem_errno = ENOTTY;
    g_wait_calls = 0;
    g_wait_errno = 0;
    port_ = tty::open_port(pty_.path(), waiting_ops());
    ASSERT_TRUE(port_);
    const uint64_t until = monotonic_ms() + 30;
    EXPECT_TRUE(port_->wait_modem(kModemDsr, until));
    EXPECT_GE(monotonic_ms(), until);
    EXPECT_EQ(g_wait_calls.load(), 0);
}

// The real kernel calls on a pty, through the port calls.
class TtyPtyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(port_open(pty_.path(), &handle_)) << last_error();
        ASSERT_TRUE(port_configure(handle_, LineSettings{9600, 8, 1}));
    }
    void TearDown() override {
        if (handle_ != kInvalidHandle) port_close(handle_);
        set_time_scale(1.0);
    }
    Pty pty_;
    uint32_t handle_ = kInvalidHandle;
};

TEST_F(TtyPtyTest, DataBothWaysUnchanged) {
    // Bytes a cooked line would alter: CR, LF, ^C, ^S, DEL, 0xFF.
    const std::vector<uint8_t> bytes = {'\r', '\n', 0x03, 0x13, 0x7F, 0xFF, 0x00, 'A'};
    uint32_t n = 0;
    ASSERT_TRUE(port_write(handle_, bytes.data(), static_cast<uint32_t>(bytes.size()), &n));
    EXPECT_EQ(n, bytes.size());
    std::vector<uint8_t> got;
    ASSERT_TRUE(prt::test::wait_until([&] {
        uint8_t buf[64];
        const ssize_t r = ::read(pty_.master(), buf, sizeof(buf));
        if (r > 0) got.insert(got.end(), buf, buf + r);
        return got.size() >= bytes.size();
    }));
    EXPECT_EQ(got, bytes);

    ASSERT_EQ(::write(pty_.master(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    std::vector<uint8_t> in(bytes.size());
    uint32_t r = 0;
    ASSERT_TRUE(port_read(handle_, in.data(), static_cast<uint32_t>(in.size()), &r));
    EXPECT_EQ(r, in.size());
    EXPECT_EQ(in, bytes);
}

TEST_F(TtyPtyTest, ReadTimeOutGivesAShortCount) {
    set_time_scale(0.2);
    ASSERT_EQ(::write(pty_.master(), "ab", 2), 2);
    uint8_t buf[8];
    uint32_t got = 0;
    const uint64_t start = monotonic_ms();
    EXPECT_TRUE(port_read(handle_, buf, sizeof(buf), &got));
    EXPECT_EQ(got, 2u);
    EXPECT_GE(monotonic_ms() - start, scaled_ms(kPortTimeoutMs));
}

TEST_F(TtyPtyTest, PurgeDropsUnreadInput) {
    ASSERT_EQ(::write(pty_.master(), "old", 3), 3);
    // The pty moves the bytes to the slave's queue asynchronously; wait until they are there.
    ASSERT_TRUE(prt::test::wait_until([&] {
        int avail = 0;
        return ::ioctl(static_cast<int>(handle_), FIONREAD, &avail) == 0 && avail == 3;
    }));
    ASSERT_TRUE(port_purge(handle_));
    set_time_scale(0.1);
    uint8_t buf[4];
    uint32_t got = 0;
    EXPECT_TRUE(port_read(handle_, buf, sizeof(buf), &got));
    EXPECT_EQ(got, 0u);
}

TEST_F(TtyPtyTest, SecondOpenFailsUntilTheFirstCloses) {
    uint32_t second = 0;
    EXPECT_FALSE(port_open(pty_.path(), &second));
    EXPECT_EQ(second, kInvalidHandle);
    EXPECT_EQ(last_error(), EBUSY);
    ASSERT_TRUE(port_close(handle_));
    handle_ = kInvalidHandle;
    ASSERT_TRUE(port_open(pty_.path(), &handle_));
}

TEST(TtyOpen, AnotherProcessHoldsThePortUntilItDies) {
    Pty pty;
    prt::test::Child holder;
    ASSERT_TRUE(prt::test::hold_in_child(pty.path(), "TtyOpen.MissingDeviceAndNonTtyFail", holder));
    uint32_t h = 0;
    EXPECT_FALSE(port_open(pty.path(), &h));
    EXPECT_EQ(last_error(), EBUSY);
    holder.kill();  // without closing anything
    ASSERT_TRUE(port_open(pty.path(), &h)) << last_error();
    EXPECT_TRUE(port_close(h));
}

TEST_F(TtyPtyTest, ConfigureRefusesWhatThePrinterLinkNeverUses) {
    for (const LineSettings s : {LineSettings{1200, 8, 2}, LineSettings{19200, 8, 1}}) {
        EXPECT_TRUE(port_configure(handle_, s)) << s.baud;
    }
    for (const LineSettings s :
         {LineSettings{38400, 8, 1}, LineSettings{9600, 7, 1}, LineSettings{9600, 8, 3}}) {
        EXPECT_FALSE(port_configure(handle_, s)) << s.baud;
        EXPECT_EQ(last_error(), EINVAL);
    }
}

// The real pty: the kernel refuses TIOCMGET and TIOCMBIS, and drops breaks.
TEST_F(TtyPtyTest, NoModemLinesYetEveryLineCallWorks) {
    EXPECT_FALSE(port_has_modem_lines(handle_));
    EXPECT_TRUE(port_set_dtr(handle_, true));
    EXPECT_TRUE(port_set_rts(handle_, true));
    EXPECT_TRUE(port_set_rts(handle_, false));
    EXPECT_TRUE(port_set_break(handle_, true));
    EXPECT_TRUE(port_set_break(handle_, false));
    uint32_t bits = 0;
    ASSERT_TRUE(port_modem_status(handle_, &bits));
    EXPECT_EQ(bits, kModemCts | kModemDsr);
    uint32_t flags = 0xDEAD;
    ASSERT_TRUE(port_take_errors(handle_, &flags));
    EXPECT_EQ(flags, 0u);

    EXPECT_FALSE(port_has_modem_lines(4000));
    EXPECT_EQ(last_error(), EBADF);
}

// A PortDeadline cuts the port's own time-outs (2 s at this scale) short.
TEST_F(TtyPtyTest, DeadlineScopeEndsReadsAndWrites) {
    set_time_scale(4.0);
    std::vector<uint8_t> big(1 << 20, 'w');  // far more than the pty holds unread
    const struct {
        const char* name;
        std::function<bool(uint32_t*)> call;
        bool ok;
    } cases[] = {
        {"read", [&](uint32_t* n) { return port_read(handle_, big.data(), 8, n); }, true},
        {"write",
         [&](uint32_t* n) {
             return port_write(handle_, big.data(), static_cast<uint32_t>(big.size()), n);
         },
         false},
    };
    for (const auto& c : cases) {
        uint32_t n = 99;
        const uint64_t start = monotonic_ms();
        {
            PortDeadline scope(25);  // 100 ms
            EXPECT_EQ(c.call(&n), c.ok) << c.name;
        }
        EXPECT_LT(monotonic_ms() - start, 1000u) << c.name;
        EXPECT_LT(n, c.ok ? 8u : big.size()) << c.name;
    }
}

TEST(PortDeadlineScope, NestedScopesKeepTheEarlierDeadline) {
    EXPECT_EQ(PortDeadline::remaining_ms(), kInfinite);
    {
        PortDeadline outer(10000);
        EXPECT_LE(PortDeadline::remaining_ms(), 10000u);
        EXPECT_GT(PortDeadline::remaining_ms(), 5000u);
        {
            PortDeadline later(100000);
            EXPECT_LE(PortDeadline::remaining_ms(), 10000u) << "an inner scope never extends";
            PortDeadline none(kInfinite);
            EXPECT_LE(PortDeadline::remaining_ms(), 10000u);
            PortDeadline sooner(50);
            EXPECT_LE(PortDeadline::remaining_ms(), 50u);
        }
        EXPECT_GT(PortDeadline::remaining_ms(), 5000u) << "the outer deadline is back";
        {
            PortDeadline passed(0);
            EXPECT_EQ(PortDeadline::remaining_ms(), 0u);
        }
        // Time scaling applies, as to every other wait.
        set_time_scale(0.01);
        {
            PortDeadline scaled(10000);
            EXPECT_LE(PortDeadline::remaining_ms(), 100u);
        }
        set_time_scale(1.0);
        // Another thread has none.
        uint32_t there = 0;
        std::thread([&] { there = PortDeadline::remaining_ms(); }).join();
        EXPECT_EQ(there, kInfinite);
    }
    EXPECT_EQ(PortDeadline::remaining_ms(), kInfinite);
}

TEST_F(TtyPtyTest, HangUpFailsTheRead) {
    pty_.close_master();
    uint8_t buf[4];
    uint32_t got = 0;
    EXPECT_FALSE(port_read(handle_, buf, sizeof(buf), &got));
}

TEST(TtyOpen, MissingDeviceAndNonTtyFail) {
    uint32_t h = 0;
    EXPECT_FALSE(port_open("/nonexistent/ttyS99", &h));
    EXPECT_EQ(h, kInvalidHandle);
    EXPECT_EQ(last_error(), ENOENT);
    EXPECT_FALSE(port_open("/dev/null", &h));
    EXPECT_EQ(h, kInvalidHandle);
}

}  // namespace
}  // namespace prt::plat
