// The send side: PrtWriteDeviceX and the routines that put data frames on the line.
#include "prtlink/link/send.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/port.h"
#include "platform/sync.h"
#include "prtlink/link/background.h"
#include "prtlink/link/frames.h"
#include "prtlink/link/link.h"
#include "prtlink/link/rems_attr.h"
#include "prtlink/state/counters.h"
#include "prtlink/state/shared.h"
#include "prtlink/state/slots.h"
#include "prtlink/state/testpoint.h"
#include "prtlink/state/trace.h"

namespace prtlink {
namespace plat = prt::plat;

SendLimits g_send_limits;

namespace {

constexpr uint16_t kDataCrcOffset = 263;
// Polls before a print write that take the completions owed to earlier writes.
constexpr int kOwedPolls = 4;

// Writes `count` bytes; true when all went out. `*call_ok` tells whether the write call
// itself succeeded (it may have, and written fewer bytes).
bool write_all(uint32_t handle, const uint8_t* bytes, uint32_t count, bool* call_ok = nullptr) {
    uint32_t written = 0;
    const bool ok = plat::port_write(handle, bytes, count, &written);
    if (call_ok != nullptr) *call_ok = ok;
    return ok && written == count;
}

// How a data frame is traced: its data, where a test may stop the writer with the frame on
// the line and not its CRC, and the record of a frame or CRC write that fell short: an
// event with its code, or for a REMS frame a value, the write call's own result (0 when it
// failed, 1 when it wrote fewer bytes).
struct FrameTrace {
    const TraceTag* data_tag;
    bool data_frame_stop;  // the "data-frame" test point
    bool call_result;      // a failed write is traced as the call's result, not a code
    TraceCode frame_code;
    const TraceTag* frame_tag;
    TraceCode crc_code;
    const TraceTag* crc_tag;
};

constexpr FrameTrace kMiddleFrame = {.data_tag = &"WRITE DATA F/M  ",
                                     .data_frame_stop = true,
                                     .call_result = false,
                                     .frame_code = kTraceFrameWrite,
                                     .frame_tag = &"WriteFile 2     ",
                                     .crc_code = kTraceFrameWrite,
                                     .crc_tag = &"WriteFile 1     "};
constexpr FrameTrace kLastFrame = {.data_tag = &"WRITE DATA LAST ",
                                   .data_frame_stop = false,
                                   .call_result = false,
                                   .frame_code = kTraceLastFrameWrite,
                                   .frame_tag = &"WriteFile 4     ",
                                   .crc_code = kTraceLastCrcWrite,
                                   .crc_tag = &"WriteFile 3     "};
constexpr FrameTrace kRemsFrame = {.data_tag = &"REMS DATA LAST  ",
                                   .data_frame_stop = false,
                                   .call_result = true,
                                   .frame_code = {},
                                   .frame_tag = &"WriteFile 6     ",
                                   .crc_code = {},
                                   .crc_tag = &"WriteFile 5     "};

// Builds the next data frame of `count` bytes in tx_frame with a new sequence bit, and
// keeps its copy for a re-send.
void build_frame(int slot, uint16_t unit, uint8_t kind, const uint8_t* data, uint16_t count) {
    SlotShared& s = S(slot);
    s.data_tag ^= kTagBit;
    const uint8_t control = static_cast<uint8_t>(kind | s.echo_bit | s.data_tag);
    Build_Data_Frame(s.tx_frame, static_cast<uint8_t>(unit), control, data, count);
    std::memcpy(s.tx_copy, s.tx_frame, kTxFrameSize);
    store(s.retransmit_mark, kResendAwaited);
}

// Puts the frame built in tx_frame on the line: its first `count` bytes, then its CRC. 0, or
// 1286 after a break and link reset when either write fell short.
uint16_t send_frame(uint32_t handle, int slot, uint16_t unit, uint16_t count, const FrameTrace& t) {
    const SlotShared& s = S(slot);
    bool call_ok = false;
    const bool sent = write_all(handle, s.tx_frame, count, &call_ok);
    Trace_Bytes(slot, s.tx_frame + 7, *t.data_tag);
    if (t.data_frame_stop) Test_Point("data-frame");
    TraceCode code;
    const TraceTag* tag;
    if (!sent) {
        code = t.frame_code;
        tag = t.frame_tag;
    } else if (!write_all(handle, s.tx_frame + kDataCrcOffset, 2, &call_ok)) {
        code = t.crc_code;
        tag = t.crc_tag;
    } else {
        return 0;
    }
    if (t.call_result) {
        Trace_Value(slot, call_ok ? 1 : 0, *tag);
    } else {
        Trace_Event(slot, code, *tag);
    }
    Resync_Link(handle, slot, unit, kResyncReset);
    return PRT_COMM_ERROR;
}

// After the acknowledging poll of a frame: the frame goes once more when the printer's
// answer showed it was not taken.
uint16_t resend_rule(uint32_t handle, int slot, uint16_t unit, uint16_t r, uint16_t count) {
    SlotShared& s = S(slot);
    if (load(s.retransmit_mark) == kResendDue && r == kLinkTagMismatch)
        return Rewrite_Data(handle, slot, unit, count);
    store(s.retransmit_mark, kResendNone);
    return r;
}

// A status classification of the printer, as opposed to a link or internal failure.
bool is_status_code(uint16_t r) {
    return r == PRT_DEVICE_ERROR || r == PRT_DEVICE_EXCEPTION || r == PRT_STATUS_AVAILABLE ||
           r == PRT_CP_TRANSMIT_FAILED;
}

// The printer's statuses that arrive with bit 0x80 of the print unit's second status byte
// are held back while a print write runs, and reported once its completion came. Judged on
// every poll of a write.
struct Deferral {
    uint16_t code = 0;
    uint16_t exception = 0;
    uint16_t error = 0;

