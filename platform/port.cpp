#include "platform/port.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/port_backend.h"

namespace prt::plat {
namespace {

// Handles are file descriptors, so a table indexed by fd finds the backend without a lock
// or an allocation on the exchange paths. Descriptors past the table are refused at open.
//
// A call keeps its port alive by counting itself into the slot before it reads the pointer.
// A close takes the pointer out (later calls fail with EBADF), wakes the calls in progress
// and waits for the count to drain before it closes the descriptor. So the object outlives
// every call that found it, and its descriptor number cannot go to a new open while one of
// them still runs.
constexpr size_t kMaxPorts = 4096;
struct Slot {
    std::atomic<PortBackend*> port{nullptr};
    // Calls in progress, plus kClosing while a close waits for them.
    std::atomic<uint32_t> users{0};
};
constexpr uint32_t kClosing = 0x80000000u;
std::array<Slot, kMaxPorts> g_ports{};
// Serialises open and close against each other; lookups stay lock-free.
std::mutex g_table_mu;

thread_local int t_last_error = 0;
thread_local PortFailure t_last_failure{};

constexpr uint64_t kNoDeadline = std::numeric_limits<uint64_t>::max();
// The calling thread's PortDeadline: the earliest of those alive.
thread_local uint64_t t_deadline = kNoDeadline;

void set_failure(PortFailure::Kind kind, int err) {
    t_last_failure = PortFailure{kind, err};
}

constexpr std::string_view kRfc2217Prefix = "rfc2217://";

// The installed backend (install_port_backend), read under g_table_mu.
std::string g_installed_prefix;
PortOpener g_installed_open = nullptr;

// The handle's backend, kept alive for the life of this object; null for an unknown handle.
// The count goes in before the pointer is read (both sequentially consistent), so a close
// that has taken the pointer out sees every call that still got it.
class PortRef {
  public:
    explicit PortRef(uint32_t handle) {
        if (handle >= kMaxPorts) return;
        slot_ = &g_ports[handle];
        slot_->users.fetch_add(1);
        port_ = slot_->port.load();
    }
    ~PortRef() {
        if (slot_ != nullptr && slot_->users.fetch_sub(1) == kClosing + 1) {
            slot_->users.notify_all();  // the last call a close waits for
        }
    }
    PortRef(const PortRef&) = delete;
    PortRef& operator=(const PortRef&) = delete;

    PortBackend* get() const { return port_; }
    // True once the handle has been closed (or closed and opened again) since this lookup.
    bool closed() const { return slot_->port.load() != port_; }

  private:
    Slot* slot_ = nullptr;
    PortBackend* port_ = nullptr;
};

// Runs `op` on the handle's backend; an unknown handle fails with EBADF, and so does a call
// that a close cut short. Keeps the OS error of a failure for last_error().
template <typename Op>
bool with_port(uint32_t handle, Op op) {
    const PortRef ref(handle);
    if (ref.get() == nullptr) {
        set_last_error(EBADF);
        return false;
    }
    errno = 0;
    if (op(*ref.get())) return true;
    set_last_error(ref.closed() ? EBADF : errno != 0 ? errno : EIO);
    return false;
}

}  // namespace

PortDeadline::PortDeadline(uint32_t ms) : saved_(t_deadline) {
    if (ms == kInfinite) return;
    t_deadline = std::min(t_deadline, monotonic_ms() + scaled_ms(ms));
}

PortDeadline::~PortDeadline() {
    t_deadline = saved_;
}

uint32_t PortDeadline::remaining_ms() {
    if (t_deadline == kNoDeadline) return kInfinite;
    const uint64_t now = monotonic_ms();
    if (now >= t_deadline) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(t_deadline - now, kInfinite - 1));
}

bool PortBackend::wait_modem(uint32_t /*mask*/, uint64_t until_ms) {
    const uint64_t deadline = wait_deadline(until_ms);
    const uint64_t now = monotonic_ms();
    // Through the driver's clock, so that a build whose clock is instant does not wait;
    // a scaled clock sleeps in shorter steps until the deadline.
    for (uint64_t t = now; t < deadline; t = monotonic_ms()) {
        sleep_ms(static_cast<uint32_t>(std::min<uint64_t>(deadline - t, kInfinite - 1)));
    }
    if (deadline < until_ms) {
        errno = ETIMEDOUT;
        return false;
    }
    return true;
}

uint64_t wait_deadline(uint64_t own) {
    return std::min(own, t_deadline);
}

PortFailure port_last_failure() {
    return t_last_failure;
}

const char* port_failure_name(PortFailure::Kind kind) {
    switch (kind) {
        case PortFailure::kNone:
            return "none";
        case PortFailure::kSystem:
            return "system";
        case PortFailure::kBusy:
            return "busy";
        case PortFailure::kRefused:
            return "refused";
        case PortFailure::kTimeout:
            return "time-out";
        case PortFailure::kNegotiation:
            return "negotiation";
        case PortFailure::kInUse:
            return "in use";
    }
    return "unknown";
}

int last_error() {
    return t_last_error;
}
void set_last_error(int err) {
    t_last_error = err;
}

void install_port_backend(const std::string& prefix, PortOpener open) {
    std::lock_guard<std::mutex> lock(g_table_mu);
    g_installed_prefix = prefix;
    g_installed_open = open;
}

