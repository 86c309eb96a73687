// What the library does with a driver's completion code, and the code's message text: both
// from the stack's one table of codes.
#include <cstdint>
#include <cstdio>
#include <cstring>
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

void NoteEnd(int kind, const char* call, uint16_t code, int32_t page, const uint16_t* record,
             const char* event) {
    prtsvc_document_end end{};
    end.kind = kind;
    std::snprintf(end.call, sizeof end.call, "%s", call != nullptr ? call : "");
    end.code = code;
    end.page = page;
    if (record != nullptr) {
        end.has_record = 1;
        std::memcpy(end.record, record, sizeof end.record);
    }
    std::snprintf(end.event, sizeof end.event, "%s", event != nullptr ? event : "");
    prtsvc_note_document_end(&end);
}

void NoteCallFailed(const TKVR8260Data* ctx, const char* call) {
    NoteEnd(PRTSVC_END_CALL_FAILED, call, ctx->LastCode, ctx->PageNo);
}

}  // namespace kvr
