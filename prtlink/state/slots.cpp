#include "prtlink/state/slots.h"

#include <cstring>
#include <pthread.h>
#include <new>
#include <string>

#include "platform/config_schema.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "prtlink/state/counters.h"
#include "prtlink/state/shared.h"
#include "prtlink/state/trace.h"

namespace prtlink {

SharedData* g_shared = nullptr;
ProcessData* g_proc = nullptr;

namespace {
// Made at attach rather than as a static object: the load hook of the shared library may
// run before the static objects of this file are constructed.
prt::plat::SharedBlock* g_block = nullptr;

// A slot as on first contact with its printer: closed, the link at its starting values.
void init_slot(SlotShared& s) {
    s.slot_state = kSlotClosed;
    s.buffer_ready = 0x40;
    static constexpr uint8_t kPoll[9] = {0x1B, 0x5B, 0x63, 0x04, 0x00, 0x01, 0xCD, 0x00, 0x00};
    std::memcpy(s.poll_frame, kPoll, sizeof kPoll);
    s.tx_frame[0] = 0x1B;
    s.tx_frame[1] = 0x5B;
    s.tx_frame[2] = 0x63;
    store(s.request_state, kRequestIdle);
    s.rems_attr = kRemsAttrInitial;
    s.bg_mode = 1;
}

void init_shared(void* block) {
    auto* d = static_cast<SharedData*>(block);
    Counters_Boot_Id(d->boot_id);
    d->cfg_from_registry = 1;
    for (SlotShared& s : d->slot) init_slot(s);
}

// Values that no sequence of operations leaves: a block holding them is not repaired but
// made afresh.
bool sound(const SharedData& d) {
    for (const SlotShared& s : d.slot) {
        if (s.open_count >= kOpenEntries || s.slot_state < kSlotClosed ||
            s.slot_state > kSlotInTrans) {
            return false;
        }
    }
    return true;
}

// The block left by processes that have all gone, taken over by the first process that
// comes after them (no other process is attached meanwhile). It is kept only from this
// boot (a state directory outside /run outlives a restart, the printers' state does not).
// Whatever those processes held goes: their handles, transactions, flags of exchanges and
// timers, the override table's mode, the line mode (read again from the registry at the
// next open, as a first open reads it). A printer one of them still had open when it died is
// met afresh: it may have been left in the middle of a frame, its sequence bit unknown.
bool keep_shared(void* block) {
    auto* d = static_cast<SharedData*>(block);
    char boot[sizeof d->boot_id];
    Counters_Boot_Id(boot);
    if (boot[0] == '\0' || std::memcmp(boot, d->boot_id, sizeof boot) != 0 || !sound(*d)) {
        return false;
    }
    d->found_index = 0;
    d->cfg_from_registry = 1;
    d->cfg_override = Guard{0, 0, 0};
    d->cts_mode = kCtsUnset;
    for (SlotShared& s : d->slot) {
        const bool left_open = s.open_count != 0 || s.owner_pid != 0 || s.slot_state != kSlotClosed;
        if (left_open) {
            // As on first contact; only the trace log's switch and count and the link
            // counters stay.
            const uint32_t by = s.owner_pid != 0 ? s.owner_pid : s.open_table[0].pid;
            const uint32_t trace_on = s.trace_on;
            const uint32_t trace_count = s.trace_count;
            uint16_t counters[2][4];
            std::memcpy(counters, s.unit_counters, sizeof counters);
            std::memset(&s, 0, sizeof s);
            init_slot(s);
            s.trace_on = trace_on;
            s.trace_count = trace_count;
            std::memcpy(s.unit_counters, counters, sizeof counters);
            s.left_by = by != 0 ? by : 0xFFFFFFFFu;
            continue;
        }
        Clear_Transaction(s);
        s.trans_mode = 0;
        s.resync_active = Guard{0, 0, 0};
        s.collect_active = Guard{0, 0, 0};
        s.open_timer_args = TimerArgs{0, 0};
        s.open_timer_expired = 0;
        s.status_timer_args = TimerArgs{0, 0};
        s.status_timer_expired = 0;
        s.bg_thread_arg = 0;
    }
    return true;
}

// At detach: the entries of this process's handles leave the open table, and a transaction
// it holds ends, as its closes would have done; the ports themselves close with the
// process. A slot where an exchange of this process still runs (another thread, the
// library unloaded under it) is left as it is: the next process judges it as a dead
// process's. Bounded: a holder of the open lock that is stopped keeps nobody from leaving.
void leave_slots() {
    constexpr uint32_t kLeaveLockWaitMs = 2000;
    if (!g_proc->global_lock.lock_until(prt::plat::monotonic_ms() + kLeaveLockWaitMs)) return;
    for (int slot = 0; slot < kSlots; ++slot) {
        SlotShared& s = S(slot);
        SlotLocal& l = L(slot);
        const bool owner = load(s.owner_pid) == g_proc->pid && load(s.owner_start) == g_proc->start;
        uint16_t kept = 0;
        for (uint16_t i = 0; i < s.open_count && i < kOpenEntries; ++i) {
            const OpenEntry& e = s.open_table[i];
            if (e.pid != g_proc->pid || e.start != g_proc->start) ++kept;
        }
        if (!owner && kept == s.open_count) continue;
        if (l.link_sem.wait(0) != prt::plat::kWaitObject0) continue;
        if (owner) {
            Clear_Transaction(s);
            if (s.slot_state == kSlotInTrans) s.slot_state = kSlotOpen;
        }
        uint16_t n = 0;
        for (uint16_t i = 0; i < s.open_count && i < kOpenEntries; ++i) {
            const OpenEntry e = s.open_table[i];
            if (e.pid != g_proc->pid || e.start != g_proc->start) s.open_table[n++] = e;
        }
        for (uint16_t i = n; i < kOpenEntries; ++i) s.open_table[i] = OpenEntry{0, 0, 0};
        s.open_count = n;
        if (n == 0) s.slot_state = kSlotClosed;
        l.link_sem.release();
    }
    g_proc->global_lock.unlock();
}

// The calling process's entry for `handle`.
bool entry_is(const OpenEntry& e, uint32_t handle) {
    return e.handle == handle && e.pid == g_proc->pid && e.start == g_proc->start;
}

}  // namespace

// In the child of a fork the driver state is the parent's copy: the child's own lock
// files, process identity and per-process objects (the parent's threads, and so their
// transactions and exchanges, do not exist in the child).
static void before_fork() {
    if (g_shared != nullptr) g_block->prepare_fork();
}

static void after_fork_in_parent() {
    if (g_shared != nullptr) g_block->after_fork_parent();
}

static void after_fork_in_child() {
    if (g_shared == nullptr || g_block == nullptr || g_proc == nullptr) return;
    g_block->after_fork_child();
    g_proc->global_lock.after_fork();
    g_proc->pid = prt::plat::process_id();
    g_proc->start = prt::plat::process_start_time(g_proc->pid);
    for (SlotLocal& l : g_proc->slot) {
        new (&l.trans_sem) prt::plat::Semaphore(1, 1);
        new (&l.link_sem) prt::plat::Semaphore(1, 1);
        new (&l.thread_idle_event) prt::plat::Event(true, true);
        new (&l.status_timer_event) prt::plat::Event(true, true);
        new (&l.trace_mu) std::mutex;
        new (&l.bg_mu) std::mutex;
        new (&l.status_mu) std::mutex;
        // What a parent thread's exchange had under way (a start, an acknowledging poll).
        l.starting = false;
        l.acknowledging = false;
        l.answers_ack = false;
    }
    Trace_Close_All();
}

bool Process_Attach() {
    if (g_shared != nullptr) return true;
    static const bool fork_hook =
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    (void)fork_hook;
    auto* block = new (std::nothrow) prt::plat::SharedBlock;
    if (block == nullptr) return false;
    std::string error;
    if (!block->attach("prtlink", kSharedMagic, kSharedVersion, sizeof(SharedData), init_shared,
                       keep_shared, &error)) {
        delete block;
        return false;
    }
    g_proc = new (std::nothrow) ProcessData("WPRAM1");
    if (g_proc == nullptr || !g_proc->global_lock.valid()) {
        delete g_proc;
        g_proc = nullptr;
        delete block;
        return false;
    }
    g_proc->pid = prt::plat::process_id();
    g_proc->start = prt::plat::process_start_time(g_proc->pid);
    g_block = block;
    g_shared = static_cast<SharedData*>(block->data());
    Counters_Attach();
    for (int slot = 0; slot < kSlots; ++slot) {
        if (S(slot).left_by == 0) continue;
        Trace_Value(slot, S(slot).left_by, "Link in doubt   ");
        S(slot).left_by = 0;
    }
    return true;
}

void Process_Detach() {
    if (g_shared == nullptr) return;
    // A background print still running uses this process's objects: it ends first.
    for (SlotLocal& l : g_proc->slot) l.thread_idle_event.wait(prt::plat::kInfinite);
    leave_slots();
    Trace_Close_All();
    Counters_Detach();
    g_shared = nullptr;
    delete g_proc;
    g_proc = nullptr;
    delete g_block;  // detaches
    g_block = nullptr;
}

void Guard_Set(Guard& g, uint32_t value) {
    store(g.value, 0u);
    store(g.pid, g_proc->pid);
    store(g.start, g_proc->start);
    store(g.value, value);
}

void Guard_Clear(Guard& g) {
    store(g.value, 0u);
    store(g.pid, 0u);
    store(g.start, uint64_t{0});
}

uint32_t Guard_Value(Guard& g, int slot) {
    const uint32_t v = load(g.value);
    if (v == 0) return 0;
    const uint32_t pid = load(g.pid);
    const uint64_t start = load(g.start);
    if (pid == g_proc->pid && start == g_proc->start) return v;
    if (prt::plat::process_is_running(pid, start)) return v;
    Trace_Value(slot, pid, "Dead guard      ");
    Guard_Clear(g);
    return 0;
}

bool Is_Owner(const SlotShared& s, uint32_t handle) {
    return load(s.owner_handle) == handle && load(s.owner_pid) == g_proc->pid &&
           load(s.owner_start) == g_proc->start;
}

void Set_Owner(SlotShared& s, uint32_t handle) {
    store(s.owner_pid, g_proc->pid);
    store(s.owner_start, g_proc->start);
    store(s.owner_handle, handle);
}

void Clear_Transaction(SlotShared& s) {
    // Cleared by another process than the holder's: the holder died, perhaps within an
    // exchange whose status it never acknowledged.
    const bool dead = load(s.owner_pid) != 0 &&
                      (load(s.owner_pid) != g_proc->pid || load(s.owner_start) != g_proc->start);
    if (dead) store(s.settle_statuses, uint16_t{1});
    store(s.trans_held, uint16_t{0});
    store(s.owner_handle, 0u);
    store(s.owner_pid, 0u);
    store(s.owner_start, uint64_t{0});
    store(s.prt_por_mark, kMarkClear);
    store(s.rems_por_mark, kMarkClear);
    std::memset(s.status_record, 0, sizeof s.status_record);
    // A status that waited behind an unfetched one goes with it: the flag first, so that a
    // holder killed in between leaves no half-cleared record that counts as waiting.
    store(s.status_waiting_set[0], uint16_t{0});
    store(s.status_waiting_set[1], uint16_t{0});
    std::memset(s.status_waiting, 0, sizeof s.status_waiting);
    store(s.pending_result, uint16_t{0});
    store(s.trans_mode, static_cast<uint16_t>(load(s.trans_mode) & ~kTransLatched));
    store(s.request_state, kRequestIdle);
    store(s.retransmit_mark, kResendNone);  // a frame of the dead holder awaits no acknowledgement
}

void Link_In_Doubt(int slot, uint32_t why) {
    SlotShared& s = S(slot);
    s.prt_por_count = 0;  // the transaction start's test for a printer never seen
    Trace_Value(slot, why, "Link in doubt   ");
}

void Note_Line(int slot, const char* device, uint16_t baud) {
    // FNV-1a over the device name and the baud rate; never 0, which marks a slot never set up.
    uint64_t h = 0xCBF29CE484222325ull;
    auto mix = [&h](uint8_t b) { h = (h ^ b) * 0x100000001B3ull; };
    for (const char* p = device; *p != '\0'; ++p) mix(static_cast<uint8_t>(*p));
    mix(static_cast<uint8_t>(baud));
    mix(static_cast<uint8_t>(baud >> 8));
    if (h == 0) h = 1;
    SlotShared& s = S(slot);
    if (s.line_id != 0 && s.line_id != h) Link_In_Doubt(slot, 0);
    s.line_id = h;
}

uint16_t Find_Handle_Locked(uint32_t handle, int* slot) {
    for (int s = 0; s < kSlots; ++s) {
        const SlotShared& sl = S(s);
        for (uint16_t i = 0; i < sl.open_count && i < kOpenEntries; ++i) {
            if (entry_is(sl.open_table[i], handle)) {
                *slot = s;
                g_shared->found_index = i;
                return 0;
            }
        }
    }
    return PRT_INVALID_HANDLE;
}

bool Lock_Global(int slot) {
    const uint64_t deadline = prt::plat::monotonic_ms() + prt::plat::scaled_ms(kLinkSemTimeoutMs);
    if (g_proc->global_lock.lock_until(deadline)) return true;
    Trace_Value(slot, kLinkSemTimeoutMs, "WPRAM1 time-out ");
    return false;
}

uint16_t Find_Handle(uint32_t handle, int* slot) {
    if (!Lock_Global(0)) return PRT_INTERNAL_ERROR;
    const uint16_t result = Find_Handle_Locked(handle, slot);
    g_proc->global_lock.unlock();
    return result;
}

uint16_t Drop_Handle_Locked(int slot, uint32_t handle) {
    SlotShared& s = S(slot);
    // found_index is one word for the whole machine: another process's lookup may have
    // changed it since our Find_Handle released the lock. Look the entry up again.
    for (uint16_t i = 0; i < s.open_count && i < kOpenEntries; ++i) {
        if (entry_is(s.open_table[i], handle)) {
            g_shared->found_index = i;
            break;
        }
    }
    if (s.open_count > 0) {
        --s.open_count;
        s.slot_state = s.open_count > 0 ? kSlotOpen : kSlotClosed;
    }
    const uint16_t i = g_shared->found_index;
    const uint16_t n = s.open_count;
    if (i > n) {
        Trace_Event(slot, PRT_INTERNAL_ERROR, "Open Count      ");
        return PRT_INTERNAL_ERROR;
    }
    for (uint16_t k = i; k < n; ++k) s.open_table[k] = s.open_table[k + 1];
    s.open_table[n] = OpenEntry{0, 0, 0};
    return 0;
}

uint16_t Drop_Handle(int slot, uint32_t handle) {
    if (!Lock_Global(slot)) return PRT_INTERNAL_ERROR;
    const uint16_t result = Drop_Handle_Locked(slot, handle);
    g_proc->global_lock.unlock();
    return result;
}

bool Registry_Mode(int slot) {
    if (g_shared->cfg_from_registry != 0) return true;
    if (Guard_Value(g_shared->cfg_override, slot) != 0) return false;
    g_shared->cfg_from_registry = 1;  // its setter died before any close
    return true;
}

void Set_Override_Mode() {
    Guard_Set(g_shared->cfg_override, 1);
    g_shared->cfg_from_registry = 0;
}

void Set_Registry_Mode() {
    g_shared->cfg_from_registry = 1;
    Guard_Clear(g_shared->cfg_override);
}

uint16_t Read_Config(uint16_t id, int item) {
    const int slot = (id >= 1 && id <= kSlots) ? id - 1 : 0;
    if (!Registry_Mode(slot) && item >= 1 && item <= 5) {
        switch (item) {
            case kCfgComPort: return g_shared->ovr_com_port[slot];
            case kCfgBaudRate: return g_shared->ovr_baud_rate[slot];
            case kCfgStopBits: return g_shared->ovr_stop_bits[slot];
            case kCfgCodePage: return g_shared->ovr_code_page[slot];
            default: return 1;
        }
    }
    uint16_t def = 0;
    switch (item) {
        case kCfgComPort: def = id; break;
        case kCfgBaudRate: def = prt::plat::config::kDefaultBaudRate; break;
        case kCfgStopBits: def = prt::plat::config::kDefaultStopBits; break;
        case kCfgCodePage: def = prt::plat::config::kDefaultCodePage; break;
        case kCfgCtsLine: def = prt::plat::config::kDefaultCtsLine; break;
        default: return 0;
    }
    static constexpr const char* kRoot = prt::plat::config::kPrintersKey;
    const prt::plat::Registry reg = prt::plat::Registry::load();
    if (!reg.has_key(kRoot)) return def;

    if (item == kCfgCtsLine) {
        const auto v = reg.value(kRoot, prt::plat::config::kCtsLine);
        if (v && v->type == prt::plat::RegType::Dword) return static_cast<uint16_t>(v->dword);
        return def;
    }
    std::string sub = std::string(kRoot) + "\\PRINTER_1";
    sub.back() = static_cast<char>('0' + (id % 10));
    if (!reg.has_key(sub)) return def;
    static constexpr const char* kNames[] = {"", prt::plat::config::kComPort,
                                             prt::plat::config::kBaudRate,
                                             prt::plat::config::kStopBits,
                                             prt::plat::config::kCodePage};
    const auto v = reg.value(sub, kNames[item]);
    // Only 32-bit numbers count; any other type is treated as a missing value.
    if (!v || v->type != prt::plat::RegType::Dword) return def;
    const uint32_t x = v->dword;
    switch (item) {
        case kCfgComPort:
            if (!prt::plat::config::valid_com_port(x)) {
                Trace_Event(slot, kTraceBadComPort, "Validate ComPort");
                return def;
            }
            break;
        case kCfgBaudRate:
            if (!prt::plat::config::valid_baud_rate(x)) {
                Trace_Event(slot, kTraceBadBaudRate, "Validate Baud   ");
                return def;
            }
            break;
        case kCfgStopBits:
            if (!prt::plat::config::valid_stop_bits(x)) {
                Trace_Event(slot, kTraceBadStopBits, "Validate Stop   ");
                return def;
            }
            break;
        default: break;
    }
    return static_cast<uint16_t>(x);
}

}  // namespace prtlink
