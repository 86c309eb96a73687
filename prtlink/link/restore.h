// What the link asks of the layer above it when a unit reports a power-on reset. The
// answer that reports the reset is judged inside the exchange, so the restore runs there;
// the code-page layer implements these two routines.
#pragma once

#include <cstdint>

namespace prtlink {

// Selects the slot's code page again after a power-on reset of the print unit, after its
// fonts: 0, 476, 1296 or 1297.
uint16_t Restore_Code_Page(uint32_t handle, uint8_t model, uint8_t level, int slot);

// Reloads the fonts of a REMS unit that went through a power-on reset; the caller ignores
// the result.
uint16_t Restore_Font(uint32_t handle, uint8_t model, uint8_t rems_level, int slot);

}  // namespace prtlink
