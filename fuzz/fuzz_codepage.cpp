// The download of a code page from the printer's DCP file (Load_Code_Page), on any DCP
// file, through the whole link to a printer on the in-memory port (link_printer.h): the
// walk of the file's chain, the patch of the command data (bytes 2, 4 and 40, and the
// length cut to 18), the select commands when only the print mode changes, and the state
// kept.
//
// Input: the printer (model and level byte, which pick the file, the residency lists and
// the patch), the code page asked for, its print mode, whether the printer was just reset,
// the code page and mode in use, whether the file exists and whether it is one made by the
// target (a chain that holds the page or not) or the rest of the input as it is.
//
// Checks, from what the file format and the commands are, not from the driver's choices
// (the tests in tests/codepage hold the exact commands): the result is one a download
// gives, and with it nothing is sent and nothing changes; a change of mode alone is a
// select command (for the page, where the command names one), and no change nothing at
// all; another page is 2 without a file, 1292 for an empty one, and otherwise sends a
// piece of the file with at most bytes 2, 4 and 40 changed: for a file made here, the
// page's entry (whole, or its first 18 bytes), and 476 when it holds none; after a
// command, the page in use is the page sent, in its mode (or mode 1).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

void put16(std::vector<uint8_t>& f, size_t at, size_t v) {
    f[at] = static_cast<uint8_t>(v);
    f[at + 1] = static_cast<uint8_t>(v >> 8);
}

// A well-formed DCP file made from `in`: a chain of two entries and the chain's last entry,
// which carries `page` too but is never selected. The first two are another page and, when
// `holds` is set, `page`, in an order the input picks; `data` is the page's command data.
std::vector<uint8_t> well_formed(uint16_t page, bool holds, const uint8_t* in, size_t n,
                                 std::vector<uint8_t>* data) {
    size_t k = 0;
    const auto next = [&] { return k < n ? in[k++] : uint8_t{0}; };
    const bool page_first = next() & 1;
    std::vector<uint8_t> blocks[3];  // the entries' command data, in chain order
    for (auto& b : blocks) {
        b.resize(1 + next() % 64);
        for (auto& byte : b) byte = next();
    }
    const uint16_t other = page ^ 1;
    uint16_t pages[3] = {other, holds ? page : other, page};
    if (page_first) std::swap(pages[0], pages[1]);
    std::vector<uint8_t> f(18 + 3 * 8);
    put16(f, 16, 18);
    for (int i = 0; i < 3; ++i) {
        const size_t e = 18 + 8 * static_cast<size_t>(i);
        put16(f, e, i < 2 ? e + 8 : 0);
        put16(f, e + 2, pages[i]);
        put16(f, e + 4, blocks[i].size());
        put16(f, e + 6, f.size());
        f.insert(f.end(), blocks[i].begin(), blocks[i].end());
        if (i < 2 && pages[i] == page && data->empty()) *data = blocks[i];
    }
    return f;
}

// `sent` is `data` (whole, or its first 18 bytes) with at most bytes 2, 4 and 40 changed.
bool patched_from(const std::vector<uint8_t>& sent, const uint8_t* data, size_t n) {
    if (sent.empty() || sent.size() > n || (sent.size() != n && sent.size() != 18)) return false;
    for (size_t i = 0; i < sent.size(); ++i) {
        if (i != 2 && i != 4 && i != 40 && sent[i] != data[i]) return false;
    }
    return true;
}

// `sent` is a piece of the file, patched as above.
bool from_file(const std::vector<uint8_t>& sent, const std::vector<uint8_t>& file) {
    for (size_t at = 0; at + sent.size() <= file.size(); ++at) {
        if (patched_from(sent, file.data() + at, sent.size())) return true;
    }
    return false;
}

