/*
 * Keeps the process-wide time scale and the instant clock that every wait reads. monotonic_ms and
 * sleep_ms both check the instant flag. When it is on, a sleep only advances a counter in
 * microseconds, and the clock reads that counter, so later readings move by exactly the sleeps
 * taken.
 */
#include "platform/clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <sched.h>

namespace prt::plat {
namespace {
std::atomic<double> g_scale{1.0};
// The instant clock: on or off, and its time in microseconds.
std::atomic<bool> g_instant{false};
// Microseconds, so that scaled sleeps shorter than a millisecond still add up.
std::atomic<uint64_t> g_instant_us{0};

uint64_t real_monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
}  // namespace

void set_instant_time(bool on) {
    // The counter starts at the real time, so turning the instant clock on continues monotonic_ms
    // from where it stood.
    if (on) g_instant_us.store(real_monotonic_ms() * 1000u);
    g_instant.store(on);
}

void set_time_scale(double scale) { g_scale.store(scale > 0 ? scale : 1.0); }
double time_scale() { return g_scale.load(); }

uint32_t scaled_ms(uint32_t ms) {
    if (ms == kInfinite || ms == 0) return ms;
    const double s = g_scale.load();
    if (s == 1.0) return ms;
    const double v = static_cast<double>(ms) * s;
    if (v < 1.0) return 1;
    // Capped one below kInfinite, so a scale never turns a finite wait into an infinite one. At a
    // scale of 0.1, 34000 ms gives 3400, and 5 ms gives 0.5, which is raised to 1.
    if (v >= static_cast<double>(kInfinite - 1)) return kInfinite - 1;
    return static_cast<uint32_t>(v);
}

uint64_t monotonic_ms() {
    if (g_instant.load(std::memory_order_relaxed)) return g_instant_us.load() / 1000u;
    return real_monotonic_ms();
}

void sleep_ms(uint32_t ms) {
    if (ms == 0 && g_instant.load(std::memory_order_relaxed)) return;
    if (ms == 0) {
        sched_yield();
        return;
    }
    const uint64_t us = static_cast<uint64_t>(static_cast<double>(ms) * 1000.0 * g_scale.load());
    if (g_instant.load(std::memory_order_relaxed)) {
        g_instant_us.fetch_add(us);
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec until = now;
    until.tv_sec += static_cast<time_t>(us / 1000000u);
    until.tv_nsec += static_cast<long>((us % 1000000u) * 1000u);
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    // An absolute deadline lets a sleep that a signal interrupts resume without stretching its
    // total length.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

UtcTime utc_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    return UtcTime{static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint16_t>(t.tm_mon + 1),
                   static_cast<uint16_t>(t.tm_mday),        static_cast<uint16_t>(t.tm_hour),
                   static_cast<uint16_t>(t.tm_min),         static_cast<uint16_t>(t.tm_sec),
                   static_cast<uint16_t>(ts.tv_nsec / 1000000)};
}

}  // namespace prt::plat
