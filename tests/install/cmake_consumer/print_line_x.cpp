// A program as an application writes it against the installed libprtlink, built with
// find_package(prtstack): prints its argument as one line on printer 1 in a transaction.
#include <prtlink.h>

#include <cstdio>
#include <string>

namespace {
bool check(const char* what, uint16_t code) {
    if (code != PRT_OK) std::fprintf(stderr, "print_line_x: %s: %u\n", what, code);
    return code == PRT_OK;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: print_line_x TEXT\n");
        return 2;
    }
    const std::string line = std::string(argv[1]) + "\r\n";
    auto length = static_cast<uint16_t>(line.size());

    uint32_t h = PRT_INVALID_HANDLE_VALUE;
    if (!check("PrtOpenDeviceX", PrtOpenDeviceX(&h, 1, 2000))) return 1;
    // A printer the driver has never seen reports its power-on reset at the first start
    // (1299); the transaction is held all the same.
    const uint16_t begin = PrtBeginTransX(h, 0);
    bool ok = (begin == PRT_POR_WITHOUT_STATUS || check("PrtBeginTransX", begin)) &&
              check("PrtWriteDeviceX",
                    PrtWriteDeviceX(h, 1, reinterpret_cast<const uint8_t*>(line.data()), &length));
    ok = check("PrtEndTransX", PrtEndTransX(h)) && ok;
    ok = check("PrtCloseDeviceX", PrtCloseDeviceX(h)) && ok;
    return ok ? 0 : 1;
}
