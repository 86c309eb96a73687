#include "cups/reports.h"

#include <cstdlib>
#include <string_view>

#include "kvr8260.h"
#include "prtcodes.h"

namespace prt::cups {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The library's texts break lines with LF CR and align with blanks; a state message is
// one line with single blanks.
std::string one_line(std::string_view text) {
    std::string out;
    bool space = false;
    for (const char c : text) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// The message of an error box: the text after its first line ("Exception ... at ...").
std::string error_message(std::string_view text) {
    const size_t nl = text.find('\n');
    std::string message = one_line(nl == std::string_view::npos ? text : text.substr(nl + 1));
    while (!message.empty() && message.back() == '.') message.pop_back();
    return message;
}

}  // namespace

PromptReport read_prompt(const std::string& caption, const std::string& text, int buttons,
                         const prtsvc_document_end& end) {
    PromptReport r;
    if (caption == "Application Error") {
        r.kind = PromptKind::Error;
        r.ends = true;
        r.message = error_message(text);
        if (classify_end(end) == Failure::Offline) r.reason = kOffline;
        return r;
    }
    if (buttons == KVR8260_BUTTONS_OK_CANCEL && starts_with(text, "Please insert paper")) {
        r.kind = PromptKind::Paper;
        const size_t hash = text.rfind('#');
        if (hash != std::string::npos) r.page = std::atoi(text.c_str() + hash + 1);
        r.reason = kMediaEmpty;
        r.message = r.page > 0 ? "Waiting for a sheet for page " + std::to_string(r.page)
                               : std::string("Waiting for a sheet");
        return r;
    }
    r.kind = PromptKind::PrinterEvent;
    const std::string event = one_line(text.substr(0, text.find('\n')));
    if (buttons == KVR8260_BUTTONS_YES_NO) {
        // A key of the printer: its question is for a clerk at an application; a queue
        // goes on printing.
        r.message = event + " Printing goes on";
        return r;
    }
    r.ends = true;
    const std::string_view noted = end.kind == PRTSVC_END_PRINTER_EVENT ? end.event : "";
    if (noted == "cover-open") {
        r.reason = kCoverOpen;
        r.message = "The printer stopped the document: the Stop key was pressed or the cover "
                    "was opened";
    } else if (noted == "power-on-reset") {
        r.message = "The printer was reset (power-on reset) during the document";
    } else if (noted == "end-of-sheet") {
        r.message = "The printer reached the end of the sheet before the page ended";
    } else {
        // "Result code: N with Exception word: W Error word : E"
        r.message = "The printer reported a status: " + one_line(text);
    }
    return r;
}

Failure classify_end(const prtsvc_document_end& end) {
    const std::string_view call = end.call;
    switch (end.kind) {
        case PRTSVC_END_STREAM:
            // A stream cut off, a bit image count that is no number: the stream is at fault.
            return Failure::BadJob;
        case PRTSVC_END_CALL_FAILED:
            break;
        default:
            return Failure::Printer;
    }
    const unsigned flags = call == "PrtBeginTrans" ? PRTSVC_AT_TRANSACTION_START : 0;
    switch (prtsvc_code_class(end.code, flags)) {
        case PRTSVC_CLASS_COMMUNICATION:
            return Failure::Offline;
        case PRTSVC_CLASS_BUSY:
            return Failure::Busy;
        default:
            // Written outside a transaction: the stream did not start one.
            if (call == "PrtWriteDevice" && end.code == PRT_ACCESS_DENIED) return Failure::BadJob;
            return Failure::Printer;
    }
}

}  // namespace prt::cups
