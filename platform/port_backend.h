// Private seam between the handle-based port calls (port.cpp) and the two backends: the
// local tty (tty_linux.cpp) and the RFC 2217 client (rfc2217_client.cpp).
//
// A backend owns its file descriptor; fd() is the handle given to the caller. Every call
// returns false on failure with errno set. Calls on one backend come from one thread at a
// time (the caller's contract in port.h), except interrupt(), which comes from the closing
// thread while a call may be running; close() and the destructor come after every call has
// returned. The exchange paths must not allocate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/port.h"

namespace prt::plat {

class PortBackend {
  public:
    virtual ~PortBackend() = default;
    virtual int fd() const = 0;
    virtual bool configure(const LineSettings& settings) = 0;
    virtual bool purge() = 0;
    virtual bool write(const uint8_t* data, uint32_t count, uint32_t* written) = 0;
    virtual bool read(uint8_t* data, uint32_t count, uint32_t* got) = 0;
    virtual bool set_rts(bool on) = 0;
    virtual bool set_dtr(bool on) = 0;
    virtual bool set_break(bool on) = 0;
    virtual bool modem_status(uint32_t* bits) = 0;
    virtual bool take_errors(uint32_t* flags) = 0;
    // See port_wait_modem. A backend that cannot be told of a change sleeps until
    // `until_ms` (bounded by the thread's PortDeadline): callers wait in short slices and
    // read the lines after each.
    virtual bool wait_modem(uint32_t mask, uint64_t until_ms);
    // False when the device has no modem-control lines (see port_has_modem_lines).
    virtual bool has_modem_lines() const { return true; }
    // Makes the call in progress on another thread, and every wait started from now on, end
    // at once with a failure (EBADF, or the error of the shut connection). Keeps the
    // descriptor open. Thread-safe, allocates nothing.
    virtual void interrupt() = 0;
    // Releases the descriptor and the exclusive lock.
    virtual bool close() = 0;
};

// Opens a local serial device exclusively (tty_linux.cpp). Null with errno on failure.
std::unique_ptr<PortBackend> open_tty_port(const std::string& path);

// Connects to "host:port" (the part after "rfc2217://"), takes the per-address lock and
// negotiates (rfc2217_client.cpp). Null with errno and `*kind` on failure.
std::unique_ptr<PortBackend> open_rfc2217_port(const std::string& address, PortFailure::Kind* kind);

// Opens the devices whose names start with `prefix` through `open` (given the rest of the
// name; null with errno on failure) instead of the tty backend: the fuzz build's in-memory
// port, whose printer runs inside the process. Install it before the first open; a later
// install replaces it.
using PortOpener = std::unique_ptr<PortBackend> (*)(const std::string& rest);
void install_port_backend(const std::string& prefix, PortOpener open);

// The monotonic time (ms) at which a wait whose own limit is `own` must end: the earlier of
// `own` and the calling thread's PortDeadline, if any (port.cpp).
uint64_t wait_deadline(uint64_t own);

}  // namespace prt::plat
