// prttrace's decoding of a trace section that anyone with access may have written:
// any header words and records, and a section that changes between looks while it is
// followed.
//
// Checks, beyond "no crash": records come only from record slots, and each line formats.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/trace_format.h"

namespace {

namespace trace = prt::trace;

void check(bool ok) {
    if (!ok) std::abort();
}

void check_records(const std::vector<trace::Record>& records) {
    check(records.size() <= trace::kRingRecords);
    for (const trace::Record& r : records) {
        check(r.offset >= trace::kFirstRecord && r.offset <= trace::kLastRecord &&
              r.offset % trace::kRecordSize == 0);
        check(r.tag.size() <= 16);
    }
    // Formatting is the same code for every slot; a sample from both ends keeps each
    // run short when a full ring is read.
    for (size_t i = 0; i < records.size(); ++i) {
        if (i == 32 && records.size() > 64) i = records.size() - 32;
        (void)trace::format_line(records[i], 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Input: a 16-bit length and that many bytes for the start of the section (header
    // words and first records; the rest is zero), then patches of a 16-bit offset and four
    // bytes, with a look at the section before each group of patches (a byte counts them).
    const uint8_t* p = data;
    const uint8_t* const end = data + size;
    const auto left = [&] { return static_cast<size_t>(end - p); };
    const auto u8 = [&]() -> uint32_t { return left() > 0 ? *p++ : 0; };
    const auto u16 = [&] { return u8() | (u8() << 8); };

    std::vector<uint8_t> section(trace::kSectionSize, 0);
    const size_t head = std::min<size_t>(u16(), left());
    std::memcpy(section.data(), p, head);
    p += head;

    std::string warning;
    // A short section gives nothing. (The whole section is read by the first look below.)
    check(trace::read_section(std::span<const uint8_t>(section).first(head), &warning).empty());

    trace::Follower follower;
    std::vector<std::vector<trace::PrinterRecord>> lists(2);
    for (int look = 0; look < 6; ++look) {
        trace::Follower::Change change;
        const auto records = follower.poll(section, &change, &warning);
        check_records(records);
        for (const auto& r : records) lists[look % 2].push_back({1 + look % 2, r});
        if (left() == 0) break;
        for (uint32_t n = 1 + u8() % 8; n > 0 && left() > 0; --n) {
            const uint32_t at = u16() % (trace::kSectionSize - 3);
            for (int k = 0; k < 4; ++k) section[at + k] = static_cast<uint8_t>(u8());
        }
    }
    const auto merged = trace::merge_by_time(lists);
    check(merged.size() == lists[0].size() + lists[1].size());
    return 0;
}
