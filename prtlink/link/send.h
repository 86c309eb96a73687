// The send side of the link: print data and REMS commands in data frames.
//
// A block goes out as a stop-and-wait sequence of frames of at most 256 data bytes, each
// sent when the printer reports room, each acknowledged by a poll, a frame the printer did
// not take sent once more from its copy; after the last frame the sender polls until the
// printer reports the completion of the whole block. Results are completion codes, or the
// link results of Poll_Unit where a routine hands one on.
#pragma once

#include <cstdint>

namespace prtlink {

// send_mode of Print_Norm: who is sending.
constexpr uint16_t kSendWrite = 1;     // PrtWriteDeviceX
constexpr uint16_t kSendFont = 2;      // font download
constexpr uint16_t kSendCodePage = 3;  // code-page download
constexpr uint16_t kSendRead = 4;      // the print-unit read command

constexpr uint16_t kSegment = 256;        // data bytes a frame
constexpr uint16_t kMaxStripeData = 248;  // stripe data of one REMS write command

// Poll counts and times after which a wait gives up. Tests lower them; the driver never
// changes them.
struct SendLimits {
    uint32_t buffer_polls = 1080;      // waiting for room (1080 x 32 ms)
    uint32_t print_polls = 5400;       // waiting for a print completion
    uint32_t rems_polls = 65535;       // waiting for a REMS completion
    uint32_t overlap_wait_ms = 34560;  // a background write waiting for the print before it
};
extern SendLimits g_send_limits;

// Checks the request, chooses the path and sets the length word (see PrtWriteDeviceX).
uint16_t Print_Norm(uint32_t handle, int slot, uint16_t component, const uint8_t* data,
                    uint16_t* length, uint16_t send_mode);
// Under the link lock: stripe data wrapped into the REMS write command (component 2), or
// a raw REMS command (9), sent with Write_Rems_Data. `*detail` gets the REMS unit's detail
// word of the status record, read before the lock is given up.
uint16_t Encode_Data(uint32_t handle, int slot, const uint8_t* data, uint16_t count,
                     uint16_t component, uint16_t* detail);
// Segmented send of `count` (1..65535) bytes to `unit`, and the wait for its completion.
uint16_t Write_Data(uint32_t handle, int slot, const uint8_t* data, uint16_t count,
                    uint16_t send_mode, uint16_t unit);
// One frame of `count` (1..256) bytes to the REMS unit, and the wait for its completion.
uint16_t Write_Rems_Data(uint32_t handle, int slot, const uint8_t* data, uint16_t count);
// Sends the copy of the last frame again: `count` bytes before its CRC.
uint16_t Rewrite_Data(uint32_t handle, int slot, uint16_t unit, uint16_t count);
// Polls until the printer has room for a data frame.
uint16_t Wait_Buffer(uint32_t handle, int slot, uint16_t unit);

}  // namespace prtlink
