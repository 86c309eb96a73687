// prtdemo: prints a short page of text on printer N with the driver library, reads the
// print unit's device status, and says what each call answered. The README's main job runs
// it against the emulated printer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "prtlink.h"
#include "tools/trace_format.h"

namespace {

bool step(const char* what, uint16_t code) {
    const std::string text = prt::trace::completion_line(code);
    std::printf("%-34s %5u  %s\n", what, code, text.c_str());
    return code == PRT_OK;
}

// A counter slip: a heading, a few lines of an account statement, and a form feed.
const char kPage[] =
    "        BRANCH 0421 - COUNTER SLIP\r\n"
    "\r\n"
    "  Account     0421-778812-03\r\n"
    "  Date        2026-12-12   Teller 07\r\n"
    "\r\n"
    "  Deposit                   1,250.00\r\n"
    "  Withdrawal                  -80.00\r\n"
    "  --------------------------------\r\n"
    "  Balance                   4,917.35\r\n"
    "\r\n"
    "  Thank you for banking with us.\r\n"
    "\f";

// A line with national characters in code page 850: "Grüße aus Zürich - Ça va? Æble".
const uint8_t kNational[] = {' ', ' ', 'G', 'r', 0x81, 0xE1, 'e', ' ', 'a', 'u', 's', ' ', 'Z',
                             0x81, 'r', 'i', 'c', 'h', ' ', '-', ' ', 0x80, 'a', ' ', 'v', 'a',
                             '?', ' ', 0x92, 'b', 'l', 'e', '\r', '\n'};

}  // namespace

int main(int argc, char** argv) {
    const uint32_t id = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 1;
    uint32_t h = PRT_INVALID_HANDLE_VALUE;
    std::printf("printer %u\n", id);
    if (!step("PrtOpenDeviceX", PrtOpenDeviceX(&h, id, 2000))) return 1;

    // A printer the driver has never seen reports its power-on reset at the first start
    // (1299); the transaction is held all the same.
    const uint16_t begin = PrtBeginTransX(h, 0);
    step("PrtBeginTransX", begin);
    bool ok = begin == PRT_OK || begin == PRT_POR_WITHOUT_STATUS;
    if (ok) {
        // Code page 850, from the printer's code-page file where it must be downloaded.
        const uint16_t cp = PrtSetCPX(h, 850, 1);
        step("PrtSetCPX (850, mode 1)", cp);
        uint16_t page[2] = {};
        step("PrtGetCPX", PrtGetCPX(h, page));
        std::printf("  code page %u, print mode %u\n", page[0], page[1]);
        uint16_t national = sizeof kNational;
        if (cp == PRT_OK) {
            ok = step("PrtWriteDeviceX (national line)", PrtWriteDeviceX(h, 1, kNational, &national));
        }
        uint16_t length = static_cast<uint16_t>(std::strlen(kPage));
        char what[64];
        std::snprintf(what, sizeof what, "PrtWriteDeviceX (%u bytes)", length);
        ok = step(what, PrtWriteDeviceX(h, 1, reinterpret_cast<const uint8_t*>(kPage), &length));
        std::printf("%-34s %5u\n", "  detail word", length);

        uint16_t record[3] = {};
        uint16_t record_length = 6;
        const uint16_t st = PrtDeviceStatusX(h, 1, 1000, record, &record_length);
        step("PrtDeviceStatusX (print unit)", st);
        if (record_length == 6) {
            std::printf("  exception %04X  error %04X  detail %04X\n", record[0], record[1],
                        record[2]);
        }
        ok = (st == PRT_OK || st == PRT_STATUS_TIMEOUT) && ok;
        uint16_t level = 0, model = 0;
        PrtGetEnvVarsX(h, 1, &model, 3);
        PrtGetEnvVarsX(h, 1, &level, 2);
        std::printf("  printer model %02X, level %02X\n", model, level);
        ok = step("PrtEndTransX", PrtEndTransX(h)) && ok;
    }
    ok = step("PrtCloseDeviceX", PrtCloseDeviceX(h)) && ok;
    return ok ? 0 : 1;
}
