// What the library does with a driver's completion code, and the code's message text.
#include <cstdint>
#include <string>

#include "kvr8260/internal.h"
#include "prtcodes.h"

namespace kvr {

int ClassifyCode(uint16_t code) {
    switch (code) {
        case 1281:  // already open
        case 1282:  // invalid parameters
        case 1283:  // buffer too small
        case 1284:  // invalid handle
        case 1285:  // invalid component
        case 1286:  // communication error
        case 1289:  // unsupported component
        case 1292:  // internal error
        case 1293:  // no power-on status
        case 1294:  // access denied
        case 1298:  // invalid printer ID
            return 255;
        case 1287:  // device error
        case 1288:  // device exception
        case 1297:  // code page or font not sent
        case 1300:  // REMS attributes not sent
            return 1;
        case 1290:  // status available
        case 1295:  // status pending
            return 2;
        default:  // 0, 2, 476, 1291, 1299 and every value without a meaning here
            return 0;
    }
}

std::string CodeMessage(uint16_t code) {
    // "Unknown error" for a value without a text (1296 among them).
    return prt_code_message(code);
}

}  // namespace kvr
