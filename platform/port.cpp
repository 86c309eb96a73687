#include "platform/port.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>

#include "platform/clock.h"
#include "platform/port_backend.h"

namespace prt::plat {
namespace {

// Handles are file descriptors, so a table indexed by fd finds the backend without a
// lock or an allocation on the exchange paths. Descriptors past the table are refused at
// open.
constexpr size_t kMaxPorts = 4096;
std::array<std::atomic<PortBackend*>, kMaxPorts> g_ports{};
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

PortBackend* find(uint32_t handle) {
    if (handle >= kMaxPorts) return nullptr;
    return g_ports[handle].load(std::memory_order_acquire);
}

// Runs `op` on the handle's backend; an unknown handle fails with EBADF. Keeps the OS
// error of a failure for last_error().
template <typename Op>
bool with_port(uint32_t handle, Op op) {
    PortBackend* port = find(handle);
    if (port == nullptr) {
        set_last_error(EBADF);
        return false;
    }
    errno = 0;
    if (op(*port)) return true;
    set_last_error(errno != 0 ? errno : EIO);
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

bool port_open(const std::string& device, uint32_t* handle) {
    if (handle != nullptr) *handle = kInvalidHandle;
    if (handle == nullptr || device.empty()) {
        set_last_error(EINVAL);
        set_failure(PortFailure::kSystem, EINVAL);
        return false;
    }
    errno = 0;
    PortFailure::Kind kind = PortFailure::kSystem;
    std::unique_ptr<PortBackend> port =
        device.starts_with(kRfc2217Prefix)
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
        // The fd is ours and open, so no live entry can hold it. A stale entry would mean its
        // descriptor was closed behind our back; it is dropped without deleting it, because
        // its destructor would close the descriptor that is now ours.
        (void)g_ports[fd].exchange(port.release(), std::memory_order_acq_rel);
    }
    *handle = static_cast<uint32_t>(fd);
    set_failure(PortFailure::kNone, 0);
    return true;
}

bool port_close(uint32_t handle) {
    PortBackend* port = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_table_mu);
        if (handle < kMaxPorts) port = g_ports[handle].exchange(nullptr, std::memory_order_acq_rel);
    }
    if (port == nullptr) {
        set_last_error(EBADF);
        return false;
    }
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
    PortBackend* port = find(handle);
    if (port == nullptr) {
        set_last_error(EBADF);
        return false;
    }
    return port->has_modem_lines();
}

bool port_modem_status(uint32_t handle, uint32_t* bits) {
    if (bits == nullptr) {
        set_last_error(EINVAL);
        return false;
    }
    return with_port(handle, [&](PortBackend& p) { return p.modem_status(bits); });
}

bool port_take_errors(uint32_t handle, uint32_t* flags) {
    if (flags == nullptr) {
        set_last_error(EINVAL);
        return false;
    }
    return with_port(handle, [&](PortBackend& p) { return p.take_errors(flags); });
}

}  // namespace prt::plat