bool port_open(const std::string& device, uint32_t* handle) {
    if (handle != nullptr) *handle = kInvalidHandle;
    if (handle == nullptr || device.empty()) {
        set_last_error(EINVAL);
        set_failure(PortFailure::kSystem, EINVAL);
        return false;
    }
    PortOpener installed = nullptr;
    size_t installed_prefix = 0;
    {
        std::lock_guard<std::mutex> lock(g_table_mu);
        if (g_installed_open != nullptr && device.starts_with(g_installed_prefix)) {
            installed = g_installed_open;
            installed_prefix = g_installed_prefix.size();
        }
    }
    errno = 0;
    PortFailure::Kind kind = PortFailure::kSystem;
    std::unique_ptr<PortBackend> port =
        installed != nullptr ? installed(device.substr(installed_prefix))
        : device.starts_with(kRfc2217Prefix)
            ? open_rfc2217_port(device.substr(kRfc2217Prefix.size()), &kind)
            : open_tty_port(device);
    if (!port) {
        const int err = errno != 0 ? errno : EIO;
        // Whoever holds the port, the caller sees the same cause: our lock or TIOCEXCL.
        if (err == EBUSY) kind = PortFailure::kBusy;
        set_last_error(err);
        set_failure(kind, err);
        return false;
    }
    const int fd = port->fd();
    if (fd < 0 || static_cast<size_t>(fd) >= kMaxPorts) {
        port->close();
        set_last_error(EMFILE);
        set_failure(PortFailure::kSystem, EMFILE);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_table_mu);
        // The fd is ours and open, so no live entry can hold it: a close empties the slot
        // before it closes the descriptor. A stale entry would mean its descriptor was closed
        // behind our back; it is dropped without deleting it, because its destructor would
        // close the descriptor that is now ours, and calls may still be using it.
        (void)g_ports[fd].port.exchange(port.release());
    }
    *handle = static_cast<uint32_t>(fd);
    set_failure(PortFailure::kNone, 0);
    return true;
}

bool port_close(uint32_t handle) {
    if (handle >= kMaxPorts) {
        set_last_error(EBADF);
        return false;
    }
    Slot& slot = g_ports[handle];
    PortBackend* port = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_table_mu);
        port = slot.port.exchange(nullptr);
    }
    if (port == nullptr) {
        set_last_error(EBADF);
        return false;
    }
    // Other threads' calls on the handle end at once; the object and its descriptor stay
    // until the last of them has returned. Calls that count themselves in from now on find
    // the slot empty and leave.
    slot.users.fetch_add(kClosing);
    port->interrupt();
    for (uint32_t users = slot.users.load(); users != kClosing; users = slot.users.load()) {
        slot.users.wait(users);
    }
    slot.users.fetch_sub(kClosing);
    errno = 0;
    const bool ok = port->close();
    const int err = errno;
    delete port;
    if (!ok) set_last_error(err != 0 ? err : EIO);
    return ok;
}

bool port_configure(uint32_t handle, const LineSettings& settings) {
    if (with_port(handle, [&](PortBackend& p) { return p.configure(settings); })) return true;
    // Part of opening a port: a server that stops answering here is reported like one that
    // stopped during the negotiation.
    const int err = last_error();
    PortFailure::Kind kind = PortFailure::kSystem;
    if (err == ETIMEDOUT) kind = PortFailure::kTimeout;
    if (err == EPROTO) kind = PortFailure::kNegotiation;
    set_failure(kind, err);
    return false;
}

bool port_purge(uint32_t handle) {
    return with_port(handle, [](PortBackend& p) { return p.purge(); });
}

bool port_write(uint32_t handle, const uint8_t* data, uint32_t count, uint32_t* written) {
    uint32_t dummy = 0;
    uint32_t* out = written != nullptr ? written : &dummy;
    *out = 0;
    if (data == nullptr && count != 0) {
        set_last_error(EINVAL);
        return false;
    }
    return with_port(handle, [&](PortBackend& p) { return p.write(data, count, out); });
}

bool port_read(uint32_t handle, uint8_t* data, uint32_t count, uint32_t* got) {
    uint32_t dummy = 0;
    uint32_t* out = got != nullptr ? got : &dummy;
    *out = 0;
    if (data == nullptr && count != 0) {
        set_last_error(EINVAL);
        return false;
    }
    return with_port(handle, [&](PortBackend& p) { return p.read(data, count, out); });
}

bool port_set_rts(uint32_t handle, bool on) {
    return with_port(handle, [&](PortBackend& p) { return p.set_rts(on); });
}

bool port_set_dtr(uint32_t handle, bool on) {
    return with_port(handle, [&](PortBackend& p) { return p.set_dtr(on); });
}

bool port_set_break(uint32_t handle, bool on) {
    return with_port(handle, [&](PortBackend& p) { return p.set_break(on); });
}

bool port_has_modem_lines(uint32_t handle) {
    const PortRef ref(handle);
    if (ref.get() == nullptr) {
        set_last_error(EBADF);
        return false;
    }
    return ref.get()->has_modem_lines();
}

bool port_modem_status(uint32_t handle, uint32_t* bits) {
    if (bits == nullptr) {
        set_last_error(EINVAL);
        return false;
    }
    return with_port(handle, [&](PortBackend& p) { return p.modem_status(bits); });
}

bool port_wait_modem(uint32_t handle, uint32_t mask, uint64_t until_ms) {
    return with_port(handle, [&](PortBackend& p) { return p.wait_modem(mask, until_ms); });
}

bool port_take_errors(uint32_t handle, uint32_t* flags) {
    if (flags == nullptr) {
        set_last_error(EINVAL);
        return false;
    }
    return with_port(handle, [&](PortBackend& p) { return p.take_errors(flags); });
}

}  // namespace prt::plat
