#include "emulator/pty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"

namespace prt::emu {

namespace {

// How long an answer may wait for room in the host's input queue before it is dropped.
constexpr uint64_t kSendWaitMs = 100;
// While no host has the slave open the master reports a hang-up without end: look again
// this often.
constexpr int kIdleLookMs = 20;

}  // namespace

namespace detail {

PtyLine::~PtyLine() {
    close();
}

std::string PtyLine::open(std::string* error) {
    std::lock_guard lk(mu_);
    const int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[128] = {};
    if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0 ||
        ::ptsname_r(m, name, sizeof name) != 0) {
        *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        if (m >= 0) ::close(m);
        return "";
    }
    // A new pty echoes and edits lines. Raw from the start, so that nothing the printer
    // sends before the host has set up its side comes back as host data; the slave keeps
    // its settings between opens while the master lives.
    const int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    bool raw = s >= 0 && ::tcgetattr(s, &t) == 0;
    if (raw) {
        ::cfmakeraw(&t);
        raw = ::tcsetattr(s, TCSANOW, &t) == 0;
    }
    if (!raw) {
        *error = std::string("cannot set up ") + name + ": " + std::strerror(errno);
        if (s >= 0) ::close(s);
        ::close(m);
        return "";
    }
    ::close(s);
    master_ = m;
    return name;
}

void PtyLine::close() {
    std::lock_guard lk(mu_);
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

void PtyLine::send(std::span<const uint8_t> bytes) {
    std::lock_guard lk(mu_);
    if (master_ < 0) return;
    const uint64_t deadline = plat::monotonic_ms() + kSendWaitMs;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const uint64_t now = plat::monotonic_ms();
        if (n < 0 && errno != EAGAIN) return;  // EIO: nobody on the slave
        if (now >= deadline) return;
        pollfd p{master_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(deadline - now));
    }
}

}  // namespace detail

PtyEmulator::PtyEmulator(Config config) : Printer(std::move(config), pty_line) {}

PtyEmulator::~PtyEmulator() {
    stop();
}

bool PtyEmulator::start() {
    std::lock_guard lk(mu_);
    if (thread_.joinable()) {
        error_ = "already running";
        return false;
    }
    std::string err;
    const std::string path = pty_line.open(&err);
    if (path.empty()) {
        error_ = err;
        return false;
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        error_ = std::string("eventfd: ") + std::strerror(errno);
        pty_line.close();
        return false;
    }
    path_ = path;
    error_.clear();
    stopping_ = false;
    thread_ = std::thread([this] { serve(); });
    return true;
}

void PtyEmulator::stop() {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t woken = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
    wake_ = -1;
    pty_line.close();
    path_.clear();
    if (connected_.exchange(false)) on_disconnect();
}

std::string PtyEmulator::path() const {
    std::lock_guard lk(mu_);
    return path_;
}

bool PtyEmulator::connected() const {
    return connected_;
}

std::string PtyEmulator::error() const {
    std::lock_guard lk(mu_);
    return error_;
}

void PtyEmulator::serve() {
    const int m = pty_line.master();
    uint8_t buf[4096];
    while (!stopping_) {
        pollfd p[2] = {{m, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents & POLLIN) return;
        bool gone = (p[0].revents & (POLLHUP | POLLERR)) != 0;
        if (p[0].revents & POLLIN) {
            // Read before acting on a hang-up: a host may close right after its last bytes.
            const ssize_t n = ::read(m, buf, sizeof buf);
            if (n > 0) {
                if (!connected_.exchange(true)) {
                    on_connect();
                    on_rts(true);  // a pty has no RTS: the host is taken to hold it on
                }
                on_data(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            gone = true;  // EIO: the last descriptor of the slave has closed
        }
        if (!gone) continue;
        if (connected_.exchange(false)) on_disconnect();
        pollfd w{wake_, POLLIN, 0};
        if (::poll(&w, 1, kIdleLookMs) > 0) return;
    }
}

}  // namespace prt::emu
