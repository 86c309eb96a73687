// The download of a code page from the printer's DCP file (Load_Code_Page), on any DCP
// file, through the whole link to a printer on the in-memory port (link_printer.h): the
// walk of the file's chain, the patch of the command data (bytes 2, 4 and 40, and the
// length cut to 18), the select commands when only the print mode changes, and the state
// kept.
//
// Input: the printer (model and level byte, which pick the file, the residency lists and
// the patch), the code page asked for, its print mode, whether the printer was just reset,
// the code page and mode in use, whether the file exists, then the file.
//
// Checks: what the print unit receives is exactly the command the layout prescribes (the
// entry's data with only the bytes of the patch changed, or the select command), sent
// whole and once; the result is 0 for a command sent, 1282 for a mode the printer cannot
// take, 476 for a page the file does not hold (or cannot be walked to), 2 without a file
// and 1292 for an empty one, with nothing sent; the code page and mode in use change only
// when a command was sent, to the page and the mode the printer now has.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fuzz/driver_world.h"
#include "fuzz/link_printer.h"
#include "platform/charset.h"
#include "prtlink.h"
#include "prtlink/codepage/codepage.h"
#include "prtlink/state/shared.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
    prt::fuzz::fail("fuzz_codepage", what);
}

std::vector<uint8_t> g_printed;  // what the print unit took during one input

// The port's device: a printer with the emulated printer's defaults (model 0x1C, level
// 0x30), whatever the driver is told.
struct Device final : prt::plat::rfc2217::Device {
    prt::fuzz::FrameCutter cutter;
    prt::fuzz::LinkPrinter printer;
    void on_data(std::span<const uint8_t> b) override {
        cutter.feed(b.data(), b.size(),
                    [this](const prt::fuzz::HostFrame& f) { printer.on_frame(f); });
    }
    void on_rts(bool on) override { printer.on_rts(on); }
    void on_break(bool on) override {
        if (on) cutter.reset();
        printer.on_break(on);
    }
};
Device g_device;

// A printer switched on; `statuses_taken`: one whose power-on statuses the driver has had.
void new_printer(bool statuses_taken) {
    g_device.cutter.reset();
    g_device.printer.power_on(0x1C, 0x30, statuses_taken);
}
prt::fuzz::DriverWorld* g_world = nullptr;

bool range_a(uint8_t level) {
    return level >= 0x41 && level <= 0x4F;
}
bool range_b(uint8_t level) {
    return level >= 0x3C && level <= 0x3F;
}

bool resident(uint16_t p, uint8_t model, uint8_t level) {
    if (p == 0) return true;
    const prt::plat::CodePage* page = prt::plat::find_code_page(p);
    auto has = [&](uint8_t family) { return page != nullptr && (page->families & family) != 0; };
    if (model == 0xD0 && !has(prt::plat::kFamilyD0)) return false;
    if (range_a(level) && !has(prt::plat::kFamilyLong)) return false;
    if (range_b(level) && !has(prt::plat::kFamily8260)) return false;
    return true;
}

uint8_t mode_code(uint16_t mode) {
    static constexpr uint8_t kCodes[] = {0, 0, 2, 8, 10, 12, 14, 16, 18};
    return kCodes[mode];
}

struct Expect {
    uint16_t result = 0;
    std::vector<uint8_t> sent;  // empty: nothing
    uint16_t new_mode = 0;
};

uint16_t u16(const std::vector<uint8_t>& f, size_t at) {
    return static_cast<uint16_t>(f[at] | (f[at + 1] << 8));
}

// What the layout prescribes.
Expect expect(uint16_t page, uint16_t mode, bool restore, uint16_t cur_page, uint16_t cur_mode,
              uint8_t model, uint8_t level, bool have_file, const std::vector<uint8_t>& file) {
    Expect e;
    e.new_mode = mode;
    if (restore) cur_page = 0, cur_mode = 1;
    const bool res = resident(page, model, level);
    const bool long_form = model == 0xD0 || range_a(level);
    if (page == cur_page) {
        if (mode == cur_mode) return e;
        if (long_form && res) {
            if (page == 0) {
                e.sent = {0x1B, 'I', 0, 0x1B, '[', 'I', 8, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xB5};
                e.new_mode = 1;
            } else if (mode > 8) {
                e.result = PRT_INVALID_PARAMETERS;
            } else {
                e.sent = {0x1B,
                          '6',
                          0x1B,
                          'I',
                          mode_code(mode),
                          0x1B,
                          '[',
                          'I',
                          8,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          static_cast<uint8_t>(page >> 8),
                          static_cast<uint8_t>(page)};
            }
            return e;
        }
        const bool alternate = range_b(level) ? !res : page != 0;
        if (mode <= 1) {
            e.new_mode = 1;
            e.sent = {0x1B, 'I', static_cast<uint8_t>(alternate ? 4 : 0)};
        } else if (mode == 2) {
            e.sent = {0x1B, 'I', static_cast<uint8_t>(alternate ? 6 : 2)};
        } else {
            e.result = PRT_INVALID_PARAMETERS;
        }
        return e;
    }
    if (!have_file) return {PRT_CP_FILE_NOT_FOUND, {}, 0};
    if (file.empty()) return {PRT_INTERNAL_ERROR, {}, 0};
    // The chain: a page the walk cannot reach, inside the file, is not in it.
    if (file.size() < 18) return {PRT_CP_NOT_SUPPORTED, {}, 0};
    std::set<size_t> seen;
    size_t entry = u16(file, 16);
    for (;;) {
        if (entry + 8 > file.size() || !seen.insert(entry).second) {
            return {PRT_CP_NOT_SUPPORTED, {}, 0};
        }
        const uint16_t next = u16(file, entry);
        if (next == 0) return {PRT_CP_NOT_SUPPORTED, {}, 0};
        if (u16(file, entry + 2) == page) break;
        entry = next;
    }
    size_t len = u16(file, entry + 4);
    const size_t at = u16(file, entry + 6);
    if (len == 0 || at + len > file.size()) return {PRT_CP_NOT_SUPPORTED, {}, 0};
    std::vector<uint8_t> data(file.begin() + static_cast<std::ptrdiff_t>(at),
                              file.begin() + static_cast<std::ptrdiff_t>(at + len));
    if (long_form && res) {
        if (page != 0 && data.size() > 18) data.resize(18);
        if (mode <= 1) {
            e.new_mode = 1;
        } else if (mode <= 8) {
            if (data.size() > 4) data[4] = mode_code(mode);
            if (mode % 2 == 0 && data.size() > 40) data[40] = 6;
        } else {
            return {PRT_INVALID_PARAMETERS, {}, 0};
        }
    } else if (!range_b(level)) {
        if (mode <= 1) {
            if (data.size() > 2) data[2] &= 0xFD;
            e.new_mode = 1;
        } else if (mode == 2) {
            if (data.size() > 2) data[2] |= 0x02;
        } else {
            return {PRT_INVALID_PARAMETERS, {}, 0};
        }
    }
    e.sent = std::move(data);
    return e;
}

