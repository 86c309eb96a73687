/* prtcodes.h: the completion codes of the printer driver, their names and message texts,
 * and the version of the stack.
 *
 * Every operation of libprtlink (Prt...X) and libprtapi (Prt...) returns one of these
 * codes; the document library libKVR8260 shows their messages. The header stands alone
 * and needs no library: its functions are static inline, so nothing here is exported and
 * it works the same from C (C99 or later) and C++.
 *
 *     uint16_t rc = PrtBeginTrans(h, 0);
 *     if (rc != PRT_OK)
 *         fprintf(stderr, "%u %s: %s\n", rc, prt_code_name(rc), prt_code_message(rc));
 *
 * The messages are the texts the document library shows, "Unknown error" for a value
 * that is no completion code; one of them (476) holds a line break ("\r\n").
 */
#ifndef PRTCODES_H
#define PRTCODES_H

#include <stddef.h>
#include <stdint.h>

/* The version of the stack (libraries, headers and tools alike). PRTSTACK_VERSION grows
 * with every release: major * 10000 + minor * 100 + patch. */
#define PRTSTACK_VERSION_MAJOR 1
#define PRTSTACK_VERSION_MINOR 0
#define PRTSTACK_VERSION_PATCH 0
#define PRTSTACK_VERSION_STRING "1.0.0"
#define PRTSTACK_VERSION \
    (PRTSTACK_VERSION_MAJOR * 10000 + PRTSTACK_VERSION_MINOR * 100 + PRTSTACK_VERSION_PATCH)

/* Completion codes. */
#define PRT_OK 0u
#define PRT_CP_FILE_NOT_FOUND 2u
#define PRT_CP_NOT_SUPPORTED 476u
#define PRT_ALREADY_OPEN 1281u
#define PRT_INVALID_PARAMETERS 1282u
#define PRT_BUFFER_TOO_SMALL 1283u
#define PRT_INVALID_HANDLE 1284u
#define PRT_INVALID_COMPONENT 1285u
#define PRT_COMM_ERROR 1286u
#define PRT_DEVICE_ERROR 1287u
#define PRT_DEVICE_EXCEPTION 1288u
#define PRT_UNSUPPORTED_COMPONENT 1289u
#define PRT_STATUS_AVAILABLE 1290u
#define PRT_STATUS_TIMEOUT 1291u
#define PRT_INTERNAL_ERROR 1292u
#define PRT_NO_POR_STATUS 1293u
#define PRT_ACCESS_DENIED 1294u
#define PRT_STATUS_PENDING 1295u
#define PRT_CP_TRANSMIT_FAILED 1297u
#define PRT_INVALID_PRINTER_ID 1298u
#define PRT_POR_WITHOUT_STATUS 1299u
#define PRT_REMS_ATTR_FAILED 1300u

/* The handle value of a failed open. */
#define PRT_INVALID_HANDLE_VALUE 0xFFFFFFFFu

/* Every code with its message, in ascending order: X(NAME, "message") for each. A program
 * that wants a table of its own expands it with a macro of its own. */
#define PRT_COMPLETION_CODES(X)                                                       \
    X(PRT_OK, "Operation completed successfully")                                     \
    X(PRT_CP_FILE_NOT_FOUND, "Code-page file could not be found")                     \
    X(PRT_CP_NOT_SUPPORTED,                                                           \
      "Specified code-page ID is not defined\r\nor not supported on the printer")     \
    X(PRT_ALREADY_OPEN, "Printer already open. Another handle owns it.")              \
    X(PRT_INVALID_PARAMETERS, "Invalid parameters")                                   \
    X(PRT_BUFFER_TOO_SMALL, "The buffer size too small")                              \
    X(PRT_INVALID_HANDLE, "Invalid printer handle")                                   \
    X(PRT_INVALID_COMPONENT, "The component specified is not valid")                  \
    X(PRT_COMM_ERROR, "Communication error")                                          \
    X(PRT_DEVICE_ERROR, "Printer detected an error in a requested operation")         \
    X(PRT_DEVICE_EXCEPTION, "Printer detected an exception in a requested operation") \
    X(PRT_UNSUPPORTED_COMPONENT, "Unsupported component")                             \
    X(PRT_STATUS_AVAILABLE, "Device status available")                                \
    X(PRT_STATUS_TIMEOUT, "Device status is not available within the time-out")       \
    X(PRT_INTERNAL_ERROR, "Internal subsistem error detected")                        \
    X(PRT_NO_POR_STATUS, "Device did not receive POR status")                         \
    X(PRT_ACCESS_DENIED, "Access to the printer is denied. Another process owns it.") \
    X(PRT_STATUS_PENDING, "Printer status is pending")                                \
    X(PRT_CP_TRANSMIT_FAILED, "Failed attempt to transmit code-page or font info")    \
    X(PRT_INVALID_PRINTER_ID, "Invalid printer ID")                                   \
    X(PRT_POR_WITHOUT_STATUS, "A POR status is returned without any device status")   \
    X(PRT_REMS_ATTR_FAILED, "Failed attempt to transmit REMS attributes")

/* The message of every value that is no completion code. */
#define PRT_UNKNOWN_CODE_MESSAGE "Unknown error"

#define PRT_CODE_NAME_CASE_(name, text) \
    case name:                          \
        return #name;
#define PRT_CODE_TEXT_CASE_(name, text) \
    case name:                          \
        return text;

/* "PRT_COMM_ERROR" for 1286; a null pointer for a value that is no completion code. */
static inline const char* prt_code_name(unsigned code) {
    switch (code) {
        PRT_COMPLETION_CODES(PRT_CODE_NAME_CASE_)
        default:
            return NULL;
    }
}

/* The message of a completion code; a null pointer for a value that is none. */
static inline const char* prt_code_text(unsigned code) {
    switch (code) {
        PRT_COMPLETION_CODES(PRT_CODE_TEXT_CASE_)
        default:
            return NULL;
    }
}

/* The message the document library shows: that of the code, "Unknown error" for any
 * other value. Never a null pointer. */
static inline const char* prt_code_message(unsigned code) {
    const char* text = prt_code_text(code);
    return text != NULL ? text : PRT_UNKNOWN_CODE_MESSAGE;
}

#undef PRT_CODE_NAME_CASE_
#undef PRT_CODE_TEXT_CASE_

#endif /* PRTCODES_H */
