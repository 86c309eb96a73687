// Code pages: which one the print unit uses and in which print mode, the select commands,
// the download of a code-page definition from the printer's DCP file, and the restore after
// a power-on reset.
#include "prtlink/codepage/codepage.h"

#include <cstring>
#include <vector>

#include "platform/data_file.h"
#include "platform/sync.h"
#include "prtlink/codepage/font.h"
#include "prtlink/link/frames.h"
#include "prtlink/link/send.h"
#include "prtlink/state/shared.h"
#include "prtlink/state/slots.h"
#include "prtlink/state/trace.h"

namespace prtlink {
namespace plat = prt::plat;

namespace {

constexpr uint16_t kCpFileNotFound = PRT_CP_FILE_NOT_FOUND;

bool level_range_a(uint8_t level) { return level >= 0x41 && level <= 0x4F; }
bool level_range_b(uint8_t level) { return level >= 0x3C && level <= 0x3F; }
bool long_select(uint8_t model, uint8_t level) {
    return model == kModel7395 || level_range_a(level);
}

constexpr uint16_t kResidentD0[] = {437, 850, 851, 852, 855, 857, 860, 862,
                                    863, 864, 865, 866, 868, 869, 874};
constexpr uint16_t kResidentA[] = {437, 850, 851, 852, 855, 857, 860, 862, 863,
                                   864, 865, 866, 868, 869, 874, 813, 876, 877};
constexpr uint16_t kResidentB[] = {437, 850, 852, 855, 857, 864, 866, 876, 877};

template <size_t N>
bool listed(const uint16_t (&list)[N], uint16_t page) {
    for (uint16_t p : list) {
        if (p == page) return true;
    }
    return false;
}

// Resident: 0 always; otherwise in every list that applies to the printer (a printer to
// which no list applies has every page).
bool resident(uint16_t page, uint8_t model, uint8_t level) {
    if (page == 0) return true;
    if (model == kModel7395 && !listed(kResidentD0, page)) return false;
    if (level_range_a(level) && !listed(kResidentA, page)) return false;
    if (level_range_b(level) && !listed(kResidentB, page)) return false;
    return true;
}

// Mode code of the long select.
uint8_t mode_code(uint16_t mode) {
    return mode <= 1 ? 0 : mode == 2 ? 2 : static_cast<uint8_t>(2 * mode + 2);
}

const char* dcp_name(uint8_t model, uint8_t level) {
    if (long_select(model, level)) return "7395S.DCP";
    if (level_range_b(level)) return "8260.DCP";
    return "FIOPRT.DCP";
}

uint16_t u16(const std::vector<uint8_t>& f, size_t at) {
    return static_cast<uint16_t>(f[at] | (f[at + 1] << 8));
}

}  // namespace

uint16_t Find_Dcp_Entry(const std::vector<uint8_t>& f, uint16_t page, int slot, size_t* data_at,
                        size_t* data_len) {
    if (f.size() < 18) {
        Trace_Event(slot, PRT_CP_NOT_SUPPORTED, "DCP too short   ");
        return PRT_CP_NOT_SUPPORTED;
    }
    size_t entry = u16(f, 16);
    // Every entry takes 8 bytes of the first 64 KiB: a longer walk goes round a loop.
    for (size_t steps = 0;; ++steps) {
        if (entry + 8 > f.size()) {
            Trace_Event(slot, PRT_CP_NOT_SUPPORTED, "DCP bad entry   ");
            return PRT_CP_NOT_SUPPORTED;
        }
        if (steps > 65536 / 8) {
            Trace_Event(slot, PRT_CP_NOT_SUPPORTED, "DCP chain loops ");
            return PRT_CP_NOT_SUPPORTED;
        }
        const uint16_t next = u16(f, entry);
        if (u16(f, entry + 2) == page || next == 0) {
            if (next == 0) return PRT_CP_NOT_SUPPORTED;  // the last entry is never selected
            *data_len = u16(f, entry + 4);
            *data_at = u16(f, entry + 6);
            if (*data_len == 0 || *data_at + *data_len > f.size()) {
                Trace_Event(slot, PRT_CP_NOT_SUPPORTED, "DCP bad data    ");
                return PRT_CP_NOT_SUPPORTED;
            }
            return 0;
        }
        entry = next;
    }
}

bool Open_Data_File(const char* name, int slot, plat::DataFile* file) {
    std::vector<plat::PassedOver> passed;
    const std::string path = plat::find_data_file(name, &passed);
    for (const plat::PassedOver& p : passed) {
        Trace_Value(slot, static_cast<uint32_t>(p.fault), "DataFile refused");
    }
    if (path.empty()) {
        Trace_Value(slot, 0, "SearchPath Error");
        return false;
    }
    if (!file->open(path)) {
        Trace_Event(slot, 0, "CreateFile Error");
        return false;
    }
    return true;
}

namespace {

// Opens the printer's DCP file; false with the traces of a file not found or not opened.
bool Open_Dcp_File(uint8_t model, uint8_t level, int slot, plat::DataFile* file) {
    return Open_Data_File(dcp_name(model, level), slot, file);
}

// The whole file; empty when it could not be read.
std::vector<uint8_t> Read_Whole_File(plat::DataFile* file) {
    std::vector<uint8_t> bytes;
    if (!file->read_all(&bytes)) bytes.clear();
    return bytes;
}

}  // namespace

namespace {

// The printer a code page is selected on, as its selection depends on it.
struct CpPrinter {
    uint8_t level;
    bool resident;   // the page is in the printer (resident)
    bool long_form;  // the printer selects in the long form (long_select)
};

// The bytes that select a page, and the print mode the printer is in once it took them.
struct CpCommand {
    const uint8_t* bytes;
    uint16_t length;
    uint16_t mode;
};

// The long select of a resident page on a long-select printer: page 0 is the printer's
// default page in mode 1, any other page carries its mode code. 1282 for a mode above 8.
uint16_t long_select_command(uint16_t page, uint16_t mode, uint8_t select[18], CpCommand* cmd) {
    if (page == 0) {
        static constexpr uint8_t kDefault[16] = {0x1B, 'I', 0x00, 0x1B, '[', 'I', 0x08, 0x00,
                                                 0,    0,   0,    0,    0,   0,   0x01, 0xB5};
        std::memcpy(select, kDefault, sizeof kDefault);
        *cmd = CpCommand{select, sizeof kDefault, 1};
        return 0;
    }
    if (mode > 8) return PRT_INVALID_PARAMETERS;
    // clang-format off
    const uint8_t bytes[18] = {0x1B, '6', 0x1B, 'I', mode_code(mode), 0x1B, '[', 'I', 0x08,
                               0x00, 0,   0,    0,   0,              0,    0,
                               static_cast<uint8_t>(page >> 8), static_cast<uint8_t>(page)};
    // clang-format on
    std::memcpy(select, bytes, sizeof bytes);
    *cmd = CpCommand{select, sizeof bytes, mode};
    return 0;
}

// ESC I n: the standard or the alternate (downloaded) page, in mode 1 or 2. 1282 for any
// other mode.
uint16_t short_select_command(uint16_t page, uint16_t mode, const CpPrinter& p, uint8_t select[18],
                              CpCommand* cmd) {
    const bool alternate = level_range_b(p.level) ? !p.resident : page != 0;
    uint8_t n;
    if (mode <= 1) {
        mode = 1;
        n = alternate ? 4 : 0;
    } else if (mode == 2) {
        n = alternate ? 6 : 2;
    } else {
        return PRT_INVALID_PARAMETERS;
    }
    select[0] = 0x1B;
    select[1] = 'I';
    select[2] = n;
    *cmd = CpCommand{select, 3, mode};
    return 0;
}

// Puts the print mode into the command data of a DCP entry (`*len` bytes at `data`), the
// way the printer's family expects it; `*mode` becomes the mode it selects. 1282 for a mode
// the printer does not have.
uint16_t set_dcp_mode(uint16_t page, const CpPrinter& p, uint8_t* data, size_t* len,
                      uint16_t* mode) {
    if (p.long_form && p.resident) {
        if (page != 0 && *len > 18) *len = 18;
        if (*mode <= 1) {
            *mode = 1;
        } else if (*mode <= 8) {
            if (*len > 4) data[4] = mode_code(*mode);
            if (*mode % 2 == 0 && *len > 40) data[40] = 6;
        } else {
            return PRT_INVALID_PARAMETERS;
        }
    } else if (!level_range_b(p.level)) {
        if (*mode <= 1) {
            if (*len > 2) data[2] &= static_cast<uint8_t>(~0x02);
            *mode = 1;
        } else if (*mode == 2) {
            if (*len > 2) data[2] |= 0x02;
        } else {
            return PRT_INVALID_PARAMETERS;
        }
    }
    return 0;
}

// The download of a page from the printer's DCP file, read whole into `file`, where the
// command points.
uint16_t download_command(uint16_t page, uint16_t mode, uint8_t model, const CpPrinter& p, int slot,
                          std::vector<uint8_t>* file, CpCommand* cmd) {
    plat::DataFile dcp;
    if (!Open_Dcp_File(model, p.level, slot, &dcp)) {
        Trace_Event(slot, kCpFileNotFound, "No DCP file     ");
        return kCpFileNotFound;
    }
    *file = Read_Whole_File(&dcp);
    dcp.close();
    if (file->empty()) {
        Trace_Event(slot, PRT_INTERNAL_ERROR, "DCP file empty  ");
        return PRT_INTERNAL_ERROR;
    }
    size_t at = 0, len = 0;
    const uint16_t found = Find_Dcp_Entry(*file, page, slot, &at, &len);
    if (found != 0) return found;
    uint8_t* data = file->data() + at;
    const uint16_t r = set_dcp_mode(page, p, data, &len, &mode);
    if (r != 0) return r;
    *cmd = CpCommand{data, static_cast<uint16_t>(len), mode};
    return 0;
}

// Sends the command to the print unit; once the printer took it, the page and its mode
// are the slot's. An exception with bit 0 of the answer's first data byte set, the length
// word come back unchanged, is no failure of the download: a status to fetch (1290).
uint16_t send_code_page(uint32_t handle, int slot, uint16_t page, const CpCommand& cmd) {
    SlotShared& s = S(slot);
    uint16_t length = cmd.length;
    uint16_t r = Print_Norm(handle, slot, kUnitPrint, cmd.bytes, &length, kSendCodePage);
    if (r == PRT_DEVICE_EXCEPTION && (L(slot).rx_frame[7] & 0x01) && length == cmd.length) {
        r = PRT_STATUS_AVAILABLE;
    }
    if (r == 0 || r == PRT_STATUS_AVAILABLE) {
        s.cp_check = 0;
        s.cur_code_page = page;
        s.cp_state = cmd.mode;
    }
    return r;
}

}  // namespace

uint16_t Load_Code_Page(uint16_t page, uint16_t mode, bool restore, uint32_t handle, uint8_t model,
                        uint8_t level, int slot) {
    const SlotShared& s = S(slot);
    // A printer just reset has page 0 in mode 1.
    const uint16_t cur_page = restore ? 0 : s.cur_code_page;
    const uint16_t cur_mode = restore ? 1 : s.cp_state;
    const CpPrinter printer{level, resident(page, model, level), long_select(model, level)};
    uint8_t select[18];
    std::vector<uint8_t> file;
    CpCommand cmd{};
    uint16_t r;
    if (page != cur_page) {
        r = download_command(page, mode, model, printer, slot, &file, &cmd);
    } else if (mode == cur_mode) {
        return 0;
    } else if (printer.long_form && printer.resident) {
        r = long_select_command(page, mode, select, &cmd);
    } else {
        r = short_select_command(page, mode, printer, select, &cmd);
    }
    if (r != 0) return r;
    return send_code_page(handle, slot, page, cmd);
}

void Merge_Por_Status(const uint8_t fresh[5], uint8_t saved[5]) {
    if (fresh[0] & 0x80) {
        std::memcpy(saved, fresh, 5);
        return;
    }
    auto word32 = [](const uint8_t* b) {
        return static_cast<uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16)) | (static_cast<uint32_t>(b[3]) << 24);
    };
    auto put32 = [](uint8_t* b, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    };
    static constexpr uint32_t kMergeTable[3][2] = {{0x307F, 0x30}, {0x1105, 0x08}, {0x1138, 0x01}};
    const uint32_t n = word32(fresh);
    uint32_t sv = word32(saved);
    for (const auto& row : kMergeTable) {
        if (n & row[0]) sv &= ~row[1];
    }
    put32(saved, sv);
    if (saved[0] & 0x80) {
        saved[0] |= fresh[0];
        saved[1] |= fresh[1];
        return;
    }
    saved[3] = fresh[3];
    saved[4] = fresh[4];
    put32(saved, word32(saved) | n);
    saved[1] &= 0x7F;
}

