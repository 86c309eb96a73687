#include "prtlink/state/trace.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/names.h"
#include "prtlink/state/shared.h"

namespace prtlink {
namespace {

std::string section_name(int slot) {
    return prt::plat::posix_name("WPLOG" + std::to_string(slot + 1));
}

// The header words (write position, bytes written) are shared by every process and thread
// that writes the section: they change only atomically.
inline std::atomic_ref<uint32_t> header_word(uint8_t* base, int i) {
    return std::atomic_ref<uint32_t>(reinterpret_cast<uint32_t*>(base)[i]);
}

inline std::atomic_ref<uint32_t> trace_on(SlotShared& s) {
    return std::atomic_ref<uint32_t>(s.trace_on);
}

// Maps the slot's section as this process's view; trace_map_mu held. The descriptor is
// published after the mapping: a writer that reads the new descriptor finds the new view.
bool map_view(SlotLocal& l, int slot) {
    const prt::plat::SectionView v =
        prt::plat::section_open_view(section_name(slot), kTraceSectionSize);
    if (v.base == nullptr) return false;
    if (l.trace_section.base != nullptr) l.trace_retired.push_back(l.trace_section);
    l.trace_section = v;
    l.trace_view.store(static_cast<uint8_t*>(v.base), std::memory_order_release);
    l.trace_fd.store(v.fd, std::memory_order_release);
    return true;
}

// This process's view of the slot's section, mapped on first use.
uint8_t* view_of(int slot) {
    SlotLocal& l = L(slot);
    uint8_t* v = l.trace_view.load(std::memory_order_acquire);
    if (v != nullptr || l.trace_map_failed.load(std::memory_order_relaxed)) return v;
    std::lock_guard<std::mutex> lk(l.trace_map_mu);
    v = l.trace_view.load(std::memory_order_acquire);
    if (v != nullptr) return v;
    if (!map_view(l, slot)) {
        l.trace_map_failed.store(true, std::memory_order_relaxed);
        return nullptr;
    }
    return l.trace_view.load(std::memory_order_acquire);
}

// The view to write into, or null: a section shrunk under the mapping would fault at the
// first byte beyond its end, so such a section gets no records until it is created anew.
uint8_t* whole_view(int slot) {
    SlotLocal& l = L(slot);
    if (view_of(slot) == nullptr) return nullptr;
    const int fd = l.trace_fd.load(std::memory_order_acquire);
    uint8_t* base = l.trace_view.load(std::memory_order_acquire);
    return prt::plat::section_whole(prt::plat::SectionView{base, fd}, kTraceSectionSize) ? base
                                                                                        : nullptr;
}

void write_record(int slot, const uint8_t kind_bytes[8], const TraceTag& tag) {
    if (g_shared == nullptr || slot < 0 || slot >= kSlots) return;
    SlotShared& s = S(slot);
    if (trace_on(s).load(std::memory_order_relaxed) == 0) return;
    uint8_t* base = whole_view(slot);
    if (base == nullptr) return;

    // Reserve the record's place: every process continues the same ring, and two writers
    // never get one place. A header the viewer has just reset (or garbage) restarts at the
    // first record.
    auto pos_word = header_word(base, 0);
    uint32_t seen = pos_word.load();
    uint32_t pos = 0;
    uint32_t next = 0;
    do {
        pos = seen;
        if (pos < kTraceFirstRecord || pos > kTraceMaxCount || pos % 32 != 0) {
            pos = kTraceFirstRecord;
        }
        next = pos + 32 >= kTraceSectionSize ? kTraceFirstRecord : pos + 32;
    } while (!pos_word.compare_exchange_weak(seen, next));

    auto count_word = header_word(base, 1);
    uint32_t count = count_word.load();
    uint32_t new_count = 0;
    do {
        new_count = count >= kTraceMaxCount ? kTraceMaxCount : count + 32;
    } while (!count_word.compare_exchange_weak(count, new_count));
    std::atomic_ref<uint32_t>(s.trace_count).store(new_count, std::memory_order_relaxed);

    const prt::plat::UtcTime t = prt::plat::utc_now();
    uint8_t* r = base + pos;
    r[0] = static_cast<uint8_t>(t.year % 100);
    r[1] = static_cast<uint8_t>(t.month);
    r[2] = static_cast<uint8_t>(t.day);
    r[3] = static_cast<uint8_t>(t.hour);
    r[4] = static_cast<uint8_t>(t.minute);
    r[5] = static_cast<uint8_t>(t.second);
    r[6] = static_cast<uint8_t>(t.millisecond & 0xFF);
    r[7] = static_cast<uint8_t>(t.millisecond >> 8);
    std::memcpy(r + 8, kind_bytes, 8);
    std::memcpy(r + 16, tag, 16);
}

}  // namespace

void Trace_Attach(int slot) {
    if (g_shared == nullptr || slot < 0 || slot >= kSlots) return;
    SlotShared& s = S(slot);
    SlotLocal& l = L(slot);
    l.trace_map_failed.store(false, std::memory_order_relaxed);
    if (l.trace_view.load(std::memory_order_acquire) != nullptr) {
        // The viewer may have created the section anew (after it shrank or was removed):
        // follow it from this open on.
        std::lock_guard<std::mutex> lk(l.trace_map_mu);
        if (prt::plat::section_replaced(l.trace_section, section_name(slot), kTraceSectionSize)) {
            map_view(l, slot);
        }
    }
    if (trace_on(s).load() != 0) return;
    uint8_t* base = whole_view(slot);
    if (base == nullptr) return;
    header_word(base, 0).store(kTraceFirstRecord);
    trace_on(s).store(1);
}

void Trace_Event(int slot, uint16_t code, const TraceTag& tag) {
    const uint8_t b[8] = {0, 0, 0, 0, 0, static_cast<uint8_t>(code >> 12),
                          static_cast<uint8_t>((code >> 8) & 0x0F), static_cast<uint8_t>(code)};
    write_record(slot, b, tag);
}

void Trace_Value(int slot, uint32_t value, const TraceTag& tag) {
    const uint8_t b[8] = {0,
                          0,
                          0,
                          0,
                          static_cast<uint8_t>(value >> 24),
                          static_cast<uint8_t>(value >> 16),
                          static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value)};
    write_record(slot, b, tag);
}

void Trace_Bytes(int slot, const uint8_t* bytes8, const TraceTag& tag) {
    write_record(slot, bytes8, tag);
}

void Trace_Unmap_All() {
    if (g_proc == nullptr) return;
    for (int i = 0; i < kSlots; ++i) {
        SlotLocal& l = L(i);
        std::lock_guard<std::mutex> lk(l.trace_map_mu);
        l.trace_view.store(nullptr);
        l.trace_fd.store(-1);
        prt::plat::section_close_view(l.trace_section, kTraceSectionSize);
        for (prt::plat::SectionView& v : l.trace_retired) {
            prt::plat::section_close_view(v, kTraceSectionSize);
        }
        l.trace_retired.clear();
    }
}

}  // namespace prtlink
