// The driver's open lock ("WPRAM1"), seen from outside the driver: whether it can be had,
// and who holds it. Every open and every look-up of every process on the machine waits for
// this lock, so a holder that never lets go (a process stopped with Ctrl-Z or SIGSTOP, or
// in a debugger) stops them all. prtctl looks before it calls the driver and names the
// holder instead of waiting behind it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace prt::ctl {

// A process that holds the lock, as /proc shows it.
struct LockHolder {
    pid_t pid = 0;
    std::string name;   // its command name (/proc/PID/comm); empty when gone
    char state = '?';   // its state letter (/proc/PID/stat): 'T' stopped, 'R', 'S', ...
    bool stopped() const { return state == 'T' || state == 't'; }
    // "process 4711 (prtctl), which is stopped (state T)"
    std::string text() const;
};

// The processes that hold a flock on the file `dev`/`ino`, from the kernel's lock table
// (/proc/locks), which names them whether or not they recorded anything themselves.
// Processes that only wait for it are not holders.
std::vector<LockHolder> flock_holders(dev_t dev, ino_t ino);

// The same for a lock table given as text (the format of /proc/locks), for tests.
std::vector<pid_t> flock_holder_pids(const std::string& table, dev_t dev, ino_t ino);

// How long prtctl waits for the open lock before an open with time-out 0 (whose own wait
// for the lock has no limit) and before a document starts: an open holds it for a moment.
constexpr uint32_t kOpenLockWaitMs = 5000;

// What the open lock is doing.
struct OpenLockState {
    bool free = true;                  // it could be had within the time given
    std::vector<LockHolder> holders;   // who held it when it could not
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

}  // namespace prt::ctl