    // A link or internal failure is never held back: holding one back would keep a dead
    // line polled.
    void apply(int slot, uint16_t unit, uint16_t* r) {
        if (unit != kUnitPrint || !L(slot).status_held) return;
        if (*r == kStatusClean) {
            // Held back with nothing in it: the completion is still to come.
            *r = 0;
            return;
        }
        if (!is_status_code(*r)) return;
        const SlotShared& s = S(slot);
        code = *r;
        exception |= s.status_record[0];
        error |= s.status_record[1];
        *r = 0;
    }
};

// Completions that are not this write's: one that comes before this write's last frame
// is on the line belongs to an earlier write; it is traced and dropped, and the write goes
// on with all its data and returns its own completion.
struct Owed {
    bool last_sent = false;

    // After the last frame went out: the printer owes this write its completion.
    void sent(int slot, uint16_t unit) {
        last_sent = true;
        if (unit != kUnitPrint) return;
        SlotShared& s = S(slot);
        const uint16_t owed = load(s.owed_completions);
        if (owed < 0xFF) store(s.owed_completions, static_cast<uint16_t>(owed + 1));
    }
    // True when the completion in `r` is an earlier write's and was dropped.
    bool drop(int slot, uint16_t unit, uint16_t r) const {
        if (unit != kUnitPrint || r != kStatusClean || last_sent) return false;
        dropped(slot);
        return true;
    }
    static void dropped(int slot) {
        Trace_Event(slot, kStatusClean, "owed completion ");
        // It reported nothing; the record stays as this write's own answers leave it.
        store(S(slot).prt_por_mark, kMarkSettled);
    }
};

// Before a print write: an earlier write that ended before its completion came (a status on
// its last frame's acknowledging poll, a writer killed while it waited) may have left that
// completion with the printer. The unit is polled until it has nothing more to say, and
// each completion it gives is dropped, so that none is taken for this write's own. A
// status that is no completion ends the write, as one met while waiting for room does.
// Afterwards nothing is owed: an error that was itself a write's completion leaves no debt
// that would make a later write drop its own completion.
uint16_t take_owed(uint32_t handle, int slot) {
    SlotShared& s = S(slot);
    if (load(s.owed_completions) == 0) return 0;
    uint16_t r = 0;
    for (int polls = 0; polls < kOwedPolls; ++polls) {
        r = Poll_Unit(handle, slot, kUnitPrint);
        if (r != kStatusClean) break;
        Owed::dropped(slot);
        r = 0;
    }
    store(s.owed_completions, uint16_t{0});
    // A repeat the ladder of the poll left over is no finding of the printer's.
    return r == kLinkTagMismatch || r == kLinkResyncSeen ? 0 : r;
}

// Polls until the printer has room for a data frame: 0, or the poll's result that ended
// the wait; within a write, `held` judges each poll for a held-back status and `owed` drops
// the completions of earlier writes.
uint16_t wait_buffer(uint32_t handle, int slot, uint16_t unit, Deferral* held, Owed* owed) {
    SlotShared& s = S(slot);
    if (s.buffer_ready & kRoomBit) return 0;
    for (uint32_t polls = 0;;) {
        Test_Point("buffer-wait");
        uint16_t r = Poll_Unit(handle, slot, unit);
        if (held != nullptr) held->apply(slot, unit, &r);
        if (owed != nullptr && owed->drop(slot, unit, r)) r = 0;
        if (r != 0) return r;
        // The limit is judged before the room: the poll after the last one allowed ends the
        // wait, whatever it reports.
        if (++polls > g_send_limits.buffer_polls) {
            Trace_Event(slot, 0, "buffer avail    ");
            Resync_Link(handle, slot, unit, kResyncReset);
            return PRT_COMM_ERROR;
        }
        if (s.buffer_ready & kRoomBit) return 0;
        plat::sleep_ms(kPollGapMs);
    }
}

// The acknowledging poll of a data frame of `count` bytes before its CRC: the frame goes
// once more when the printer did not take it, and the answer is judged for a held-back
// status and for an earlier write's completion.
uint16_t acknowledge(uint32_t handle, int slot, uint16_t unit, uint16_t count, Deferral* held,
                     Owed* owed) {
    uint16_t r = Poll_Unit(handle, slot, unit);
    r = resend_rule(handle, slot, unit, r, count);
    held->apply(slot, unit, &r);
    if (owed->drop(slot, unit, r)) r = 0;
    return r;
}

// Takes the link lock for a locked send; 0, or 1292 with the traces of a failed wait.
uint16_t take_link(int slot, const TraceTag& failed_tag, const TraceTag& timeout_tag) {
    const uint32_t w = L(slot).link_sem.wait(kLinkSemTimeoutMs);
    if (w == plat::kWaitObject0) return 0;
    if (w == plat::kWaitTimeout) {
        Trace_Value(slot, w, timeout_tag);
    } else {
        Trace_Value(slot, w, failed_tag);
        Trace_Value(slot, static_cast<uint32_t>(errno), "GetLastError    ");
    }
    return PRT_INTERNAL_ERROR;
}

// A completion status (238) before the last frame of a write went out: the printer did not
// get all of the data, so the write failed.
uint16_t early_completion(int slot) {
    Trace_Event(slot, kStatusClean, "COMPWAIT        ");
    return PRT_INTERNAL_ERROR;
}

uint16_t write_data(uint32_t handle, int slot, const uint8_t* data, uint16_t count, uint16_t unit) {
    SlotShared& s = S(slot);
    Deferral held;
    Owed owed;
    if (unit == kUnitPrint) {
        const uint16_t r0 = take_owed(handle, slot);
        if (r0 != 0) return r0;
    }
    const uint16_t full = static_cast<uint16_t>((count - 1) / kSegment);
    const uint16_t last = static_cast<uint16_t>(count - kSegment * full);
    uint16_t r = 0;

    for (uint16_t seg = 0; seg < full; ++seg) {
        r = wait_buffer(handle, slot, unit, &held, &owed);
        if (r != 0) return r == kStatusClean ? early_completion(slot) : r;
        build_frame(slot, unit, kCtlFirstMiddle, data + seg * kSegment, kSegment);
        if (send_frame(handle, slot, unit, kDataCrcOffset, kMiddleFrame) != 0) {
            return PRT_COMM_ERROR;
        }
        store(s.request_state, kRequestSegment);
        r = acknowledge(handle, slot, unit, kDataCrcOffset, &held, &owed);
        // What was held back during the full segments is not reported.
        if (r != 0) return r == kStatusClean ? early_completion(slot) : r;
    }

    r = wait_buffer(handle, slot, unit, &held, &owed);
    if (r == kStatusClean) return early_completion(slot);
    if (r == 0) {
        build_frame(slot, unit, kCtlLast, data + full * kSegment, last);
        r = send_frame(handle, slot, unit, static_cast<uint16_t>(last + 7), kLastFrame);
        if (r == 0) {
            owed.sent(slot, unit);
            Test_Point("last-frame");  // the whole block on the line, not acknowledged
            store(s.request_state, kRequestLast);
            r = acknowledge(handle, slot, unit, static_cast<uint16_t>(last + 7), &held, &owed);
        }
    }

    if (r == 0) {
        Trace_Event(slot, 4, "WaitComp        ");
        for (uint32_t polls = 0;;) {
            Test_Point("completion-wait");
            r = Poll_Unit(handle, slot, unit);
            held.apply(slot, unit, &r);
            if (owed.drop(slot, unit, r)) r = 0;
            if (++polls > g_send_limits.print_polls) {
                Trace_Event(slot, kTraceNoCompletion, "comp wait 1     ");
                Resync_Link(handle, slot, unit, kResyncReset);
                r = PRT_COMM_ERROR;
                break;
            }
            if (r != 0) break;
            plat::sleep_ms(kPollGapMs);
        }
    }

    uint16_t* record = s.status_record;
    if (r == kStatusClean) {
        if (held.code != 0) {
            record[0] = held.exception;
            record[1] = held.error;
            return held.code;
        }
        if (unit == kUnitPrint)
            store(s.prt_por_mark, kMarkSettled);
        else
            store(s.rems_por_mark, kMarkSettled);
        return 0;
    }
    if (r == PRT_COMM_ERROR || r == PRT_INTERNAL_ERROR) return r;
    Trace_Event(slot, r, "ERROR RECEIVE   ");
    if (held.code != 0) {
        record[0] |= held.exception;
        record[1] |= held.error;
    }
    return r;
}

uint16_t write_rems_data(uint32_t handle, int slot, const uint8_t* data, uint16_t count) {
    SlotShared& s = S(slot);
    const uint16_t mode = load(s.trans_mode);
    if (load(s.prt_por_mark) == kMarkStored || load(s.rems_por_mark) == kMarkStored ||
        (mode & kTransLatched) != 0) {
        const uint16_t pending = load(s.pending_result);
        if (mode != kTransWait && pending != PRT_COMM_ERROR && pending != PRT_INTERNAL_ERROR) {
            store(s.pending_result, uint16_t{PRT_STATUS_PENDING});
        }
        return PRT_STATUS_PENDING;
    }
    uint16_t r = Wait_Buffer(handle, slot, kUnitRems);
    if (r == kStatusClean) return early_completion(slot);
    if (r != 0) return r;
    build_frame(slot, kUnitRems, kCtlLast, data, count);
    if (send_frame(handle, slot, kUnitRems, static_cast<uint16_t>(count + 7), kRemsFrame) != 0) {
        return PRT_COMM_ERROR;
    }
    store(s.request_state, kRequestLast);
    r = Poll_Unit(handle, slot, kUnitRems);
    r = resend_rule(handle, slot, kUnitRems, r, static_cast<uint16_t>(count + 7));
    if (r == 0) {
        Trace_Event(slot, 4, "WaitComp        ");
        for (uint32_t polls = 0; r == 0;) {
            r = Poll_Unit(handle, slot, kUnitRems);
            if (++polls >= g_send_limits.rems_polls) {
                Trace_Event(slot, kTraceNoCompletion, "comp wait 3     ");
                Resync_Link(handle, slot, kUnitRems, kResyncReset);
                r = PRT_COMM_ERROR;
            }
            plat::sleep_ms(0);
        }
    }
    if (r == kStatusClean) {
        store(s.rems_por_mark, kMarkSettled);
        return 0;
    }
    return r;
}

}  // namespace

namespace {
// Every exit of a sender: idle again, and no frame awaiting its acknowledgement, so that a
// later poll by anyone never takes a tag mismatch for a frame to repeat.
void sender_done(int slot) {
    SlotShared& s = S(slot);
    store(s.request_state, kRequestIdle);
    if (load(s.retransmit_mark) == kResendAwaited) store(s.retransmit_mark, kResendNone);
}
}  // namespace

uint16_t Write_Data(uint32_t handle, int slot, const uint8_t* data, uint16_t count, uint16_t,
                    uint16_t unit) {
    const uint16_t r = write_data(handle, slot, data, count, unit);
    sender_done(slot);
    return r;
}

uint16_t Write_Rems_Data(uint32_t handle, int slot, const uint8_t* data, uint16_t count) {
    const uint16_t r = write_rems_data(handle, slot, data, count);
    sender_done(slot);
    return r;
}

uint16_t Rewrite_Data(uint32_t handle, int slot, uint16_t unit, uint16_t count) {
    SlotShared& s = S(slot);
    // The re-sent frame awaits its acknowledgement like the first: a second mismatch comes
    // back from the poll as one, and the frame is not sent a third time.
    store(s.retransmit_mark, kResendAwaited);
    // The CRC goes out even after a failed frame write; both are judged after.
    const bool frame_sent = write_all(handle, s.tx_copy, count);
    Trace_Bytes(slot, s.tx_copy + 7, "RE-WRITE DATA   ");
    const bool crc_sent = write_all(handle, s.tx_copy + kDataCrcOffset, 2);
    const uint16_t r = frame_sent && crc_sent ? Poll_Unit(handle, slot, unit) : 0;
    // Judged: the mark stays so until the next frame.
    store(s.retransmit_mark, kResendDue);
    if (!frame_sent || !crc_sent) {
        Trace_Event(slot, kTraceFrameWrite, "re transmit 2   ");
        return PRT_COMM_ERROR;
    }
    if (r == kLinkTagMismatch) {
        Trace_Event(slot, kTraceFrameWrite, "re transmit 1   ");
        Resync_Link(handle, slot, unit, kResyncReset);
        return PRT_COMM_ERROR;
    }
    return r;
}

uint16_t Wait_Buffer(uint32_t handle, int slot, uint16_t unit) {
    return wait_buffer(handle, slot, unit, nullptr, nullptr);
}

uint16_t Encode_Data(uint32_t handle, int slot, const uint8_t* data, uint16_t count,
                     uint16_t component, uint16_t* detail) {
    if (take_link(slot, "Encode_Data_F   ", "Encode_Data     ") != 0) {
        // Nothing was sent; the length word still tells the REMS unit's detail word.
        *detail = S(slot).status_record[5];
        return PRT_INTERNAL_ERROR;
    }
    uint16_t r;
    if (component == kComponentStripe) {
        uint8_t* cmd = L(slot).rems_cmd;
        cmd[0] = 0x1B;
        cmd[1] = 0x5B;
        cmd[2] = 0x63;
        cmd[3] = static_cast<uint8_t>(count + 3);
        cmd[4] = 0x00;
        cmd[5] = 0x01;  // magnetic stripe
        cmd[6] = 0x03;  // write
        cmd[7] = (S(slot).rems_attr & kRemsAttrWriteOption) ? 1 : 0;
        std::memcpy(cmd + 8, data, count);
        r = Write_Rems_Data(handle, slot, cmd, static_cast<uint16_t>(count + 8));
    } else {
        r = Write_Rems_Data(handle, slot, data, count);
    }
    // Read before the lock goes: another thread's status call may then take the record.
    *detail = S(slot).status_record[5];
    L(slot).link_sem.release();
    return r;
}

namespace {

// What each component accepts: the longest write (one REMS command frame, or the stripe data
// of one write command), and whether the printer has it.
struct ComponentRule {
    uint16_t component;
    uint16_t max_write;
    bool (*present)(int slot);
};

bool always(int) {
    return true;
}

constexpr ComponentRule kComponents[] = {
    {kComponentPrint, UINT16_MAX, always},
    {kComponentStripe, kMaxStripeData, Has_Rems_Unit},
    {kComponentRemsCommand, kSegment, always},
};

// The request's checks, in the order their codes win: 0 when it may be sent.
uint16_t check_request(uint32_t handle, int slot, uint16_t component, uint16_t count,
                       uint16_t send_mode) {
    if (count == 0) return PRT_BUFFER_TOO_SMALL;
    const ComponentRule* rule = nullptr;
    for (const ComponentRule& c : kComponents) {
        if (c.component == component) rule = &c;
    }
    if (rule == nullptr) return PRT_UNSUPPORTED_COMPONENT;
    if (send_mode == kSendWrite && count > rule->max_write) return PRT_BUFFER_TOO_SMALL;
    if (!rule->present(slot)) return PRT_UNSUPPORTED_COMPONENT;
    const SlotShared& s = S(slot);
    if (s.slot_state != kSlotInTrans || !Is_Owner(s, handle)) return PRT_ACCESS_DENIED;
    return 0;
}

// A print write in a background transaction: the outcome of the earlier background print
// comes first; otherwise the data goes to a new background print, unless a status is
// pending.
uint16_t print_in_background(uint32_t handle, int slot, const uint8_t* data, uint16_t count,
                             uint16_t* length, uint16_t send_mode) {
    SlotShared& s = S(slot);
    const uint16_t pending = load(s.pending_result);
    switch (pending) {
        case 0:
        case PRT_STATUS_AVAILABLE: {
            bool refused;
            {
                std::lock_guard<std::mutex> lk(L(slot).status_mu);
                refused = (load(s.trans_mode) & (kTransErrorDue | kTransLatched)) != 0 ||
                          load(s.rems_por_mark) == kMarkStored;
            }
            if (refused) {
                *length = 0;
                return PRT_STATUS_PENDING;
            }
            return Print_Overlap(handle, slot, data, count, send_mode);
        }
        case PRT_DEVICE_ERROR:
        case PRT_DEVICE_EXCEPTION:
            store(s.trans_mode, static_cast<uint16_t>(load(s.trans_mode) | kTransErrorDue));
            store(s.pending_result, uint16_t{0});
            return pending;
        case PRT_STATUS_PENDING:
            return pending;
        default:
            store(s.pending_result, uint16_t{0});
            return pending;
    }
}

// Data for the print unit. A write takes the link lock; a font or code-page download runs
// inside an exchange that holds it already. Refused while a status of either unit is
// stored and not fetched; the marks are judged under the lock, as another thread's exchange
// may set them for a moment (a status that its own completion then settles). The length
// word gets the print unit's detail word, read before the lock goes: another thread's
// status call may then take the record.
uint16_t print_unit_send(uint32_t handle, int slot, const uint8_t* data, uint16_t count,
                         uint16_t* length, uint16_t send_mode) {
    SlotShared& s = S(slot);
    const bool locked = send_mode != kSendFont && send_mode != kSendCodePage;
    if (locked && take_link(slot, "Print_Norm_F 1  ", "Print_Norm 1    ") != 0) {
        return PRT_INTERNAL_ERROR;
    }
    bool pending;
    {
        std::lock_guard<std::mutex> lk(L(slot).status_mu);
        pending = load(s.prt_por_mark) == kMarkStored || load(s.rems_por_mark) == kMarkStored;
    }
    uint16_t r = PRT_STATUS_PENDING;
    if (pending) {
        *length = 0;
    } else {
        r = Write_Data(handle, slot, data, count, send_mode, kUnitPrint);
        *length = s.status_record[2];
    }
    if (locked) L(slot).link_sem.release();
    return r;
}

// Data for the REMS unit: a write goes as one REMS command (stripe data wrapped by the
// driver, or the caller's own command), after which the stripe's attributes are sent again
// when a power-on reset asked for it; a font download goes in data frames like print data.
// The length word gets the REMS unit's detail word.
uint16_t rems_send(uint32_t handle, int slot, uint16_t component, const uint8_t* data,
                   uint16_t count, uint16_t* length, uint16_t send_mode) {
    SlotShared& s = S(slot);
    if (send_mode == kSendWrite) {
        uint16_t detail = 0;
        uint16_t r = Encode_Data(handle, slot, data, count, component, &detail);
        *length = r == PRT_STATUS_PENDING ? 0 : detail;
        if (component == kComponentStripe) r = Send_Rems_Attr(handle, slot, r);
        return r;
    }
    const bool locked = send_mode != kSendFont;
    if (locked && take_link(slot, "Print_Norm_F 2  ", "Print_Norm 2    ") != 0) {
        return PRT_INTERNAL_ERROR;
    }
    const uint16_t r = Write_Data(handle, slot, data, count, send_mode, kUnitRems);
    *length = s.status_record[5];
    if (locked) L(slot).link_sem.release();
    return r;
}

}  // namespace

uint16_t Print_Norm(uint32_t handle, int slot, uint16_t component, const uint8_t* data,
                    uint16_t* length, uint16_t send_mode) {
    const uint16_t count = *length;
    const uint16_t refused = check_request(handle, slot, component, count, send_mode);
    if (refused != 0) return refused;
    if (component != kComponentPrint) {
        return rems_send(handle, slot, component, data, count, length, send_mode);
    }
    if (send_mode == kSendWrite && load(S(slot).trans_mode) != kTransWait) {
        return print_in_background(handle, slot, data, count, length, send_mode);
    }
    return print_unit_send(handle, slot, data, count, length, send_mode);
}

extern "C" {

PRTLINK_API uint16_t PrtWriteDeviceX(uint32_t handle, uint32_t component, const uint8_t* data,
                                     uint16_t* length) {
    if (g_shared == nullptr) return PRT_INTERNAL_ERROR;
    int slot = 0;
    uint16_t result = Find_Handle(handle, &slot);
    if (result != 0) {
        result = Not_Found(result, PRT_ACCESS_DENIED);
        slot = 0;
    } else if (length == nullptr || (data == nullptr && *length != 0)) {
        result = PRT_INVALID_PARAMETERS;
    } else {
        result = Print_Norm(handle, slot, static_cast<uint16_t>(component), data, length, kSendWrite);
    }
    Trace_Event(slot, result, "PrtWriteDevice  ");
    Counters_Completion(slot, result, component == kUnitPrint);
    return result;
}

}  // extern "C"

}  // namespace prtlink
