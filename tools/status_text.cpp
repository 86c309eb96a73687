/*
 * Turns the eight status bytes the driver logs for a print unit (unit 1) or REMS unit (unit 2)
 * into text. A power-on record is summarised directly from its identification bytes; any other
 * record goes through prtsvc_status_record, which fills exception, error and detail words whose
 * set bits are then named from per-unit tables of 16 entries. Any unit other than 2 uses the print
 * unit's tables.
 */
#include "tools/status_text.h"

#include <cstdio>

#include "prtsvc.h"
#include "tools/trace_format.h"

namespace prt::trace {

namespace {

// One entry per bit; a null text makes set_bits report "not defined for this unit".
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

// Only bits 0 to 7 are listed; the remaining entries are null, so a set bit 8 shows as
// "error-bit-8", not defined for this unit.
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

// Walks bits 0 to 15 from low to high, so the result is in bit order. Example: 0x0081 with
// kPrintException gives stop-or-cover (bit 0), then por-complete (bit 7); bit 1 alone gives
// "exception-bit-1".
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

// `digits` is a minimum width: hex(0x1C, 4) gives "0x001C", and a wider value is printed whole.
std::string hex(unsigned v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

// Example: "exception 0x0081 [stop-or-cover por-complete]"; with no bit set the brackets are left
// out.
std::string word_text(const char* label, uint16_t word, const std::vector<Bit>& bits) {
    std::string s = std::string(label) + " " + hex(word, 4);
    if (bits.empty()) return s;
    s += " [";
    for (size_t i = 0; i < bits.size(); ++i) s += (i ? " " : "") + bits[i].name;
    return s + "]";
}

}  // namespace

std::vector<Bit> exception_bits(int unit, uint16_t word) {
    return set_bits(unit == 2 ? kRemsException : kPrintException, word, "exception");
}

std::vector<Bit> error_bits(int unit, uint16_t word) {
    return set_bits(unit == 2 ? kRemsError : kPrintError, word, "error");
}

// Bit 7 of d0 marks a power-on status, whose d2 is the model; 0 otherwise, which the trace viewer
// takes as no new model.
uint8_t por_model(const std::array<uint8_t, 8>& d) {
    return (d[0] & 0x80) != 0 ? d[2] : 0;
}

std::string describe_status(int unit, const std::array<uint8_t, 8>& b, uint8_t model) {
    // Stays all zero for a record whose words prtsvc_status_record does not fill.
    uint16_t rec[3] = {};
    if (unit == 1) {
        if ((b[0] & 0x80) != 0) {
            // The power-on status carries the identification in d2..d4.
            const std::string_view name = model_name(b[2]);
            std::string s = "power-on reset: model " + hex(b[2], 2) +
                            (name.empty() ? "" : " (" + std::string(name) + ")") + ", features " +
                            hex(b[3], 2) + ", level " + hex(b[4], 2);
            if ((b[1] & 0x10) != 0) s += ", with its error bit";
            return s;
        }
        // The model from the log's last power-on status is passed along, because a few status bits
        // mean something else on some models.
        prtsvc_status_record(1, model, b.data(), rec);
    } else {
        // The REMS unit keeps its reset flag in d2 and its features and level in d5 and d6.
        if ((b[2] & 0x80) != 0) {
            std::string s = "power-on reset of the REMS unit: features " + hex(b[5], 2) +
                            ", level " + hex(b[6], 2);
            if ((b[3] & 0x10) != 0) s += ", with its error bit";
            return s;
        }
        prtsvc_status_record(2, 0, b.data(), rec);
    }
    // Example: "exception 0x0080 [por-complete], error 0x0000, detail 0x0000".
    return word_text("exception", rec[0], exception_bits(unit, rec[0])) + ", " +
           word_text("error", rec[1], error_bits(unit, rec[1])) + ", detail " + hex(rec[2], 4);
}

}  // namespace prt::trace
