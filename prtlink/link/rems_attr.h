// Environment variables and the REMS attribute word.
#pragma once

#include <cstdint>

namespace prtlink {

// Sends the attribute command built from `attr` to the REMS unit under the link lock:
// 0, the code of the send, or 1292 when the lock was not had.
uint16_t Load_Parm(uint32_t handle, int slot, const uint16_t* attr);

// When the REMS unit went through a power-on reset since its attributes were last sent,
// and the caller holds the printer's transaction, sends them again. Returns `code`
// unchanged, or 1300 when the sending failed. The status the caller will collect (the
// REMS record, trans_mode and the marks) reads as before the sending.
uint16_t Send_Rems_Attr(uint32_t handle, int slot, uint16_t code);

}  // namespace prtlink
