#include "tools/prtctl/codes.h"

#include <cstdio>

#include "prtapi.h"
#include "tools/trace_format.h"

namespace prt::ctl {

namespace {

struct Name {
    uint16_t code;
    const char* name;
};

// The names are the header's macros, so a value and its name cannot drift apart.
#define PRTCTL_NAME(c) \
    { c, #c }
constexpr Name kNames[] = {
    PRTCTL_NAME(PRT_OK),
    PRTCTL_NAME(PRT_CP_FILE_NOT_FOUND),
    PRTCTL_NAME(PRT_CP_NOT_SUPPORTED),
    PRTCTL_NAME(PRT_ALREADY_OPEN),
    PRTCTL_NAME(PRT_INVALID_PARAMETERS),
    PRTCTL_NAME(PRT_BUFFER_TOO_SMALL),
    PRTCTL_NAME(PRT_INVALID_HANDLE),
    PRTCTL_NAME(PRT_INVALID_COMPONENT),
    PRTCTL_NAME(PRT_COMM_ERROR),
    PRTCTL_NAME(PRT_DEVICE_ERROR),
    PRTCTL_NAME(PRT_DEVICE_EXCEPTION),
    PRTCTL_NAME(PRT_UNSUPPORTED_COMPONENT),
    PRTCTL_NAME(PRT_STATUS_AVAILABLE),
    PRTCTL_NAME(PRT_STATUS_TIMEOUT),
    PRTCTL_NAME(PRT_INTERNAL_ERROR),
    PRTCTL_NAME(PRT_NO_POR_STATUS),
    PRTCTL_NAME(PRT_ACCESS_DENIED),
    PRTCTL_NAME(PRT_STATUS_PENDING),
    PRTCTL_NAME(PRT_CP_TRANSMIT_FAILED),
    PRTCTL_NAME(PRT_INVALID_PRINTER_ID),
    PRTCTL_NAME(PRT_POR_WITHOUT_STATUS),
    PRTCTL_NAME(PRT_REMS_ATTR_FAILED),
};
#undef PRTCTL_NAME

struct BitText {
    const char* name;  // null: the bit has no meaning of its own
    const char* text;
};

// Print unit exception word, bit by bit; the text of an unnamed bit says where it comes from.
constexpr BitText kPrintException[16] = {
    {"stop-or-cover", "Stop key pressed or cover opened"},
    {nullptr, nullptr},
    {nullptr, "status byte 1 bit 0 (models 0x19 and 0x40)"},
    {"document-inserted", "a document is inserted"},
    {"start2-key", "Start 2 key pressed"},
    {"start1-key", "Start 1 key pressed"},
    {"multiuser-key", "multiuser function key pressed"},
    {"por-complete", "power-on reset complete"},
    {"mf3-key", "multiuser function 3 key pressed"},
    {"end-of-document", "end of document"},
    {nullptr, "status byte 0 bit 2"},
    {"mf1-key", "multiuser function 1 key pressed"},
    {nullptr, "status byte 2 bit 4"},
    {nullptr, "status byte 1 bit 5 (models 0x19 and 0x40)"},
    {"no-document", "no document"},
    {"mf2-key", "multiuser function 2 key pressed"},
};

constexpr BitText kRemsException[16] = {
    {nullptr, "REMS status byte 3 bit 0"},
    {nullptr, "REMS status byte 3 bit 1"},
    {nullptr, nullptr},
    {nullptr, "REMS status byte 4 bit 3"},
    {nullptr, "REMS status byte 4 bit 4"},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {"por-complete", "power-on reset complete"},
    {nullptr, "REMS status byte 2 bit 0"},
    {nullptr, "REMS status byte 2 bit 1"},
    {nullptr, "REMS status byte 2 bit 2"},
    {nullptr, "REMS status byte 2 bit 3"},
    {nullptr, "REMS status byte 2 bit 4"},
    {nullptr, "REMS status byte 2 or 3 bit 5"},
    {nullptr, "REMS status byte 2 or 3 bit 6"},
    {nullptr, nullptr},
};

constexpr BitText kPrintError[16] = {
    {nullptr, "status byte 1 bit 0"}, {nullptr, "status byte 1 bit 1"},
    {nullptr, "status byte 1 bit 2"}, {nullptr, "status byte 1 bit 3"},
    {nullptr, "status byte 1 bit 4"}, {nullptr, "status byte 2 bit 5"},
    {nullptr, "status byte 2 bit 6"}, {nullptr, "status byte 2 bit 7"},
};

constexpr BitText kRemsError[16] = {
    {nullptr, nullptr},
    {nullptr, nullptr},
    {nullptr, "REMS status byte 3 bit 2"},
    {nullptr, "REMS status byte 3 bit 3"},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {nullptr, "REMS status byte 4 bit 0"},
    {nullptr, "REMS status byte 4 bit 1"},
    {nullptr, "REMS status byte 4 bit 2"},
    {nullptr, nullptr},
    {nullptr, "REMS status byte 3 or 4 bit 4"},
    {nullptr, "REMS status byte 4 bit 5"},
    {nullptr, "REMS status byte 4 bit 6"},
    {nullptr, "REMS status byte 4 bit 7"},
};

std::vector<Bit> set_bits(const BitText (&table)[16], uint16_t word, const char* kind) {
    std::vector<Bit> out;
    for (int b = 0; b < 16; ++b) {
        if ((word & (1u << b)) == 0) continue;
        const BitText& t = table[b];
        Bit bit{b, t.name ? t.name : std::string(kind) + "-bit-" + std::to_string(b),
                t.text ? t.text : "not defined for this unit"};
        out.push_back(std::move(bit));
    }
    return out;
}

nlohmann::json bits_json(const std::vector<Bit>& bits) {
    nlohmann::json a = nlohmann::json::array();
    for (const Bit& b : bits) a.push_back({{"bit", b.bit}, {"name", b.name}, {"text", b.text}});
    return a;
}

std::string hex4(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

}  // namespace

std::string_view code_name(uint16_t code) {
    for (const Name& n : kNames) {
        if (n.code == code) return n.name;
    }
    return {};
}

std::string code_message(uint16_t code) {
    // One message is written over two lines; a line of output keeps it on one.
    const std::string text = prt::trace::completion_line(code);
    return text.empty() ? std::string("Unknown error") : text;
}

std::string describe(uint16_t code) {
    const std::string_view name = code_name(code);
    return std::to_string(code) + " " +
           (name.empty() ? std::string("(no name)") : std::string(name)) + " (" +
           code_message(code) + ")";
}

nlohmann::json code_json(uint16_t code) {
    const std::string_view name = code_name(code);
    return {{"code", code},
            {"name", name.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(name))},
            {"message", code_message(code)}};
}

std::optional<uint16_t> code_quoted_in(std::string_view text) {
    std::optional<uint16_t> found;
    size_t longest = 0;
    for (const Name& n : kNames) {
        if (n.code == PRT_OK) continue;
        const std::string message = code_message(n.code);
        if (message.size() > longest && text.find(message) != std::string_view::npos) {
            found = n.code;
            longest = message.size();
        }
    }
    return found;
}

Exit exit_for(uint16_t code) {
    switch (code) {
        case PRT_OK:
            return kExitOk;
        case PRT_ALREADY_OPEN:
        case PRT_INVALID_HANDLE:
        case PRT_INVALID_PRINTER_ID:
            return kExitOpen;
        case PRT_COMM_ERROR:
        case PRT_NO_POR_STATUS:
            return kExitComm;
        case PRT_DEVICE_ERROR:
        case PRT_DEVICE_EXCEPTION:
        case PRT_STATUS_AVAILABLE:
        case PRT_STATUS_TIMEOUT:
        case PRT_STATUS_PENDING:
        case PRT_CP_TRANSMIT_FAILED:
        case PRT_POR_WITHOUT_STATUS:
        case PRT_REMS_ATTR_FAILED:
            return kExitDevice;
        case PRT_CP_FILE_NOT_FOUND:
        case PRT_CP_NOT_SUPPORTED:
        case PRT_INVALID_PARAMETERS:
        case PRT_BUFFER_TOO_SMALL:
        case PRT_INVALID_COMPONENT:
        case PRT_UNSUPPORTED_COMPONENT:
        case PRT_ACCESS_DENIED:
            return kExitRefused;
        default:  // PRT_INTERNAL_ERROR and values that are not completion codes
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

std::vector<Bit> exception_bits(int unit, uint16_t word) {
    return set_bits(unit == 2 ? kRemsException : kPrintException, word, "exception");
}

std::vector<Bit> error_bits(int unit, uint16_t word) {
    return set_bits(unit == 2 ? kRemsError : kPrintError, word, "error");
}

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
