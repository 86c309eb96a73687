// Per-process synchronisation objects with timed waits, the machine-wide open lock, and
// short-lived threads. Wait results use the values the driver's traces record.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/clock.h"

namespace prt::plat {

constexpr uint32_t kWaitObject0 = 0x00000000u;
constexpr uint32_t kWaitAbandoned = 0x00000080u;
constexpr uint32_t kWaitTimeout = 0x00000102u;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

// Counting semaphore. wait(0) tries once; wait(kInfinite) waits without limit; other
// times are scaled by the time scale (clock.h).
class Semaphore {
public:
    Semaphore(int initial, int maximum) : count_(initial), max_(maximum) {}
    uint32_t wait(uint32_t ms);
    bool release();

    // For tests: the next wait fails at once (kWaitFailed, errno `error`) and takes
    // nothing, as a wait on a handle gone bad would.
    void fail_next_wait(int error);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_;
    int max_;
    int fail_next_ = 0;
};

// Manual-reset (or auto-reset) event.
class Event {
public:
    Event(bool manual_reset, bool initially_set) : manual_(manual_reset), set_(initially_set) {}
    uint32_t wait(uint32_t ms);
    void set();
    void reset();
    bool is_set();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool manual_;
    bool set_;
};

// Machine-wide lock held through a lock file of the state directory (state_objects.h): a
// process that dies holds nothing, and every user allowed to print meets the same lock.
// Threads of one process also exclude each other.
class NamedLock {
public:
    explicit NamedLock(const std::string& name);
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // False when the lock file could not be had (refused, with the refusal noted).
    bool valid() const { return fd_ >= 0; }
    // Waits without limit. Returns false only when the lock file is unusable.
    bool lock();
    // Waits until `deadline` (monotonic_ms) at the latest. False when it passed first
    // (errno EWOULDBLOCK) or the lock file is unusable.
    bool lock_until(uint64_t deadline);
    void unlock();
    // In the child of a fork: the parent's lock file is one open file with the child's,
    // which flock does not keep apart. Opens one of the child's own.
    void after_fork();

private:
    std::mutex mu_;
    std::string name_;
    int fd_ = -1;
};

// Starts a thread with the given stack size (rounded up to the system minimum): detached,
// or, with `joinable`, one that the caller must join with join_thread. A thread that runs
// the library's code until the library may be unloaded (dlclose) must be joined: a detached
// one can still be on its way out through unmapped code.
struct Thread {
    pthread_t id{};
};
bool start_thread(void (*body)(void*), void* arg, size_t stack_size, Thread* joinable = nullptr);

// Waits for a thread started with `joinable` to end.
void join_thread(const Thread& t);

// For tests: the next `n` thread starts of this process fail (EAGAIN), as when the system
// has no room for another thread.
void fail_thread_starts(int n);

uint32_t process_id();

// False when no process `pid` exists any more.
bool process_alive(uint32_t pid);

// When process `pid` started, in clock ticks since boot; 0 when there is no such process.
// A pid and its start time name one process for good: a reused pid has another start.
uint64_t process_start_time(uint32_t pid);

// True while the process that had `start` as its start time under `pid` still runs.
bool process_is_running(uint32_t pid, uint64_t start);

}  // namespace prt::plat
