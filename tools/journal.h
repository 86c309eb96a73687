// Structured log entries of the tools (kvrmon, prtctl) for the systemd journal.
//
// An entry is sent as one datagram in the journal's native protocol to its socket
// (/run/systemd/journal/socket; PRT_JOURNAL_SOCKET names another, for tests): one
// "KEY=value\n" per field, or "KEY\n", the value's length as 64-bit little-endian, the
// value and "\n" for a value that holds a newline. Nothing is linked for it, and where no
// journal listens the caller keeps its plain text and syslog.
//
// Fields: MESSAGE, PRIORITY, SYSLOG_IDENTIFIER, MESSAGE_ID (events operations alert on),
// PRTLINK_EVENT, PRTLINK_PRINTER, PRTLINK_UNIT, PRTLINK_CODE, PRTLINK_CODE_NAME,
// PRTLINK_CODE_CLASS (the code's class: "communication", "refused"...),
// PRTLINK_DOCUMENT, PRTLINK_PAGE; each PRTLINK_ field only where it is known.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prt::journal {

enum class Event {
    Other,          // a plain message (monitor started, a message of an unknown code)
    DocumentStart,  // the document library started a document
    DocumentEnd,    // ... and ended it
    PaperWait,      // a page waits for a sheet
    PrinterEvent,   // the document library reported a printer event or a cancel
    PowerOff,       // the printer was switched off and on: power-on reset (1299)
    CommFailure,    // no valid answer from the printer (1286, 1293)
    UserEnded,      // the user (or the tool for them) ended the document at a question
    Failure,        // any other failed call on a printer
};

// The 32-hex-digit MESSAGE_ID of an event; empty for Other and Failure, which carry none.
std::string_view message_id(Event e);
// "paper-wait": the PRTLINK_EVENT value.
std::string_view event_name(Event e);
// syslog priority: 3 error, 4 warning, 5 notice, 6 info.
int priority(Event e);
// PowerOff or CommFailure for a completion code that means one; `otherwise` for the rest.
Event event_for_code(uint16_t code, Event otherwise);

struct Entry {
    Event event = Event::Other;
    std::string message;  // the text the plain log shows
    int printer = 0;      // 0: not known
    int unit = 0;         // 1 print unit, 2 REMS unit; 0: not known
    std::optional<uint16_t> code;
    std::string code_name;                // "PRT_COMM_ERROR", with `code`
    std::optional<std::string> document;  // the document's name as the sender gave it
    int page = 0;                         // 0: not known
};

using Field = std::pair<std::string, std::string>;

// The entry's fields in a fixed order.
std::vector<Field> fields(const Entry& e, std::string_view identifier);
// The datagram of the native protocol for `f`.
std::string encode(const std::vector<Field>& f);
// One JSON object for `f` (keys as in the journal, plus "time" first when given), without
// a newline. Bytes that are not UTF-8 become U+FFFD.
std::string json_object(const std::vector<Field>& f, std::string_view time = {});

// PRT_JOURNAL_SOCKET when set and not empty, else /run/systemd/journal/socket.
std::string socket_path();

// True when a socket file is at socket_path().
bool available();
// Sends the entry; false when no journal took it (no socket, nobody listening, full).
// Never blocks.
bool send(const Entry& e, std::string_view identifier);

}  // namespace prt::journal
