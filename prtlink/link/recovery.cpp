// Link recovery: the retry ladder around one poll, the break, the link reset.
#include <cstring>

#include "platform/clock.h"
#include "platform/port.h"
#include "prtlink/link/frames.h"
#include "prtlink/link/link.h"
#include "prtlink/link/restore.h"
#include "prtlink/state/counters.h"
#include "prtlink/state/shared.h"
#include "prtlink/state/testpoint.h"
#include "prtlink/state/trace.h"

namespace prtlink {
namespace plat = prt::plat;

bool Has_Rems_Unit(int slot) {
    const SlotShared& s = S(slot);
    return s.prt_model == kModel7325_3 || s.prt_model == kModel40 ||
           (s.prt_model == kModel7395 && (s.unit_ext_status[0] & kPorNoRemsUnit) == 0);
}

void Completion_Taken(int slot) {
    SlotShared& s = S(slot);
    const uint16_t owed = load(s.owed_completions);
    if (owed > 0) store(s.owed_completions, static_cast<uint16_t>(owed - 1));
}

uint16_t Check_Cts(uint32_t handle, int slot) {
    uint32_t lines = 0;
    if (!plat::port_modem_status(handle, &lines)) {
        Trace_Event(slot, 0, "GetCommModemStat");
        return PRT_INTERNAL_ERROR;
    }
    if (lines & plat::kModemCts) return 0;
    Trace_Value(slot, lines, "printer off     ");
    return PRT_COMM_ERROR;
}

namespace {
uint16_t poll_unit(uint32_t handle, int slot, uint16_t unit);

// The print unit's power-on status, now acknowledged: the code page (and the print unit's
// fonts) go to the printer again, and the reset is counted unless the restore failed
// (1297). The restore reads the power-on answer back from rx_frame and leaves it there,
// merged with what the printer reported meanwhile, to be stored again as the unit's record.
uint16_t restore_after_por(uint32_t handle, int slot, uint16_t r) {
    SlotShared& s = S(slot);
    SlotLocal& l = L(slot);
    uint16_t restored = 0;
    if (r != PRT_COMM_ERROR && r != PRT_INTERNAL_ERROR) {
        std::memcpy(l.rx_frame, l.por_frame, kRxFrameSize);
        restored = Restore_Code_Page(handle, l.due_model, l.due_level, slot);
        Store_Status_Counted(slot, kUnitPrint, false);
    }
    if (restored == PRT_CP_TRANSMIT_FAILED) return r == PRT_DEVICE_EXCEPTION ? PRT_CP_TRANSMIT_FAILED : r;
    ++s.prt_por_count;
    // One that the driver's own link reset brought is no power cycle.
    if (Guard_Value(s.resync_active, slot) == 0) Counters_Power_On(slot);
    return r;
}
}  // namespace

uint16_t Poll_Unit(uint32_t handle, int slot, uint16_t unit) {
    uint16_t r = poll_unit(handle, slot, unit);
    SlotLocal& l = L(slot);
    if (l.cp_restore_due) {
        l.cp_restore_due = false;
        r = restore_after_por(handle, slot, r);
    }
    if (l.font_restore_due) {
        l.font_restore_due = false;
        if (r != PRT_COMM_ERROR && r != PRT_INTERNAL_ERROR) Restore_Font(handle, S(slot).prt_model, l.due_rems_level, slot);
    }
    SlotShared& s = S(slot);
    if (s.por_required != 0) {
        // A font the restore could not send: the link reset it asks for comes now, as it
        // would have at this poll's answer.
        Trace_Event(slot, r, "POR_Required    ");
        s.por_required = 0;
        r = Resync_Link(handle, slot, unit, kResyncReset);
        l.status_unit = 0;
    }
    return r;
}

namespace {
// A tag mismatch while a data frame awaits its acknowledgement: the printer did not take
// the frame, and its sender repeats it (the mark tells it so) instead of a resync here.
bool resend_due(SlotShared& s, uint16_t r) {
    if (r != kLinkTagMismatch || load(s.retransmit_mark) != kResendAwaited) return false;
    store(s.retransmit_mark, kResendDue);
    return true;
}

uint16_t poll_unit(uint32_t handle, int slot, uint16_t unit) {
    SlotShared& s = S(slot);
    uint8_t saved = s.echo_bit;
    uint16_t r = Send_Poll(handle, slot, unit);
    if (s.por_required != 0) {
        Trace_Event(slot, r, "POR_Required    ");
        s.por_required = 0;
        r = Resync_Link(handle, slot, unit, kResyncReset);
        L(slot).status_unit = 0;  // r is the reset's outcome, not an answer to this poll
    }
    if (r == kLinkTagMismatch || r == kLinkResyncSeen) {
        if (resend_due(s, r)) return kLinkTagMismatch;
        s.echo_bit = saved;
        r = Send_Poll(handle, slot, unit);
        if (r == kLinkTagMismatch || r == kLinkResyncSeen) {
            if (resend_due(s, r)) return kLinkTagMismatch;
            Trace_Event(slot, r, "resyncORtag     ");
            Resync_Link(handle, slot, unit, kResyncReset);
            return PRT_COMM_ERROR;
        }
    } else if (r == PRT_COMM_ERROR) {
        // The failed exchange has made its plain resync already.
        if (Check_Cts(handle, slot) != 0) {
            Trace_Event(slot, kTraceCtsOff, "CTS OFF         ");
            return PRT_COMM_ERROR;
        }
        Trace_Event(slot, kTraceFirstPollRetry, "RETRY OCCURED 1 ");
        s.echo_bit = saved;
        r = Send_Poll(handle, slot, unit);
        if (r == PRT_COMM_ERROR) {
            Trace_Event(slot, kTraceFirstPollRetry, "RETRY FAILED 1  ");
            Resync_Link(handle, slot, unit, kResyncReset);
            return PRT_COMM_ERROR;
        }
        // The repeat shows a frame not taken (or a resync): judged as a first answer would
        // be, never passed on as if it were a status.
        if (r == kLinkTagMismatch || r == kLinkResyncSeen) {
            if (resend_due(s, r)) return kLinkTagMismatch;
            Trace_Event(slot, r, "resyncORtag     ");
            Resync_Link(handle, slot, unit, kResyncReset);
            return PRT_COMM_ERROR;
        }
    }
    if (r == kLinkAck || r == PRT_INTERNAL_ERROR) return r;
    // A status of the other unit is acknowledged like any; it was stored as that unit's,
    // and this poll's unit has nothing to report.
    const uint16_t from = L(slot).status_unit;
    const bool other_unit = from != 0 && from != unit;

    // A status (or what a repeat left over) is acknowledged by one more poll. A status that
    // answers it (the printer's next, when the acknowledgement went through but its answer
    // was lost) is stored behind the one it follows.
    saved = s.echo_bit;
    L(slot).acknowledging = true;
    uint16_t r2 = Send_Poll(handle, slot, unit);
    if (r2 == PRT_COMM_ERROR) {
        Trace_Event(slot, kTraceAckPollRetry, "RETRY OCCURED 2 ");
        s.echo_bit = saved;
        r2 = Send_Poll(handle, slot, unit);
    }
    L(slot).acknowledging = false;
    if (r2 == PRT_COMM_ERROR) {
        Trace_Event(slot, kTraceAckPollRetry, "RETRY FAILED 2  ");
        Resync_Link(handle, slot, unit, kResyncReset);
        return PRT_COMM_ERROR;
    }
    if (r2 == kLinkAck || r2 == PRT_INTERNAL_ERROR) return other_unit ? kLinkAck : r;
    Trace_Event(slot, r2, "doublestatus    ");
    Resync_Link(handle, slot, unit, kResyncBreak);
    return PRT_COMM_ERROR;
}
}  // namespace

uint16_t Resync_Link(uint32_t handle, int slot, uint16_t unit, uint16_t mode) {
    SlotShared& s = S(slot);
    uint16_t result = 0;
    // The guard records who is resetting: one left by a process killed in the middle of
    // its reset reads as clear.
    const uint32_t active = Guard_Value(s.resync_active, slot);
    if (active != 0) {
        Trace_Event(slot, static_cast<uint16_t>(active), "double resync   ");
        result = PRT_COMM_ERROR;
    } else {
        Guard_Set(s.resync_active, 0xFF);
        Test_Point("link-reset");
        if (g_shared->cts_mode == kCtsHandshake && !plat::port_set_rts(handle, false)) {
            Trace_Event(slot, 0, "EscapeCommFunc 6");
            result = PRT_INTERNAL_ERROR;
        } else if (!plat::port_set_break(handle, true)) {
            Trace_Event(slot, 0, "SetCommBreak    ");
            result = PRT_INTERNAL_ERROR;
        } else {
            plat::sleep_ms(kBreakMs);
            if (!plat::port_set_break(handle, false)) {
                Trace_Event(slot, 0, "ClearCommBreak  ");
                result = PRT_INTERNAL_ERROR;
            } else if (mode == kResyncReset) {
                result = Link_Reset(handle, slot);
                ++s.unit_counters[unit - 1][kCountLinkReset];
                Counters_Unit_Event(slot, unit, kCountLinkReset);
            } else {
                ++s.unit_counters[unit - 1][kCountResync];
                Counters_Unit_Event(slot, unit, kCountResync);
            }
        }
        Guard_Clear(s.resync_active);
    }
    // The line's error flags are cleared here; data a flooding peer sent beyond the port's
    // receive buffer was dropped, which the trace tells.
    uint32_t flags = 0;
    plat::port_take_errors(handle, &flags);
    if (flags & plat::kErrRxOver) Trace_Value(slot, flags, "RX overflow     ");
    return result;
}

uint16_t Link_Reset(uint32_t handle, int slot) {
    SlotShared& s = S(slot);
    const uint16_t saved = s.prt_por_count;
    Build_Short_Frame(s.poll_frame, 0, kCtlLinkReset);
    s.data_tag = 0;
    s.echo_bit = 0;
    s.prt_model = 0;
    s.unit_level[0] = 0;
    // The reset drops whatever the printer still had to complete or to report.
    store(s.owed_completions, uint16_t{0});
    store(s.settle_statuses, uint16_t{0});
    uint32_t written = 0;
    const bool ok = plat::port_write(handle, s.poll_frame, 9, &written);
    Trace_Event(slot, 0, "Link Reset      ");
    if (!ok || written < 9) {
        Trace_Event(slot, kTraceLinkResetWrite, "WriteFile 11    ");
        return PRT_COMM_ERROR;
    }
    uint16_t r = 0;
    for (int n = 1;; ++n) {
        plat::sleep_ms(kPollGapMs);
        r = Poll_Unit(handle, slot, kUnitPrint);
        if (n > kPorPrintPolls) {
            Trace_Event(slot, kTraceNoPorStatus, "POR PRT response");
            return PRT_COMM_ERROR;
        }
        if (r != 0) break;
    }
    if (s.prt_por_count == saved) return r;
    if (Has_Rems_Unit(slot)) {
        for (int m = 1;; ++m) {
            r = Poll_Unit(handle, slot, kUnitRems);
            if (m > kPorRemsPolls) {
                Trace_Event(slot, kTraceNoPorStatus, "POR REMS respons");
                return PRT_COMM_ERROR;
            }
            if (r != 0) return 0;
            plat::sleep_ms(kPollGapMs);
        }
    }
    return 0;
}

}  // namespace prtlink
