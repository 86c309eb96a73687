// The completion codes as the stack documents them, written out here by value and text
// (not taken from prtcodes.h), so that a test of the one code table checks it against
// something other than itself.
#pragma once

namespace prt::test {

struct KnownCode {
    unsigned code;
    const char* name;     // the header's name
    const char* message;  // the text the document library shows
};

inline constexpr KnownCode kKnownCodes[] = {
    {.code = 0, .name = "PRT_OK", .message = "Operation completed successfully"},
    {.code = 2, .name = "PRT_CP_FILE_NOT_FOUND", .message = "Code-page file could not be found"},
    {.code = 476,
     .name = "PRT_CP_NOT_SUPPORTED",
     .message = "Specified code-page ID is not defined\r\nor not supported on the printer"},
    {.code = 1281,
     .name = "PRT_ALREADY_OPEN",
     .message = "Printer already open. Another handle owns it."},
    {.code = 1282, .name = "PRT_INVALID_PARAMETERS", .message = "Invalid parameters"},
    {.code = 1283, .name = "PRT_BUFFER_TOO_SMALL", .message = "The buffer size too small"},
    {.code = 1284, .name = "PRT_INVALID_HANDLE", .message = "Invalid printer handle"},
    {.code = 1285,
     .name = "PRT_INVALID_COMPONENT",
     .message = "The component specified is not valid"},
    {.code = 1286, .name = "PRT_COMM_ERROR", .message = "Communication error"},
    {.code = 1287,
     .name = "PRT_DEVICE_ERROR",
     .message = "Printer detected an error in a requested operation"},
    {.code = 1288,
     .name = "PRT_DEVICE_EXCEPTION",
     .message = "Printer detected an exception in a requested operation"},
    {.code = 1289, .name = "PRT_UNSUPPORTED_COMPONENT", .message = "Unsupported component"},
    {.code = 1290, .name = "PRT_STATUS_AVAILABLE", .message = "Device status available"},
    {.code = 1291,
     .name = "PRT_STATUS_TIMEOUT",
     .message = "Device status is not available within the time-out"},
    {.code = 1292, .name = "PRT_INTERNAL_ERROR", .message = "Internal subsistem error detected"},
    {.code = 1293, .name = "PRT_NO_POR_STATUS", .message = "Device did not receive POR status"},
    {.code = 1294,
     .name = "PRT_ACCESS_DENIED",
     .message = "Access to the printer is denied. Another process owns it."},
    {.code = 1295, .name = "PRT_STATUS_PENDING", .message = "Printer status is pending"},
    {.code = 1297,
     .name = "PRT_CP_TRANSMIT_FAILED",
     .message = "Failed attempt to transmit code-page or font info"},
    {.code = 1298, .name = "PRT_INVALID_PRINTER_ID", .message = "Invalid printer ID"},
    {.code = 1299,
     .name = "PRT_POR_WITHOUT_STATUS",
     .message = "A POR status is returned without any device status"},
    {.code = 1300,
     .name = "PRT_REMS_ATTR_FAILED",
     .message = "Failed attempt to transmit REMS attributes"},
};

// Values that are no completion code, around and between the codes (1296 is the driver's
// internal font-restore result, which never reaches a caller).
inline constexpr unsigned kNotCodes[] = {1, 3, 475, 477, 1280, 1296, 1301, 65535};

}  // namespace prt::test
