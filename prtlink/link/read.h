// Reading data from the printer: the print unit's read command, the magnetic stripe and
// the MICR reader.
//
// Each read is one command sent with the send side (send.h) under the printer's link lock,
// followed by picking the read data out of the answer: the print unit's multi-part answer
// gathered in collect_buf, or the REMS unit's completion answer in rx_frame. Both are
// rewritten by the next exchange on the printer, so the routines copy the data into the
// caller's buffer before they release the lock.
#pragma once

#include <cstdint>

namespace prtlink {

// Where a read delivers: the caller's buffer and its size (at least 1). After the call
// `delivered` holds the bytes copied and `overflow` tells that the printer had more than
// the buffer holds; both stay 0 when nothing was copied.
struct ReadSink {
    uint8_t* buffer;
    uint16_t size;
    uint16_t delivered;
    bool overflow;
};

// The read command to the print unit, written and completed like a print write; the data
// is copied when the result is 0 or 1290. 1295 while a status of either unit is pending,
// 1292 when the link lock was not had.
uint16_t Read_Prt_Data(uint32_t handle, int slot, ReadSink* sink);
// The stripe read command to the REMS unit; the data is copied when the result is 0 or
// 1290. 1292 when the link lock was not had.
uint16_t Read_Data(uint32_t handle, int slot, ReadSink* sink);
// The MICR read command with `option` (0..3) to the REMS unit; the data is copied only
// when the result is 0. 1292 when the link lock was not had.
uint16_t Read_Micr_Data(uint32_t handle, int slot, uint16_t option, ReadSink* sink);

// Read data that one REMS answer can carry: rx_frame's data area after data byte 9.
constexpr uint16_t kMaxRemsRead = 105;

}  // namespace prtlink