// `sent` is one of the select commands, for `page` where it names one.
bool select_command(const std::vector<uint8_t>& sent, uint16_t page) {
    using V = std::vector<uint8_t>;
    if (sent.size() == 3) {
        return sent[0] == 0x1B && sent[1] == 'I' &&
               (sent[2] == 0 || sent[2] == 2 || sent[2] == 4 || sent[2] == 6);
    }
    if (sent == V{0x1B, 'I', 0, 0x1B, '[', 'I', 8, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xB5}) {
        return page == 0;
    }
    static constexpr uint8_t kModes[] = {0, 2, 8, 10, 12, 14, 16, 18};
    return sent.size() == 18 && V(sent.begin(), sent.begin() + 4) == V{0x1B, '6', 0x1B, 'I'} &&
           std::find(std::begin(kModes), std::end(kModes), sent[4]) != std::end(kModes) &&
           V(sent.begin() + 5, sent.begin() + 16) == V{0x1B, '[', 'I', 8, 0, 0, 0, 0, 0, 0, 0} &&
           sent[16] == (page >> 8) && sent[17] == (page & 0xFF);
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
    // Bit 5: a well-formed file made from the rest of the input, holding the page when
    // bit 6 is set; otherwise the rest is the file as it is.
    const bool made = data[5] & 0x20;
    std::vector<uint8_t> page_data;
    const std::vector<uint8_t> file =
        made ? well_formed(page, data[5] & 0x40, data + 7, size - 7, &page_data)
             : std::vector<uint8_t>(data + 7, data + size);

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

    const uint16_t r =
        prtlink::Load_Code_Page(page, mode, restore, g_world->handle, model, level, 0);

    // The page and mode the printer has: none selected after a reset.
    const uint16_t had_page = restore ? 0 : cur_page;
    const uint16_t had_mode = restore ? 1 : cur_mode;
    const std::string said = "result " + std::to_string(r) + ": ";
    if (r != 0 && r != PRT_CP_FILE_NOT_FOUND && r != PRT_CP_NOT_SUPPORTED &&
        r != PRT_INVALID_PARAMETERS && r != PRT_INTERNAL_ERROR) {
        fail(said + "not a result of a download");
    }
    if (r != 0 && !g_printed.empty()) fail(said + "yet the printer got a command");
    if (r != 0 && (s.cur_code_page != cur_page || s.cp_state != cur_mode || s.cp_check != 0xFF)) {
        fail(said + "a failed load changed the code page in use");
    }
    if (page == had_page) {
        // Only the mode changes: a select command, no file.
        if (mode == had_mode && (r != 0 || !g_printed.empty())) {
            fail(said + "a change to the page and mode in use was not a no-op");
        }
        if (r != 0 && r != PRT_INVALID_PARAMETERS) fail(said + "for a select command");
        if (r == 0 && mode != had_mode && !select_command(g_printed, page)) {
            fail("a mode change sent " + std::to_string(g_printed.size()) +
                 " bytes that are no select command");
        }
    } else {
        // Another page: its command data from the file.
        if (!have_file && r != PRT_CP_FILE_NOT_FOUND) fail(said + "without a file");
        if (have_file && file.empty() && r != PRT_INTERNAL_ERROR) fail(said + "for an empty file");
        if (r == PRT_CP_FILE_NOT_FOUND && have_file) fail(said + "with a file");
        if (r == 0 && !from_file(g_printed, file)) {
            fail("the printer got " + std::to_string(g_printed.size()) +
                 " bytes that are not the file's");
        }
        if (made && have_file) {
            if (page_data.empty() && r != PRT_CP_NOT_SUPPORTED) {
                fail(said + "for a page the file does not hold");
            }
            if (!page_data.empty() && r != 0 && r != PRT_INVALID_PARAMETERS) {
                fail(said + "for a page the file holds");
            }
            if (r == 0 && !patched_from(g_printed, page_data.data(), page_data.size())) {
                fail("the printer got " + std::to_string(g_printed.size()) +
                     " bytes that are not the page's entry");
            }
        }
    }
    if (r == 0 && !g_printed.empty() &&
        (s.cur_code_page != page || s.cp_check != 0 ||
         (s.cp_state != mode && !(s.cp_state == 1 && (mode <= 1 || page == 0))))) {
        fail("the code page in use is not the one sent");
    }
    return 0;
}
