// kvrmon's clock for its waits: the recheck, the paper time-outs and bounds, the page gap
// and the idle limit.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/clock.h"

namespace prt::kvrmon {

// The monotonic clock run 1/scale times as fast, the scale being the driver's time scale
// (platform/clock.h): a test that sets a scale below 1 sees a 300 s time-out end in a
// fraction of that, while every value kvrmon takes and says stays in the units it was
// given. At the production scale of 1 it is the monotonic clock.
struct Clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<Clock>;
    static constexpr bool is_steady = true;
    static time_point now() {
        const duration t = std::chrono::steady_clock::now().time_since_epoch();
        const double scale = plat::time_scale();
        if (scale == 1.0) return time_point(t);
        return time_point(duration(static_cast<rep>(static_cast<double>(t.count()) / scale)));
    }
};

// Real milliseconds from now until `t` of kvrmon's clock, for poll(): 0 when it is past.
inline int real_ms_until(Clock::time_point t) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(
        plat::scaled_ms(left < 0x7FFFFFFF ? static_cast<uint32_t>(left) : 0x7FFFFFFFu));
}

}  // namespace prt::kvrmon
