// Private: the local tty backend's line control, behind a replaceable layer of kernel calls
// so that tests can check the logic (modem bit mapping, error counter differences, break,
// line settings) without a real UART. The kernel calls themselves live in tty_linux.cpp only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/port_backend.h"

struct termios;

namespace prt::plat::tty {

// Modem-line bits as the kernel's TIOCMGET reports them (checked against the kernel
// headers in tty_linux.cpp).
constexpr int kTiocmDtr = 0x002;
constexpr int kTiocmRts = 0x004;
constexpr int kTiocmCts = 0x020;
constexpr int kTiocmCar = 0x040;
constexpr int kTiocmRng = 0x080;
constexpr int kTiocmDsr = 0x100;

// The line-error counters of TIOCGICOUNT that the port reports.
struct Counters {
    uint32_t frame = 0;
    uint32_t overrun = 0;
    uint32_t parity = 0;
    uint32_t brk = 0;
    uint32_t buf_overrun = 0;
};

// The kernel's line-settings calls and its wait for a modem-line change, the defaults of
// the layer's entries for them.
int kernel_get_attr(int fd, ::termios* t);        // tcgetattr
int kernel_set_attr(int fd, const ::termios* t);  // tcsetattr(TCSANOW)
int kernel_wait_modem(int fd, int tiocm_mask);    // TIOCMIWAIT

// write(2), the default of the layer's write entry.
ssize_t kernel_write(int fd, const void* data, size_t count);

// The kernel-call layer. Each call returns 0 (write: the bytes written), or -1 with errno
// set. A layer that leaves out the line-settings, write or modem-wait entries gets the
// kernel's.
//
// wait_modem blocks until one of the lines in the mask changes, with no time-out, like
// TIOCMIWAIT. It runs on the port's helper thread, which the port's close cancels
// asynchronously wherever it is: a replacement must block only in a system call (poll,
// read), never while holding a lock.
struct Ops {
    int (*get_modem)(int fd, int* tiocm_bits);                      // TIOCMGET
    int (*set_modem)(int fd, int tiocm_bits, bool on);              // TIOCMBIS / TIOCMBIC
    int (*set_break)(int fd, bool on);                              // TIOCSBRK / TIOCCBRK
    int (*get_counters)(int fd, Counters* counters);                // TIOCGICOUNT
    int (*flush)(int fd);                                           // tcflush(TCIFLUSH)
    int (*exclusive)(int fd);                                       // TIOCEXCL
    int (*get_attr)(int fd, ::termios* t) = kernel_get_attr;        // tcgetattr
    int (*set_attr)(int fd, const ::termios* t) = kernel_set_attr;  // tcsetattr(TCSANOW)
    int (*wait_modem)(int fd, int tiocm_mask) = kernel_wait_modem;  // TIOCMIWAIT

    ssize_t (*write)(int fd, const void* data, size_t count) = kernel_write;
};

// The real kernel calls.
const Ops& kernel_ops();

// For tests: the layer that ports opened from now on through port_open use; null restores
// the kernel calls. The layer must outlive every port opened with it. Not meant to change
// while another thread opens a port: which layer such an open gets is unspecified.
void set_ops_for_new_ports(const Ops* ops);

// Opens `path` exclusively (open, flock, TIOCEXCL through `ops`), with an event descriptor
// that interrupt() signals to wake the port's waits. The backend keeps `ops` by reference:
// it must outlive the port. Null with errno on failure.
//
// A driver whose TIOCMGET answers ENOTTY or EINVAL at the open has no modem lines: RTS and
// DTR calls are skipped, CTS and DSR read as on. One whose TIOCMBIS/TIOCMBIC answer so
// later has lines that cannot be driven: those calls are skipped from then on.
//
// A port with modem lines starts a helper thread at the open, which waits in TIOCMIWAIT
// (through `ops`) for any change of CTS, DSR, CD or RI and wakes a waiting call through an
// event descriptor; the waiting call itself polls that descriptor with its
// deadline, so the kernel's unbounded wait never holds a caller. The helper lives until the
// port closes. A driver without TIOCMIWAIT ends the helper at its first call: waits then
// sleep until their deadline, and their callers read the lines after each.
std::unique_ptr<PortBackend> open_port(const std::string& path, const Ops& ops);

}  // namespace prt::plat::tty
