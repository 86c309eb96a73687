// The local tty backend. Everything that needs Linux kernel headers lives in this file.
//
// Each port has an event descriptor besides the tty: every wait polls both, so a close from
// another thread wakes a call that waits at once.
//
// Modem-line changes: the kernel's TIOCMIWAIT has no time-out and no descriptor to poll, so
// a helper thread of the port sits in it and signals a second event descriptor at every
// change; a wait polls that one with its own deadline. The close cancels the helper
// (asynchronously: it is blocked in the kernel) and joins it before the tty is closed, so
// the exclusive lock is gone when port_close returns.
#include "platform/tty_linux.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/clock.h"
#include "platform/fd.h"

namespace prt::plat::tty {

static_assert(kTiocmDtr == TIOCM_DTR && kTiocmRts == TIOCM_RTS && kTiocmCts == TIOCM_CTS &&
              kTiocmCar == TIOCM_CAR && kTiocmRng == TIOCM_RNG && kTiocmDsr == TIOCM_DSR);

namespace {

int k_get_modem(int fd, int* bits) {
    return ::ioctl(fd, TIOCMGET, bits);
}

int k_set_modem(int fd, int bits, bool on) {
    return ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits);
}

int k_set_break(int fd, bool on) {
    return ::ioctl(fd, on ? TIOCSBRK : TIOCCBRK);
}

int k_get_counters(int fd, Counters* c) {
    serial_icounter_struct ic{};
    if (::ioctl(fd, TIOCGICOUNT, &ic) != 0) return -1;
    c->frame = static_cast<uint32_t>(ic.frame);
    c->overrun = static_cast<uint32_t>(ic.overrun);
    c->parity = static_cast<uint32_t>(ic.parity);
    c->brk = static_cast<uint32_t>(ic.brk);
    c->buf_overrun = static_cast<uint32_t>(ic.buf_overrun);
    return 0;
}

int k_wait_modem(int fd, int mask) {
    return ::ioctl(fd, TIOCMIWAIT, static_cast<unsigned long>(mask));
}

int k_flush(int fd) {
    return ::tcflush(fd, TCIFLUSH);
}

int k_exclusive(int fd) {
    return ::ioctl(fd, TIOCEXCL);
}

const Ops kKernelOps{k_get_modem, k_set_modem,     k_set_break,     k_get_counters, k_flush,
                     k_exclusive, kernel_get_attr, kernel_set_attr, k_wait_modem};

// Set by tests only; atomic so that a port opened on another thread reads it cleanly.
std::atomic<const Ops*> g_new_port_ops{nullptr};

bool baud_constant(uint32_t baud, speed_t* out) {
    switch (baud) {
        case 1200:
            *out = B1200;
            return true;
        case 2400:
            *out = B2400;
            return true;
        case 4800:
            *out = B4800;
            return true;
        case 9600:
            *out = B9600;
            return true;
        case 19200:
            *out = B19200;
            return true;
        default:
            return false;
    }
}

// What the helper thread of a port shares with it: the tty, the event descriptor it
// signals, the layer's wait, and whether that wait has failed for good.
struct ModemWatch {
    int fd = -1;
    int event_fd = -1;
    int (*wait)(int fd, int tiocm_mask) = nullptr;
    std::atomic<bool> failed{false};
};

constexpr int kWatchedLines = kTiocmCts | kTiocmDsr | kTiocmCar | kTiocmRng;
constexpr size_t kWatchStack = 256 * 1024;

// The helper thread: one event per change of a watched line. Only system calls run here,
// so an asynchronous cancel can end it anywhere.
void* modem_watch_main(void* arg) {
    auto* w = static_cast<ModemWatch*>(arg);
    ::pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    const uint64_t one = 1;
    for (;;) {
        const bool changed = w->wait(w->fd, kWatchedLines) == 0;
        if (!changed && errno == EINTR) continue;
        // A failed wait (no TIOCMIWAIT, a device gone) ends the helper; the waiting call
        // is woken once more and then sleeps out its deadlines.
        if (!changed) w->failed.store(true);
        (void)!::write(w->event_fd, &one, sizeof(one));
        if (!changed) return nullptr;
    }
}

// Drivers without an ioctl (ptys, some USB adapters and gadgets) answer one of these.
bool unsupported(int err) {
    return err == ENOTTY || err == EINVAL;
}

class TtyPort final : public PortBackend {
  public:
    TtyPort(int fd, int wake_fd, const Ops& ops) : fd_(fd), wake_fd_(wake_fd), ops_(ops) {
        // Errors count from the open on; a driver without counters reports none.
        have_snapshot_ = ops_.get_counters(fd_, &snapshot_) == 0;
        // A driver without modem lines says so at the first look. Its port still carries
        // data, so the line calls are skipped rather than failed.
        int m = 0;
        lines_in_ = ops_.get_modem(fd_, &m) == 0 || !unsupported(errno);
        lines_out_ = lines_in_;
        // Started here, so that no wait of an exchange has to.
        if (lines_in_) start_watch();
    }
    ~TtyPort() override { close(); }

    int fd() const override { return fd_; }

