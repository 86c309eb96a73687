/* The public headers as a C program uses them: codes, names, messages and the version. */
#include "kvr8260.h"
#include "prtapi.h"
#include "prtcodes.h"
#include "prtlink.h"

const char* codes_c_name(unsigned code) { return prt_code_name(code); }
const char* codes_c_message(unsigned code) { return prt_code_message(code); }
const char* codes_c_text(unsigned code) { return prt_code_text(code); }
long codes_c_version(void) { return PRTSTACK_VERSION; }
const char* codes_c_version_string(void) { return PRTSTACK_VERSION_STRING; }
