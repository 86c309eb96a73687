// Receiving: the poll, the answer with its handshake, the check and the classification.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/port.h"
#include "prtlink/link/frames.h"
#include "prtlink/link/link.h"
#include "prtlink/link/restore.h"
#include "prtlink/link/status_record.h"
#include "prtlink/state/counters.h"
#include "prtlink/state/shared.h"
#include "prtlink/state/testpoint.h"
#include "prtlink/state/trace.h"

namespace prtlink {
namespace plat = prt::plat;

namespace {

// Data bytes of a print-unit status.
constexpr uint16_t kPrintStatusBytes = 5;
// A power-on status: the bit of the print unit's data byte 0 and of the REMS unit's byte 2.
constexpr uint8_t kStatusPowerOn = 0x80;
// A status the print unit held back during a write: the bit of its data byte 1.
constexpr uint8_t kStatusHeld = 0x80;

// Print-unit levels whose interface sends an answer as one block instead of a byte per RTS
// pulse.
constexpr uint8_t kBlockLevelFirst = 0x40;
constexpr uint8_t kBlockLevelLast = 0x4F;

bool block_level(int slot) {
    return S(slot).unit_level[0] >= kBlockLevelFirst && S(slot).unit_level[0] <= kBlockLevelLast;
}

// The DSR wait of the read handshake: modem-status readings from the first, at once, to the
// eighth, kDsrReadings - 1 poll gaps (224 ms) after it. Every reading before the eighth
// tests DSR and ends the wait as soon as it is `want`; the eighth only ends it. Between
// readings the port waits for a change of DSR (the reading after the change is the one that
// decides), one poll gap at most, so that a change the port could not report costs no more
// than the gap. `*reached` tells whether DSR was seen as wanted, `*last_on` what the last
// reading showed.
bool wait_dsr(uint32_t handle, int slot, bool want, bool* reached, bool* last_on) {
    *reached = false;
    const uint64_t first = plat::monotonic_ms();
    const uint64_t last = first + plat::scaled_ms((kDsrReadings - 1) * kPollGapMs);
    const uint32_t gap = plat::scaled_ms(kPollGapMs);
    for (bool final = false;;) {
        uint32_t lines = 0;
        if (!plat::port_modem_status(handle, &lines)) {
            Trace_Event(slot, 0, "GetCommModemStat");
            return false;
        }
        const bool on = (lines & plat::kModemDsr) != 0;
        *last_on = on;
        if (final) return true;
        if (on == want) {
            *reached = true;
            return true;
        }
        const uint64_t until = std::min(last, plat::monotonic_ms() + gap);
        if (!plat::port_wait_modem(handle, plat::kModemDsr, until)) {
            // No wait to be had (the port's own deadline): the gap is slept out instead.
            const uint64_t now = plat::monotonic_ms();
            if (until > now) std::this_thread::sleep_for(std::chrono::milliseconds(until - now));
        }
        final = plat::monotonic_ms() >= last;
    }
}

}  // namespace

uint16_t Purge_Port(uint32_t handle, int slot) {
    if (!plat::port_purge(handle)) {
        Trace_Event(slot, 0, "PurgeComm       ");
        return PRT_INTERNAL_ERROR;
    }
    return 0;
}

uint16_t Send_Poll(uint32_t handle, int slot, uint16_t unit) {
    L(slot).status_unit = 0;
    if (Purge_Port(handle, slot) != 0) return PRT_INTERNAL_ERROR;
    SlotShared& s = S(slot);
    uint8_t control =
        (g_shared->cts_mode == kCtsHandshake && block_level(slot)) ? kCtlPollBlock : kCtlPoll;
    control |= s.echo_bit | s.data_tag;
    Build_Short_Frame(s.poll_frame, static_cast<uint8_t>(unit), control);
    uint32_t written = 0;
    if (!plat::port_write(handle, s.poll_frame, 9, &written) || written < 9) {
        Trace_Event(slot, static_cast<uint16_t>(written), "WriteFile 10    ");
        Resync_Link(handle, slot, unit, kResyncBreak);
        return PRT_COMM_ERROR;
    }
    plat::sleep_ms(0);
    return Read_Response(handle, slot, unit);
}

uint16_t Read_Response(uint32_t handle, int slot, uint16_t unit) {
    uint8_t* rx = L(slot).rx_frame;
    uint16_t r = Read_Link(handle, slot, unit, 7, rx, 0);
    if (r != 0) return r;
    const uint16_t length = static_cast<uint16_t>(rx[3] | (rx[4] << 8));
    if (length > kMaxAnswerLength) {
        // More data than rx_frame holds: refuse it before reading any of it.
        Trace_Event(slot, kTraceBadAnswer, "headerORcrc     ");
        Resync_Link(handle, slot, unit, kResyncBreak);
        return PRT_COMM_ERROR;
    }
    if (length > 4) {
        const uint16_t data = static_cast<uint16_t>(length - 4);
        r = Read_Link(handle, slot, unit, data, rx + 7, 1);
        if (r != 0) return r;
        L(slot).rx_data_length = data;
        // A short status leaves no stale bytes where the decoding looks.
        if (data < 8) std::memset(rx + 7 + data, 0, 8 - data);
        Trace_Bytes(slot, rx + 7, unit == kUnitPrint ? "PRT_UNIT STATUS " : "REMS_UNIT STATUS");
    } else {
        Trace_Event(slot, unit, unit == kUnitPrint ? "POLL ACK PRINTER" : "POLL ACK REMS   ");
    }
    r = Read_Link(handle, slot, unit, 2, rx + kRxCrcOffset, 2);
    if (r != 0) return r;
    r = Check_Response(handle, length, slot, unit);
    if (r == kLinkBadFrame) {
        Trace_Event(slot, kTraceBadAnswer, "headerORcrc     ");
        Resync_Link(handle, slot, unit, kResyncBreak);
        return PRT_COMM_ERROR;
    }
    return r;
}

uint16_t Read_Link(uint32_t handle, int slot, uint16_t unit, uint16_t count, uint8_t* buffer,
                   int phase) {
    const uint16_t cts_mode = g_shared->cts_mode;
    const bool level_block = block_level(slot);
    bool dsr_on = false;
    if (phase == 0 && cts_mode == kCtsHandshake) {
        bool last_on = false;
        if (!wait_dsr(handle, slot, true, &dsr_on, &last_on)) return PRT_INTERNAL_ERROR;
        if (!dsr_on) {
            uint32_t flags = 0;
            if (!plat::port_take_errors(handle, &flags)) {
                Trace_Event(slot, 0, "GetCommMask     ");
                return PRT_INTERNAL_ERROR;
            }
            if (flags == plat::kErrBreak) {
                // The printer asks for a resync: answer with our own break.
                plat::port_set_break(handle, true);
                plat::sleep_ms(kBreakMs);
                plat::port_set_break(handle, false);
                plat::sleep_ms(kBreakMs);
                const uint16_t n = ++S(slot).unit_counters[unit - 1][kCountResync];
                Counters_Unit_Event(slot, unit, kCountResync);
                Trace_Event(slot, n, "RESYNC DETECT   ");
                return kLinkResyncSeen;
            }
            Trace_Value(slot, flags, "wait dsr on     ");
            Resync_Link(handle, slot, unit, kResyncBreak);
            return PRT_COMM_ERROR;
        }
    }
    if (dsr_on && level_block && !plat::port_set_rts(handle, true)) {
        Trace_Event(slot, 0, "EscapeCommFunc 1");
        return PRT_INTERNAL_ERROR;
    }
    if (cts_mode == kCtsRtsOn || level_block) {
        uint32_t got = 0;
        if (count > 0 && (!plat::port_read(handle, buffer, count, &got) || got < count)) {
            Trace_Value(slot, got, "ReadFile  1     ");
            if (cts_mode == kCtsHandshake) plat::port_set_rts(handle, false);
            Resync_Link(handle, slot, unit, kResyncBreak);
            return PRT_COMM_ERROR;
        }
    } else {
        for (uint16_t i = 0; i < count; ++i) {
            if (!plat::port_set_rts(handle, true)) {
                Trace_Event(slot, 0, "EscapeCommFunc 3");
                return PRT_INTERNAL_ERROR;
            }
            uint32_t got = 0;
            if (!plat::port_read(handle, buffer + i, 1, &got) || got < 1) {
                Trace_Value(slot, got, "ReadFile  2     ");
                plat::port_set_rts(handle, false);
                Resync_Link(handle, slot, unit, kResyncBreak);
                return PRT_COMM_ERROR;
            }
            if (!plat::port_set_rts(handle, false)) {
                Trace_Event(slot, 0, "EscapeCommFunc 2");
                return PRT_INTERNAL_ERROR;
            }
        }
    }
    if (phase == 2 && cts_mode == kCtsHandshake) {
        if (!level_block) {
            if (!plat::port_set_rts(handle, true)) {
                Trace_Event(slot, 0, "EscapeCommFunc 4");
                return PRT_INTERNAL_ERROR;
            }
            bool off = false, last_on = false;
            if (!wait_dsr(handle, slot, false, &off, &last_on)) return PRT_INTERNAL_ERROR;
            if (!off && last_on) Trace_Event(slot, kTraceDsrStillOn, "wait dsr off    ");
        }
        if (!plat::port_set_rts(handle, false)) {
            Trace_Event(slot, 0, "EscapeCommFunc 5");
            return PRT_INTERNAL_ERROR;
        }
    }
    return 0;
}

namespace {

// Whether a status of `unit` being stored waits behind an earlier status of the unit that
// is stored and unfetched. Inside a write and a transaction start each answer replaces the
// one before it, except one that answers the poll acknowledging the earlier status
// (`answers_ack`): that exchange fails, and the earlier status is reported by no code of its
// own. The caller holds status_mu.
bool waits_behind_locked(int slot, uint16_t unit, bool answers_ack) {
    SlotShared& s = S(slot);
    const uint16_t mark = unit == kUnitPrint ? load(s.prt_por_mark) : load(s.rems_por_mark);
    const uint16_t* rec = s.status_record + (unit == kUnitPrint ? 0 : 3);
    const uint16_t state = load(s.request_state);
    const bool writing =
        (state == kRequestSegment || state == kRequestLast || L(slot).starting) && !answers_ack;
    return mark == kMarkStored && !writing && (rec[0] != 0 || rec[1] != 0) &&
           Guard_Value(s.collect_active, slot) == 0;
}

// Classifies a status answer of `unit` and stores it (the steps after the frame checks).
uint16_t classify_status(uint32_t handle, int slot, uint16_t unit) {
    SlotShared& s = S(slot);
    uint8_t* d = L(slot).rx_frame + 7;
    uint16_t r = kStatusClean;
    // The first status after the acknowledging poll went out is its answer. Kept here until
    // the store: the collection of parts below makes exchanges of its own.
    const bool answers_ack = L(slot).acknowledging;
    L(slot).acknowledging = false;
    if (unit == kUnitPrint) {
        // The parts of a multi-part answer are data, whatever their first byte: never a
        // power-on status.
        if (Guard_Value(s.collect_active, slot) != 0) return PRT_STATUS_AVAILABLE;
        if (d[0] & kStatusPowerOn) {
            // A printer that started again completes nothing it had before.
            store(s.owed_completions, uint16_t{0});
            if (d[1] & 0x10) {
                r = PRT_DEVICE_ERROR;
            } else {
                // The restore, and the count of the power-on reset, follow in Poll_Unit once
                // this status is acknowledged.
                SlotLocal& l = L(slot);
                l.cp_restore_due = true;
                l.due_model = d[2];
                l.due_level = d[4];
                std::memcpy(l.por_frame, l.rx_frame, kRxFrameSize);
                r = PRT_DEVICE_EXCEPTION;
            }
            L(slot).answers_ack = answers_ack;
            Store_Status(slot, unit);
            return r;
        }
        if ((s.prt_model == kModel7395 || s.prt_model == kModel7325Op) && (d[2] & 0x01)) {
            uint8_t saved[5];
            std::memcpy(saved, d, 5);
            Guard_Set(s.collect_active, 1);
            // Whether all parts came is kept for the read that asked for them.
            L(slot).collect_result = Collect_Data(handle, slot);
            Guard_Clear(s.collect_active);
            std::memcpy(d, saved, 5);
        }
        const bool old_model = s.prt_model == kModel7315 || s.prt_model == kModel40;
        if (d[1] & (old_model ? 0x1E : 0x1F)) r = PRT_DEVICE_ERROR;
        else if (d[2] & 0xE0) r = PRT_DEVICE_ERROR;
        else if (d[0] & 0x07) r = PRT_DEVICE_EXCEPTION;
        else if (d[1] & 0x20) r = PRT_DEVICE_EXCEPTION;
        else if (d[0] & 0x78) r = PRT_STATUS_AVAILABLE;
        else if (d[2] & 0x1E) r = PRT_STATUS_AVAILABLE;
        else if (old_model && (d[1] & 0x01)) r = PRT_STATUS_AVAILABLE;
    } else {
        const uint8_t q2 = d[2], q3 = d[3], q4 = d[4];
        if (q2 & kStatusPowerOn) {
            if (q3 & 0x10) {
                r = PRT_DEVICE_ERROR;
            } else {
                // The fonts follow in Poll_Unit once this status is acknowledged.
                SlotLocal& l = L(slot);
                l.font_restore_due = true;
                l.due_rems_level = d[6];
                store(s.rems_por_flag, kRemsAttrDue);
                r = PRT_DEVICE_EXCEPTION;
            }
        } else if ((q3 & 0x1C) || q4 != 0) {
            r = PRT_DEVICE_ERROR;
        } else if (q3 & 0x03) {
            r = PRT_DEVICE_EXCEPTION;
        } else if ((q2 & 0x07) || (q3 & 0x60)) {
            r = PRT_STATUS_AVAILABLE;
        }
    }
    L(slot).answers_ack = answers_ack;
    Store_Status(slot, unit);
    return r;
}

}  // namespace

uint16_t Check_Response(uint32_t handle, uint16_t length, int slot, uint16_t unit) {
    SlotLocal& l = L(slot);
    uint8_t* rx = l.rx_frame;
    SlotShared& s = S(slot);
    if (!Frame_Ok(rx, length, rx + kRxCrcOffset)) return kLinkBadFrame;
    const uint8_t control = rx[6];
    // A REMS status that a status call's poll read, not yet taken: the printer repeats it to
    // the REMS unit's next poll.
    if (length > 4 && unit == kUnitRems && load(s.request_state) == kRequestStatus)
        Test_Point("rems-status");
    s.echo_bit = control & kEchoBit;
    s.buffer_ready = control & kRoomBit;
    if (length <= 4) {
        if ((control & kTagBit) == s.data_tag) return kLinkAck;
        const uint16_t n = ++s.unit_counters[unit - 1][kCountResync];
        Counters_Unit_Event(slot, unit, kCountResync);
        Trace_Event(slot, n, "TAG UNMATCH     ");
        return kLinkTagMismatch;
    }
    s.data_tag = control & kTagBit;
    // An answer is the polled unit's, whatever its unit byte says (firmware need not fill
    // it). The one answer that cannot be the print unit's is a status longer than its five
    // bytes: on a printer with a REMS unit, that is the REMS unit's.
    const bool too_long = unit == kUnitPrint && length - 4 > kPrintStatusBytes;
    const uint16_t from = too_long && Has_Rems_Unit(slot) ? kUnitRems : unit;
    const bool part = from == kUnitPrint && Guard_Value(s.collect_active, slot) != 0;
    const bool held = from == kUnitPrint && !part && (rx[8] & kStatusHeld) != 0;
    const uint16_t r = classify_status(handle, slot, from);
    // A completion of the print unit is counted off the debts as it arrives, before anything
    // else happens to it; one held back with nothing in it is no completion.
    if (from == kUnitPrint && !part && !held && r == kStatusClean) Completion_Taken(slot);
    // Set after the restores and collections the answer caused, which exchange themselves.
    l.status_unit = from;
    l.status_held = held;
    // A completion awaited by a write, read and not yet acknowledged.
    if (from == kUnitPrint && load(s.request_state) == kRequestLast) Test_Point("completion-ack");
    return r;
}

void Store_Status(int slot, uint16_t unit) { Store_Status_Counted(slot, unit, true); }

void Store_Status_Counted(int slot, uint16_t unit, bool count) {
    SlotShared& s = S(slot);
    SlotLocal& l = L(slot);
    // The mark, the record and the waiting record change in one step for a status call,
    // which hands out the record at once when it finds the mark set. A status stored again
    // (count false) keeps its place and the mark as they are.
    std::lock_guard<std::mutex> lk(l.status_mu);
    uint8_t* d = l.rx_frame + 7;
    const bool waits = count && waits_behind_locked(slot, unit, l.answers_ack);
    l.answers_ack = false;
    if (count) store(unit == kUnitPrint ? s.prt_por_mark : s.rems_por_mark, kMarkStored);
    s.status_flag_10 = 0;
    uint16_t* rec;
    if (waits) {
        // Keeps the earlier, unfetched record; a third status replaces the waiting one.
        Trace_Event(slot, unit, "status waits    ");
        store(s.status_waiting_set[unit - 1], uint16_t{1});
    }
    if (unit == kUnitPrint) {
        if (d[0] & kStatusPowerOn) {
            s.unit_ext_status[0] = static_cast<uint16_t>(d[0] | (d[1] << 8));
            s.prt_features = d[3];
            s.unit_level[0] = d[4];
            s.prt_model = d[2];
            d[2] = d[3] = d[4] = 0;
        }
        rec = waits ? s.status_waiting : s.status_record;
        Build_Print_Record(d, s.prt_model, rec);
        if (d[1] & 0x10) s.status_flag_10 = 1;
        if (count) Counters_Status(slot, rec);
        if (!waits && (load(s.trans_mode) & kTransLatched) == 0) {
            std::memcpy(s.latched_status, rec, sizeof s.latched_status);
        }
    } else {
        if (d[2] & kStatusPowerOn) {
            s.unit_ext_status[1] = static_cast<uint16_t>(d[2] | (d[3] << 8));
            s.rems_features = d[5];
            s.unit_level[1] = d[6];
            d[4] = d[5] = d[6] = d[7] = 0;
        }
        rec = (waits ? s.status_waiting : s.status_record) + 3;
        Build_Rems_Record(d, rec);
        if (d[3] & 0x10) s.status_flag_10 = 1;
    }
    if (count && rec[1] != 0) {
        ++s.unit_counters[unit - 1][(rec[0] & 0x80) ? kCountErrorPor : kCountError];
        Counters_Unit_Event(slot, unit, (rec[0] & 0x80) ? kCountErrorPor : kCountError);
    }
    if (unit == kUnitPrint && load(s.request_state) != kRequestLast) std::memset(d, 0, 5);
}

namespace {
// Polls until the printer answers with something other than a plain acknowledgement, for
// at most kCollectMaxPolls polls a part, kPollGapMs apart: a slow printer gets the same
// time for each part, whatever the parts before it took.
uint16_t poll_for_part(uint32_t handle, int slot) {
    uint16_t r = 0;
    for (int polls = 0; r == 0 && polls < kCollectMaxPolls; ++polls) {
        if (polls > 0) plat::sleep_ms(kPollGapMs);
        r = Poll_Unit(handle, slot, kUnitPrint);
    }
    return r == 0 ? PRT_COMM_ERROR : r;
}
}  // namespace

uint16_t Collect_Data(uint32_t handle, int slot) {
    SlotShared& s = S(slot);
    uint8_t* buf = s.collect_buf;
    const uint8_t* d = L(slot).rx_frame + 7;
    constexpr int kRoom = static_cast<int>(sizeof s.collect_buf) - 1;
    buf[0] = 0;
    Test_Point("collect");
    uint16_t r = poll_for_part(handle, slot);
    if (r != PRT_STATUS_AVAILABLE) return r;
    // The announced count may exceed the buffer: every part is still taken from the
    // printer, but only what fits is kept, and the count byte tells what was kept.
    const int announced = d[0];
    int stored = 0;
    auto keep = [&](const uint8_t* from, int n) {
        for (int i = 0; i < n && stored < kRoom; ++i) buf[1 + stored++] = from[i];
    };
    uint8_t part[5];
    std::memcpy(part, d, 5);
    part[1] &= 0x7F;
    keep(part + 1, announced < 4 ? announced : 4);
    int remaining = announced - 4;
    while (remaining > 0) {
        r = poll_for_part(handle, slot);
        if (r != PRT_STATUS_AVAILABLE) {
            buf[0] = static_cast<uint8_t>(stored);
            return r;
        }
        std::memcpy(part, d, 5);
        part[1] &= 0x7F;
        keep(part, remaining < 5 ? remaining : 5);
        remaining -= 5;
    }
    buf[0] = static_cast<uint8_t>(stored);
    return r;
}

}  // namespace prtlink