    bool configure(const LineSettings& s) override {
        speed_t speed = 0;
        if (!baud_constant(s.baud, &speed) || s.data_bits != 8 ||
            (s.stop_bits != 1 && s.stop_bits != 2)) {
            errno = EINVAL;
            return false;
        }
        termios t{};
        if (ops_.get_attr(fd_, &t) != 0) return false;
        // Raw bytes both ways. A received break is ignored in the data (no NUL byte) but
        // still counted by the driver, which is where take_errors finds it.
        t.c_iflag &= ~static_cast<tcflag_t>(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                            IXON | IXOFF | IXANY | INPCK | IGNPAR);
        t.c_iflag |= IGNBRK;
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
        t.c_cflag |= CS8 | CREAD | CLOCAL;
        if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return false;
        return ops_.set_attr(fd_, &t) == 0;
    }

    bool purge() override { return ops_.flush(fd_) == 0; }

    bool write(const uint8_t* data, uint32_t count, uint32_t* written) override {
        const uint64_t deadline = wait_deadline(monotonic_ms() + scaled_ms(kPortTimeoutMs));
        while (*written < count) {
            const ssize_t n = ops_.write(fd_, data + *written, count - *written);
            if (n > 0) {
                *written += static_cast<uint32_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return false;
            if (!wait_ready(POLLOUT, deadline)) return false;
        }
        return true;
    }

    bool read(uint8_t* data, uint32_t count, uint32_t* got) override {
        const uint64_t deadline = wait_deadline(monotonic_ms() + scaled_ms(kPortTimeoutMs));
        // With VMIN = VTIME = 0 an idle line reads 0 bytes; only a 0 right after poll()
        // reported input means the device is gone.
        bool ready = false;
        while (*got < count) {
            const ssize_t n = ::read(fd_, data + *got, count - *got);
            if (n > 0) {
                *got += static_cast<uint32_t>(n);
                ready = false;
                continue;
            }
            if (n == 0 && ready) {
                errno = EIO;
                return false;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return false;
            if (!wait_ready(POLLIN, deadline)) return errno == ETIMEDOUT;
            ready = true;
        }
        return true;
    }

    bool set_rts(bool on) override { return set_line(kTiocmRts, on); }
    bool set_dtr(bool on) override { return set_line(kTiocmDtr, on); }
    bool set_break(bool on) override { return ops_.set_break(fd_, on) == 0; }

    bool has_modem_lines() const override { return lines_in_ && lines_out_; }

    bool modem_status(uint32_t* bits) override {
        if (!lines_in_) {
            // Nothing to read: the other end counts as present and ready.
            *bits = kModemCts | kModemDsr;
            return true;
        }
        int m = 0;
        if (ops_.get_modem(fd_, &m) != 0) return false;
        uint32_t out = 0;
        if (m & kTiocmCts) out |= kModemCts;
        if (m & kTiocmDsr) out |= kModemDsr;
        if (m & kTiocmRng) out |= kModemRing;
        if (m & kTiocmCar) out |= kModemCd;
        *bits = out;
        return true;
    }

    bool take_errors(uint32_t* flags) override {
        *flags = 0;
        Counters now{};
        if (ops_.get_counters(fd_, &now) != 0) return unsupported(errno);
        if (have_snapshot_) {
            // Counters only grow; unsigned differences survive their wrap-around.
            if (now.buf_overrun != snapshot_.buf_overrun) *flags |= kErrRxOver;
            if (now.overrun != snapshot_.overrun) *flags |= kErrOverrun;
            if (now.parity != snapshot_.parity) *flags |= kErrParity;
            if (now.frame != snapshot_.frame) *flags |= kErrFrame;
            if (now.brk != snapshot_.brk) *flags |= kErrBreak;
        }
        snapshot_ = now;
        have_snapshot_ = true;
        return true;
    }

    bool wait_modem(uint32_t /*mask*/, uint64_t until_ms) override {
        const uint64_t deadline = wait_deadline(until_ms);
        // No lines, or no way to be told of a change: the wait sleeps out its deadline.
        const int change_fd = watch_fd();
        for (;;) {
            if (interrupted_) {
                errno = EBADF;
                return false;
            }
            const uint64_t now = monotonic_ms();
            if (now >= deadline) {
                if (deadline < until_ms) {
                    errno = ETIMEDOUT;
                    return false;
                }
                return true;
            }
            pollfd p[2] = {{wake_fd_, POLLIN, 0}, {change_fd, POLLIN, 0}};
            const int r = ::poll(p, 2, static_cast<int>(deadline - now));
            if (r < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (p[1].revents & POLLIN) {
                // Every change since the last wait ended counts once; the caller reads anew.
                uint64_t n = 0;
                (void)!::read(change_fd, &n, sizeof(n));
                return true;
            }
        }
    }

    void interrupt() override {
        interrupted_ = true;
        const uint64_t one = 1;
        // Stays readable: a wait that starts later ends at once too.
        (void)!::write(wake_fd_, &one, sizeof(one));
    }

    bool close() override {
        stop_watch();
        if (wake_fd_ >= 0) {
            ::close(wake_fd_);
            wake_fd_ = -1;
        }
        if (fd_ < 0) return true;
        // Exclusive use is a flag of the tty, not of our descriptor: a pty would keep it.
        ::ioctl(fd_, TIOCNXCL);
        const int rc = ::close(fd_);  // drops the flock with the last descriptor
        fd_ = -1;
        return rc == 0 || errno == EINTR;
    }

  private:
    // The event descriptor of the helper thread; -1 when there is none to wait on (it
    // could not start, TIOCMIWAIT failed, or this is a child process forked after it
    // started: the thread stayed in the parent).
    int watch_fd() const {
        if (watch_pid_ <= 0 || watch_pid_ != ::getpid() || watch_.failed.load()) return -1;
        return watch_.event_fd;
    }

    void start_watch() {
        watch_.fd = fd_;
        watch_.wait = ops_.wait_modem != nullptr ? ops_.wait_modem : k_wait_modem;
        watch_.event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (watch_.event_fd < 0) return;
        // The application's signals go to its own threads, never to the helper.
        sigset_t all, old;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        pthread_attr_t attr;
        ::pthread_attr_init(&attr);
        ::pthread_attr_setstacksize(&attr, kWatchStack);
        const int rc = ::pthread_create(&watch_thread_, &attr, modem_watch_main, &watch_);
        ::pthread_attr_destroy(&attr);
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (rc == 0) {
            watch_pid_ = ::getpid();
        } else {
            ::close(watch_.event_fd);
            watch_.event_fd = -1;
        }
    }

    void stop_watch() {
        if (watch_pid_ > 0 && watch_pid_ == ::getpid()) {
            // A helper whose wait failed has ended by itself, or is about to.
            if (!watch_.failed.load()) ::pthread_cancel(watch_thread_);
            ::pthread_join(watch_thread_, nullptr);
        }
        watch_pid_ = -1;
        if (watch_.event_fd >= 0) {
            ::close(watch_.event_fd);
            watch_.event_fd = -1;
        }
    }

    bool set_line(int bit, bool on) {
        if (!lines_out_) return true;
        if (ops_.set_modem(fd_, bit, on) == 0) return true;
        // Lines that can be read but not driven (some gadgets): skipped from now on.
        if (!unsupported(errno)) return false;
        lines_out_ = false;
        return true;
    }

    // Waits for `events` until `deadline`. False with ETIMEDOUT at the deadline, with EBADF
    // once interrupted, or with another errno when the device is gone.
    bool wait_ready(short events, uint64_t deadline) {
        for (;;) {
            if (interrupted_) {
                errno = EBADF;
                return false;
            }
            const uint64_t now = monotonic_ms();
            if (now >= deadline) {
                errno = ETIMEDOUT;
                return false;
            }
            pollfd p[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
            const int r = ::poll(p, 2, static_cast<int>(deadline - now));
            if (r < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (r == 0 || p[1].revents != 0) continue;  // the checks above end the wait
            if (p[0].revents & events) return true;
            if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                errno = EIO;
                return false;
            }
        }
    }

    int fd_;
    int wake_fd_;  // readable once interrupt() has run
    const Ops& ops_;
    Counters snapshot_{};
    bool have_snapshot_ = false;
    bool lines_in_ = true;   // TIOCMGET works
    bool lines_out_ = true;  // TIOCMBIS and TIOCMBIC work
    std::atomic<bool> interrupted_{false};
    ModemWatch watch_;
    pthread_t watch_thread_{};
    pid_t watch_pid_ = -1;  // the process that runs the helper; -1 none
};

}  // namespace

int kernel_get_attr(int fd, ::termios* t) {
    return ::tcgetattr(fd, t);
}

int kernel_set_attr(int fd, const ::termios* t) {
    return ::tcsetattr(fd, TCSANOW, t);
}

ssize_t kernel_write(int fd, const void* data, size_t count) {
    return ::write(fd, data, count);
}

int kernel_wait_modem(int fd, int tiocm_mask) {
    return k_wait_modem(fd, tiocm_mask);
}

const Ops& kernel_ops() {
    return kKernelOps;
}

void set_ops_for_new_ports(const Ops* ops) {
    g_new_port_ops.store(ops, std::memory_order_release);
}

std::unique_ptr<PortBackend> open_port(const std::string& path, const Ops& ops) {
    const int fd = above_stdio(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd < 0) return nullptr;
    // The advisory lock keeps out every other opener, root included (TIOCEXCL lets root
    // pass); it dies with the process.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    if (::isatty(fd) == 0 || ops.exclusive(fd) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        const int err = errno;
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        errno = err;
        return nullptr;
    }
    return std::make_unique<TtyPort>(fd, wake_fd, ops);
}

}  // namespace prt::plat::tty

namespace prt::plat {

std::unique_ptr<PortBackend> open_tty_port(const std::string& path) {
    const tty::Ops* ops = tty::g_new_port_ops.load(std::memory_order_acquire);
    return tty::open_port(path, ops != nullptr ? *ops : tty::kernel_ops());
}

}  // namespace prt::plat
