// Background printing.
//
// The caller and the print thread of one slot share pending_result and trans_mode (through
// load and store) and the process's bg_* fields; thread_idle_event orders them: the fields
// of a print are written before the event is reset and the thread started, and the thread
// writes its result before it sets the event.
#include "prtlink/link/background.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/sync.h"
#include "prtlink/link/send.h"
#include "prtlink/state/shared.h"
#include "prtlink/state/testpoint.h"
#include "prtlink/state/trace.h"

namespace prtlink {
namespace plat = prt::plat;

namespace {
constexpr size_t kThreadStack = 4096;
static_assert(SendLimits{}.overlap_wait_ms == kLinkSemTimeoutMs);

}  // namespace

void* (*g_copy_alloc)(size_t) = std::malloc;

namespace {
uint16_t print_overlap(uint32_t handle, int slot, const uint8_t* data, uint16_t count,
                       uint16_t send_mode) {
    SlotShared& s = S(slot);
    SlotLocal& l = L(slot);
    if (l.thread_idle_event.wait(g_send_limits.overlap_wait_ms) != plat::kWaitObject0) {
        Trace_Event(slot, kTraceOverlapTimeout, "overlap resp    ");
        return PRT_COMM_ERROR;
    }
    const uint16_t pending = load(s.pending_result);
    switch (pending) {
        case PRT_DEVICE_EXCEPTION:
        case PRT_INTERNAL_ERROR:
            store(s.trans_mode, static_cast<uint16_t>(load(s.trans_mode) | kTransErrorDue));
            store(s.pending_result, uint16_t{0});
            return pending;
        case PRT_DEVICE_ERROR:
        case PRT_COMM_ERROR:
            store(s.pending_result, uint16_t{0});
            return pending;
        default:
            break;
    }

    Trace_Event(slot, 1, "Try GlobalAlloc ");
    auto* copy = static_cast<uint8_t*>(g_copy_alloc(count));
    if (copy == nullptr) return PRT_INTERNAL_ERROR;  // refused like a thread that did not start
    std::memcpy(copy, data, count);
    l.bg_data = copy;
    l.bg_len = count;
    l.bg_handle = handle;
    s.bg_mode = send_mode;

    // A status available (1290) left by the previous print is handed over with this write
    // and its record frozen in latched_status before the new thread can take answers.
    // The latch and the reset of the idle event are one step for a status call, which reads
    // them under status_mu too.
    const bool hand_over = pending == PRT_STATUS_AVAILABLE;
    Trace_Event(slot, 2, "Try ResetEvent  ");
    {
        std::lock_guard<std::mutex> lk(l.status_mu);
        if (hand_over) {
            store(s.pending_result, uint16_t{0});
            store(s.trans_mode, static_cast<uint16_t>(load(s.trans_mode) | kTransLatched));
        }
        l.thread_idle_event.reset();
    }
    Trace_Event(slot, 3, "Try CreateThread");
    s.bg_thread_arg = static_cast<uint16_t>(slot);
    l.bg_slot = slot;
    if (!plat::start_thread(Print_Thread, &l.bg_slot, kThreadStack)) {
        l.bg_data = nullptr;
        std::free(copy);
        std::lock_guard<std::mutex> lk(l.status_mu);
        if (hand_over) {
            store(s.trans_mode, static_cast<uint16_t>(load(s.trans_mode) & ~kTransLatched));
            store(s.pending_result, uint16_t{PRT_STATUS_AVAILABLE});
        }
        l.thread_idle_event.set();
        Trace_Event(slot, 0, "CreateThread    ");
        return PRT_INTERNAL_ERROR;
    }
    return hand_over ? PRT_STATUS_AVAILABLE : 0;
}
}  // namespace

uint16_t Print_Overlap(uint32_t handle, int slot, const uint8_t* data, uint16_t count,
                       uint16_t send_mode) {
    std::lock_guard<std::mutex> turn(L(slot).bg_mu);
    return print_overlap(handle, slot, data, count, send_mode);
}

void Print_Thread(void* arg) {
    const int slot = *static_cast<int*>(arg);
    SlotLocal& l = L(slot);
    const uint32_t w = l.link_sem.wait(kLinkSemTimeoutMs);
    uint16_t result;
    if (w == plat::kWaitObject0) {
        Test_Point("print-thread");
        // A REMS status stored between the write's check and this lock (another thread's
        // REMS exchange) refuses the print as the write would have. So does a status of the
        // print unit still to be fetched (one an earlier exchange stored before it failed
        // with 1286), unless it was latched for this write (kTransLatched in trans_mode): the
        // print's answers would replace it.
        bool refused;
        {
            std::lock_guard<std::mutex> lk(l.status_mu);
            const SlotShared& s = S(slot);
            const bool latched = (load(s.trans_mode) & kTransLatched) != 0;
            refused = load(s.rems_por_mark) == kMarkStored ||
                      (load(s.prt_por_mark) == kMarkStored && !latched);
        }
        result = refused ? uint16_t{PRT_STATUS_PENDING}
                         : Write_Data(l.bg_handle, slot, l.bg_data, l.bg_len, S(slot).bg_mode, kUnitPrint);
        store(S(slot).pending_result, result);
        l.link_sem.release();
    } else {
        if (w == plat::kWaitTimeout) {
            Trace_Value(slot, w, "Print_Norm 3    ");
        } else {
            Trace_Value(slot, w, "Print_Norm_F 3  ");
            Trace_Value(slot, static_cast<uint32_t>(errno), "GetLastError    ");
        }
        store(S(slot).pending_result, uint16_t{PRT_INTERNAL_ERROR});
    }
    std::free(l.bg_data);
    l.bg_data = nullptr;
    Trace_Event(slot, 6, "EXIT THREAD     ");
    l.thread_idle_event.set();
}

}  // namespace prtlink
