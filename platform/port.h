// Serial port interface used by the link driver.
//
// A port is either a local serial device (termios) or an RFC 2217 network port
// ("rfc2217://host:port"). Both sit behind the same handle-based calls, so the driver
// above cannot tell them apart. The handle is the port's file descriptor as an unsigned
// 32-bit number (the socket for RFC 2217 ports); kInvalidHandle marks a failed open.
//
// Every call returns false on failure and leaves the OS error number for last_error().
// Calls on one handle must not run concurrently from several threads (their bytes and
// replies would interleave); different handles are independent. The one exception is
// port_close, which may run while other threads are inside calls on the same handle: see
// port_close. The exchange paths (read, write, lines, purge, break, modem status) do not
// allocate.
#pragma once

#include <cstdint>
#include <string>

namespace prt::plat {

constexpr uint32_t kInvalidHandle = 0xFFFFFFFFu;

// Modem-line bits, as the driver's traces record them.
constexpr uint32_t kModemCts = 0x0010;
constexpr uint32_t kModemDsr = 0x0020;
constexpr uint32_t kModemRing = 0x0040;
constexpr uint32_t kModemCd = 0x0080;

// Line error flags, as the driver's traces record them.
constexpr uint32_t kErrRxOver = 0x0001;
constexpr uint32_t kErrOverrun = 0x0002;
constexpr uint32_t kErrParity = 0x0004;
constexpr uint32_t kErrFrame = 0x0008;
constexpr uint32_t kErrBreak = 0x0010;

// Total read and write time-out of a port, before time scaling (see clock.h).
constexpr uint32_t kPortTimeoutMs = 500;

struct LineSettings {
    uint32_t baud = 9600;
    uint8_t data_bits = 8;
    uint8_t stop_bits = 2;  // 1 or 2
};

// A deadline for every port wait of the calling thread, held while the object lives.
//
// While a PortDeadline is alive on a thread, each wait inside port_open, port_configure,
// port_purge, port_set_*, port_read, port_write, port_modem_status and port_take_errors
// made on that thread ends by this deadline at the latest, in addition to its own limit:
// the connect, the negotiation and the line set-up of an RFC 2217 port, the 500 ms read
// and write time-outs. A read cut short returns what it has (a short count), like its
// own time-out; the other calls fail with ETIMEDOUT.
//
// `ms` counts from the construction and is scaled like every other wait (scaled_ms in
// clock.h); kInfinite adds no limit. Scopes nest: an inner scope never extends an outer
// one's deadline, and the outer one is back in force when the inner one ends. Destroy
// scopes in the reverse order of their creation (keep them on the stack). Other threads
// are not affected.
class PortDeadline {
  public:
    explicit PortDeadline(uint32_t ms);
    ~PortDeadline();
    PortDeadline(const PortDeadline&) = delete;
    PortDeadline& operator=(const PortDeadline&) = delete;

    // Milliseconds (not scaled) until the calling thread's deadline; 0 once it has passed,
    // kInfinite when no scope is alive.
    static uint32_t remaining_ms();