uint16_t Keep_Por_Status(const uint8_t* saved, int slot, uint16_t unit) {
    SlotShared& s = S(slot);
    uint8_t* rx = L(slot).rx_frame;
    uint16_t& mark = unit == kUnitPrint ? s.prt_por_mark : s.rems_por_mark;
    if (load(mark) == kMarkClear) {
        std::memcpy(rx, saved, kRxFrameSize);
        store(mark, kMarkStored);
    } else if (unit == kUnitPrint) {
        uint8_t copy[kRxFrameSize];
        std::memcpy(copy, saved, kRxFrameSize);
        Merge_Por_Status(rx + 7, copy + 7);
        std::memcpy(rx, copy, kRxFrameSize);
    } else if ((rx[7 + 2] & 0x80) == 0) {
        std::memcpy(rx, saved, kRxFrameSize);
    }
    return 0;
}

uint16_t Restore_Code_Page(uint32_t handle, uint8_t model, uint8_t level, int slot) {
    SlotShared& s = S(slot);
    store(s.prt_por_mark, kMarkClear);
    const uint16_t page = s.cur_code_page;
    const uint16_t mode = s.cp_state;
    uint16_t result = 0;
    if ((level < 0x3C || level >= 0x60) && !Load_Font_File(handle, kUnitPrint, model, level, slot)) {
        result = kFontNotRestored;
    } else {
        uint8_t saved[kRxFrameSize];
        std::memcpy(saved, L(slot).rx_frame, kRxFrameSize);
        store(s.prt_por_mark, kMarkClear);
        const uint16_t r = Load_Code_Page(page, mode, true, handle, model, level, slot);
        if (r != 0 && r != PRT_STATUS_AVAILABLE) {
            if (r != kCpFileNotFound) {
                s.cur_code_page = 0;
                s.cp_state = 1;
            }
            result = (r < 500 && r != kCpFileNotFound) ? r : PRT_CP_TRANSMIT_FAILED;
        }
        Keep_Por_Status(saved, slot, kUnitPrint);
    }
    store(s.prt_por_mark, kMarkStored);
    return result;
}

