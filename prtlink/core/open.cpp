// Opening and closing a printer, and the RTS line mode.
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/clock.h"
#include "platform/port.h"
#include "platform/registry.h"
#include "platform/state_objects.h"
#include "prtlink/state/shared.h"
#include "prtlink/state/slots.h"
#include "prtlink/state/testpoint.h"
#include "prtlink/state/trace.h"

namespace prtlink {
namespace {

void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t* p, uint32_t v) {
    put_be16(p, static_cast<uint16_t>(v >> 16));
    put_be16(p + 2, static_cast<uint16_t>(v));
}

void trace_open_args(int slot, uint16_t id, int32_t time_out) {
    uint8_t rec[8] = {};
    put_be16(rec, id);
    put_be32(rec + 2, static_cast<uint32_t>(time_out));
    if (Registry_Mode(slot)) {
        Trace_Bytes(slot, rec, "PrtOpenDeviceLst");
        return;
    }
    put_be16(rec + 6, g_shared->ovr_com_port[slot]);
    Trace_Bytes(slot, rec, "PrtOpenDevPrmLst");
    uint8_t rec2[8] = {};
    put_be16(rec2, g_shared->ovr_baud_rate[slot]);
    put_be16(rec2 + 2, g_shared->ovr_stop_bits[slot]);
    put_be16(rec2 + 4, g_shared->ovr_code_page[slot]);
    Trace_Bytes(slot, rec2, "PrtOpenDevPrmLst");
}

// Why the last attempt to open (or set up) the port failed; the code stays 1281 or 1292.
void trace_port_failure(int slot) {
    using prt::plat::PortFailure;
    const PortFailure f = prt::plat::port_last_failure();
    switch (f.kind) {
        case PortFailure::kNone: break;
        case PortFailure::kSystem:
            Trace_Value(slot, static_cast<uint32_t>(f.err), "OpenPort errno  ");
            break;
        case PortFailure::kBusy: Trace_Value(slot, 0, "OpenPort busy   "); break;
        case PortFailure::kRefused: Trace_Value(slot, 0, "OpenPort refused"); break;
        case PortFailure::kTimeout: Trace_Value(slot, 0, "OpenPort timeout"); break;
        case PortFailure::kNegotiation: Trace_Value(slot, 0, "OpenPort negot. "); break;
        case PortFailure::kInUse: Trace_Value(slot, 0, "OpenPort in use "); break;
    }
}

// An open's deadline on the monotonic clock: its positive time-out from the call on, so
// that the wait for global_lock counts too. Only -1 waits without limit, as the caller
// asked; an open that tries once (0), or is refused, waits for the lock no longer than a
// look-up does (Lock_Global).
constexpr uint64_t kNoDeadline = UINT64_MAX;

uint64_t open_deadline(int32_t time_out) {
    if (time_out == -1) return kNoDeadline;
    const uint32_t ms = time_out > 0 ? static_cast<uint32_t>(time_out) : kLinkSemTimeoutMs;
    return prt::plat::monotonic_ms() + prt::plat::scaled_ms(ms);
}

// What is left of the open's time-out, in unscaled design milliseconds (0 once it has
// passed).
uint32_t design_ms_left(uint64_t deadline) {
    const uint64_t now = prt::plat::monotonic_ms();
    if (now >= deadline) return 0;
    const double scale = prt::plat::time_scale();
    const double left = static_cast<double>(deadline - now);
    return static_cast<uint32_t>(scale > 0 ? left / scale : left);
}

// Takes global_lock for an open: without limit, or until the open's deadline. A holder
// that never lets go (a process stopped while it held it) makes the open fail in time.
bool Lock_For_Open(uint64_t deadline) {
    return deadline == kNoDeadline ? g_proc->global_lock.lock()
                                   : g_proc->global_lock.lock_until(deadline);
}

// The end of an open whose time-out ran out while it waited for global_lock.
uint16_t Open_Lock_Timeout(uint16_t id, int32_t time_out) {
    const int slot = (id >= 1 && id <= kSlots) ? id - 1 : 0;
    Trace_Attach(slot);
    Trace_Value(slot, static_cast<uint32_t>(time_out), "WPRAM1 time-out ");
    Trace_Event(slot, PRT_ALREADY_OPEN, "PrtOpenDevice   ");
    return PRT_ALREADY_OPEN;
}

// The set-up's deadline in unscaled design milliseconds: what the open's time-out left
// (`left_ms` on the clock, already scaled), at least the port time-out.
uint32_t setup_time(uint32_t left_ms) {
    const double scale = prt::plat::time_scale();
    const double left = scale > 0 ? left_ms / scale : left_ms;
    return left > prt::plat::kPortTimeoutMs ? static_cast<uint32_t>(left)
                                            : prt::plat::kPortTimeoutMs;
}

bool try_open(const std::string& device, uint32_t* out) {
    uint32_t h = prt::plat::kInvalidHandle;
    const bool ok = prt::plat::port_open(device, &h);
    *out = ok ? h : prt::plat::kInvalidHandle;
    return ok;
}

void remove_entry(int slot, uint32_t handle) {
    SlotShared& s = S(slot);
    for (int i = kOpenEntries - 1; i >= 0; --i) {
        const OpenEntry& e = s.open_table[i];
        if (e.pid == g_proc->pid && e.start == g_proc->start && e.handle == handle) {
            for (int k = i; k + 1 < kOpenEntries; ++k) s.open_table[k] = s.open_table[k + 1];
            s.open_table[kOpenEntries - 1] = OpenEntry{0, 0, 0};
            if (s.open_count > 0 && i < s.open_count) --s.open_count;
            return;
        }
    }
}

// Entries of processes that died without closing: their ports are closed by the system,
// and a row that still counted them would keep the slot "open" so that the next open
// skipped the port set-up. A transaction whose holder died is ended as its close would
// have ended it.
void drop_dead_entries(int slot) {
    SlotShared& s = S(slot);
    uint16_t kept = 0;
    uint32_t dead = 0;
    for (uint16_t i = 0; i < s.open_count && i < kOpenEntries; ++i) {
        const OpenEntry& e = s.open_table[i];
        if (prt::plat::process_is_running(e.pid, e.start)) {
            s.open_table[kept++] = e;
        } else {
            dead = e.pid;
        }
    }
    // It may have died in the middle of a frame.
    if (dead != 0) Link_In_Doubt(slot, dead);
    const bool owner_dead =
        s.owner_pid != 0 && !prt::plat::process_is_running(s.owner_pid, s.owner_start);
    if (owner_dead) Clear_Transaction(s);
    if (kept == s.open_count && !owner_dead) return;
    for (uint16_t i = kept; i < kOpenEntries; ++i) s.open_table[i] = OpenEntry{0, 0, 0};
    s.open_count = kept;
    if (kept == 0) {
        s.slot_state = kSlotClosed;
    } else if (owner_dead && s.slot_state == kSlotInTrans) {
        s.slot_state = kSlotOpen;
    }
}

// The line of printer `id`, read at the start of an open, under global_lock: a close while
// the open retries without the lock ends override mode, and the line would otherwise be set
// up from the registry instead of the parameters this open was given.
struct LineConfig {
    std::string device;
    prt::plat::LineSettings settings;
};

LineConfig Read_Line_Config(uint16_t id) {
    if (g_shared->cts_mode == kCtsUnset) g_shared->cts_mode = Read_Config(id, kCfgCtsLine);
    LineConfig c;
    c.device = prt::plat::com_device(Read_Config(id, kCfgComPort));
    c.settings.baud = Read_Config(id, kCfgBaudRate);
    c.settings.stop_bits = Read_Config(id, kCfgStopBits) == 1 ? 1 : 2;
    return c;
}

// Opens the port: once, and while the open's time-out lasts, again every millisecond.
// Retrying under global_lock would stall every driver call of the machine, and a holder of
// the port in this driver could never close it (close needs the lock): the retries run
// without it, and the lock is taken back before the deadline (`*held` false when it could
// not be). Two opens of one slot may retry at once; each runs against its own deadline.
// `*setup_ms` is what the time-out leaves for the line set-up, in design milliseconds.
// `refusals` is the count of refused state files when the open began (traced with it).
bool Open_With_Retry(int slot, const std::string& device, int32_t time_out, uint64_t deadline,
                     uint32_t refusals, uint32_t* out, bool* held, uint32_t* setup_ms) {
    SlotShared& s = S(slot);
    __atomic_store_n(&s.open_timer_expired, 0u, __ATOMIC_RELAXED);
    s.open_timer_args = TimerArgs{static_cast<uint16_t>(slot), static_cast<uint32_t>(time_out)};
    const auto expired = [deadline] { return prt::plat::monotonic_ms() >= deadline; };
    bool open = false;
    *setup_ms = prt::plat::kInfinite;
    {
        // A positive time-out bounds every attempt too (the connect and the negotiation of
        // a network port), not only the retrying; the set-up that follows gets what is left
        // of it, and never less than the port time-out.
        prt::plat::PortDeadline port_deadline(time_out > 0 ? design_ms_left(deadline)
                                                           : prt::plat::kInfinite);
        open = try_open(device, out);
        if (!open && time_out != 0 && !expired()) {
            g_proc->global_lock.unlock();
            while (!open && !expired()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                open = try_open(device, out);
            }
            *held = Lock_For_Open(deadline);
        }
        if (time_out > 0) *setup_ms = setup_time(prt::plat::PortDeadline::remaining_ms());
        if (!open) trace_port_failure(slot);
        Trace_Refusals(slot, refusals);
    }
    __atomic_store_n(&s.open_timer_expired, expired() ? 1u : 0u, __ATOMIC_RELAXED);
    if (open && !*held) {
        // The port is ours, but the open table is not to be had in time.
        prt::plat::port_close(*out);
        *out = prt::plat::kInvalidHandle;
        Trace_Value(slot, static_cast<uint32_t>(time_out), "WPRAM1 time-out ");
        open = false;
    }
    return open;
}

// Enters this process's new handle in the slot's open table: 0, or 1292 with the port
// closed when the row is full (an entry written beyond the count would be lost, and its
// handle could never be closed).
uint16_t Add_Open_Entry(int slot, uint32_t handle) {
    SlotShared& s = S(slot);
    if (s.open_count >= kOpenEntries - 1) {
        prt::plat::port_close(handle);
        Trace_Event(slot, PRT_INTERNAL_ERROR, "Open Count      ");
        return PRT_INTERNAL_ERROR;
    }
    s.open_table[s.open_count] = OpenEntry{g_proc->pid, handle, g_proc->start};
    ++s.open_count;
    return 0;
}

// The first open of a closed slot sets the line up: rate and framing, an empty buffer, and
// DTR and RTS as the CTS mode wants them. On failure the port is closed and its entry
// removed: the closed handle's number will be reused by the system, and an entry left
// behind would later match a different port.
uint16_t Set_Up_Line(int slot, uint32_t handle, const prt::plat::LineSettings& ls,
                     uint32_t setup_ms) {
    SlotShared& s = S(slot);
    Test_Point("port-setup");
    prt::plat::PortDeadline deadline(setup_ms);
    uint16_t result = 0;
    if (!prt::plat::port_configure(handle, ls) || !prt::plat::port_purge(handle)) {
        Trace_Event(slot, 0, "SetCommState    ");
        trace_port_failure(slot);
        result = PRT_INTERNAL_ERROR;
    } else if (g_shared->cts_mode == kCtsHandshake || g_shared->cts_mode == kCtsRtsOn) {
        if (!prt::plat::port_set_dtr(handle, true) ||
            !prt::plat::port_set_rts(handle, g_shared->cts_mode == kCtsRtsOn)) {
            Trace_Event(slot, 0, "EscapeCommFunc 0");
            result = PRT_INTERNAL_ERROR;
        }
    } else {
        Trace_Event(slot, 0, "Invalid CTS set ");
        result = PRT_INTERNAL_ERROR;
    }
    if (result != 0) {
        prt::plat::port_close(handle);
        remove_entry(slot, handle);
        return result;
    }
    s.slot_state = kSlotOpen;
    // Ptys and some USB gadgets carry data but have no modem lines: the byte-paced read
    // (CTS mode 1) and printer-off detection need them.
    if (!prt::plat::port_has_modem_lines(handle)) Trace_Event(slot, 0, "No modem lines  ");
    return 0;
}

// The body of an open; runs holding global_lock, which it gives up while it retries.
// `held` goes false when the lock could not be had back before `deadline`: the open then
// ends with 1281 and the lock is not held.
uint16_t Open_Port(uint32_t* out, uint32_t id_arg, int32_t time_out, uint64_t deadline,
                   bool* held) {
    const uint16_t id = static_cast<uint16_t>(id_arg);
    const int slot = (id >= 1 && id <= kSlots) ? id - 1 : 0;
    const uint32_t refusals = prt::plat::refusal_count();
    Trace_Attach(slot);
    trace_open_args(slot, id, time_out);

    uint16_t result = 0;
    if (id < 1 || id > kSlots) {
        result = PRT_INVALID_PRINTER_ID;
    } else if (time_out < -1 || out == nullptr) {
        result = PRT_INVALID_PARAMETERS;
    } else {
        const LineConfig line = Read_Line_Config(id);
        uint32_t setup_ms = 0;
        if (!Open_With_Retry(slot, line.device, time_out, deadline, refusals, out, held,
                             &setup_ms)) {
            result = PRT_ALREADY_OPEN;
        } else {
            drop_dead_entries(slot);
            Note_Line(slot, line.device.c_str(), line.settings.baud);
            result = Add_Open_Entry(slot, *out);
            if (result != 0) {
                *out = prt::plat::kInvalidHandle;
            } else if (S(slot).slot_state == kSlotClosed) {
                result = Set_Up_Line(slot, *out, line.settings, setup_ms);
            }
        }
    }
    Trace_Event(slot, result, "PrtOpenDevice   ");
    return result;
}

bool valid_code_page(uint16_t cp) {
    static constexpr uint16_t kPages[] = {0,   437, 813, 850, 851, 852, 855, 857, 860, 862,
                                          863, 864, 865, 866, 868, 869, 874, 876, 877};
    for (uint16_t p : kPages) {
        if (p == cp) return true;
    }
    return false;
}

}  // namespace

