// Background printing: in a transaction begun with it, a print write hands a copy of its
// data to a thread of its own and returns at once; the outcome is reported one call later.
#pragma once

#include <cstddef>
#include <cstdint>

namespace prtlink {

// Hands `count` bytes to a new print thread of the slot: 0, or the result of the earlier
// background print (1290 handed over with the new data; 1286, 1287, 1288, 1292 instead of
// sending it), or 1292 when the copy or the thread cannot be had.
uint16_t Print_Overlap(uint32_t handle, int slot, const uint8_t* data, uint16_t count,
                       uint16_t send_mode);

// Allocates the copy of a background print (released with free); tests replace it.
extern void* (*g_copy_alloc)(size_t);

// The thread body; `arg` points at the slot number.
void Print_Thread(void* arg);

}  // namespace prtlink
