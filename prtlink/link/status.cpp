// Device status: the stored record of a unit, or polls until the printer reports one.
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/sync.h"
#include "prtlink/link/link.h"
#include "prtlink/link/rems_attr.h"
#include "prtlink/state/counters.h"
#include "prtlink/state/shared.h"
#include "prtlink/state/slots.h"
#include "prtlink/state/trace.h"

namespace prtlink {
namespace plat = prt::plat;

namespace {

constexpr uint16_t kRecordBytes = 6;

bool link_failure(uint16_t code) { return code == PRT_COMM_ERROR || code == PRT_INTERNAL_ERROR; }

// Hands the unit's record to the caller, zeroes it and settles the fetched status: for the
// print unit no background result is left pending, and either the record a background print
// froze in latched_status (kTransLatched) is the one handed out and the bit goes, or the
// unit's own record is and its mark and kTransErrorDue go. A status that waited behind the
// delivered one becomes the unit's record, its mark kept. The caller holds status_mu.
void deliver_locked(int slot, uint16_t component, uint16_t* record, uint16_t* length) {
    SlotShared& s = S(slot);
    const bool latched = component == kUnitPrint && (load(s.trans_mode) & kTransLatched) != 0;
    const int unit = component == kUnitPrint ? 0 : 1;
    uint16_t* own = s.status_record + 3 * unit;
    uint16_t* from = latched ? s.latched_status : own;
    std::memcpy(record, from, kRecordBytes);
    std::memset(from, 0, kRecordBytes);
    *length = kRecordBytes;
    bool next = false;
    if (!latched && load(s.status_waiting_set[unit]) != 0) {
        std::memcpy(own, s.status_waiting + 3 * unit, kRecordBytes);
        std::memset(s.status_waiting + 3 * unit, 0, kRecordBytes);
        store(s.status_waiting_set[unit], uint16_t{0});
        if (component == kUnitPrint && (load(s.trans_mode) & kTransLatched) == 0) {
            std::memcpy(s.latched_status, own, sizeof s.latched_status);
        }
        next = true;
    }
    if (component == kUnitRems) {
        if (!next) store(s.rems_por_mark, kMarkClear);
        return;
    }
    store(s.pending_result, uint16_t{0});
    if (latched) {
        store(s.trans_mode, static_cast<uint16_t>(load(s.trans_mode) & ~kTransLatched));
    } else {
        if (!next) store(s.prt_por_mark, kMarkClear);
        store(s.trans_mode, static_cast<uint16_t>(load(s.trans_mode) & ~kTransErrorDue));
    }
}

// The link lock for this call: 0, or 1286 when it was not had in time and 1292 when the
// wait failed, with their traces.
uint16_t take_link(int slot) {
    const uint32_t w = L(slot).link_sem.wait(kLinkSemTimeoutMs);
    if (w == plat::kWaitObject0) return 0;
    if (w == plat::kWaitTimeout) {
        Trace_Value(slot, w, "Wait Ack Status ");
        return PRT_COMM_ERROR;
    }
    Trace_Value(slot, w, "Wait Ack Stat_F ");
    Trace_Value(slot, static_cast<uint32_t>(errno), "GetLastError    ");
    return PRT_INTERNAL_ERROR;
}

// The status timer: the time-out runs on the monotonic clock from the start of the call and
// status_timer_expired is set once it has passed, checked between polls with the link lock
// held. The all-ones time-out never expires.
struct StatusTimer {
    uint64_t deadline = 0;
    bool limited = false;
    uint32_t time_out = 0;
    explicit StatusTimer(uint32_t ms) : limited(ms != plat::kInfinite), time_out(ms) {
        deadline = plat::monotonic_ms() + plat::scaled_ms(ms);
    }
    void start(int slot) {
        SlotShared& s = S(slot);
        s.status_timer_args = TimerArgs{static_cast<uint16_t>(slot), time_out};
        s.status_timer_expired = 0;
    }
    bool expired(int slot) {
        if (limited && plat::monotonic_ms() >= deadline) S(slot).status_timer_expired = 1;
        return S(slot).status_timer_expired == 1;
    }
};

// No background print runs: delivers the component's stored record at once, under
// status_mu alone, or polls until the printer reports a status or the time-out passes. The
// mark is judged again under the link lock before each poll: a status another thread's
// exchange stored meanwhile is taken as it is, so no poll of this call replaces one.
uint16_t stored_or_polled(uint32_t handle, int slot, uint16_t component, uint32_t time_out,
                          uint16_t* record, uint16_t* length) {
    SlotShared& s = S(slot);
    StatusTimer timer(time_out);
    auto stored = [&] {
        const uint16_t mark = component == kUnitPrint ? load(s.prt_por_mark) : load(s.rems_por_mark);
        return mark != kMarkClear ||
               (load(s.trans_mode) != kTransWait && link_failure(load(s.pending_result)));
    };
    {
        // A stored record (or a background print's link failure) is handed out at once,
        // without the link lock, which another thread's exchange may hold for long.
        std::lock_guard<std::mutex> lk(L(slot).status_mu);
        if (stored()) {
            const uint16_t pending = load(s.pending_result);
            if (load(s.trans_mode) != kTransWait && link_failure(pending)) {
                store(s.pending_result, uint16_t{0});
                *length = 0;
                return pending;
            }
            deliver_locked(slot, component, record, length);
            return 0;
        }
    }
    uint16_t r = take_link(slot);
    bool locked = r == 0;
    bool polling = false;
    auto stored_now = [&] {
        std::lock_guard<std::mutex> lk(L(slot).status_mu);
        return stored();
    };
    while (locked && !stored_now()) {
        if (!polling) timer.start(slot);
        polling = true;
        store(s.request_state, kRequestStatus);
        r = Poll_Unit(handle, slot, component);
        if (r == 0 && (time_out == 0 || timer.expired(slot))) r = PRT_STATUS_TIMEOUT;
        if (r != 0) break;
        L(slot).link_sem.release();
        plat::sleep_ms(0);
        r = take_link(slot);
        locked = r == 0;
    }
    if (locked) {
        {
            std::lock_guard<std::mutex> lk(L(slot).status_mu);
            const uint16_t pending = load(s.pending_result);
            if (load(s.trans_mode) != kTransWait && link_failure(pending)) {
                store(s.pending_result, uint16_t{0});
                r = pending;
            }
            if (r != PRT_STATUS_TIMEOUT && !link_failure(r)) {
                deliver_locked(slot, component, record, length);
                r = 0;
            }
        }
        // A call that failed after polling leaves 4 behind; one that succeeded, idle.
        if (r == 0 && polling) store(s.request_state, kRequestIdle);
        L(slot).link_sem.release();
    }
    if (r != 0) *length = 0;
    return r;
}

uint16_t device_status(uint32_t handle, int slot, uint16_t component, uint32_t time_out,
                       uint16_t* record, uint16_t* length) {
    SlotShared& s = S(slot);
    SlotLocal& l = L(slot);
    if (record == nullptr || length == nullptr) return PRT_INVALID_PARAMETERS;
    if (*length != kRecordBytes) return PRT_BUFFER_TOO_SMALL;
    if (component == kUnitRems) {
        if (!Has_Rems_Unit(slot)) return PRT_UNSUPPORTED_COMPONENT;
    } else if (component != kUnitPrint) {
        return PRT_INVALID_COMPONENT;
    }
    if (s.slot_state != kSlotInTrans || !Is_Owner(s, handle)) return PRT_ACCESS_DENIED;

    // The mode is read before the idle event, both under status_mu, where a background
    // print's hand-over sets kTransLatched and resets the event: a print seen running is seen
    // with the latch that went with it.
    bool idle;
    uint16_t mode;
    {
        std::lock_guard<std::mutex> lk(l.status_mu);
        mode = load(s.trans_mode);
        idle = l.thread_idle_event.is_set();
    }
    if (mode == kTransWait || idle) {
        return stored_or_polled(handle, slot, component, time_out, record, length);
    }

    // A background print runs: its result, or the record it latched, is what is asked for.
    const bool latched = (mode & kTransLatched) != 0 && component == kUnitPrint;
    const uint32_t w = latched ? plat::kWaitObject0 : l.thread_idle_event.wait(time_out);
    if (w == plat::kWaitObject0) {
        std::lock_guard<std::mutex> lk(l.status_mu);
        const uint16_t pending = load(s.pending_result);
        if (link_failure(pending)) {
            *length = 0;
            store(s.pending_result, uint16_t{0});
            return pending;
        }
        deliver_locked(slot, component, record, length);
        return 0;
    }
    const uint16_t pending = load(s.pending_result);
    *length = 0;
    if (w == plat::kWaitTimeout) return PRT_STATUS_TIMEOUT;
    if (link_failure(pending)) {
        store(s.pending_result, uint16_t{0});
        return pending;
    }
    return PRT_INTERNAL_ERROR;
}

}  // namespace

extern "C" {

PRTLINK_API uint16_t PrtDeviceStatusX(uint32_t handle, uint32_t component_arg, uint32_t time_out,
                                      uint16_t* record, uint16_t* length) {
    if (g_shared == nullptr) return PRT_INTERNAL_ERROR;
    const uint16_t component = static_cast<uint16_t>(component_arg);
    int slot = 0;
    if (const uint16_t found = Find_Handle(handle, &slot); found != 0) {
        const uint16_t result = Not_Found(found, PRT_ACCESS_DENIED);
        Trace_Event(0, result, "PrtDeviceStatus ");
        return result;
    }
    uint16_t result = device_status(handle, slot, component, time_out, record, length);
    result = Send_Rems_Attr(handle, slot, result);
    Trace_Event(slot, result, "PrtDeviceStatus ");
    Counters_Completion(slot, result);
    return result;
}

}  // extern "C"

}  // namespace prtlink
