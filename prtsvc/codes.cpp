// The one table of completion codes: name and message (from prtcodes.h), class, the
// document library's reaction, and whether the code reports a power-on reset.
#include <array>
#include <cstddef>

#include "prtcodes.h"
#include "prtsvc.h"

namespace {

// Short local names for prtsvc.h's class values, so that each row of kRows fits on one line.
enum : int {
    kOk = PRTSVC_CLASS_OK,
    kComm = PRTSVC_CLASS_COMMUNICATION,
    kStatus = PRTSVC_CLASS_PRINTER_STATUS,
    kRefused = PRTSVC_CLASS_REFUSED,
    kBusy = PRTSVC_CLASS_BUSY,
    kInternal = PRTSVC_CLASS_INTERNAL,
};
enum : int {
    kGoOn = PRTSVC_DOC_GO_ON,
    kFault = PRTSVC_DOC_PRINTER_FAULT,
    kRead = PRTSVC_DOC_STATUS,
    kEnd = PRTSVC_DOC_END,
};

// power_on_reset is 1 only in the row of PRT_POR_WITHOUT_STATUS; every other row has 0.
struct Row {
    unsigned code;
    int code_class;
    int doc_action;
    int power_on_reset;
};

// Ascending, one row per code of prtcodes.h (a test holds the two together).
constexpr Row kRows[] = {
    {PRT_OK, kOk, kGoOn, 0},
    {PRT_CP_FILE_NOT_FOUND, kRefused, kGoOn, 0},
    {PRT_CP_NOT_SUPPORTED, kRefused, kGoOn, 0},
    {PRT_ALREADY_OPEN, kBusy, kEnd, 0},
    {PRT_INVALID_PARAMETERS, kRefused, kEnd, 0},
    {PRT_BUFFER_TOO_SMALL, kRefused, kEnd, 0},
    {PRT_INVALID_HANDLE, kRefused, kEnd, 0},
    {PRT_INVALID_COMPONENT, kRefused, kEnd, 0},
    {PRT_COMM_ERROR, kComm, kEnd, 0},
    {PRT_DEVICE_ERROR, kStatus, kFault, 0},
    {PRT_DEVICE_EXCEPTION, kStatus, kFault, 0},
    {PRT_UNSUPPORTED_COMPONENT, kRefused, kEnd, 0},
    {PRT_STATUS_AVAILABLE, kStatus, kRead, 0},
    {PRT_STATUS_TIMEOUT, kStatus, kGoOn, 0},
    {PRT_INTERNAL_ERROR, kInternal, kEnd, 0},
    {PRT_NO_POR_STATUS, kComm, kEnd, 0},
    // Outside a transaction start: this handle holds no transaction (prtsvc_code_class).
    {PRT_ACCESS_DENIED, kRefused, kEnd, 0},
    {PRT_STATUS_PENDING, kStatus, kRead, 0},
    {PRT_CP_TRANSMIT_FAILED, kStatus, kFault, 0},
    {PRT_INVALID_PRINTER_ID, kRefused, kEnd, 0},
    {PRT_POR_WITHOUT_STATUS, kStatus, kGoOn, 1},
    {PRT_REMS_ATTR_FAILED, kStatus, kFault, 0},
};
constexpr size_t kCount = sizeof kRows / sizeof kRows[0];

struct NameText {
    unsigned code;
    const char* name;
    const char* text;
};
// PRT_COMPLETION_CODES expands PRTSVC_ENTRY once per code in prtcodes.h's order, giving {code, the
// code's name as written, its message}.
#define PRTSVC_ENTRY(name, text) {name, #name, text},
constexpr NameText kNames[] = {PRT_COMPLETION_CODES(PRTSVC_ENTRY)};
#undef PRTSVC_ENTRY
// This check holds the two tables to the same length; joined checks that their order matches.
static_assert(sizeof kNames / sizeof kNames[0] == kCount, "a row for every code");

// Name and message from prtcodes.h, the rest from the rows, at compile time.
constexpr std::array<prtsvc_code_info, kCount> joined() {
    std::array<prtsvc_code_info, kCount> a{};
    for (size_t i = 0; i < kCount; ++i) {
        // A throw cannot be evaluated in a constant expression, so a row out of prtcodes.h's order
        // stops the build at g_info rather than failing at run time.
        if (kNames[i].code != kRows[i].code) throw "the rows in the order of prtcodes.h";
        a[i] = {static_cast<uint16_t>(kRows[i].code), kNames[i].name, kNames[i].text,
                kRows[i].code_class, kRows[i].doc_action, kRows[i].power_on_reset};
    }
    return a;
}
// Built at compile time; the pointers handed out by prtsvc_code_at and prtsvc_code_lookup point
// into it for the whole life of the program.
constexpr std::array<prtsvc_code_info, kCount> g_info = joined();

// prtsvc_class_name uses the class value as the index: entry i names the class whose value is i.
const char* const kClassNames[] = {"ok",      "communication", "printer status",
                                   "refused", "busy",          "internal"};

}  // namespace

extern "C" {

size_t prtsvc_code_count(void) { return kCount; }

// Gives nullptr for any index at or beyond the count, so a caller can walk the table from 0 until
// it gets nullptr.
const prtsvc_code_info* prtsvc_code_at(size_t i) { return i < kCount ? &g_info[i] : nullptr; }

// A linear scan of the 22 rows; a code outside the table gives nullptr, and the functions below
// fall back on that.
const prtsvc_code_info* prtsvc_code_lookup(unsigned code) {
    for (const prtsvc_code_info& e : g_info) {
        if (e.code == code) return &e;
    }
    return nullptr;
}

int prtsvc_code_class(unsigned code, unsigned flags) {
    // This is the only case in which the flags matter: at a transaction start PRT_ACCESS_DENIED
    // counts as busy, while everywhere else it keeps its row's class, refused.
    if (code == PRT_ACCESS_DENIED && (flags & PRTSVC_AT_TRANSACTION_START) != 0) {
        return PRTSVC_CLASS_BUSY;
    }
    const prtsvc_code_info* e = prtsvc_code_lookup(code);
    // An unknown code, for example 9999, is classed as internal.
    return e != nullptr ? e->code_class : PRTSVC_CLASS_INTERNAL;
}

const char* prtsvc_class_name(int code_class) {
    // A negative value, or any value of 6 or more, gives nullptr.
    if (code_class < 0 || code_class >= static_cast<int>(sizeof kClassNames / sizeof kClassNames[0])) {
        return nullptr;
    }
    return kClassNames[code_class];
}

int prtsvc_code_doc_action(unsigned code) {
    const prtsvc_code_info* e = prtsvc_code_lookup(code);
    // An unknown code lets the document library go on, even though prtsvc_code_class calls the
    // same code internal.
    return e != nullptr ? e->doc_action : PRTSVC_DOC_GO_ON;
}

const char* prtsvc_code_name(unsigned code) {
    const prtsvc_code_info* e = prtsvc_code_lookup(code);
    return e != nullptr ? e->name : nullptr;
}

const char* prtsvc_code_message(unsigned code) {
    const prtsvc_code_info* e = prtsvc_code_lookup(code);
    // Unlike the name, which is nullptr for an unknown code, the message falls back to
    // PRT_UNKNOWN_CODE_MESSAGE.
    return e != nullptr ? e->message : PRT_UNKNOWN_CODE_MESSAGE;
}

long prtsvc_version(void) { return PRTSTACK_VERSION; }

}  // extern "C"
