/*
 * Stops the calling process with SIGSTOP when the name in PRT_TEST_STOP, read once per process on
 * the first call, equals the point's name.
 */
#include "prtlink/state/testpoint.h"

#ifdef PRT_TEST_POINTS
#include <csignal>
#include <cstring>

#include "platform/environment.h"

namespace prtlink {

void Test_Point(const char* name) {
    static const char* const stop_at = prt::plat::env_value("PRT_TEST_STOP");
    if (stop_at != nullptr && std::strcmp(stop_at, name) == 0) std::raise(SIGSTOP);
}

}  // namespace prtlink
#endif
