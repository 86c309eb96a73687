// Code-page and font files as the driver reads them, and print data as the emulated printer
// renders it: the first two bytes are the page looked for and the level, the rest the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "emulator/page_text.h"
#include "prtlink/codepage/codepage.h"
#include "prtlink/codepage/font.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint16_t page = static_cast<uint16_t>(data[0] | (data[1] << 8));
    const std::vector<uint8_t> file(data + 2, data + size);

    size_t at = 0, len = 0;
    if (prtlink::Find_Dcp_Entry(file, page, -1, &at, &len) == 0) {
        if (len == 0 || at + len > file.size()) std::abort();  // an entry inside the file only
    }
    const std::vector<uint8_t> kept = prtlink::Read_Font_Records(file, data[1]);
    if (kept.size() > file.size()) std::abort();
    // Kept records are whole: their lengths walk them exactly.
    for (size_t r = 0; r < kept.size();) {
        if (r + 5 > kept.size()) std::abort();
        r += 5 + (kept[r + 3] | (kept[r + 4] << 8));
        if (r > kept.size()) std::abort();
    }
    (void)prt::emu::render_page_text(std::span<const uint8_t>(file));
    return 0;
}
