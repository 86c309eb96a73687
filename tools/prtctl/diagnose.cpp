// prtctl's view of the diagnosis in libprtsvc.
#include "tools/prtctl/diagnose.h"

#include "prtsvc.h"

namespace prt::ctl {

namespace {

// Copies the library's kind, text and hint into a Cause; line_lost comes from the caller, false
// for an open and true for a line found gone.
Cause cause_of(const prtsvc_diagnosis& d, bool line_lost) {
    return Cause{d.kind, d.text, d.hint, line_lost};
}

}  // namespace

std::string PortConfig::name() const {
    return "COM" + std::to_string(com) + " (" + device + ")";
}

std::string PortConfig::defaults_hint() const { return configured ? std::string() : defaults; }

// The result starts as PortConfig's defaults (COM1, not configured, empty device and key) with
// only the printer set; when prtsvc_port_config returns non-zero, it is returned as it stands.
PortConfig port_config(uint32_t printer) {
    prtsvc_port p{};
    PortConfig pc;
    pc.printer = printer;
    if (prtsvc_port_config(printer, &p) != 0) return pc;
    pc.com = p.com;
    pc.device = p.device;
    pc.configured = p.configured != 0;
    pc.key = p.key;
    pc.registry = p.registry;
    pc.unread = p.unread;
    pc.defaults = p.defaults_hint;
    return pc;
}

// The return of prtsvc_diagnose_device is not looked at; whatever the call left in the
// zero-initialised d becomes the Cause.
Cause diagnose_open(const std::string& device, uint32_t limit_ms) {
    prtsvc_diagnosis d{};
    prtsvc_diagnose_device(device.c_str(), limit_ms, &d);
    return cause_of(d, false);
}

std::optional<Cause> diagnose_line(uint32_t handle, const std::string& device) {
    prtsvc_diagnosis d{};
    // Only a return of exactly 1 means the line is gone; 0 or any other value gives nullopt.
    if (prtsvc_diagnose_line(handle, device.c_str(), &d) != 1) return std::nullopt;
    return cause_of(d, true);
}

}  // namespace prt::ctl
