// Transactions: holding a printer for one handle, and checking the printer at the start.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/port.h"
#include "prtlink/codepage/codepage.h"
#include "prtlink/core/trans.h"
#include "prtlink/link/link.h"
#include "prtlink/link/rems_attr.h"
#include "prtlink/state/counters.h"
#include "prtlink/state/shared.h"
#include "prtlink/state/slots.h"
#include "prtlink/state/testpoint.h"
#include "prtlink/state/trace.h"

namespace prtlink {
namespace plat = prt::plat;

namespace {
int rank(uint16_t code) {
    switch (code) {
        case 0: return 0;
        case PRT_STATUS_AVAILABLE: return 1;
        case PRT_DEVICE_EXCEPTION: return 2;
        case PRT_DEVICE_ERROR: return 3;
        default: return -1;
    }
}
}  // namespace

uint16_t Pick_Code(uint16_t a, uint16_t b) {
    const int ra = rank(a), rb = rank(b);
    if (ra >= 0 && rb >= 0) return rb > ra ? b : a;
    if (ra < 0) return a;
    return b;
}

uint16_t Check_Owner(uint32_t handle, int* slot) {
    if (const uint16_t found = Find_Handle(handle, slot); found != 0) {
        return Not_Found(found, PRT_ACCESS_DENIED);
    }
    const SlotShared& s = S(*slot);
    if (s.slot_state != kSlotInTrans || !Is_Owner(s, handle)) return PRT_ACCESS_DENIED;
    return 0;
}

namespace {

// Polls of the REMS unit that settle what a dead holder left; a unit that keeps reporting
// beyond them is left to its own calls.
constexpr int kSettlePolls = 4;

bool is_status(uint16_t r) {
    return r == kStatusClean || r == PRT_DEVICE_ERROR || r == PRT_DEVICE_EXCEPTION ||
           r == PRT_STATUS_AVAILABLE;
}

// A holder that died may have left statuses unacknowledged, which the printer repeats: the
// one that answered this start's poll of the print unit (`r`), and what the REMS unit still
// has. They were that holder's: each is taken and dropped (record and mark cleared), so that
// this holder's first write prints. A power-on status of the REMS unit is absorbed as the
// power-on handling absorbs it. Returns what is left of `r`, or a link failure.
uint16_t settle_dead_holder(uint32_t handle, int slot, uint16_t r) {
    SlotShared& s = S(slot);
    if (is_status(r)) {
        Trace_Event(slot, r, "settled status  ");
        std::fill_n(s.status_record, 3, uint16_t{0});
        store(s.prt_por_mark, kMarkClear);
        r = 0;
    }
    if (Has_Rems_Unit(slot)) {
        for (int n = 0; n < kSettlePolls; ++n) {
            const uint16_t flag_before = load(s.rems_por_flag);
            const uint16_t r3 = Poll_Unit(handle, slot, kUnitRems);
            if (r3 == PRT_COMM_ERROR || r3 == PRT_INTERNAL_ERROR) return r3;
            if (!is_status(r3)) break;
            if (flag_before == 0 && load(s.rems_por_flag) == kRemsAttrDue) {
                store(s.rems_por_mark, kMarkSettled);  // attributes again at the end of the start
                continue;
            }
            Trace_Event(slot, r3, "settled status  ");
            std::fill_n(s.status_record + 3, 3, uint16_t{0});
            store(s.rems_por_mark, kMarkClear);
        }
    }
    store(s.settle_statuses, uint16_t{0});
    return r;
}

// Polls of the transaction start: finds out whether the printer was reset.
uint16_t check_printer(uint32_t handle, int slot, uint16_t count_before) {
    SlotShared& s = S(slot);
    const uint16_t rems_flag_before = load(s.rems_por_flag);
    uint16_t r = Poll_Unit(handle, slot, kUnitPrint);
    const uint16_t now = s.prt_por_count;
    // The REMS unit's power-on status, repeated to this poll after its own answer was lost:
    // absorbed as the power-on handling below absorbs it (fonts now, attributes at the end
    // of the start), not left pending.
    if (rems_flag_before == 0 && load(s.rems_por_flag) == kRemsAttrDue) {
        store(s.rems_por_mark, kMarkSettled);
    }
    if (now == 0 && r != PRT_COMM_ERROR) {
        // The printer's power-on status was never seen: make it report one.
        const uint16_t r2 = Resync_Link(handle, slot, kUnitPrint, kResyncReset);
        if (r2 == 0) {
            store(s.prt_por_mark, kMarkSettled);
            store(s.rems_por_mark, kMarkSettled);
            return PRT_POR_WITHOUT_STATUS;
        }
        return r2 == PRT_CP_TRANSMIT_FAILED ? PRT_CP_TRANSMIT_FAILED : PRT_NO_POR_STATUS;
    }
    const bool reset_now = (r == PRT_DEVICE_EXCEPTION || r == PRT_COMM_ERROR) && now != count_before;
    if (reset_now) {
        store(s.settle_statuses, uint16_t{0});  // the printer started again: nothing is left
    } else if (load(s.settle_statuses) != 0 && r != PRT_COMM_ERROR && r != PRT_INTERNAL_ERROR) {
        r = settle_dead_holder(handle, slot, r);
    }
    if (r == 0) return 0;
    if (r == kStatusClean) {
        // A status that reports nothing, typically the completion of a write of an earlier
        // holder (one killed while it waited for it): settled like a clean completion, so
        // that it keeps no write of this transaction waiting for its collection.
        store(s.prt_por_mark, kMarkSettled);
        return 0;
    }
    if (!((r == PRT_DEVICE_EXCEPTION || r == PRT_COMM_ERROR) && now != count_before)) return r;
    // Reset during this poll.
    uint16_t r3 = 0;
    if (Has_Rems_Unit(slot)) {
        plat::sleep_ms(kPollGapMs);
        r3 = Poll_Unit(handle, slot, kUnitRems);
        if (load(s.rems_por_flag) == kRemsAttrDue) {
            store(s.rems_por_mark, kMarkSettled);
            r3 = 0;
        }
    }
    // A REMS answer that reports nothing (238) is no finding: the print unit decides.
    if (r3 != 0 && r3 != kStatusClean) return r3;
    const uint16_t r4 = Poll_Unit(handle, slot, kUnitPrint);
    if (r4 == 0) {
        store(s.prt_por_mark, kMarkSettled);
        return PRT_POR_WITHOUT_STATUS;
    }
    if (r4 == PRT_STATUS_AVAILABLE || r4 == kStatusClean) {
        s.status_record[0] |= 0x0080;  // the POR bit of the print record
        return PRT_DEVICE_EXCEPTION;
    }
    return r4;
}

}  // namespace

extern "C" {

PRTLINK_API uint16_t PrtBeginTransX(uint32_t handle, uint32_t mode_arg) {
    if (g_shared == nullptr) return PRT_INTERNAL_ERROR;
    const uint16_t mode = static_cast<uint16_t>(mode_arg);
    int slot = 0;
    uint16_t result = Find_Handle(handle, &slot);
    if (result != 0) {
        Trace_Event(0, result, "PrtBeginTrans   ");
        return result;
    }
    SlotShared& s = S(slot);
    if (mode != kTransWait && mode != kTransBackground) {
        result = PRT_INVALID_PARAMETERS;
    } else {
        const uint16_t count_before = s.prt_por_count;
        const uint16_t configured_cp = Read_Config(static_cast<uint16_t>(slot + 1), kCfgCodePage);
        const uint32_t w = L(slot).trans_sem.wait(0);
        if (w == plat::kWaitTimeout) {
            result = PRT_ACCESS_DENIED;
        } else if (w == plat::kWaitFailed) {
            Trace_Value(slot, 0xFFFFFFFFu, "Wait4SingleObj_F");
            Trace_Value(slot, static_cast<uint32_t>(errno), "GetLastError    ");
            result = PRT_INTERNAL_ERROR;
        } else if (w != plat::kWaitObject0) {
            Trace_Value(slot, w, "Wait4SingleObj  ");
            result = PRT_INTERNAL_ERROR;
        } else if (!Lock_Global(slot)) {
            // The REMS attributes are not tried either: that would wait for the lock again.
            L(slot).trans_sem.release();
            Trace_Event(slot, PRT_INTERNAL_ERROR, "PrtBeginTrans   ");
            return PRT_INTERNAL_ERROR;
        } else {
            // The owner fields are written under the open lock, where a close of the
            // handle by another thread makes its check: the handle must still be open.
            if (Find_Handle_Locked(handle, &slot) != 0) {
                g_proc->global_lock.unlock();
                L(slot).trans_sem.release();
                Trace_Event(slot, PRT_INVALID_HANDLE, "PrtBeginTrans   ");
                return PRT_INVALID_HANDLE;
            }
            s.slot_state = kSlotInTrans;
            if (count_before == 0) {
                s.cp_state = 0;
                s.cur_code_page = configured_cp;
            }
            s.cp_check = kCpCheckDue;
            store(s.trans_mode, mode);
            Set_Owner(s, handle);
            s.trans_held = 1;
            g_proc->global_lock.unlock();
            // The start's exchanges hold the link lock like every other exchange, so that a
            // close or an end by another thread of the process waits until they are done.
            const bool linked = L(slot).link_sem.wait(kLinkSemTimeoutMs) == plat::kWaitObject0;
            if (!linked) Trace_Value(slot, plat::kWaitTimeout, "Begin link wait ");
            L(slot).starting = true;
            result = check_printer(handle, slot, count_before);
            L(slot).starting = false;
            if (result == PRT_COMM_ERROR || result == PRT_INTERNAL_ERROR) {
                // Not kept: the semaphore goes back, the owner fields stay (see End). With
                // the open lock not to be had in time, the transaction stays held and its
                // end gives it back.
                if (Lock_Global(slot)) {
                    const bool held = Is_Owner(s, handle) && s.trans_held != 0;
                    if (held) s.trans_held = 0;
                    g_proc->global_lock.unlock();
                    if (held) L(slot).trans_sem.release();
                }
            } else if ((result == 0 || result == PRT_STATUS_AVAILABLE) &&
                       s.cp_check == kCpCheckDue) {
                const uint16_t cp = Load_Code_Page(configured_cp, 1, false, handle, s.prt_model,
                                                   s.unit_level[0], slot);
                result = Pick_Code(result, cp);
            }
            if (linked) L(slot).link_sem.release();
        }
    }
    result = Send_Rems_Attr(handle, slot, result);
    Trace_Event(slot, result, "PrtBeginTrans   ");
    Counters_Completion(slot, result);
    return result;
}

PRTLINK_API uint16_t PrtEndTransX(uint32_t handle) {
    if (g_shared == nullptr) return PRT_INTERNAL_ERROR;
    int slot = 0;
    // A background print of the transaction ends first, so that its outcome does not land
    // in the next transaction; it is waited for without any lock held.
    bool linked = false;
    const uint16_t found = Find_Handle(handle, &slot);
    if (found == 0) {
        L(slot).thread_idle_event.wait(plat::kInfinite);
        // An exchange of another thread (a start, a status poll) ends before the fields go.
        linked = L(slot).link_sem.wait(kLinkSemTimeoutMs) == plat::kWaitObject0;
    }
    const bool locked = found != PRT_INTERNAL_ERROR && Lock_Global(slot);
    uint16_t result = locked ? Find_Handle_Locked(handle, &slot) : PRT_INTERNAL_ERROR;
    if (result == 0) {
        SlotShared& s = S(slot);
        if (!Is_Owner(s, handle)) {
            result = PRT_ACCESS_DENIED;
        } else {
            // The fields are cleared before the semaphore goes back: a begin that takes it
            // at once writes its own ownership after ours is gone, never before. After a
            // start that failed with 1286 or 1292 the semaphore is back already.
            const bool held = s.trans_held != 0;
            Clear_Transaction(s);
            s.slot_state = kSlotOpen;
            Test_Point("end-release");
            if (held && !L(slot).trans_sem.release()) {
                Trace_Event(slot, 0, "ReleaseSemaphore");
                result = PRT_INTERNAL_ERROR;
            }
        }
    }
    if (locked) g_proc->global_lock.unlock();
    if (linked) L(slot).link_sem.release();
    Trace_Event(slot, result, "PrtEndTrans     ");
    return result;
}

}  // extern "C"

}  // namespace prtlink
