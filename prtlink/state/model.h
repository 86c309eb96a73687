// Printer models: the model code of the print unit's power-on status (prt_model), named by
// the model number of the print unit's font file. 0x40 has no font file; 0 is no model yet
// (a printer whose power-on status was not seen since the last link reset).
#pragma once

#include <cstdint>

namespace prtlink {

constexpr uint8_t kModel7315 = 0x19;
constexpr uint8_t kModel7325Op = 0x1A;
constexpr uint8_t kModel7325 = 0x1B;
constexpr uint8_t kModel7325_3 = 0x1C;
constexpr uint8_t kModel40 = 0x40;
constexpr uint8_t kModel7395 = 0xD0;

// Bits of the print unit's feature byte (prt_features) that the driver tests on a 7395.
constexpr uint8_t kFeatureResettable = 0x40;  // the printer may be reset (PrtResetDriverX)
constexpr uint8_t kFeatureReadable = 0x80;    // its print unit can be read
// The bit of the print unit's power-on status word (unit_ext_status) by which a 7395 says
// that it has no REMS unit.
constexpr uint16_t kPorNoRemsUnit = 0x0100;

}  // namespace prtlink