extern "C" {

PRTLINK_API uint16_t PrtGetCPX(uint32_t handle, uint16_t* code_page_and_state) {
    if (g_shared == nullptr) return PRT_INTERNAL_ERROR;
    int slot = 0;
    uint16_t result;
    if (const uint16_t found = Find_Handle(handle, &slot); found != 0) {
        result = Not_Found(found, PRT_ACCESS_DENIED);
        slot = 0;
    } else if (code_page_and_state == nullptr) {
        result = PRT_INVALID_PARAMETERS;
    } else {
        code_page_and_state[0] = S(slot).cur_code_page;
        code_page_and_state[1] = S(slot).cp_state;
        result = 0;
    }
    Trace_Event(slot, result, "PrtGetCP        ");
    return result;
}

PRTLINK_API uint16_t PrtSetCPX(uint32_t handle, uint32_t code_page_arg, uint32_t cp_mode_arg) {
    if (g_shared == nullptr) return PRT_INTERNAL_ERROR;
    const uint16_t page = static_cast<uint16_t>(code_page_arg);
    const uint16_t mode = static_cast<uint16_t>(cp_mode_arg);
    int slot = 0;
    uint16_t result;
    if (const uint16_t found = Find_Handle(handle, &slot); found != 0) {
        result = Not_Found(found, PRT_ACCESS_DENIED);
        slot = 0;
    } else {
        const SlotShared& s = S(slot);
        if (s.slot_state != kSlotInTrans || !Is_Owner(s, handle)) {
            result = PRT_ACCESS_DENIED;
        } else if ((mode == 0 && page != 0) || mode > 8 ||
                   (!long_select(s.prt_model, s.unit_level[0]) && mode > 2)) {
            result = PRT_INVALID_PARAMETERS;
        } else if (L(slot).link_sem.wait(kLinkSemTimeoutMs) != plat::kWaitObject0) {
            // The download is an exchange like any other: a background print of this
            // process, or another thread's write, has the line until it is done.
            Trace_Value(slot, plat::kWaitTimeout, "PrtSetCP wait   ");
            result = PRT_INTERNAL_ERROR;
        } else {
            result = Load_Code_Page(page, mode, false, handle, s.prt_model, s.unit_level[0], slot);
            L(slot).link_sem.release();
        }
    }
    Trace_Event(slot, result, "PrtSetCP        ");
    return result;
}

}  // extern "C"

}  // namespace prtlink
