// Linked into kvrmon_scaled only: PRT_TEST_TIME_SCALE (0.1: ten times as fast) sets the time
// scale of kvrmon's clock before its main runs. The installed kvrmon has no such setting.
#include <cstdlib>

#include "platform/clock.h"

namespace {

[[maybe_unused]] const bool kScaled = [] {
    if (const char* s = std::getenv("PRT_TEST_TIME_SCALE")) prt::plat::set_time_scale(std::atof(s));
    return true;
}();

}  // namespace