const char* dcp_name(uint8_t model, uint8_t level) {
    if (model == 0xD0 || range_a(level)) return "7395S.DCP";
    if (range_b(level)) return "8260.DCP";
    return "FIOPRT.DCP";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    new_printer(false);
    g_world = &prt::fuzz::open_driver_world("fuzz_codepage", g_device);
    g_device.printer.attach(g_world->line);
    g_device.printer.set_print_sink(&g_printed);
    g_device.printer.announce_power();
    // A transaction for every download: the sends need it. The start meets the printer's
    // power-on status and may restore its code page (none is selected yet).
    const uint16_t r = PrtBeginTransX(g_world->handle, 0);
    if (r != 0 && r != PRT_POR_WITHOUT_STATUS && r != PRT_DEVICE_EXCEPTION) {
        fail("the transaction start gave " + std::to_string(r));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    static constexpr uint8_t kModels[] = {0x1C, 0xD0, 0x1A, 0x40};
    static constexpr uint8_t kLevels[] = {0x30, 0x3C, 0x3F, 0x41, 0x4F, 0x40, 0x50, 0x60};
    const uint8_t model = kModels[data[0] & 3];
    const uint8_t level = (data[0] & 0x80) ? data[1] : kLevels[data[1] & 7];
    static constexpr uint16_t kPages[] = {0, 437, 850, 852, 876, 877, 813, 1250};
    const uint16_t page = (data[2] & 0x80) ? static_cast<uint16_t>((data[2] & 0x7F) << 8 | data[3])
                                           : kPages[data[2] & 7];
    const uint16_t mode = data[4] % 10;
    const bool restore = data[5] & 1;
    const bool have_file = (data[5] & 2) == 0;
    const uint16_t cur_page = kPages[(data[5] >> 2) & 7];
    const uint16_t cur_mode = data[6] % 9;
    const std::vector<uint8_t> file(data + 7, data + size);

    // The file, under the name this printer's driver looks for; no other.
    for (const char* name : {"7395S.DCP", "8260.DCP", "FIOPRT.DCP"}) {
        ::unlink((g_world->config_dir + "/" + name).c_str());
    }
    if (have_file) {
        std::ofstream(g_world->config_dir + "/" + dcp_name(model, level), std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()),
                   static_cast<std::streamsize>(file.size()));
    }

    // A fresh printer, and the link's sequence bits as after a link reset, as it has them.
    new_printer(true);
    g_device.printer.on_rts(g_world->line->rts());
    g_world->line->clear();
    prtlink::SlotShared& s = prtlink::S(0);
    s.data_tag = 0;
    s.echo_bit = 0;
    s.prt_model = model;
    s.unit_level[0] = level;
    s.cur_code_page = cur_page;
    s.cp_state = cur_mode;
    s.cp_check = 0xFF;
    s.prt_por_mark = 0xDD;
    s.rems_por_mark = 0xDD;
    g_printed.clear();

    const Expect want =
        expect(page, mode, restore, cur_page, cur_mode, model, level, have_file, file);
    const uint16_t r =
        prtlink::Load_Code_Page(page, mode, restore, g_world->handle, model, level, 0);

    if (r != want.result) {
        fail("result " + std::to_string(r) + ", want " + std::to_string(want.result));
    }
    if (g_printed != want.sent) {
        fail("the printer got " + std::to_string(g_printed.size()) + " bytes that are not the " +
             std::to_string(want.sent.size()) + " of the command");
    }
    const bool changed =
        r == 0 && (!want.sent.empty() || (!restore && page == cur_page && mode == cur_mode));
    if (changed && !want.sent.empty() &&
        (s.cur_code_page != page || s.cp_state != want.new_mode || s.cp_check != 0)) {
        fail("the code page in use is not the one sent");
    }
    if (r != 0 && (s.cur_code_page != cur_page || s.cp_state != cur_mode || s.cp_check != 0xFF)) {
        fail("a failed load changed the code page in use");
    }
    return 0;
}
