// Font files sent again after a power-on reset.
#pragma once

#include <cstdint>
#include <vector>

#include "prtlink/link/restore.h"

namespace prtlink {

// Sends the unit's fonts from its font file, the records at or above `level`: true when
// they went out. Sets por_required when they did not.
bool Load_Font_File(uint32_t handle, uint16_t unit, uint8_t model, uint8_t level, int slot);

// The records of a font file whose level byte is at least `level`, laid end to end; the
// file is used up to its last whole record. Empty when none is kept.
std::vector<uint8_t> Read_Font_Records(const std::vector<uint8_t>& file, uint8_t level);

}  // namespace prtlink
