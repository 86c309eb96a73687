// Device status: the stored record of a unit, or polls until the printer reports one.
#include <cerrno>
#include <cstring>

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

// Hands the unit's record to the caller and zeroes it. For the print unit, a status that a
// background print reported as 1290 was frozen in latched_status and is the one handed out.
void deliver(int slot, uint16_t component, uint16_t* record, uint16_t* length) {
    SlotShared& s = S(slot);
    uint16_t* from;
    if (component == kUnitPrint && (load(s.trans_mode) & 0x80) != 0) from = s.latched_status;
    else from = s.status_record + (component == kUnitPrint ? 0 : 3);
    std::memcpy(record, from, kRecordBytes);
    std::memset(from, 0, kRecordBytes);
    *length = kRecordBytes;
}

// The status timer: the time-out runs on the monotonic clock and status_timer_expired is
// set once it has passed, checked between polls. The all-ones time-out never expires.
struct StatusTimer {
    uint64_t deadline = 0;
    bool limited = false;
    void start(int slot, uint32_t time_out) {
        SlotShared& s = S(slot);
        s.status_timer_args = TimerArgs{static_cast<uint16_t>(slot), time_out};
        s.status_timer_expired = 0;
        limited = time_out != plat::kInfinite;
        deadline = plat::monotonic_ms() + plat::scaled_ms(time_out);
    }
    bool expired(int slot) {
        if (limited && plat::monotonic_ms() >= deadline) S(slot).status_timer_expired = 1;
        return S(slot).status_timer_expired == 1;
    }
};

// Polls the unit until it reports a status or the time-out passes.
uint16_t poll_for_status(uint32_t handle, int slot, uint16_t component, uint32_t time_out) {
    SlotShared& s = S(slot);
    store(s.request_state, uint16_t{4});
    StatusTimer timer;
    timer.start(slot, time_out);
    uint16_t r = 0;
    do {
        const uint32_t w = L(slot).link_sem.wait(kLinkSemTimeoutMs);
        if (w == plat::kWaitObject0) {
            r = Poll_Unit(handle, slot, component);
            L(slot).link_sem.release();
            if (time_out == 0) {
                if (r == 0) r = PRT_STATUS_TIMEOUT;
                break;
            }
            if (r == 0 && timer.expired(slot)) r = PRT_STATUS_TIMEOUT;
        } else if (w == plat::kWaitTimeout) {
            Trace_Value(slot, w, "Wait Ack Status ");
            r = PRT_COMM_ERROR;
        } else {
            Trace_Value(slot, w, "Wait Ack Stat_F ");
            Trace_Value(slot, static_cast<uint32_t>(errno), "GetLastError    ");
            r = PRT_INTERNAL_ERROR;
        }
        plat::sleep_ms(0);
    } while (r == 0);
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

    const bool idle = l.thread_idle_event.is_set();
    const uint16_t mode = load(s.trans_mode);
    if (mode != 0 && !idle) {
        // A background print runs: its result, or the record it latched, is what is asked for.
        uint32_t w = plat::kWaitObject0;
        if (!((mode & 0x80) != 0 && component == kUnitPrint)) w = l.thread_idle_event.wait(time_out);
        const uint16_t pending = load(s.pending_result);
        if (w == plat::kWaitObject0) {
            if (link_failure(pending)) {
                *length = 0;
                store(s.pending_result, uint16_t{0});
                return pending;
            }
            deliver(slot, component, record, length);
            return 0;
        }
        *length = 0;
        if (w == plat::kWaitTimeout) return PRT_STATUS_TIMEOUT;
        if (link_failure(pending)) {
            store(s.pending_result, uint16_t{0});
            return pending;
        }
        return PRT_INTERNAL_ERROR;
    }

    const uint16_t mark = component == kUnitPrint ? s.prt_por_mark : s.rems_por_mark;
    uint16_t r = 0;
    if (mark == 0 && !(mode != 0 && link_failure(load(s.pending_result)))) {
        r = poll_for_status(handle, slot, component, time_out);
    }
    const uint16_t pending = load(s.pending_result);
    if (load(s.trans_mode) != 0 && link_failure(pending)) {
        store(s.pending_result, uint16_t{0});
        r = pending;
    }
    if (r == PRT_STATUS_TIMEOUT || link_failure(r)) {
        *length = 0;
        return r;
    }
    deliver(slot, component, record, length);
    return 0;
}

}  // namespace

extern "C" {

PRTLINK_API uint16_t PrtDeviceStatusX(uint32_t handle, uint32_t component_arg, uint32_t time_out,
                                      uint16_t* record, uint16_t* length) {
    if (g_shared == nullptr) return PRT_INTERNAL_ERROR;
    const uint16_t component = static_cast<uint16_t>(component_arg);
    int slot = 0;
    if (Find_Handle(handle, &slot) != 0) {
        Trace_Event(0, PRT_ACCESS_DENIED, "PrtDeviceStatus ");
        return PRT_ACCESS_DENIED;
    }
    uint16_t result = device_status(handle, slot, component, time_out, record, length);
    if (result == 0) {
        SlotShared& s = S(slot);
        store(s.request_state, uint16_t{1});
        if (component == kUnitPrint) {
            store(s.pending_result, uint16_t{0});
            const uint16_t mode = load(s.trans_mode);
            if (mode & 0x80) {
                store(s.trans_mode, static_cast<uint16_t>(mode & ~0x80u));
            } else {
                s.prt_por_mark = 0;
                store(s.trans_mode, static_cast<uint16_t>(mode & ~0x40u));
            }
        } else {
            s.rems_por_mark = 0;
        }
    }
    result = Send_Rems_Attr(handle, slot, result);
    Trace_Event(slot, result, "PrtDeviceStatus ");
    Counters_Completion(slot, result);
    return result;
}

}  // extern "C"

}  // namespace prtlink