extern "C" {

PRTLINK_API uint16_t PrtOpenDeviceX(uint32_t* handle, uint32_t printer_id, int32_t time_out_ms) {
    const uint16_t id = static_cast<uint16_t>(printer_id);
    if (g_shared == nullptr) {
        // The state directory refused the driver's shared state at load: said in the log.
        Trace_Unattached((id >= 1 && id <= kSlots) ? id - 1 : 0, PRT_INTERNAL_ERROR,
                         "PrtOpenDevice   ");
        return PRT_INTERNAL_ERROR;
    }
    const uint64_t deadline = open_deadline(time_out_ms);
    if (!Lock_For_Open(deadline)) return Open_Lock_Timeout(id, time_out_ms);
    Test_Point("global-lock");
    bool held = true;
    const uint16_t result = Open_Port(handle, printer_id, time_out_ms, deadline, &held);
    if (held) g_proc->global_lock.unlock();
    return result;
}

PRTLINK_API uint16_t PrtOpenDeviceParmsX(uint32_t* handle, uint32_t printer_id,
                                         int32_t time_out_ms, uint32_t com_port,
                                         uint32_t baud_rate, uint32_t stop_bits,
                                         uint32_t code_page) {
    if (g_shared == nullptr) return PRT_INTERNAL_ERROR;
    const uint16_t id = static_cast<uint16_t>(printer_id);
    const uint16_t com = static_cast<uint16_t>(com_port);
    const uint16_t baud = static_cast<uint16_t>(baud_rate);
    const uint16_t stop = static_cast<uint16_t>(stop_bits);
    const uint16_t cp = static_cast<uint16_t>(code_page);
    uint16_t result;
    if (com < 1 || com > 256 ||
        (baud != 19200 && baud != 9600 && baud != 4800 && baud != 2400 && baud != 1200) ||
        (stop != 1 && stop != 2) || !valid_code_page(cp)) {
        result = PRT_INVALID_PARAMETERS;
    } else if (id < 1 || id > kSlots || time_out_ms < -1 || handle == nullptr) {
        // Refused by the open itself; a refused call leaves the mode as it was.
        result = PrtOpenDeviceX(handle, printer_id, time_out_ms);
    } else {
        // The switch and the open go together under the lock, so that no other open sees
        // override mode with this printer's entries not yet written.
        const uint64_t deadline = open_deadline(time_out_ms);
        if (!Lock_For_Open(deadline)) {
            result = Open_Lock_Timeout(id, time_out_ms);
        } else {
            Set_Override_Mode();
            g_shared->ovr_com_port[id - 1] = com;
            g_shared->ovr_baud_rate[id - 1] = baud;
            g_shared->ovr_stop_bits[id - 1] = stop;
            g_shared->ovr_code_page[id - 1] = cp;
            bool held = true;
            result = Open_Port(handle, printer_id, time_out_ms, deadline, &held);
            if (held) g_proc->global_lock.unlock();
        }
    }
    if (id >= 1 && id <= kSlots) Trace_Event(id - 1, result, "PrtOpenDevicePrm");
    return result;
}

PRTLINK_API uint16_t PrtSetCTSLineX(uint32_t mode_arg) {
    if (g_shared == nullptr) return PRT_INTERNAL_ERROR;
    const uint16_t mode = static_cast<uint16_t>(mode_arg);
    uint16_t result;
    const bool locked = Lock_Global(mode < kSlots ? mode : 0);
    if (!locked || g_shared->cts_mode != kCtsUnset) {
        result = PRT_INTERNAL_ERROR;
    } else if (mode == kCtsHandshake || mode == kCtsRtsOn) {
        g_shared->cts_mode = mode;
        result = 0;
    } else {
        result = PRT_INVALID_PARAMETERS;
    }
    if (locked) g_proc->global_lock.unlock();
    if (mode < kSlots) Trace_Event(mode, result, "PrtSetCTSLine   ");
    return result;
}

PRTLINK_API uint16_t PrtCloseDeviceX(uint32_t handle) {
    if (g_shared == nullptr) return PRT_INTERNAL_ERROR;
    int slot = 0;
    uint16_t result = Find_Handle(handle, &slot);
    const bool lookup_timed_out = result == PRT_INTERNAL_ERROR;
    // A background print of the slot ends first; it is waited for without any lock held.
    bool linked = false;
    if (result == 0) {
        L(slot).thread_idle_event.wait(prt::plat::kInfinite);
        // An exchange of another thread (a start, a status poll) ends before the port goes.
        linked = L(slot).link_sem.wait(kLinkSemTimeoutMs) == prt::plat::kWaitObject0;
    }
    const int linked_slot = slot;
    // The port, the table entry and the transaction go together under the open lock: a
    // retrying open can take the port only after the bookkeeping is done, so it sets the
    // port up and finds no stale state, and no entry made since for a handle of the same
    // number is taken for this one. With the lock not to be had in time nothing changes:
    // the handle stays open, and override mode stays in force.
    const bool locked = !lookup_timed_out && Lock_Global(slot);
    if (!locked) {
        if (linked) L(linked_slot).link_sem.release();
        Trace_Event(slot, PRT_INTERNAL_ERROR, "PrtCloseDevice  ");
        return PRT_INTERNAL_ERROR;
    }
    if (result == 0) result = Find_Handle_Locked(handle, &slot);  // closed meanwhile?
    if (result == 0) {
        Test_Point("close");
        SlotShared& s = S(slot);
        if (!prt::plat::port_close(handle)) {
            Trace_Event(slot, 0, "CloseHandle     ");
            result = PRT_INTERNAL_ERROR;
        } else {
            std::memset(s.status_record, 0, sizeof s.status_record);
            store(s.prt_por_mark, kMarkClear);
            store(s.rems_por_mark, kMarkClear);
            s.pending_result = 0;
            result = Drop_Handle_Locked(slot, handle);
            // Closing the transaction holder's handle ends its transaction. The owner
            // fields go too: a later handle with the same number is not the holder.
            if (result == 0 && Is_Owner(s, handle)) {
                const bool held = s.trans_held != 0;
                Clear_Transaction(s);
                if (held) L(slot).trans_sem.release();
            }
        }
    }
    Set_Registry_Mode();
    g_proc->global_lock.unlock();
    if (linked) L(linked_slot).link_sem.release();
    Trace_Event(slot, result, "PrtCloseDevice  ");
    return result;
}

}  // extern "C"

}  // namespace prtlink
