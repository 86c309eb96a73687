// Why a printer could not be opened, or why its line failed, in words and as a cause code.
// The driver answers every open failure with 1281 and writes the cause only into its trace;
// this finds the cause again by looking at the configuration, the state and the port.
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/config_schema.h"
#include "platform/names.h"
#include "platform/port.h"
#include "platform/registry.h"
#include "platform/state_objects.h"
#include "prtcodes.h"
#include "prtsvc.h"
#include "prtsvc/svc_internal.h"

namespace {

// For a user outside the group that owns the driver's state at `path`: how to join it.
std::string join_group_hint(const std::string& path) {
    // The group is that of the file at `path`: its name, or its number when the group database has
    // no entry for it, or dialout when the path cannot be stat'ed at all.
    struct stat st {};
    const bool known = ::stat(path.c_str(), &st) == 0;
    const group* g = known ? ::getgrgid(st.st_gid) : nullptr;
    const std::string grp = g != nullptr ? g->gr_name
                            : known      ? std::to_string(st.st_gid)
                                         : std::string("dialout");
    // A user who is missing from the password database appears as the word USER in the command,
    // for the reader to replace.
    const passwd* pw = ::getpwuid(::getuid());
    const std::string user = pw != nullptr ? pw->pw_name : "USER";
    return "printing is for the members of the group " + grp +
           ": an administrator adds you with "
           "'sudo adduser " +
           user + " " + grp +
           "'; it takes effect at your next login (at once "
           "in a shell started with 'newgrp " +
           grp + "')";
}

// A cause in words, with what to do about it.
struct Cause {
    int cause = PRTSVC_CAUSE_SYSTEM;
    std::string kind;  // "no-device", "refused", ...
    std::string text;
    std::string hint;
    int32_t pid = 0;  // the holder of the lock behind it, when known
    // Changes only the code and the kind; text, hint and pid stay as they are, so a later set
    // (busy to stopped-holder, for example) keeps the text built so far.
    void set(int code, const char* name) {
        cause = code;
        kind = name;
    }
};

struct PortConfig {
    // com starts as the printer number, so printer 3 with no valid configured ComPort uses COM3.
    uint32_t printer = 1;
    unsigned com = 1;
    std::string device;
    bool configured = false;
    std::string key;
    std::string registry;
    // Filled only when the printer's key is missing: the reason the registry file is not read, or
    // empty when it is read.
    std::string unread;
    std::string defaults_hint() const;
};

constexpr std::string_view kRfc2217 = "rfc2217://";

struct Address {
    std::string host, port;
};

// host:port as the driver reads it (anything after '/' or '?' ignored); the reason in
// words when it is not one (the caller names the device).
std::optional<Address> parse_address(const std::string& device, std::string* why) {
    const std::string text = device.substr(kRfc2217.size());
    const std::string s = text.substr(0, text.find_first_of("/?"));
    Address a;
    // A bracketed host is an IPv6 literal: [::1]:7000 gives host ::1 and port 7000.
    if (!s.empty() && s[0] == '[') {
        const size_t close = s.find(']');
        if (close == std::string::npos) {
            *why = "the address has an unclosed '['";
            return std::nullopt;
        }
        a.host = s.substr(1, close - 1);
        if (close + 1 >= s.size() || s[close + 1] != ':') {
            *why = "the address names no port (rfc2217://[HOST]:PORT)";
            return std::nullopt;
        }
        a.port = s.substr(close + 2);
    } else {
        // The last colon splits the text, so an unbracketed host keeps its own colons: a:b:7000
        // gives host a:b and port 7000.
        const size_t colon = s.rfind(':');
        if (colon == std::string::npos) {
            *why = "the address names no port (rfc2217://HOST:PORT)";
            return std::nullopt;
        }
        a.host = s.substr(0, colon);
        a.port = s.substr(colon + 1);
    }
    if (a.host.empty()) {
        *why = "the address names no host (rfc2217://HOST:PORT)";
        return std::nullopt;
    }
    const bool digits = !a.port.empty() && std::all_of(a.port.begin(), a.port.end(),
                                                       [](char c) { return c >= '0' && c <= '9'; });
    // The five-digit limit keeps stoul from overflowing; after that, 0 is refused and so is 70000
    // (above 65535).
    if (!digits || a.port.size() > 5 || std::stoul(a.port) == 0 || std::stoul(a.port) > 65535) {
        *why = "'" + a.port + "' is not a TCP port number (1 to 65535)";
        return std::nullopt;
    }
    return a;
}

std::string where(const Address& a) {
    // A host that holds a colon is put back in brackets, so the text reads as an address that
    // parse_address accepts.
    return a.host.find(':') != std::string::npos ? "[" + a.host + "]:" + a.port
                                                 : a.host + ":" + a.port;
}

std::string group_name(gid_t gid) {
    // getgrgid_r gets a 16384-byte buffer; a group whose entry does not fit, or a group that is
    // unknown, shows as its number.
    std::vector<char> buf(16384);
    group g{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &g, buf.data(), buf.size(), &found) == 0 && found != nullptr)
        return found->gr_name;
    return std::to_string(gid);
}