  private:
    uint64_t saved_;
};

// Why the calling thread's last port_open failed (or its last port_configure, which is
// part of opening a port). `err` is the OS error number, also given by last_error().
struct PortFailure {
    enum Kind : uint8_t {
        kNone,         // the last port_open succeeded
        kSystem,       // the system refused: `err` says why (ENOENT, EACCES, ENOTTY, EINVAL...)
        kBusy,         // the port is held exclusively (our lock, or TIOCEXCL: EBUSY)
        kRefused,      // RFC 2217: nobody listens at the address (ECONNREFUSED)
        kTimeout,      // RFC 2217: the connect or the server's answers ran out of time
        kNegotiation,  // RFC 2217: the server refused the com port option, sent no telnet
                       // at all, or answered none of the line settings (EPROTO...)
        kInUse,        // RFC 2217: the server accepted and closed (ser2net: "port in use")
    };
    Kind kind = kNone;
    int err = 0;
};

// The calling thread's last open failure; kNone after a successful port_open.
PortFailure port_last_failure();
// A short English name of a kind, e.g. "busy", for traces and messages.
const char* port_failure_name(PortFailure::Kind kind);

// Opens a device exclusively: a second open from any process fails until the first
// closes, and a dead holder holds nothing. `device` is a tty path or rfc2217://host:port.
// RFC 2217 connects with a time-out and negotiates before returning. On failure,
// port_last_failure() tells why.
bool port_open(const std::string& device, uint32_t* handle);

// The state object that holds the per-address lock of an RFC 2217 device
// ("port.<host>_<port>.lock"); empty for a tty, which is locked on the device itself.
std::string port_lock_object(const std::string& device);

// Closes the port. Safe while other threads are inside calls on the same handle: the handle
// is invalid at once (later calls fail with EBADF), the calls in progress are cut short (a
// read or a wait fails with EBADF), and port_close returns once the last of them has
// returned, having closed the descriptor and released the exclusive lock only then. So
// the descriptor number cannot go to a new open while an old call still runs, and a new
// open of the same device right after port_close succeeds. The wake-up is immediate on both
// backends (socket shutdown, an event descriptor for a tty).
bool port_close(uint32_t handle);

// 8 data bits, no parity, 1 or 2 stop bits, no flow control, raw.
bool port_configure(uint32_t handle, const LineSettings& settings);

// Discards what was received and not yet read. What was written is not discarded: a frame
// written just before must still reach the printer, as a write that has returned counts
// as sent (a local port's kernel, or a terminal server, may not have sent all of it yet
// when the next poll purges). On RFC 2217 the purge is asynchronous:
// data that arrives before the server's acknowledgement of this purge is dropped by later
// reads. Acknowledgements are matched to purges in order, and one that no purge awaits
// changes nothing; a server that leaves a purge unanswered for 2 s (scaled, at least 1 s)
// no longer has its data dropped.
bool port_purge(uint32_t handle);

// Writes all of `count` bytes within the port time-out; `written` gets what was written.
// A short count is a failure.
bool port_write(uint32_t handle, const uint8_t* data, uint32_t count, uint32_t* written);

// Reads up to `count` bytes, waiting at most the port time-out in total. Returns true with
// a short `got` on time-out, false when the port failed or the peer is gone.
bool port_read(uint32_t handle, uint8_t* data, uint32_t count, uint32_t* got);

// DTR and RTS. On a port without modem lines (port_has_modem_lines false) these do
// nothing and succeed.
bool port_set_rts(uint32_t handle, bool on);
bool port_set_dtr(uint32_t handle, bool on);
bool port_set_break(uint32_t handle, bool on);

// Current modem lines (kModem* bits). On RFC 2217 this is the last state the server
// notified, after taking in what had already arrived on the connection when called (a
// server that keeps sending cannot hold the call). On a port without modem lines, CTS and
// DSR read as on.
bool port_modem_status(uint32_t handle, uint32_t* bits);

// Waits until one of the modem lines in `mask` (kModem* bits) may have changed, or until
// the monotonic time `until_ms` (monotonic_ms(), already scaled), whichever comes first.
// True in both cases: the caller reads the lines again with port_modem_status, and that
// reading decides. The wait may end early (another line changed, or a change was undone
// meanwhile), never late. False when the port failed or was closed (EBADF), or with
// ETIMEDOUT when the calling thread's PortDeadline came before `until_ms`.
// Local tty: the kernel's wait for a modem-status change (TIOCMIWAIT), run by a helper
// thread of the port that wakes this call; RFC 2217: a NOTIFY-MODEMSTATE from the server,
// waited for on the socket. A port without modem lines has nothing that changes: the call
// waits until `until_ms`. Allocates nothing.
bool port_wait_modem(uint32_t handle, uint32_t mask, uint64_t until_ms);

// False for a local tty whose driver has no modem-control lines (a pseudo-terminal, some
// USB gadgets): TIOCMGET or TIOCMBIS answered ENOTTY or EINVAL. Such a port still carries
// data; see port_set_rts and port_modem_status. True for RFC 2217 ports and real UARTs;
// false (EBADF) for a handle that is not open.
bool port_has_modem_lines(uint32_t handle);

// Line errors seen since the last call (kErr* bits), then cleared. kErrRxOver: received
// data was dropped because the port's receive buffer was full (the driver read too
// slowly, or the peer sent far more than asked for).
bool port_take_errors(uint32_t handle, uint32_t* flags);

// The OS error number of the calling thread's last failed platform call.
int last_error();
void set_last_error(int err);

}  // namespace prt::plat
