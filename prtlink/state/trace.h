// The trace log: 32-byte records in each printer's trace section ("WPLOG1".."WPLOG4"),
// created by the trace viewer. Tracing never fails an operation and never changes a code,
// and a section that another process shrinks or removes never faults it (sections are
// written through their descriptor, never mapped).
//
// Tags are exactly 16 bytes; taking them as 16-character literals lets the compiler check
// the length. Slots outside 0..3, and slots without a log, write nothing.
#pragma once

#include <cstdint>

namespace prtlink {

constexpr uint32_t kTraceSectionSize = 65536;
constexpr uint32_t kTraceFirstRecord = 32;
constexpr uint32_t kTraceMaxCount = 65504;

using TraceTag = char[17];

// Codes of event records that are no completion codes: what went wrong on the link, for
// the trace viewer's users.
enum TraceCode : uint16_t {
    kTraceBadAnswer = 3003,       // an answer with a bad lead-in, length or check value
    kTraceNoPorStatus = 3007,     // no power-on status from a unit after a link reset
    kTraceLinkResetWrite = 3008,  // the link-reset frame was not written whole
    kTraceFrameWrite = 3010,      // a first or middle frame, its CRC, or a re-sent frame
    kTraceLastCrcWrite = 3011,    // the CRC of the last frame was not written whole
    kTraceLastFrameWrite = 3012,  // the last frame was not written whole
    kTraceNoCompletion = 3013,    // no completion answer within the poll limit
    kTraceOverlapTimeout = 3017,  // the earlier background print did not end in time
    kTraceDsrStillOn = 3018,      // the printer did not drop DSR after its answer
    kTraceFirstPollRetry = 3019,  // the first poll failed: repeated, or failed again
    kTraceAckPollRetry = 3020,    // the acknowledging poll failed: repeated, or again
    kTraceBadComPort = 3021,      // configured ComPort outside 1..256
    kTraceBadBaudRate = 3022,     // configured BaudRate not one of the five rates
    kTraceBadStopBits = 3023,     // configured StopBits not 1 or 2
    kTraceCtsOff = 3024,          // the printer's line is down when a retry is due
};

// Switches the slot's log on when the viewer's section exists and the log is still off.
void Trace_Attach(int slot);

void Trace_Event(int slot, uint16_t code, const TraceTag& tag);
void Trace_Value(int slot, uint32_t value, const TraceTag& tag);
void Trace_Bytes(int slot, const uint8_t* bytes8, const TraceTag& tag);

// When the state directory refused something (state_objects.h) since refusal count
// `since`: a value record "State refused   " with what was wrong (the Fault number).
void Trace_Refusals(int slot, uint32_t since);

// For an operation of a process whose driver state could not be had (the state directory
// refused it, see Process_Attach): "State refused   " with the refusal's Fault number, then
// the event `tag` with `code`, straight into the slot's section when it can be opened.
void Trace_Unattached(int slot, uint16_t code, const TraceTag& tag);

// Closes this process's section descriptors (at detach, and in the child of a fork, whose
// copies would share the parent's section locks).
void Trace_Close_All();

}  // namespace prtlink
