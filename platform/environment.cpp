/*
 * Reads variables through secure_getenv, and secure mode from the kernel's auxiliary vector.
 */
#include "platform/environment.h"

#include <sys/auxv.h>

#include <cstdlib>

namespace prt::plat {

const char* env_value(const char* name) {
    return ::secure_getenv(name);
}

bool secure_process() {
    return ::getauxval(AT_SECURE) != 0;
}

}  // namespace prt::plat
