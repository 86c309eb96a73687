/*
 * A fake kernel layer for the tty backend that serves the driver's calls on one pty and passes
 * every other descriptor to the real kernel ops. All fake functions share the FakeTty state under
 * its mutex: the test thread arms faults and input lines through TtyRig, while the driver's calls
 * read and consume them. Writes reach the real pty, whose PtyPrinter thread reads them, feeds the
 * scripted line and counts what it took. A break is handed to that printer only after its lock is
 * released, because delivery waits for the printer to catch up. TtyRig must be constructed before
 * the driver opens its ports.
 */
#include "tests/link/fake_tty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include "platform/tty_linux.h"
#include "prtlink/state/shared.h"

namespace prt::test {
namespace {

namespace tty = prt::plat::tty;

// State shared by the fake ops and the rig; every field is read and written under mu. Setting rdev
// to 0 turns the fake off, since on_fake then rejects every descriptor.
struct FakeTty {
    std::mutex mu;
    dev_t rdev = 0;                        // the pty the fake stands for; 0: none
    int lines_in = TIOCM_CTS | TIOCM_DSR;  // what the printer drives
    int lines_out = 0;                     // DTR and RTS as the driver left them
    // Unlike write_fault, this stays armed after it first fires: once its skip count is used up,
    // every later matching call fails.
    std::optional<Fault> fault;
    std::optional<WriteFault> write_fault;
    bool write_fired = false;  // the write fault has failed its call
    bool rest_fails = false;   // the next write is the rest of a short one: it fails
    // Sizes of the write calls made after the write fault fired. The failing rest call returns
    // before it is recorded, so it never appears here.
    std::vector<size_t> writes_after;
    uint64_t written = 0;  // bytes that reached the pty
    int failed = 0;        // calls the faults failed
    // Not owned: the rig points it at its own pty and clears it again in its destructor.
    PtyPrinter* printer = nullptr;
};
FakeTty g_tty;

// Matches by the device number of a character device, so any descriptor opened on the pty's slave
// path counts as the fake, however it was opened.
bool on_fake(int fd) {
    struct stat st {};
    return g_tty.rdev != 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == g_tty.rdev;
}

// Whether the fault takes this call; counts it.
bool faulted(unsigned long request, int bits) {
    // Caller holds g_tty.mu.
    if (!g_tty.fault || g_tty.fault->request != request) return false;
    // A fault with bits 0 matches any call of that request. With bits TIOCM_RTS, a call that
    // changes only DTR passes untouched.
    if (g_tty.fault->bits != 0 && (bits & g_tty.fault->bits) == 0) return false;
    if (g_tty.fault->skip > 0) {
        --g_tty.fault->skip;
        return false;
    }
    ++g_tty.failed;
    errno = EIO;
    return true;
}

// The layer the driver's ports get: the fake for the pty, the kernel for anything else.
int fake_get_modem(int fd, int* bits) {
    // A read reports the inputs the test drives together with whatever DTR and RTS the driver left
    // set.
    if (!on_fake(fd)) return tty::kernel_ops().get_modem(fd, bits);
    std::lock_guard<std::mutex> lk(g_tty.mu);
    if (faulted(TIOCMGET, 0)) return -1;
    *bits = g_tty.lines_in | g_tty.lines_out;
    return 0;
}

int fake_set_modem(int fd, int bits, bool on) {
    if (!on_fake(fd)) return tty::kernel_ops().set_modem(fd, bits, on);
    std::lock_guard<std::mutex> lk(g_tty.mu);
    // Raising and lowering map to different requests, so a fault can target just one direction.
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
    PtyPrinter* printer = nullptr;
    uint64_t written = 0;
    {
        std::lock_guard<std::mutex> lk(g_tty.mu);
        // Both setting and clearing the break can be failed, but only setting it reaches the
        // printer; clearing does nothing more.
        if (faulted(on ? TIOCSBRK : TIOCCBRK, 0)) return -1;
        printer = on ? g_tty.printer : nullptr;
        written = g_tty.written;
    }
    // Called outside the lock: line_break can wait up to two seconds for the printer thread. The
    // written count is the snapshot taken under the lock.
    if (printer != nullptr) printer->line_break(written);
    return 0;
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
    // For the pty nothing reaches the kernel; only a fault can make this fail.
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

ssize_t fake_write(int fd, const void* data, size_t count) {
    if (!on_fake(fd)) return tty::kernel_ops().write(fd, data, count);
    size_t pass = count;
    {
        std::lock_guard<std::mutex> lk(g_tty.mu);
        // The call after a short write fails whatever its size, and the flag is cleared so only
        // that one call fails.
        if (g_tty.rest_fails) {
            g_tty.rest_fails = false;
            ++g_tty.failed;
            errno = EIO;
            return -1;
        }
        if (g_tty.write_fired) g_tty.writes_after.push_back(count);
        std::optional<WriteFault>& f = g_tty.write_fault;
        // Example: WriteFault{size 0, skip 1, pass 3}. The first write is skipped. A second write
        // of 10 bytes sends only 3 and comes back short, and the following call fails with EIO.
        if (f && (f->size == 0 || f->size == count)) {
            if (f->skip > 0) {
                --f->skip;
            } else {
                pass = std::min(f->pass, count);
                // One-shot: the write fault is cleared as soon as it fires.
                f.reset();
                g_tty.write_fired = true;
                if (pass == 0) {
                    ++g_tty.failed;
                    errno = EIO;
                    return -1;
                }
                g_tty.rest_fails = pass < count;
            }
        }
    }
    // The real write runs outside the lock, and only bytes it reports as written are added to the
    // total that settle and line_break wait for.
    const ssize_t n = tty::kernel_ops().write(fd, data, pass);
    if (n > 0) {
        std::lock_guard<std::mutex> lk(g_tty.mu);
        g_tty.written += static_cast<uint64_t>(n);
    }
    return n;
}

// tcgetattr goes straight to the kernel and cannot be failed. write is set after the aggregate
// list, which fills the first eight members.
tty::Ops fake_ops() {
    tty::Ops ops{
        fake_get_modem, fake_set_modem, fake_set_break,       fake_get_counters,
        fake_flush,     fake_exclusive, tty::kernel_get_attr, fake_set_attr,
    };
    ops.write = fake_write;
    return ops;
}
// Built once per process; the rig hands out its address, so it must outlive every port that uses
// it.
const tty::Ops kFakeOps = fake_ops();

}  // namespace

PtyPrinter::PtyPrinter() {
    char name[128];
    // If openpty fails, rdev_ stays 0, ok() is false and no reader thread starts.
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    path_ = name;
    struct stat st {};
    if (::fstat(slave_, &st) == 0) rdev_ = st.st_rdev;
    // Started last, once both descriptors exist.
    thread_ = std::thread([this] { run(); });
}

PtyPrinter::~PtyPrinter() {
    // run polls with a 10 ms timeout, so it sees stop_ within about that long. The descriptors are
    // closed only after the join, so the thread never reads a closed one.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
}

void PtyPrinter::wait_taken(uint64_t written) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Polls every millisecond and gives up after two seconds without telling the caller.
    while (read_.load() < written && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void PtyPrinter::line_break(uint64_t written_before) {
    // The bytes before the break are on their way through the pty: the printer takes them
    // first, as a line delivers them before the break.
    wait_taken(written_before);
    line.line_break();
}

void PtyPrinter::run() {
    while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        // A timeout or error just loops back round, so stop_ is checked at least every 10 ms.
        if (::poll(&p, 1, 10) <= 0) continue;
        uint8_t buf[512];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) continue;
        const std::vector<uint8_t> reply = line.answer({buf, static_cast<size_t>(n)});
        // Counted only after the scripted line has processed the bytes, so a waiter that sees the
        // count also sees the line's new state.
        read_ += static_cast<uint64_t>(n);
        // When not answering, the script still advances, but its reply is dropped.
        if (reply.empty() || !answering) continue;
        // A failed or short reply write ends the thread. read_ then stops growing, and later waits
        // run to their timeout.
        if (::write(master_, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
            return;
        }
    }
}

// The pty member is already built here. If it failed, rdev is 0 and the fake stays off. All state
// is reset before the ops are installed, so ports opened earlier keep their old ops.
TtyRig::TtyRig(int cts_line) : cts_line_(cts_line) {
    {
        std::lock_guard<std::mutex> lk(g_tty.mu);
        g_tty.rdev = pty.rdev();
        g_tty.lines_in = TIOCM_CTS | TIOCM_DSR;
        g_tty.lines_out = 0;
        g_tty.fault.reset();
        g_tty.write_fault.reset();
        g_tty.write_fired = false;
        g_tty.rest_fails = false;
        g_tty.writes_after.clear();
        g_tty.written = 0;
        g_tty.failed = 0;
        g_tty.printer = &pty;
    }
    tty::set_ops_for_new_ports(&kFakeOps);
}

TtyRig::~TtyRig() {
    // The handle is closed and the driver detached before the ops and the fake are reset, so those
    // final calls still go through the fake. The printer pointer is cleared before the pty member
    // is destroyed.
    if (h != PRT_INVALID_HANDLE_VALUE) PrtCloseDeviceX(h);
    if (attached_) prtlink::Process_Detach();
    tty::set_ops_for_new_ports(nullptr);
    std::lock_guard<std::mutex> lk(g_tty.mu);
    g_tty.rdev = 0;
    g_tty.fault.reset();
    g_tty.write_fault.reset();
    g_tty.printer = nullptr;
}

::testing::AssertionResult TtyRig::attach() {
    if (!pty.ok()) return ::testing::AssertionFailure() << "no pty";
    // The printer has to be configured and the trace created before Process_Attach reads them.
    env.configure_printer(1, pty.path(), cts_line_);
    env.create_trace(1);
    if (!prtlink::Process_Attach()) return ::testing::AssertionFailure() << "attach";
    attached_ = true;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult TtyRig::open() {
    auto a = attach();
    if (!a) return a;
    const uint16_t r = PrtOpenDeviceX(&h, 1, 0);
    if (r != 0) return ::testing::AssertionFailure() << "open gave " << r;
    return ::testing::AssertionSuccess();
}

void TtyRig::fail(Fault f) {
    // Replaces any earlier fault but leaves the failed count as it is.
    std::lock_guard<std::mutex> lk(g_tty.mu);
    g_tty.fault = f;
}

void TtyRig::fail_write(WriteFault f) {
    std::lock_guard<std::mutex> lk(g_tty.mu);
    g_tty.write_fault = f;
    // Resets the record of later writes, so writes_after_fault covers only this fault.
    g_tty.write_fired = false;
    g_tty.rest_fails = false;
    g_tty.writes_after.clear();
}

void TtyRig::set_lines_in(int bits) {
    std::lock_guard<std::mutex> lk(g_tty.mu);
    g_tty.lines_in = bits;
}

void TtyRig::settle() {
    uint64_t written = 0;
    {
        std::lock_guard<std::mutex> lk(g_tty.mu);
        // A snapshot: writes made after it are not waited for.
        written = g_tty.written;
    }
    pty.wait_taken(written);
}

int TtyRig::failed() {
    std::lock_guard<std::mutex> lk(g_tty.mu);
    return g_tty.failed;
}

int TtyRig::lines_out() {
    std::lock_guard<std::mutex> lk(g_tty.mu);
    return g_tty.lines_out;
}

std::vector<size_t> TtyRig::writes_after_fault() {
    std::lock_guard<std::mutex> lk(g_tty.mu);
    return g_tty.writes_after;
}

}  // namespace prt::test
