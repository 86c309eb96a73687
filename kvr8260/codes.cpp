// What the library does with a driver's completion code, and the code's message text: both
// from the stack's one table of codes.
#include <cstdint>
#include <string>

#include "kvr8260/internal.h"
#include "prtsvc.h"

namespace kvr {

// 255 end the document, 1 the printer reported a fault, 2 a status waits, 0 go on.
int ClassifyCode(uint16_t code) { return prtsvc_code_doc_action(code); }

std::string CodeMessage(uint16_t code) {
    // "Unknown error" for a value without a text (1296 among them).
    return prtsvc_code_message(code);
}

}  // namespace kvr
