// The driver's open lock ("WPRAM1"), seen from outside the driver (through libprtsvc): whether it
// can be had, and who holds it. Every open and every look-up of every process on the machine waits
// for this lock, so a holder that never lets go (a process stopped with Ctrl-Z or SIGSTOP, or in a
// debugger) stops them all. prtctl looks before it calls the driver and names the holder instead of
// waiting behind it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace prt::ctl {

// A process that holds the lock, as /proc shows it.
struct LockHolder {
    pid_t pid = 0;
    std::string name;  // its command name (/proc/PID/comm); empty when gone
    char state = '?';  // its state letter (/proc/PID/stat): 'T' stopped, 'R', 'S', ...
    bool stopped() const { return state == 'T' || state == 't'; }
    // "process 4711 (prtctl), which is stopped (state T)"
    std::string text() const;
};

// The processes that hold a flock on the file `dev`/`ino`, from the kernel's lock table
// (/proc/locks), which names them whether or not they recorded anything themselves.
// Processes that only wait for it are not holders.
std::vector<LockHolder> flock_holders(dev_t dev, ino_t ino);

// The same for a lock table given as text (the format of /proc/locks); with `waiters`,
// the processes that wait for it instead.
std::vector<pid_t> flock_holder_pids(const std::string& table, dev_t dev, ino_t ino,
                                     bool waiters = false);

// How long prtctl waits for the open lock before an open with time-out 0 (whose own wait
// for the lock has no limit) and before a document starts: an open holds it for a moment.
constexpr uint32_t kOpenLockWaitMs = 5000;

// What the open lock is doing.
struct OpenLockState {
    bool free = true;                 // it could be had within the time given
    std::vector<LockHolder> holders;  // who held it when it could not
};

// Waits at most `ms` milliseconds (0: one try) for the open lock of this namespace to be
// free; takes it only for a moment, shared, so that it keeps nobody out. A lock file that
// does not exist, or a state directory that is missing or refused, is free: the driver then
// says itself what is wrong. Nothing is created.
OpenLockState wait_open_lock(uint32_t ms);

// One paragraph for a message: who holds the lock and what that means.
std::string open_lock_text(const OpenLockState& s);
// What to do about it.
std::string open_lock_hint(const OpenLockState& s);

// Watches, from a thread of its own, whether this process waits for the open lock inside a
// driver call (the kernel's lock table lists it as a waiter), or another process that is
// stopped holds it (the driver's bounded waits retry rather than queue, and every driver
// call looks its handle up under the lock). The driver's own bound is long, and the check before an
// open cannot keep out a holder that comes just after it: a wait that lasts `bound_ms` runs
// `give_up` on the watch's thread with who holds the lock; it writes what the process has
// to say and ends the process (the waiting thread holds nothing of the driver's).
class LockWatch {
  public:
    LockWatch(uint32_t bound_ms, std::function<void(const OpenLockState&)> give_up);
    ~LockWatch();
    LockWatch(const LockWatch&) = delete;
    LockWatch& operator=(const LockWatch&) = delete;

    // Before the process writes its own result: from here on the watch gives up nothing.
    // Where it has begun to already, this waits for it to end the process.
    void finish();

  private:
    void run();

    const uint32_t bound_ms_;
    const std::function<void(const OpenLockState&)> give_up_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;   // finish() came first
    bool fired_ = false;  // give_up runs
    std::thread thread_;
};

}  // namespace prt::ctl
