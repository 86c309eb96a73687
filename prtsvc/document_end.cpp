// The reason the document library gave for ending a document, kept per thread: the library
// notes it where it shows its message, and the thread that made the call reads it.
#include <cstring>

#include "prtsvc.h"

namespace {

thread_local prtsvc_document_end t_end{};

}  // namespace

extern "C" {

void prtsvc_note_document_end(const prtsvc_document_end* end) {
    if (end == nullptr) return;
    t_end = *end;
    // The texts end within their fields whatever the caller gave.
    t_end.call[sizeof t_end.call - 1] = '\0';
    t_end.event[sizeof t_end.event - 1] = '\0';
}

void prtsvc_clear_document_end(void) { t_end = prtsvc_document_end{}; }

int prtsvc_last_document_end(prtsvc_document_end* out) {
    if (out != nullptr) *out = t_end;
    return t_end.kind;
}

}  // extern "C"
