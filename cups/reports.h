// What the CUPS backend makes of the document library's prompts and errors: the answer it
// gives, the printer-state-reasons keyword it sets, the message the scheduler shows, and
// what the job's end means for the scheduler.
#pragma once

#include <string>

#include "prtsvc.h"

namespace prt::cups {

// A prompt of the library (caption, text and buttons as given to the prompt handler).
enum class PromptKind {
    Paper,        // "Please insert paper ...": a page start waits for a sheet
    PrinterEvent, // a status prompt: a key, the cover, a reset, the end of the sheet
    Error,        // "Application Error": the exception that ended the document
};

struct PromptReport {
    PromptKind kind = PromptKind::Error;
    int page = 0;              // Paper: the page that waits
    bool ends = false;         // the document ends with this event
    std::string reason;        // printer-state-reasons keyword to add, or empty
    std::string message;       // one line for printer-state-message and the log
};

// `text` as the library wrote it (LF CR line breaks); `buttons` one of KVR8260_BUTTONS_*;
// `end` the reason the library noted for ending the document (prtsvc_last_document_end),
// from which the keyword comes: the texts are only shown.
PromptReport read_prompt(const std::string& caption, const std::string& text, int buttons,
                         const prtsvc_document_end& end);

// How a document that failed is handled.
enum class Failure {
    Busy,     // the printer is held by another program: nothing was printed; wait and retry
    Offline,  // the printer does not answer: wait and retry if nothing was printed yet
    BadJob,   // the print stream itself is wrong: printing it again cannot help
    Printer,  // anything else: the scheduler's error policy decides
};

// The failure behind the reason the library noted for ending the document.
Failure classify_end(const prtsvc_document_end& end);

// CUPS printer-state-reasons keywords the backend sets and clears.
inline constexpr const char* kMediaEmpty = "media-empty";
inline constexpr const char* kCoverOpen = "cover-open";
inline constexpr const char* kOffline = "offline-report";

}  // namespace prt::cups
