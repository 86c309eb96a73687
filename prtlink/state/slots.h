// Printer slots: the open table, its lookup, and the printers' configuration.
#pragma once

#include <cstdint>

namespace prtlink {

// Configuration items of Read_Config.
constexpr int kCfgComPort = 1;
constexpr int kCfgBaudRate = 2;
constexpr int kCfgStopBits = 3;
constexpr int kCfgCodePage = 4;
constexpr int kCfgCtsLine = 5;

// Takes global_lock for a look-up, a removal, a close or a change of the owner fields:
// waits at most the link lock's bound (34560 ms on the scaled clock), so that a process
// stopped while it holds the lock (a debugger, Ctrl-Z, SIGSTOP) holds up no other process
// for longer. False when the time ran out, with the record "WPRAM1 time-out " in `slot`'s
// trace; the caller then ends with 1292.
bool Lock_Global(int slot);

// The slot whose open table holds the calling process's `handle`: 0, or 1284; 1292 when
// global_lock could not be had in time (Lock_Global).
uint16_t Find_Handle(uint32_t handle, int* slot);

// The code of a call whose Find_Handle gave `found` (not 0): 1292 when the lock could not
// be had in time, else the call's own refusal `refused` (1284 or 1294).
inline uint16_t Not_Found(uint16_t found, uint16_t refused) {
    return found == 1292u ? found : refused;
}

// Removes the calling process's entry for `handle` from the slot's row (the entry
// Find_Handle found): 0, or 1292 when the index is beyond the count.
uint16_t Drop_Handle(int slot, uint32_t handle);

// The same two for a caller that holds global_lock already.
uint16_t Find_Handle_Locked(uint32_t handle, int* slot);
uint16_t Drop_Handle_Locked(int slot, uint32_t handle);

// Whether configuration comes from the registry (true) or the override table. Override
// mode set by a process that has died since reads as registry mode (and is reset).
bool Registry_Mode(int slot);
// PrtOpenDeviceParmsX switches to the override table; any close switches back.
void Set_Override_Mode();
void Set_Registry_Mode();

// One configuration item of printer `id` (1..4), from the registry or the override table.
uint16_t Read_Config(uint16_t id, int item);

}  // namespace prtlink
