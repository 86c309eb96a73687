/* The application header compiled as C, before the driver's header in one file. */
#include "prtapi.h"
#include "prtlink.h"

unsigned prtapi_c_code(void) { return PRT_REMS_ATTR_FAILED; }
unsigned prtapi_c_invalid_handle(void) { return PRT_INVALID_HANDLE_VALUE == 0xFFFFFFFFu; }
unsigned prtapi_c_result_size(void) { return (unsigned)sizeof(PrtReadDevice(0, 0, 0, 0)); }
