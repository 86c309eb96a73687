// Device status in words: the bits of a status record's words, and the status bytes of a
// unit's answer as the driver's trace records them, decoded the way the driver decodes
// them into a record. Shared by prtctl (status) and prttrace (status records).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace prt::trace {

// One bit of a status word that is set.
struct Bit {
    int bit;
    std::string name;  // "document-inserted", or "exception-bit-10" for a bit without a name
    std::string text;  // "a document is inserted"
};

// unit 1 print unit, 2 REMS unit. Bits without a meaning of their own are named by
// number, with the status byte they come from as their text.
std::vector<Bit> exception_bits(int unit, uint16_t word);
std::vector<Bit> error_bits(int unit, uint16_t word);

// The status bytes of one answer: for the print unit data bytes d0..d7, for the REMS unit
// data bytes q0..q7 (the trace's "PRT_UNIT STATUS" and "REMS_UNIT STATUS" records).
// `model` is the printer's model code from its last power-on status, 0 when not known
// (the rules for the models 0x19 and 0x40 then do not apply).
//
// "power-on reset: model 0x1C (7325-3), features 0x00, level 0x30" for a power-on
// status; otherwise the record's words with the names of their bits:
// "exception 0x0008 [document-inserted], error 0x0000, detail 0x0000".
std::string describe_status(int unit, const std::array<uint8_t, 8>& bytes, uint8_t model);

// The model code a print unit's power-on status carries; 0 for any other status.
uint8_t por_model(const std::array<uint8_t, 8>& print_unit_bytes);

}  // namespace prt::trace
