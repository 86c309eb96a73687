// Why a printer could not be opened, or why its line failed, in words: prtctl's view of the
// diagnosis that libprtsvc makes (prtsvc.h) for prtctl, the CUPS backend and Python.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace prt::ctl {

// A printer's port as the driver reads it from the registry: ComPort of its key, else the
// printer's own number (printer 2 uses COM2); the device from the Ports key, else
// /dev/ttyS<n-1>.
struct PortConfig {
    uint32_t printer = 1;
    unsigned com = 1;
    std::string device;        // "/dev/ttyUSB0", "rfc2217://host:port"
    bool configured = false;   // the registry has the printer's key
    std::string key;           // HKEY_CLASSES_ROOT\QTX_SBCS_FINANCE_PRINTERS\PRINTER_<n>
    std::string registry;      // the registry file
    std::string unread;        // why the registry file was not read ("does not exist"), or empty
    std::string defaults;      // what defaults_hint() says for a printer without its key
    std::string name() const;  // "COM2 (rfc2217://127.0.0.1:4001)"
    // For a printer without its key: that the defaults apply, and why (the key missing, or
    // the file not read). Empty for a configured printer.
    std::string defaults_hint() const;
};
PortConfig port_config(uint32_t printer);

// A cause in words, with what to do about it.
struct Cause {
    std::string kind;        // "no-device", "refused", "closed", ... (JSON error.cause.kind)
    std::string text;        // "connection refused by 127.0.0.1:4051"
    std::string hint;        // empty when there is nothing to add
    bool line_lost = false;  // the printer's line is gone: a communication failure
};

// Why `device` cannot be opened: the address is checked as written, then the port is
// opened as the driver opens it (and closed at once), for at most `limit_ms`. A port that
// opens now gives the kind "free".
Cause diagnose_open(const std::string& device, uint32_t limit_ms);

// After a call on an open printer failed (1286, 1292): whether its line is gone, seen on
// the port's descriptor (`handle`, in this process) without reading from it: the port
// server closed the connection, the connection broke, the tty hung up. Nullopt when the
// line looks intact.
std::optional<Cause> diagnose_line(uint32_t handle, const std::string& device);

}  // namespace prt::ctl
