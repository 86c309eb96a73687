// Driver reset: the transaction holder forces the link back into step with a break and a
// link reset, after which the printer reports its power-on statuses again.
#include <cerrno>

#include "platform/sync.h"
#include "prtlink/link/link.h"
#include "prtlink/state/shared.h"
#include "prtlink/state/slots.h"
#include "prtlink/state/trace.h"

namespace prtlink {
namespace plat = prt::plat;

namespace {

// Only a 7395 with kFeatureResettable may be reset, and only when its last decoded
// status asked for it (status_flag_10).
bool reset_allowed(uint32_t handle, int slot) {
    const SlotShared& s = S(slot);
    return s.slot_state == kSlotInTrans && Is_Owner(s, handle) && s.prt_model == kModel7395 &&
           (s.prt_features & kFeatureResettable) != 0 && s.status_flag_10 != 0;
}

// The reset runs under the link lock, so that a background print of this process never
// has its frames cut by the break.
uint16_t reset_link(uint32_t handle, int slot) {
    const uint32_t w = L(slot).link_sem.wait(kLinkSemTimeoutMs);
    if (w != plat::kWaitObject0) {
        if (w == plat::kWaitTimeout) {
            Trace_Value(slot, w, "ResetDriver     ");
        } else {
            Trace_Value(slot, w, "ResetDriver_F   ");
            Trace_Value(slot, static_cast<uint32_t>(errno), "GetLastError    ");
        }
        return PRT_INTERNAL_ERROR;
    }
    const uint16_t r = Resync_Link(handle, slot, kUnitPrint, kResyncReset);
    L(slot).link_sem.release();
    return r;
}

}  // namespace

extern "C" {

PRTLINK_API uint16_t PrtResetDriverX(uint32_t handle) {
    if (g_shared == nullptr) return PRT_INTERNAL_ERROR;
    int slot = 0;
    uint16_t result;
    if (const uint16_t found = Find_Handle(handle, &slot); found != 0) {
        slot = 0;
        result = Not_Found(found, PRT_ACCESS_DENIED);
    } else if (!reset_allowed(handle, slot)) {
        result = PRT_ACCESS_DENIED;
    } else {
        result = reset_link(handle, slot);
    }
    Trace_Event(slot, result, "PrtResetDriver  ");
    return result;
}

}  // extern "C"

}  // namespace prtlink
