/*
 * Turns the driver's 16-bit completion codes into the forms prtctl shows: a name from the service
 * library's table, a one-line message with a fallback, a combined line for text output and an
 * object for JSON. exit_for maps the code's class to one exit status, and exit_name gives each
 * status a short word. record_json lays out a unit's three status words in decimal and hex, with
 * the set bits decoded.
 */
#include "tools/prtctl/codes.h"

#include <cstdio>

#include "prtapi.h"
#include "prtsvc.h"
#include "tools/trace_format.h"

namespace prt::ctl {

namespace {

// Each bit becomes an object with "bit", "name" and "text"; an empty list gives an empty array,
// never null.
nlohmann::json bits_json(const std::vector<Bit>& bits) {
    nlohmann::json a = nlohmann::json::array();
    for (const Bit& b : bits) a.push_back({{"bit", b.bit}, {"name", b.name}, {"text", b.text}});
    return a;
}

std::string hex4(uint16_t v) {
    char buf[8];
    // %04X zero-pads, so 0x1A becomes "0x001A". Eight bytes hold "0x", four digits and the
    // terminator.
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

}  // namespace

std::string_view code_name(uint16_t code) {
    const char* name = prtsvc_code_name(code);
    // A null from the table becomes an empty view, which callers test to tell a value that is not
    // a code.
    return name != nullptr ? std::string_view(name) : std::string_view();
}

std::string code_message(uint16_t code) {
    const std::string text = prt::trace::completion_text(code);  // on one line
    return text.empty() ? std::string(PRT_UNKNOWN_CODE_MESSAGE) : text;
}

std::string describe(uint16_t code) {
    const std::string_view name = code_name(code);
    return std::to_string(code) + " " +
           (name.empty() ? std::string("(no name)") : std::string(name)) + " (" +
           code_message(code) + ")";
}

nlohmann::json code_json(uint16_t code) {
    const std::string_view name = code_name(code);
    // JSON null, not an empty string, marks a code without a name.
    return {{"code", code},
            {"name", name.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(name))},
            {"message", code_message(code)}};
}

Exit exit_for(uint16_t code) {
    // Classes not listed here map to kExitInternal. kExitLocal, kExitUsage and kExitDocument never
    // come from this function.
    switch (prtsvc_code_class(code, 0)) {
        case PRTSVC_CLASS_OK:
            return kExitOk;
        case PRTSVC_CLASS_BUSY:
            return kExitOpen;
        case PRTSVC_CLASS_COMMUNICATION:
            return kExitComm;
        case PRTSVC_CLASS_PRINTER_STATUS:
            return kExitDevice;
        case PRTSVC_CLASS_REFUSED:
            return kExitRefused;
        default:
            return kExitInternal;
    }
}

std::string_view exit_name(int status) {
    switch (status) {
        case kExitOk:
            return "ok";
        case kExitLocal:
            return "input";
        case kExitUsage:
            return "usage";
        case kExitOpen:
            return "open";
        case kExitComm:
            return "communication";
        case kExitDevice:
            return "device";
        case kExitRefused:
            return "refused";
        case kExitDocument:
            return "document";
        default:
            return "internal";
    }
}

// Only the exception word (record[0]) and the error word (record[1]) get decoded bits. The detail
// word appears as a number and in hex only.
nlohmann::json record_json(int unit, const uint16_t record[3]) {
    return {{"exception_word", record[0]},
            {"error_word", record[1]},
            {"detail_word", record[2]},
            {"exception_hex", hex4(record[0])},
            {"error_hex", hex4(record[1])},
            {"detail_hex", hex4(record[2])},
            {"events", bits_json(exception_bits(unit, record[0]))},
            {"errors", bits_json(error_bits(unit, record[1]))}};
}

}  // namespace prt::ctl