bool in_group(gid_t gid) {
    if (::getegid() == gid) return true;
    // Asks for the count of supplementary groups first; the second call may return fewer than
    // that, so only the first `got` entries are searched.
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    const int got = ::getgroups(n, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// A local device the system refused to open.
Cause tty_refused(const std::string& device, int err) {
    // Starts as a system cause, which the default branch keeps.
    Cause c;
    c.set(PRTSVC_CAUSE_SYSTEM, "system");
    switch (err) {
        case ENOENT:
            c.set(PRTSVC_CAUSE_NO_DEVICE, "no-device");
            c.text = "no such device " + device;
            c.hint =
                "is the adapter plugged in? 'ls -l /dev/serial/by-id/' lists the serial "
                "adapters present";
            return c;
        case EACCES:
        case EPERM: {
            c.set(PRTSVC_CAUSE_PERMISSION, "permission");
            c.text = "permission denied on " + device;
            struct stat st {};
            if (::stat(device.c_str(), &st) != 0) return c;
            const std::string group = group_name(st.st_gid);
            // Group 0, or group bits other than exactly rw-, means the device is not open to a
            // group at all; for example mode 0600 is reported as "(mode 0600, group root)". Mode
            // 0660 with a named group goes on to the membership branches.
            if (st.st_gid == 0 || (st.st_mode & S_IRWXG) != (S_IRGRP | S_IWGRP)) {
                char mode[8];
                // The mode is masked to 07777, so it has at most four octal digits plus the
                // terminator, which fits in 8 bytes.
                std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
                c.text += " (mode " + std::string(mode) + ", group " + group + ")";
                c.hint =
                    "the device is not open to a group of serial users; the udev rule "
                    "60-prtlink.rules gives adapters to the group dialout";
            } else if (in_group(st.st_gid)) {
                c.text += ": this session is not yet in the group " + group;
                c.hint = "log in again so that the membership of " + group + " takes effect";
            } else {
                c.text += ": add the user to the group " + group;
                c.hint = "sudo adduser $USER " + group + ", then log in again";
            }
            return c;
        }
        case ENOTTY:
        case EINVAL:
            c.set(PRTSVC_CAUSE_NOT_A_TTY, "not-a-tty");
            c.text = device + " is not a serial port";
            return c;
        // The device node exists, but the kernel finds no port behind it.
        case EIO:
        case ENXIO:
        case ENODEV:
            c.set(PRTSVC_CAUSE_NO_DEVICE, "no-device");
            c.text = device + " has no serial port behind it (" + std::strerror(err) + ")";
            c.hint = "is the adapter plugged in, or the port present on this machine?";
            return c;
        case EISDIR:
            c.set(PRTSVC_CAUSE_NOT_A_TTY, "not-a-tty");
            c.text = device + " is a directory, not a serial port";
            return c;
        default:
            c.text = "cannot open " + device + ": " + std::strerror(err);
            return c;
    }
}

std::string PortConfig::defaults_hint() const {
    // Empty for a configured printer. Otherwise the text names one of two reasons: the registry
    // was read but has no key for the printer, or the registry itself was not read. For example:
    // "printer 2 has no configuration: .../registry.reg does not exist: the defaults apply (COM2 =
    // ...)".
    if (configured) return {};
    const std::string why = unread.empty() ? "has no key " + key + " in " + registry
                                           : "has no configuration: " + registry + " " + unread;
    return "printer " + std::to_string(printer) + " " + why + ": the defaults apply (COM" +
           std::to_string(com) + " = " + device + ", " +
           std::to_string(prt::plat::config::kDefaultBaudRate) +
           " baud); add its section to configure it " + "(prtlink(5))";
}

// Why the driver reads no registry from `path` (it takes such a file as empty), or empty
// when it reads it.
std::string registry_unread(const std::string& path) {
    struct stat st {};
    // errno is read straight after the failed stat, before any other call can change it.
    if (::stat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? "does not exist"
                               : std::string("cannot be read: ") + std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (static_cast<uint64_t>(st.st_size) > prt::plat::Registry::kMaxFileBytes)
        return "is larger than 4 MiB";
    // The open only tests that the file is readable, and the descriptor is closed at once;
    // O_NONBLOCK keeps that test from blocking.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::string("cannot be read: ") + std::strerror(errno);
    ::close(fd);
    return {};
}

PortConfig port_config(uint32_t printer) {
    PortConfig pc;
    pc.printer = printer;
    pc.com = printer;
    pc.key = prt::plat::config::printer_key(printer);
    pc.registry = prt::plat::config_dir() + "/registry.reg";
    const prt::plat::Registry reg = prt::plat::Registry::load();
    // The printer counts as configured whenever its key exists. Its ComPort replaces the default
    // only when the value is a DWORD that valid_com_port accepts; otherwise the default COM (the
    // printer number) stays.
    pc.configured = reg.has_key(pc.key);
    if (!pc.configured) pc.unread = registry_unread(pc.registry);
    if (pc.configured) {
        const auto v = reg.value(pc.key, prt::plat::config::kComPort);
        if (v && v->type == prt::plat::RegType::Dword &&
            prt::plat::config::valid_com_port(v->dword))
            pc.com = v->dword;
    }
    pc.device = prt::plat::com_device(pc.com);
    return pc;
}

// What to do about a stopped process `pid` that holds `what`.
std::string stopped_hint(int32_t pid, const std::string& what) {
    // Example: pid 4242 and "the port" give "the port is held until process 4242 goes on or ends:
    // let it go on (kill -CONT 4242, ...".
    const std::string p = std::to_string(pid);
    return what + " is held until process " + p + " goes on or ends: let it go on (kill -CONT " +
           p + ", or 'fg' in its shell) or end it";
}

// The first process that holds the lock of the RFC 2217 address `device`, other than this one.
std::optional<prtsvc_holder> address_holder(const std::string& device) {
    const std::string object = prt::plat::port_lock_object(device);
    prt::plat::StateDir dir;
    // An empty lock object name, or no state directory, means no holder can be named.
    if (object.empty() || !prt::plat::state_dir(&dir, false)) return std::nullopt;
    const std::string path = dir.path + "/" + prt::plat::object_name(object);
    // O_NOFOLLOW makes the open fail on a symbolic link, so that case names no holder.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<prtsvc_holder> found;
    for (const prtsvc_holder& h : prt::svc::flock_holders(fd)) {
        if (h.pid != ::getpid()) {
            found = h;
            break;
        }
    }
    ::close(fd);
    return found;
}

Cause device_cause(const std::string& device, uint32_t limit_ms) {
    Cause c;
    std::optional<Address> address;
    // An address is parsed and then resolved before the port is tried, so a malformed or
    // unresolvable address is reported without any connection attempt.
    if (device.rfind(kRfc2217, 0) == 0) {
        std::string why;
        address = parse_address(device, &why);
        if (!address) {
            c.set(PRTSVC_CAUSE_BAD_ADDRESS, "bad-address");
            c.text = why;
            return c;
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* list = nullptr;
        const int rc = ::getaddrinfo(address->host.c_str(), address->port.c_str(), &hints, &list);
        // The list is freed at once: only the return code matters here. With EAI_SYSTEM the reason
        // is in errno.
        if (list != nullptr) ::freeaddrinfo(list);
        if (rc != 0) {
            c.set(PRTSVC_CAUSE_UNRESOLVED, "unresolved");
            c.text = "cannot resolve the host name " + address->host + ": " +
                     (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
            return c;
        }
    }

    uint32_t h = prt::plat::kInvalidHandle;
    prt::plat::PortFailure f;
    {
        // limit_ms bounds only the open attempt inside this block, and the failure is read while
        // the deadline still exists.
        const prt::plat::PortDeadline deadline(limit_ms);
        // When the open succeeds now, the port is closed again straight away: it was busy only for
        // a moment when the driver failed.
        if (prt::plat::port_open(device, &h)) {
            prt::plat::port_close(h);
            c.set(PRTSVC_CAUSE_FREE, "free");
            c.text = device + " opens now: it was in use for a moment";
            c.hint = "run the command again; --timeout MS waits for a port in use";
            return c;
        }
        f = prt::plat::port_last_failure();
    }
    using K = prt::plat::PortFailure;
    // For an address this is the normalized host:port; for a tty it is the device path.
    const std::string at = address ? where(*address) : device;
    switch (f.kind) {
        case K::kBusy: {
            c.set(PRTSVC_CAUSE_BUSY, "busy");
            c.text = device + " is in use by another process";
            c.hint = "--timeout MS waits until it is free";
            // An address is held by a flock that the kernel's lock table names; a tty by
            // TIOCEXCL, which names nobody.
            const std::optional<prtsvc_holder> h = address_holder(device);
            // When no holder can be named, the cause stays busy with the generic hint to wait.
            if (!h) return c;
            c.pid = h->pid;
            c.text += ": " + prt::svc::holder_text(*h);
            // A stopped holder becomes its own cause, because waiting does not help: put does not
            // set waiting_helps for stopped-holder.
            if (prt::svc::stopped(*h)) {
                c.set(PRTSVC_CAUSE_STOPPED_HOLDER, "stopped-holder");
                c.hint = stopped_hint(h->pid, "the port");
            }
            return c;
        }
        case K::kRefused:
            c.set(PRTSVC_CAUSE_REFUSED, "refused");
            c.text = "connection refused by " + at;
            c.hint = "is the port server (or prtsim) running and listening on " + at + "?";
            return c;
        case K::kTimeout:
            c.set(PRTSVC_CAUSE_TIMEOUT, "timeout");
            c.text = "no answer from " + at + " (connection timed out)";
            c.hint = "is " + at + " the port server's address, and reachable from here?";
            return c;
        case K::kNegotiation:
            c.set(PRTSVC_CAUSE_NEGOTIATION, "negotiation");
            c.text = at + " accepted the connection but does not serve an RFC 2217 serial port";
            c.hint = "is " + at + " the port's RFC 2217 (telnet) port of the port server?";
            return c;
        case K::kInUse:
            c.set(PRTSVC_CAUSE_IN_USE, "in-use");
            c.text = "the port server at " + at +
                     " accepted the connection and closed it: its serial port is in use by "
                     "another client";
            return c;
        // Neither failure kind has a more specific cause, so the errno recorded with the failure
        // decides it below.
        case K::kNone:
        case K::kSystem:
            break;
    }
    if (address) {
        c.set(PRTSVC_CAUSE_SYSTEM, "system");
        c.text = "cannot connect to " + at + ": " + std::strerror(f.err);
        return c;
    }
    // For a local device the errno is mapped by tty_refused; for example ENOENT gives no-device.
    return tty_refused(device, f.err);
}

std::optional<Cause> line_cause(uint32_t handle, const std::string& device) {
    // The handle is taken to be a file descriptor. An invalid handle, or one that fstat rejects,
    // gives no cause at all.
    const int fd = static_cast<int>(handle);
    struct stat st {};
    if (handle == prt::plat::kInvalidHandle || ::fstat(fd, &st) != 0) return std::nullopt;
    Cause c;
    if (S_ISSOCK(st.st_mode)) {
        int err = 0;
        socklen_t len = sizeof err;
        std::string at = device;
        if (device.rfind(kRfc2217, 0) == 0) {
            std::string why;
            if (const auto a = parse_address(device, &why)) at = where(*a);
        }
        // A pending socket error counts as a broken connection and is checked before hangup.
        // Reading SO_ERROR also clears it.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
            c.set(PRTSVC_CAUSE_BROKEN, "broken");
            c.text = "the connection to the port server at " + at + " broke: " + std::strerror(err);
            return c;
        }
        // Zero timeout, so the call never waits. POLLRDHUP reports that the peer has closed its
        // side even when data is still unread.
        pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            c.set(PRTSVC_CAUSE_CLOSED, "closed");
            c.text = "the port server at " + at + " closed the connection";
            c.hint = "is the port server (or prtsim) still running? run the command again";
            return c;
        }
        return std::nullopt;
    }
    if (S_ISCHR(st.st_mode)) {
        pollfd p{fd, POLLIN, 0};
        // Only POLLHUP or POLLERR count; data waiting on the line (POLLIN alone) is no fault. The
        // kernel reports those two flags even though they were not asked for.
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0) {
            c.set(PRTSVC_CAUSE_HUNG_UP, "hung-up");
            c.text = "the line " + device + " hung up (the adapter unplugged?)";
            c.hint = "check the adapter and the cable, then run the command again";
            return c;
        }
    }
    return std::nullopt;
}

// Truncates to size - 1 bytes and always terminates the text, which keeps strings from overflowing
// the fixed fields of the C structs.
void copy(char* to, size_t size, const std::string& from) {
    std::snprintf(to, size, "%s", from.c_str());
}

int put(const Cause& c, prtsvc_diagnosis* out) {
    out->cause = c.cause;
    // waiting_helps marks the causes where a port or lock can come free if the caller waits
    // (--timeout).
    out->waiting_helps = c.cause == PRTSVC_CAUSE_FREE || c.cause == PRTSVC_CAUSE_BUSY ||
                         c.cause == PRTSVC_CAUSE_IN_USE || c.cause == PRTSVC_CAUSE_HELD;
    out->pid = c.pid;
    copy(out->kind, sizeof out->kind, c.kind);
    copy(out->text, sizeof out->text, c.text);
    copy(out->hint, sizeof out->hint, c.hint);
    // The return value is the cause code, which is also what the guarded entry points return.
    return c.cause;
}

// Nothing escapes to a C caller: a failure inside (memory) reads as a system cause.
template <typename F>
int guarded(prtsvc_diagnosis* out, F f) {
    // A null `out` gives -1 before any work is done.
    if (out == nullptr) return -1;
    try {
        // Any exception, such as std::bad_alloc while building the texts, is turned into a system
        // cause written to `out`.
        return f();
    } catch (...) {
        Cause c;
        c.set(PRTSVC_CAUSE_SYSTEM, "system");
        c.text = "the cause could not be found (out of memory)";
        return put(c, out);
    }
}

}  // namespace

extern "C" {

int prtsvc_port_config(uint32_t printer, prtsvc_port* out) {
    // Returns 0 on success; returns -1 for a null `out` or for any exception. Strings that are too
    // long are cut to their fields.
    if (out == nullptr) return -1;
    try {
        const PortConfig pc = port_config(printer);
        out->printer = pc.printer;
        out->com = pc.com;
        out->configured = pc.configured ? 1 : 0;
        copy(out->device, sizeof out->device, pc.device);
        copy(out->key, sizeof out->key, pc.key);
        copy(out->registry, sizeof out->registry, pc.registry);
        copy(out->unread, sizeof out->unread, pc.unread);
        copy(out->defaults_hint, sizeof out->defaults_hint, pc.defaults_hint());
        return 0;
    } catch (...) {
        return -1;
    }
}

int prtsvc_diagnose_device(const char* device, uint32_t limit_ms, prtsvc_diagnosis* out) {
    return guarded(
        out, [&] { return put(device_cause(device != nullptr ? device : "", limit_ms), out); });
}

int prtsvc_diagnose_line(uint32_t handle, const char* device, prtsvc_diagnosis* out) {
    return guarded(out, [&] {
        const std::optional<Cause> c = line_cause(handle, device != nullptr ? device : "");
        // No cause found: `out` gets kind "intact" with the free cause, and the function returns
        // 0. When a cause is found it returns 1, not the cause code as the other diagnose
        // functions do.
        if (!c) {
            Cause none;
            none.set(PRTSVC_CAUSE_FREE, "intact");
            put(none, out);
            return 0;
        }
        put(*c, out);
        return 1;
    });
}

int prtsvc_diagnose_open(uint32_t printer, unsigned code, uint32_t limit_ms,
                         prtsvc_diagnosis* out) {
    return guarded(out, [&] {
        const PortConfig pc = port_config(printer);
        // The checks go in this order: a refused state (for 1292-style internal errors and
        // already-open), then a held open lock (already-open), then an unknown printer ID, and
        // only then the port itself.
        if (code == PRT_INTERNAL_ERROR || code == PRT_ALREADY_OPEN) {
            // The driver refuses a state directory or object that someone else could have
            // put there; it says so in its own process, this tells it again here.
            const uint32_t before = prt::plat::refusal_count();
            const std::string refused =
                prt::plat::diagnose_state(prt::plat::port_lock_object(pc.device));
            if (!refused.empty()) {
                // The refusal noted by this look, if it noted one, says what is wrong.
                const prt::plat::Refusal r = prt::plat::last_refusal();
                const bool fresh = prt::plat::refusal_count() != before;
                Cause c;
                c.set(PRTSVC_CAUSE_STATE_REFUSED, "state-refused");
                c.text = "the driver's state was refused: " + refused;
                // A missing object points to the state directory, and a permission failure leads
                // to join_group_hint for the refused object's path. Anything else gets the general
                // hint about what may be created there.
                c.hint = fresh && r.fault == prt::plat::Fault::kMissing
                             ? "the package makes the state directory at installation and at "
                               "boot; make it as said above (see 'A real printer' in the README)"
                         : fresh && r.fault == prt::plat::Fault::kNoAccess
                             ? join_group_hint(r.object)
                             : "only root and the printing group (dialout) may make anything "
                               "in the state directory; remove what is wrong (see 'A real "
                               "printer' in the README)";
                return put(c, out);
            }
        }
        if (code == PRT_ALREADY_OPEN) {
            // The driver's wait for its open lock ran out: the port was not even tried.
            prtsvc_lock_view v{};
            prt::svc::open_lock(0, &v);
            if (!v.free) {
                Cause c;
                c.set(PRTSVC_CAUSE_HELD, "held");
                c.text = v.text;
                c.hint = v.hint;
                // The first holder's pid is kept, but a stopped holder takes over the cause and
                // the pid, and ends the scan.
                for (unsigned i = 0; i < v.count; ++i) {
                    if (c.pid == 0) c.pid = v.holders[i].pid;
                    if (prt::svc::stopped(v.holders[i])) {
                        c.set(PRTSVC_CAUSE_STOPPED_HOLDER, "stopped-holder");
                        c.pid = v.holders[i].pid;
                        break;
                    }
                }
                return put(c, out);
            }
        }
        if (code == PRT_INVALID_PRINTER_ID) {
            Cause c;
            c.set(PRTSVC_CAUSE_BAD_PRINTER, "bad-printer");
            c.text = "the driver does not know printer ID " + std::to_string(printer);
            return put(c, out);
        }
        Cause c = device_cause(pc.device, limit_ms);
        const std::string port = "COM" + std::to_string(pc.com) + " (" + pc.device + ")";
        // The missing section is blamed only when the default port fails for a reason that waiting
        // would not cure. For example: printer 2 unconfigured and its default device missing gives
        // "printer 2 is not configured, and its default port COM2 (...) cannot be opened: no such
        // device ...".
        if (!pc.configured && c.cause != PRTSVC_CAUSE_FREE && c.cause != PRTSVC_CAUSE_BUSY &&
            c.cause != PRTSVC_CAUSE_STOPPED_HOLDER) {
            // The defaults lead nowhere: the printer's missing section is the cause.
            const std::string device_text = c.text;
            c.set(PRTSVC_CAUSE_NOT_CONFIGURED, "not-configured");
            c.text = "printer " + std::to_string(printer) +
                     " is not configured, and its default port " + port +
                     " cannot be opened: " + device_text;
            c.hint = pc.defaults_hint();
            return put(c, out);
        }
        // In every other case, including free, busy and stopped-holder, the port's own cause
        // stands, with the COM number and device in front of its text.
        c.text = "cannot open its port " + port + ": " + c.text;
        return put(c, out);
    });
}

}  // extern "C"
