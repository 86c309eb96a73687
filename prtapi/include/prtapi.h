/* prtapi: the application's interface to the printer driver.
 *
 * Fifteen operations, each forwarded unchanged to the driver operation of the same name
 * with the suffix X in libprtlink.so; the driver's 16-bit completion code comes back
 * unchanged (0 = success; the codes, their names and messages are in prtcodes.h). Write, read and MICR read run with the calling
 * thread's nice value at -20 where the process is permitted, and restore it afterwards.
 *
 * A printer handle is the one PrtOpenDevice returned, valid only in the process that
 * opened it. Arguments are plain values and pointers to the caller's variables and
 * buffers, which the driver fills; nothing is allocated across the boundary. Any thread
 * may call; the library keeps no state. Arguments described as 16-bit use the low half of
 * their 32-bit parameter.
 */
#ifndef PRTAPI_H
#define PRTAPI_H

#include <stdint.h>

#include "prtcodes.h"

#if defined(PRTAPI_BUILD)
#define PRTAPI_API __attribute__((visibility("default")))
#else
#define PRTAPI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Completion codes (PRT_OK and the others), their names and messages: prtcodes.h. */

/* Opening and closing. printer_id 1..4. time_out_ms: 0 tries once, -1 retries until the
 * port opens, a positive value retries for that long. */
PRTAPI_API uint16_t PrtOpenDevice(uint32_t* handle, uint32_t printer_id, int32_t time_out_ms);
/* The same with the line parameters given instead of read from the configuration. */
PRTAPI_API uint16_t PrtOpenDeviceParms(uint32_t* handle, uint32_t printer_id, int32_t time_out_ms,
                                       uint32_t com_port, uint32_t baud_rate, uint32_t stop_bits,
                                       uint32_t code_page);
PRTAPI_API uint16_t PrtCloseDevice(uint32_t handle);
/* 1: the driver paces the line with RTS and watches DSR; 2: RTS stays on. */
PRTAPI_API uint16_t PrtSetCTSLine(uint32_t mode);

/* Transactions. mode 0: writes wait for the printer; 1: writes print in the background. */
PRTAPI_API uint16_t PrtBeginTrans(uint32_t handle, uint32_t mode);
PRTAPI_API uint16_t PrtEndTrans(uint32_t handle);
/* Break and link reset, for the transaction holder of a printer that asked for it. */
PRTAPI_API uint16_t PrtResetDriver(uint32_t handle);

/* Device status: record = three words (exception, error, detail); *length must be 6. */
PRTAPI_API uint16_t PrtDeviceStatus(uint32_t handle, uint32_t component, uint32_t time_out_ms,
                                    uint16_t* record, uint16_t* length);

/* Data. component 1 print unit, 2 REMS unit (magnetic stripe), 9 raw REMS command
 * (writes). Write: *length in is the byte count, out the unit's detail word. Read and MICR
 * read (option 0..3): *length in is the buffer size, out the bytes delivered. */
PRTAPI_API uint16_t PrtWriteDevice(uint32_t handle, uint32_t component, const uint8_t* data,
                                   uint16_t* length);
PRTAPI_API uint16_t PrtReadDevice(uint32_t handle, uint32_t component, uint8_t* buffer,
                                  uint16_t* length);
PRTAPI_API uint16_t PrtReqMicrDevice(uint32_t handle, uint32_t option, uint8_t* buffer,
                                     uint16_t* length);

/* Environment variables and code pages. */
PRTAPI_API uint16_t PrtGetEnvVars(uint32_t handle, uint32_t component, uint16_t* output,
                                  uint32_t variable);
PRTAPI_API uint16_t PrtSetEnvVars(uint32_t handle, const uint16_t* value, uint32_t variable);
/* code_page_and_state: two words, the code page and its print mode. */
PRTAPI_API uint16_t PrtGetCP(uint32_t handle, uint16_t* code_page_and_state);
PRTAPI_API uint16_t PrtSetCP(uint32_t handle, uint32_t code_page, uint32_t cp_mode);

#ifdef __cplusplus
}
#endif

#endif /* PRTAPI_H */
