// The document library's own state and routines, shared by its parts: the document context
// and the process-wide switches, the settings, the classification of completion codes and
// the status prompts, the prompt interface, the monitor, and the print stream interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace kvr {

constexpr size_t kInBufSize = 16384;

// One document.
struct TKVR8260Data {
    uint32_t Handle = 0xFFFFFFFFu;
    uint16_t LastCode = 0;
    uint8_t InBuf[kInBufSize];
    uint16_t InPos = 0;
    uint16_t InCount = 0;
    int32_t PageNo = 0;
    int32_t MonitorUp = 0;  // -1 when the monitor answered the start of the document
    char GraphMode = 'L';
    std::string OutText;  // pending output
    int32_t OutLimit = 256;
    bool PaperIn = false;
    const char* LastCall = "";  // the driver call that gave LastCode, for the end's reason
};

// Process-wide switches, read again at every document start.
struct Switches {
    bool UseBuffer = true;
    bool ShowMessages = true;
    bool ShowExceptionMessages = true;
};
extern Switches g_switches;

// The library's exception: a message text and nothing else.
class EKvr8260Except : public std::exception {
public:
    explicit EKvr8260Except(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// ---- settings.cpp: "KVR73x5.INI" -------------------------------------------------------
// Reads Buffer/Length into ctx->OutLimit and the three switches; defaults when the file, a
// key or a number is missing.
void ReadSettings(TKVR8260Data* ctx);
// `s` without leading and trailing blanks (spaces, tabs, line ends).
std::string_view Trim(std::string_view s);

// ---- codes.cpp: classification and message texts of completion codes ------------------
// 0 nothing to do, 1 printer-reported, 2 status waiting, 255 fatal.
int ClassifyCode(uint16_t code);
// The code's message text; "Unknown error" for a value without one.
std::string CodeMessage(uint16_t code);
// Notes why the document ends (prtsvc.h) for the caller's thread, beside the message text
// that the library shows: kind, failing call and code, page, status record, event name.
void NoteEnd(int kind, const char* call, uint16_t code, int32_t page,
             const uint16_t* record = nullptr, const char* event = "");
// The same for a driver call of the document that failed with ctx->LastCode.
void NoteCallFailed(const TKVR8260Data* ctx, const char* call);

// ---- status.cpp: status queries and prompts -------------------------------------------
void QueryStatus(TKVR8260Data* ctx, uint16_t record[3]);
// Returns when the document may go on; throws EKvr8260Except when it must end.
void StatusPrompt(TKVR8260Data* ctx, const uint16_t record[3]);
// Returns when a sheet is in; throws EKvr8260Except when the user cancels.
void WaitForPaper(TKVR8260Data* ctx);

// ---- prompt.cpp: asking the user -------------------------------------------------------
// Buttons, icon and answers as in kvr8260.h (KVR8260_BUTTONS_*, KVR8260_ICON_*,
// KVR8260_ANSWER_*). Served by the installed handler, else the KVR8260_PROMPT program,
// else the controlling terminal, else standard error and the syslog with the answer that
// ends the document (OK for an OK-only box).
int Prompt(const std::string& caption, const std::string& text, int buttons, int icon);
// The answer that the KVR8260_PROMPT program's output gives: its button word (OK, Cancel,
// Yes, No in any case, blanks around it), else the ending answer of the box.
int ProgramAnswer(const std::string& reply, int buttons);
// The "Application Error" box for an exception that ended a call.
void ShowError(const std::exception& e);

// ---- monitor.cpp: the monitor program --------------------------------------------------
// Whether a monitor holds the liveness name "KVR8260Sem".
bool MonitorRunning();
// Starts the monitor from AutoExec when it does not run, and waits for its readiness up to
// Timeout.
void EnsureMonitor();
// One exchange with the monitor: the 257-byte message with `code` and `text` (cut to 255
// bytes), then `after` in the bytes behind the text, as far as they reach (the message 5 of
// the paper wait carries the page number there); when `reply` is not null, one reply of at
// most 257 bytes is read into it (the rest zeroed). False when the monitor could not be
// reached or did not answer.
bool MonitorMessage(uint8_t code, const std::string& text, uint8_t* reply,
                    const std::string& after = {});
// Message `code` with the text "0", no reply wanted, outcome ignored.
void NotifyMonitor(uint8_t code);

// ---- doc_name.cpp: the document name for the monitor ----------------------------------
// The zero-terminated UTF-16 `name` (null: empty) in the locale's character set: the
// calling thread's LC_CTYPE, or where that is the C locale the environment's, or UTF-8.
// A lone surrogate counts as U+FFFD, a character the set lacks becomes '?'; cut to at most
// `max` bytes without splitting a character.
std::string MonitorDocumentName(const uint16_t* name, size_t max);

// ---- interpret.cpp: the print stream ---------------------------------------------------
void AppendInput(TKVR8260Data* ctx, const uint8_t* bytes, size_t n);
void CompactInput(TKVR8260Data* ctx);
void StepInput(TKVR8260Data* ctx);
void InterpretItem(TKVR8260Data* ctx);
void WriteText(TKVR8260Data* ctx, const std::string& bytes);

}  // namespace kvr
