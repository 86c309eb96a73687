// One device-status call from a C program, timed: PrtDeviceStatus (a poll of the print unit
// on the line, time-out 0) and PrtGetEnvVars (the driver alone, no exchange) in loops on
// printer 1 of the configuration. bench/status_overhead.py runs it beside the same calls
// made through the Python package and reports the ratio.
//
//   status_call_bench CALLS      prints "status_ns=N env_ns=N" (nanoseconds a call)
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "prtapi.h"

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 2000;
    if (calls <= 0) {
        std::fprintf(stderr, "usage: status_call_bench CALLS\n");
        return 2;
    }
    uint32_t h = PRT_INVALID_HANDLE_VALUE;
    uint16_t rc = PrtOpenDevice(&h, 1, 2000);
    if (rc != PRT_OK) {
        std::fprintf(stderr, "status_call_bench: PrtOpenDevice gave %u\n", rc);
        return 1;
    }
    rc = PrtBeginTrans(h, 0);
    if (rc != PRT_OK && rc != PRT_POR_WITHOUT_STATUS) {
        std::fprintf(stderr, "status_call_bench: PrtBeginTrans gave %u\n", rc);
        PrtCloseDevice(h);
        return 1;
    }
    uint16_t record[3];
    uint16_t length = 6;
    PrtDeviceStatus(h, 1, 0, record, &length);  // what the start left

    using Clock = std::chrono::steady_clock;
    auto t0 = Clock::now();
    for (long i = 0; i < calls; ++i) {
        length = 6;
        PrtDeviceStatus(h, 1, 0, record, &length);
    }
    const double status_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls;
    uint16_t words[4];
    t0 = Clock::now();
    for (long i = 0; i < calls; ++i) PrtGetEnvVars(h, 1, words, 0);
    const double env_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls;

    PrtEndTrans(h);
    PrtCloseDevice(h);
    std::printf("status_ns=%.0f env_ns=%.0f\n", status_ns, env_ns);
    return 0;
}
