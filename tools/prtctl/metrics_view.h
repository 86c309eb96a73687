// Read-only views of what the driver keeps machine-wide (its shared block and counters
// file), through libprtsvc: prtctl sees neither layout.
#pragma once

#include "prtsvc.h"

namespace prt::ctl {

using SlotView = prtsvc_printer_state;
using CounterSlot = prtsvc_printer_counters;

// What the shared block tells of `printer` now; all zero when there is none.
inline SlotView slot_view(uint32_t printer) {
    SlotView v{};
    prtsvc_read_printer_state(printer, &v);
    return v;
}

// The printer's counters since the machine started; all zero when there are none.
inline CounterSlot counter_slot(uint32_t printer) {
    CounterSlot c{};
    prtsvc_read_printer_counters(printer, &c);
    return c;
}

}  // namespace prt::ctl
