// Environment variables (counters, identification, the REMS attribute word) and the REMS
// attribute command.
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/sync.h"
#include "prtlink/link/link.h"
#include "prtlink/link/rems_attr.h"
#include "prtlink/link/send.h"
#include "prtlink/state/shared.h"
#include "prtlink/state/slots.h"
#include "prtlink/state/trace.h"

namespace prtlink {
namespace plat = prt::plat;

namespace {

constexpr uint16_t kVarCounters = 0;
constexpr uint16_t kVarPorStatus = 1;
constexpr uint16_t kVarLevel = 2;
constexpr uint16_t kVarModel = 3;
constexpr uint16_t kVarFeatures = 4;
constexpr uint16_t kVarNone = 5;
constexpr uint16_t kVarRemsAttr = 48;

// Bits 7..15 are not used, and 3 is no value of bits 0..1.
bool attr_valid(uint16_t v) { return (v & 0xFF80u) == 0 && (v & 0x0003u) != 0x0003u; }

uint16_t get_env(int slot, uint16_t component, uint16_t* output, uint16_t variable) {
    SlotShared& s = S(slot);
    if ((component != kUnitPrint && component != kUnitRems) ||
        (component == kUnitRems && variable == kVarModel) ||
        (component == kUnitPrint && variable == kVarRemsAttr)) {
        return PRT_INVALID_COMPONENT;
    }
    if (variable > kVarNone && variable != kVarRemsAttr) return PRT_INVALID_PARAMETERS;
    if (output == nullptr && variable != kVarNone) return PRT_INVALID_PARAMETERS;
    const int u = component - 1;
    switch (variable) {
        case kVarCounters:
            for (int i = 0; i < 4; ++i) {
                output[i] = s.unit_counters[u][i];
                s.unit_counters[u][i] = 0;
            }
            break;
        case kVarPorStatus:
            *output = s.unit_ext_status[u];
            break;
        case kVarLevel:
            *output = s.unit_level[u];
            break;
        case kVarModel:
            *output = s.prt_model;
            break;
        case kVarFeatures:
            *output = u == 0 ? s.prt_features : s.rems_features;
            break;
        case kVarRemsAttr:
            *output = s.rems_attr;
            break;
        default:
            break;
    }
    return 0;
}

uint16_t set_env(uint32_t handle, int slot, const uint16_t* value, uint16_t variable) {
    const SlotShared& s = S(slot);
    if (!Has_Rems_Unit(slot)) return PRT_UNSUPPORTED_COMPONENT;
    if (s.slot_state != kSlotInTrans || !Is_Owner(s, handle)) return PRT_ACCESS_DENIED;
    if (variable != kVarRemsAttr || value == nullptr || !attr_valid(*value)) return PRT_INVALID_PARAMETERS;
    const uint16_t attr = *value;
    const uint16_t r = Load_Parm(handle, slot, &attr);
    if (r == 0) S(slot).rems_attr = attr;
    return r;
}

}  // namespace

namespace {

// The link lock, with the traces of Load_Parm when it is not had: 0 or 1292.
uint16_t take_link(int slot) {
    const uint32_t w = L(slot).link_sem.wait(kLinkSemTimeoutMs);
    if (w == plat::kWaitObject0) return 0;
    if (w == plat::kWaitTimeout) {
        Trace_Value(slot, w, "Load_Parm      \0");  // a NUL as its sixteenth byte
    } else {
        Trace_Value(slot, w, "Load_Parm_F     ");
        Trace_Value(slot, static_cast<uint32_t>(errno), "GetLastError    ");
    }
    return PRT_INTERNAL_ERROR;
}

// Builds the attribute command 1B 5B 63 05 00 01 02 p1 p2 p3 and sends it; the caller
// holds the link lock.
uint16_t send_attr(uint32_t handle, int slot, uint16_t a) {
    uint8_t* cmd = L(slot).rems_cmd;
    const uint8_t command[10] = {
        0x1B, 0x5B, 0x63, 0x05, 0x00, 0x01, 0x02,
        static_cast<uint8_t>((a & 0x0C) == 0x0C ? 0x81 : (a >> 2) & 1),
        static_cast<uint8_t>((a >> 4) & 1),
        static_cast<uint8_t>(a & 0x03),
    };
    std::memcpy(cmd, command, sizeof command);
    return Write_Rems_Data(handle, slot, cmd, sizeof command);
}

}  // namespace

uint16_t Load_Parm(uint32_t handle, int slot, const uint16_t* attr) {
    if (take_link(slot) != 0) return PRT_INTERNAL_ERROR;
    const uint16_t r = send_attr(handle, slot, *attr);
    L(slot).link_sem.release();
    return r;
}

uint16_t Send_Rems_Attr(uint32_t handle, int slot, uint16_t code) {
    SlotShared& s = S(slot);
    if (load(s.rems_por_flag) == 0) return code;
    // Only the transaction holder talks on the line; for anyone else the flag stays set
    // for the holder's next call. Judged under the open lock, where a close by another
    // thread changes these fields.
    // A lock not had in time counts as not the holder: the flag stays for the next call.
    if (!Lock_Global(slot)) return code;
    const bool holder = s.slot_state == kSlotInTrans && Is_Owner(s, handle) && s.trans_held != 0;
    g_proc->global_lock.unlock();
    if (!holder) return code;
    // The fields are saved and cleared with the link lock held, so that a background print
    // of this process, which holds the lock for its whole send, never sees them cleared.
    const uint16_t r = take_link(slot);
    if (r != 0) {
        store(s.rems_por_flag, uint16_t{0});  // a failed re-send is reported once
        return PRT_REMS_ATTR_FAILED;
    }
    // Another thread's call may have sent them meanwhile.
    if (load(s.rems_por_flag) == 0) {
        L(slot).link_sem.release();
        return code;
    }
    // The marks and the REMS record are set aside, and put back, under status_mu, where a
    // status call of another thread reads them; it is not held across the sending.
    uint16_t rems_record[3];
    uint16_t mode = 0;
    uint16_t prt_mark = 0;
    uint16_t rems_mark = 0;
    {
        std::lock_guard<std::mutex> lk(L(slot).status_mu);
        std::memcpy(rems_record, s.status_record + 3, sizeof rems_record);
        mode = load(s.trans_mode);
        prt_mark = load(s.prt_por_mark);
        rems_mark = load(s.rems_por_mark);
        store(s.trans_mode, kTransWait);
        store(s.prt_por_mark, kMarkClear);
        store(s.rems_por_mark, kMarkClear);
    }
    const uint16_t sent = send_attr(handle, slot, s.rems_attr);
    // Cleared whether or not the sending worked (a failure is reported once), and before
    // the lock goes: answers set the flag under it, and a power-on reset another thread's
    // exchange meets once the lock is given up stays flagged for the next call.
    store(s.rems_por_flag, uint16_t{0});
    {
        std::lock_guard<std::mutex> lk(L(slot).status_mu);
        std::memcpy(s.status_record + 3, rems_record, sizeof rems_record);
        store(s.trans_mode, mode);
        store(s.prt_por_mark, uint16_t{prt_mark});
        store(s.rems_por_mark, uint16_t{rems_mark});
    }
    L(slot).link_sem.release();
    return sent != 0 ? PRT_REMS_ATTR_FAILED : code;
}

extern "C" {

PRTLINK_API uint16_t PrtGetEnvVarsX(uint32_t handle, uint32_t component, uint16_t* output,
                                    uint32_t variable) {
    if (g_shared == nullptr) return PRT_INTERNAL_ERROR;
    int slot = 0;
    uint16_t result = Find_Handle(handle, &slot);
    if (result == 0) {
        result = get_env(slot, static_cast<uint16_t>(component), output, static_cast<uint16_t>(variable));
    } else {
        slot = 0;
    }
    Trace_Event(slot, result, "PrtGetEnvVars   ");
    return result;
}

PRTLINK_API uint16_t PrtSetEnvVarsX(uint32_t handle, const uint16_t* value, uint32_t variable) {
    if (g_shared == nullptr) return PRT_INTERNAL_ERROR;
    int slot = 0;
    uint16_t result;
    if (const uint16_t found = Find_Handle(handle, &slot); found != 0) {
        result = Not_Found(found, PRT_ACCESS_DENIED);
        slot = 0;
    } else {
        result = set_env(handle, slot, value, static_cast<uint16_t>(variable));
        result = Send_Rems_Attr(handle, slot, result);
    }
    Trace_Event(slot, result, "PrtSetEnvVars   ");
    return result;
}

}  // extern "C"

}  // namespace prtlink
