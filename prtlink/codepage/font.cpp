// Font files: after a power-on reset the unit's fonts are sent again from the file of its
// unit and model, the records at or above the unit's level.
#include "prtlink/codepage/font.h"

#include <cstring>
#include <new>

#include "platform/data_file.h"
#include "prtlink/codepage/codepage.h"
#include "prtlink/link/send.h"
#include "prtlink/state/shared.h"
#include "prtlink/state/trace.h"

namespace prtlink {
namespace plat = prt::plat;

namespace {

struct PchRow {
    uint16_t unit;
    uint8_t model;
    const char* file;
};
constexpr PchRow kPchTable[] = {
    {kUnitPrint, kModel7315, "P7315.PCH"},   {kUnitPrint, kModel7325Op, "P7325-OP.PCH"},
    {kUnitPrint, kModel7325, "P7325.PCH"},   {kUnitPrint, kModel7325_3, "P7325-3.PCH"},
    {kUnitPrint, kModel7395, "P7395-1.PCH"}, {kUnitRems, kModel7325_3, "R7325-3.PCH"},
    {kUnitRems, kModel7395, "R7395-1.PCH"},
};

constexpr size_t kRecordHeader = 5;
constexpr size_t kLevelAt = 7;  // data byte 2 of a record

bool Open_Pch_File(uint16_t unit, uint8_t model, int slot, plat::DataFile* file) {
    const char* name = nullptr;
    for (const PchRow& row : kPchTable) {
        if (row.unit == unit && row.model == model) {
            name = row.file;
            break;
        }
    }
    if (name == nullptr) {
        Trace_Event(slot, 0, "Comp not in tbl\0");  // a NUL as its sixteenth byte
        return false;
    }
    return Open_Data_File(name, slot, file);
}

}  // namespace

std::vector<uint8_t> Read_Font_Records(const std::vector<uint8_t>& file, uint8_t level) {
    std::vector<uint8_t> kept;
    size_t at = 0;
    while (at + kRecordHeader <= file.size()) {
        const size_t length = file[at + 3] | (file[at + 4] << 8);
        const size_t end = at + kRecordHeader + length;
        if (end > file.size()) break;  // a record cut off: the file ends before it
        if (end > at + kLevelAt && file[at + kLevelAt] >= level) {
            kept.insert(kept.end(), file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(end));
        }
        at = end;
    }
    return kept;
}

bool Load_Font_File(uint32_t handle, uint16_t unit, uint8_t model, uint8_t level, int slot) {
    SlotShared& s = S(slot);
    plat::DataFile pch;
    if (!Open_Pch_File(unit, model, slot, &pch)) return false;
    uint8_t saved[kRxFrameSize];
    std::memcpy(saved, L(slot).rx_frame, kRxFrameSize);
    std::vector<uint8_t> file;
    std::vector<uint8_t> block;
    try {
        if (pch.read_all(&file)) block = Read_Font_Records(file, level);
    } catch (const std::bad_alloc&) {
        block.clear();  // no memory for the records: nothing is sent
    }
    pch.close();

    uint16_t r = PRT_INTERNAL_ERROR;
    // Kept records that a 16-bit length cannot carry are refused whole, never cut short.
    if (!block.empty() && block.size() <= 0xFFFF) {
        uint16_t length = static_cast<uint16_t>(block.size());
        r = Print_Norm(handle, slot, unit, block.data(), &length, kSendFont);
        if (r == PRT_DEVICE_EXCEPTION && (L(slot).rx_frame[7] & 0x01) && length == block.size()) {
            r = PRT_STATUS_AVAILABLE;
        }
    }
    const bool sent = r == 0 || r == PRT_STATUS_AVAILABLE;
    s.por_required = sent ? 0 : 1;
    if (r == PRT_INTERNAL_ERROR) {
        std::memcpy(L(slot).rx_frame, saved, kRxFrameSize);
    } else {
        Keep_Por_Status(saved, slot, unit);
    }
    return sent;
}

uint16_t Restore_Font(uint32_t handle, uint8_t model, uint8_t rems_level, int slot) {
    SlotShared& s = S(slot);
    store(s.rems_por_mark, kMarkClear);
    if (rems_level < 0x3C || rems_level >= 0x60) Load_Font_File(handle, kUnitRems, model, rems_level, slot);
    store(s.rems_por_mark, kMarkRestored);
    return 0;
}

}  // namespace prtlink
