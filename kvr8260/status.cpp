// The printer's status as the document library reads it, the status prompts that explain
// a printer event and ask whether to go on, and the wait for a sheet at each page start.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "kvr8260.h"
#include "kvr8260/internal.h"
#include "prtapi.h"
#include "prtmon.h"
#include "prtsvc.h"

namespace kvr {

namespace {

constexpr const char* kCaption = "KVR 73x5 Printer Driver";
// Line breaks in box texts are LF CR (bytes 10, 13), as the messages have always had them.
constexpr const char* kBreak = "\n\r";
constexpr const char* kPaperText =
    "Please insert paper and press OK to print or\n\rpress Cancel to abort printing\n\r\n\r"
    "Printing page #";

constexpr uint16_t kDocumentInserted = 0x0008;  // exception word bit 3
constexpr uint8_t kMsgPaper = PRTMON_PAPER;
// The pause before message 5 goes again after a reply other than "1", and before the paper
// prompt comes again after an OK that brought no sheet: a monitor or a prompt handler that
// answers at once does not keep a core busy.
constexpr std::chrono::milliseconds kAskAgain{20};
constexpr uint8_t kMsgEvent = PRTMON_EVENT;

enum class Row {
    Box,         // an OK box; the document ends
    Ask,         // a Yes/No box, "Continue printing?"; No ends the document
    NoDocument,  // the sheet left the printer: no box
    Unnamed,     // the fallback box with the codes
};

struct Event {
    Row row;
    const char* message;
    const char* name;  // the event's name in the reason the document ended (prtsvc.h)
};

// The event of exception word `w`. The low byte is compared first, whole; the high byte
// only when the low byte names no event.
Event event_of(uint16_t w) {
    switch (w & 0xFF) {
        case 1:
            return {Row::Box, "The Stop key was pressed or the cover was opened!", "cover-open"};
        case 16:
            return {Row::Ask, "Start 2 key was pressed!", "start-2-key"};
        case 32:
            return {Row::Ask, "Start 1 key was pressed!", "start-1-key"};
        case 64:
            return {Row::Ask, "Multiuser function key was pressed!", "multiuser-key"};
        case 128:
            return {Row::Box, "POR Complete Exception!", "power-on-reset"};
        default:
            break;
    }
    switch (w >> 8) {
        case 0x01:
            return {Row::Ask, "Multiuser function 3 key was pressed!", "multiuser-3-key"};
        case 0x02:
            return {Row::Box, "End of document detected!", "end-of-sheet"};
        case 0x08:
            return {Row::Ask, "Multiuser function 1 key was pressed!", "multiuser-1-key"};
        case 0x40:
            return {Row::NoDocument, nullptr, "no-document"};
        case 0x80:
            return {Row::Ask, "Multiuser function 2 key was pressed!", "multiuser-2-key"};
        default:
            return {Row::Unnamed, nullptr, "unnamed"};
    }
}

// The monitor ended the paper wait without a sheet (its clerk canceled it, or its time
// for a sheet ran out): the reply "cancel" carries the reason behind its text, up to a
// zero byte. The document ends as at a Cancel of the paper prompt, except that the error is
// still shown: the application's user has not seen it.
[[noreturn]] void MonitorEndedWait(const uint8_t reply[257], int32_t page) {
    std::string reason;
    for (size_t i = 8; i < 257 && reply[i] != 0; ++i) {
        reason += reply[i] >= 0x20 && reply[i] != 0x7F ? static_cast<char>(reply[i]) : '?';
    }
    NotifyMonitor(kMsgEvent);
    NoteEnd(PRTSVC_END_USER, "", 0, page, nullptr, "monitor-canceled");
    throw EKvr8260Except(reason.empty() ? std::string("Printing canceled at the monitor!")
                                        : "Printing canceled at the monitor: " + reason);
}

}  // namespace

void QueryStatus(TKVR8260Data* ctx, uint16_t record[3]) {
    record[0] = record[1] = record[2] = 0;
    uint16_t length = 6;
    // A failed query is not reported: its record stays zero, and LastCode keeps the code
    // of the call that asked for the status.
    (void)PrtDeviceStatus(ctx->Handle, 1, 0, record, &length);
}

void StatusPrompt(TKVR8260Data* ctx, const uint16_t record[3]) {
    const uint16_t w = record[0];
    const Event e = event_of(w);
    if (e.row == Row::NoDocument) {
        // The next page start queries the printer and asks for paper.
        ctx->PaperIn = false;
        return;
    }
    const bool ask = e.row == Row::Ask;
    const std::string message = e.row != Row::Unnamed
                                    ? std::string(e.message)
                                    : "Result code: " + std::to_string(ctx->LastCode) + kBreak +
                                          "with Exception word: " + std::to_string(w) + kBreak +
                                          "     Error word    : " + std::to_string(record[1]);

    if (ctx->MonitorUp) NotifyMonitor(kMsgEvent);
    NoteEnd(PRTSVC_END_PRINTER_EVENT, ctx->LastCall, ctx->LastCode, ctx->PageNo, record, e.name);
    if (!g_switches.ShowMessages) throw EKvr8260Except(message);

    const std::string text = ask ? message + kBreak + kBreak + "Continue printing?" : message;
    const int buttons = ask ? KVR8260_BUTTONS_YES_NO : KVR8260_BUTTONS_OK;
    const int ending = ask ? KVR8260_ANSWER_NO : KVR8260_ANSWER_OK;
    if (Prompt(kCaption, text, buttons, KVR8260_ICON_EXCLAMATION) == ending) {
        // The user has seen the event and chose to stop: no second box for it.
        g_switches.ShowExceptionMessages = false;
        throw EKvr8260Except(message);
    }
}

void WaitForPaper(TKVR8260Data* ctx) {
    for (bool asked = false;; asked = true) {
        uint16_t record[3];
        QueryStatus(ctx, record);
        if ((record[0] & kDocumentInserted) != 0 || ctx->PaperIn) {
            ctx->PaperIn = true;
            return;
        }
        ctx->PaperIn = false;
        // Asked before and still no sheet: pause before asking again.
        if (asked) std::this_thread::sleep_for(kAskAgain);

        if (ctx->MonitorUp) {
            // The monitor asks for paper; it answers "1" once the printer should be asked
            // again, anything else to be asked once more (after a short pause, so that a
            // monitor that answers at once does not keep a core busy). A monitor that cannot
            // be reached leaves the prompting to us from now on. The page number follows the
            // text, for the monitor to show.
            const std::string page = std::to_string(ctx->PageNo);
            for (;;) {
                uint8_t reply[257] = {};
                if (!MonitorMessage(kMsgPaper, "0", reply, page)) {
                    ctx->MonitorUp = 0;
                    break;
                }
                if (reply[1] == 1 && reply[2] == '1') break;
                if (reply[1] == 6 && std::memcmp(reply + 2, "cancel", 6) == 0) {
                    MonitorEndedWait(reply, ctx->PageNo);
                }
                std::this_thread::sleep_for(kAskAgain);
            }
            continue;
        }

        const std::string text = kPaperText + std::to_string(ctx->PageNo);
        if (Prompt(kCaption, text, KVR8260_BUTTONS_OK_CANCEL, KVR8260_ICON_EXCLAMATION) ==
            KVR8260_ANSWER_CANCEL) {
            NotifyMonitor(kMsgEvent);
            g_switches.ShowExceptionMessages = false;
            NoteEnd(PRTSVC_END_USER, "", ctx->LastCode, ctx->PageNo, nullptr, "paper-canceled");
            throw EKvr8260Except("Printing canceled by user!");
        }
    }
}

}  // namespace kvr
