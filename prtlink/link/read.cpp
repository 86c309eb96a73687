// Reads: PrtReadDeviceX (print unit or magnetic stripe) and PrtReqMicrDeviceX (MICR line).
#include "prtlink/link/read.h"

#include <cerrno>
#include <cstring>

#include "platform/sync.h"
#include "prtlink/link/frames.h"
#include "prtlink/link/link.h"
#include "prtlink/link/rems_attr.h"
#include "prtlink/link/send.h"
#include "prtlink/state/counters.h"
#include "prtlink/state/shared.h"
#include "prtlink/state/slots.h"
#include "prtlink/state/trace.h"

namespace prtlink {
namespace plat = prt::plat;

namespace {

constexpr uint8_t kPrintReadCommand[8] = {0x1B, 0x5B, 0x63, 0x03, 0x00, 0x02, 0x17, 0x40};
constexpr uint16_t kCommandBytes = 8;
constexpr uint16_t kNoCollection = 0xFFFF;  // no multi-part answer came
// Data bytes collect_buf holds after its count byte; Collect_Data keeps no more.
constexpr uint16_t kCollectRoom = sizeof(SlotShared::collect_buf) - 1;

// REMS answer in rx_frame: data byte 7 counts the read bytes, which start at data byte 9.
constexpr size_t kRemsCountAt = 7 + 7;
constexpr size_t kRemsReadAt = 7 + 9;
static_assert(kRemsReadAt + kMaxRemsRead == kRxCrcOffset, "read data ends with the data area");

struct LockTags {
    const TraceTag& failed;
    const TraceTag& error;
    const TraceTag& timeout;
};

// The link lock: 0, or 1292 with the traces of a failed or timed-out wait.
uint16_t take_link(int slot, const LockTags& tags) {
    const uint32_t w = L(slot).link_sem.wait(kLinkSemTimeoutMs);
    if (w == plat::kWaitObject0) return 0;
    if (w == plat::kWaitTimeout) {
        Trace_Value(slot, w, tags.timeout);
    } else {
        Trace_Value(slot, w, tags.failed);
        Trace_Value(slot, static_cast<uint32_t>(errno), tags.error);
    }
    return PRT_INTERNAL_ERROR;
}

void deliver(const uint8_t* from, uint16_t count, ReadSink* sink) {
    const uint16_t n = count > sink->size ? sink->size : count;
    std::memcpy(sink->buffer, from, n);
    sink->delivered = n;
    sink->overflow = count > sink->size;
}

// Sends a REMS read command built in `cmd` and, under the same lock, copies the read
// bytes of the answer: as many as its count byte says, but never more than the answer
// brought (rx_data_length), so nothing an earlier answer left in the frame is delivered.
uint16_t rems_read(uint32_t handle, int slot, const uint8_t* cmd, bool copy_on_1290,
                   ReadSink* sink) {
    uint8_t* rx = L(slot).rx_frame;
    std::memset(rx + 7, 0, kRxCrcOffset - 7);
    L(slot).rx_data_length = 0;
    const uint16_t r = Write_Rems_Data(handle, slot, cmd, kCommandBytes);
    if (r == 0 || (copy_on_1290 && r == PRT_STATUS_AVAILABLE)) {
        const uint16_t received = L(slot).rx_data_length;
        const uint16_t present = received > kRemsReadAt - 7 ? static_cast<uint16_t>(received - (kRemsReadAt - 7)) : 0;
        uint16_t count = rx[kRemsCountAt];
        if (count > present) count = present;
        if (count > kMaxRemsRead) count = kMaxRemsRead;
        deliver(rx + kRemsReadAt, count, sink);
    }
    return r;
}

bool can_read(int slot, uint16_t component) {
    const SlotShared& s = S(slot);
    if (component == kUnitPrint) {
        return s.prt_model == kModel7325Op ||
               (s.prt_model == kModel7395 && (s.prt_features & kFeatureReadable) != 0);
    }
    return component == kUnitRems && Has_Rems_Unit(slot);
}

bool holds_transaction(int slot, uint32_t handle) {
    const SlotShared& s = S(slot);
    return s.slot_state == kSlotInTrans && Is_Owner(s, handle);
}

// The length word is taken and zeroed before anything else, so every early exit leaves 0.
uint16_t take_size(uint16_t* length) {
    if (length == nullptr) return 0;
    const uint16_t size = *length;
    *length = 0;
    return size;
}

uint16_t finish(uint16_t r, const ReadSink& sink, uint16_t* length) {
    if (sink.delivered == 0 && !sink.overflow) return r;
    *length = sink.delivered;
    return sink.overflow ? PRT_BUFFER_TOO_SMALL : r;
}

}  // namespace

uint16_t Read_Prt_Data(uint32_t handle, int slot, ReadSink* sink) {
    SlotShared& s = S(slot);
    // The command is written as Print_Norm writes for a read, but here, so that the
    // gathered answer is copied before the lock goes to another exchange.
    if (take_link(slot, {"Print_Norm_F 1  ", "GetLastError    ", "Print_Norm 1    "}) != 0) {
        return PRT_INTERNAL_ERROR;
    }
    uint16_t r;
    if (load(s.prt_por_mark) == kMarkStored || load(s.rems_por_mark) == kMarkStored) {
        r = PRT_STATUS_PENDING;
    } else {
        s.collect_buf[0] = 0;
        L(slot).collect_result = kNoCollection;
        r = Write_Data(handle, slot, kPrintReadCommand, kCommandBytes, kSendRead, kUnitPrint);
        // A multi-part answer whose parts stopped coming is a failed read, not a short one.
        const uint16_t collected = L(slot).collect_result;
        if ((r == 0 || r == PRT_STATUS_AVAILABLE) && collected != kNoCollection &&
            collected != PRT_STATUS_AVAILABLE) {
            r = PRT_COMM_ERROR;
        }
        if (r == 0 || r == PRT_STATUS_AVAILABLE) {
            const uint16_t count = s.collect_buf[0];
            deliver(s.collect_buf + 1, count > kCollectRoom ? kCollectRoom : count, sink);
        }
    }
    L(slot).link_sem.release();
    return r;
}

uint16_t Read_Data(uint32_t handle, int slot, ReadSink* sink) {
    if (take_link(slot, {"Read_Data_F     ", "GetLastError    ", "Read_Data       "}) != 0) {
        return PRT_INTERNAL_ERROR;
    }
    uint8_t* cmd = L(slot).rems_cmd;
    const uint8_t command[kCommandBytes] = {
        0x1B, 0x5B, 0x63, 0x03,
        0x00, 0x01, 0x04, static_cast<uint8_t>((S(slot).rems_attr & kRemsAttrReadOption) ? 1 : 0),
    };
    std::memcpy(cmd, command, kCommandBytes);
    const uint16_t r = rems_read(handle, slot, cmd, true, sink);
    L(slot).link_sem.release();
    return r;
}

uint16_t Read_Micr_Data(uint32_t handle, int slot, uint16_t option, ReadSink* sink) {
    if (take_link(slot, {"Read_Micr_Data_F", "Micr GetLastErro", "Read_Micr_Data  "}) != 0) {
        return PRT_INTERNAL_ERROR;
    }
    uint8_t* cmd = L(slot).micr_cmd;
    const uint8_t command[kCommandBytes] = {
        0x1B, 0x5B, 0x63, 0x03, 0x00, 0x03, 0x04, static_cast<uint8_t>(option),
    };
    std::memcpy(cmd, command, kCommandBytes);
    const uint16_t r = rems_read(handle, slot, cmd, false, sink);
    L(slot).link_sem.release();
    return r;
}

extern "C" {

PRTLINK_API uint16_t PrtReadDeviceX(uint32_t handle, uint32_t component_arg, uint8_t* buffer,
                                    uint16_t* length) {
    const uint16_t size = take_size(length);
    if (g_shared == nullptr) return PRT_INTERNAL_ERROR;
    const uint16_t component = static_cast<uint16_t>(component_arg);
    int slot = 0;
    const uint16_t looked_up = Find_Handle(handle, &slot);
    const bool found = looked_up == 0;
    ReadSink sink{buffer, size, 0, false};
    uint16_t result;
    if (!found) {
        slot = 0;
        result = Not_Found(looked_up, PRT_ACCESS_DENIED);
    } else if (length == nullptr || (buffer == nullptr && size != 0)) {
        result = PRT_INVALID_PARAMETERS;
    } else if (size == 0) {
        result = PRT_BUFFER_TOO_SMALL;
    } else if (!can_read(slot, component)) {
        result = PRT_UNSUPPORTED_COMPONENT;
    } else if (!holds_transaction(slot, handle)) {
        result = PRT_ACCESS_DENIED;
    } else {
        const uint16_t r = component == kUnitPrint ? Read_Prt_Data(handle, slot, &sink)
                                                   : Read_Data(handle, slot, &sink);
        result = finish(r, sink, length);
    }
    if (found) result = Send_Rems_Attr(handle, slot, result);
    Trace_Event(slot, result, "PrtReadDevice   ");
    Counters_Completion(slot, result);
    return result;
}

PRTLINK_API uint16_t PrtReqMicrDeviceX(uint32_t handle, uint32_t option_arg, uint8_t* buffer,
                                       uint16_t* length) {
    const uint16_t size = take_size(length);
    if (g_shared == nullptr) return PRT_INTERNAL_ERROR;
    const uint16_t option = static_cast<uint16_t>(option_arg);
    int slot = 0;
    const uint16_t looked_up = Find_Handle(handle, &slot);
    const bool found = looked_up == 0;
    ReadSink sink{buffer, size, 0, false};
    uint16_t result;
    if (!found) {
        slot = 0;
        result = Not_Found(looked_up, PRT_ACCESS_DENIED);
    } else if (length == nullptr || (buffer == nullptr && size != 0)) {
        result = PRT_INVALID_PARAMETERS;
    } else if (size == 0) {
        result = PRT_BUFFER_TOO_SMALL;
    } else if (!holds_transaction(slot, handle)) {
        result = PRT_ACCESS_DENIED;
    } else if (option > 3) {
        result = PRT_INVALID_PARAMETERS;
    } else {
        result = finish(Read_Micr_Data(handle, slot, option, &sink), sink, length);
    }
    if (found) result = Send_Rems_Attr(handle, slot, result);
    Trace_Event(slot, result, "PrtReqMicrDevice");
    return result;
}

}  // extern "C"

}  // namespace prtlink
