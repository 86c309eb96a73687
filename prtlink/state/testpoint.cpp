#include "prtlink/state/testpoint.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace prtlink {

void Test_Point(const char* name) {
    static const char* const stop_at = std::getenv("PRT_TEST_STOP");
    if (stop_at != nullptr && std::strcmp(stop_at, name) == 0) std::raise(SIGSTOP);
}

}  // namespace prtlink
