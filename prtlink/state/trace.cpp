#include "prtlink/state/trace.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/shared_block.h"
#include "platform/state_objects.h"
#include "prtlink/state/shared.h"

namespace prtlink {
namespace {

// A writer that holds a section's lock is in the middle of one record: a wait longer than
// this means it was stopped there, and the record is dropped rather than the driver held.
constexpr uint32_t kTraceLockWaitMs = 200;

std::string section_name(int slot) { return "WPLOG" + std::to_string(slot + 1); }

inline std::atomic_ref<uint32_t> trace_on(SlotShared& s) {
    return std::atomic_ref<uint32_t>(s.trace_on);
}

uint32_t get_le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// This process's descriptor of the slot's section, opened on first use; trace_mu held.
int section_of(SlotLocal& l, int slot) {
    if (l.trace_fd >= 0 || l.trace_open_failed) return l.trace_fd;
    l.trace_fd = prt::plat::section_open(section_name(slot));
    l.trace_open_failed = l.trace_fd < 0;
    return l.trace_fd;
}

// Adds one record to the ring; section lock held. A section shrunk below its size gets no
// records until it is made anew. The write position comes from the header, which every
// process that writes the section shares; a header the viewer has just reset (or garbage)
// restarts at the first record.
void append(int fd, SlotShared* s, const uint8_t kind_bytes[8], const TraceTag& tag) {
    if (prt::plat::section_size(fd) < kTraceSectionSize) return;
    uint8_t head[8];
    if (!prt::plat::section_read(fd, head, sizeof head, 0)) return;
    uint32_t pos = get_le32(head);
    if (pos < kTraceFirstRecord || pos > kTraceMaxCount || pos % 32 != 0) pos = kTraceFirstRecord;
    const uint32_t next = pos + 32 >= kTraceSectionSize ? kTraceFirstRecord : pos + 32;
    const uint32_t seen = get_le32(head + 4);
    const uint32_t count = seen >= kTraceMaxCount ? kTraceMaxCount : seen + 32;

    const prt::plat::UtcTime t = prt::plat::utc_now();
    uint8_t r[32];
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
    if (!prt::plat::section_write(fd, r, sizeof r, pos)) return;
    put_le32(head, next);
    put_le32(head + 4, count);
    prt::plat::section_write(fd, head, sizeof head, 0);
    if (s != nullptr) std::atomic_ref<uint32_t>(s->trace_count).store(count, std::memory_order_relaxed);
}

void write_record(int slot, const uint8_t kind_bytes[8], const TraceTag& tag) {
    if (g_shared == nullptr || slot < 0 || slot >= kSlots) return;
    SlotShared& s = S(slot);
    if (trace_on(s).load(std::memory_order_relaxed) == 0) return;
    SlotLocal& l = L(slot);
    std::lock_guard<std::mutex> lk(l.trace_mu);
    const int fd = section_of(l, slot);
    if (fd < 0 || !prt::plat::section_lock(fd, kTraceLockWaitMs)) return;
    append(fd, &s, kind_bytes, tag);
    prt::plat::section_unlock(fd);
}

void event_bytes(uint16_t code, uint8_t b[8]) {
    const uint8_t e[8] = {0, 0, 0, 0, 0, static_cast<uint8_t>(code >> 12),
                          static_cast<uint8_t>((code >> 8) & 0x0F), static_cast<uint8_t>(code)};
    std::memcpy(b, e, 8);
}

void value_bytes(uint32_t value, uint8_t b[8]) {
    const uint8_t v[8] = {0,
                          0,
                          0,
                          0,
                          static_cast<uint8_t>(value >> 24),
                          static_cast<uint8_t>(value >> 16),
                          static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value)};
    std::memcpy(b, v, 8);
}

}  // namespace

void Trace_Attach(int slot) {
    if (g_shared == nullptr || slot < 0 || slot >= kSlots) return;
    SlotShared& s = S(slot);
    SlotLocal& l = L(slot);
    std::lock_guard<std::mutex> lk(l.trace_mu);
    l.trace_open_failed = false;
    // The viewer may have made the section anew (after it shrank or was removed): follow
    // it from this open on.
    if (l.trace_fd >= 0 && !prt::plat::section_is(l.trace_fd, section_name(slot))) {
        prt::plat::section_close(l.trace_fd);
        l.trace_fd = -1;
    }
    const int fd = section_of(l, slot);
    if (fd < 0 || trace_on(s).load() != 0) return;
    if (prt::plat::section_size(fd) < kTraceSectionSize ||
        !prt::plat::section_lock(fd, kTraceLockWaitMs)) {
        return;
    }
    // The records of the processes before stay (until the viewer creates the section anew):
    // only a position that is no record's is set to the first record.
    uint8_t head[4];
    const uint32_t pos = prt::plat::section_read(fd, head, sizeof head, 0) ? get_le32(head) : 0;
    bool ok = true;
    if (pos < kTraceFirstRecord || pos > kTraceMaxCount || pos % 32 != 0) {
        put_le32(head, kTraceFirstRecord);
        ok = prt::plat::section_write(fd, head, sizeof head, 0);
    }
    prt::plat::section_unlock(fd);
    if (ok) trace_on(s).store(1);
}

void Trace_Refusals(int slot, uint32_t since) {
    if (prt::plat::refusal_count() == since) return;
    Trace_Value(slot, static_cast<uint32_t>(prt::plat::last_refusal().fault), "State refused   ");
}

void Trace_Event(int slot, uint16_t code, const TraceTag& tag) {
    uint8_t b[8];
    event_bytes(code, b);
    write_record(slot, b, tag);
}

void Trace_Value(int slot, uint32_t value, const TraceTag& tag) {
    uint8_t b[8];
    value_bytes(value, b);
    write_record(slot, b, tag);
}

void Trace_Bytes(int slot, const uint8_t* bytes8, const TraceTag& tag) {
    write_record(slot, bytes8, tag);
}

void Trace_Unattached(int slot, uint16_t code, const TraceTag& tag) {
    if (slot < 0 || slot >= kSlots) return;
    const int fd = prt::plat::section_open(section_name(slot));
    if (fd < 0) return;
    if (prt::plat::section_lock(fd, kTraceLockWaitMs)) {
        uint8_t b[8];
        value_bytes(static_cast<uint32_t>(prt::plat::last_refusal().fault), b);
        append(fd, nullptr, b, "State refused   ");
        event_bytes(code, b);
        append(fd, nullptr, b, tag);
        prt::plat::section_unlock(fd);
    }
    prt::plat::section_close(fd);
}

void Trace_Close_All() {
    if (g_proc == nullptr) return;
    for (int i = 0; i < kSlots; ++i) {
        SlotLocal& l = L(i);
        std::lock_guard<std::mutex> lk(l.trace_mu);
        prt::plat::section_close(l.trace_fd);
        l.trace_fd = -1;
        l.trace_open_failed = false;
    }
}

}  // namespace prtlink
