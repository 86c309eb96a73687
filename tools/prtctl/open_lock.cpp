#include "tools/prtctl/open_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/names.h"
#include "platform/state_objects.h"

namespace prt::ctl {

namespace {

constexpr const char* kLockName = "WPRAM1";

std::string read_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

LockHolder holder_of(pid_t pid) {
    LockHolder h;
    h.pid = pid;
    const std::string dir = "/proc/" + std::to_string(pid);
    h.name = read_line(dir + "/comm");
    // "pid (comm) S ...": the command name may hold blanks and parentheses, the state
    // follows the last ')'.
    const std::string stat = read_line(dir + "/stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) h.state = stat[close + 2];
    return h;
}

const char* state_words(char state) {
    switch (state) {
        case 'R':
            return "running";
        case 'S':
            return "sleeping";
        case 'D':
            return "waiting in the kernel";
        case 'T':
            return "stopped";
        case 't':
            return "stopped by a debugger";
        case 'Z':
            return "a zombie";
        case 'I':
            return "idle";
        default:
            return "in an unknown state";
    }
}

}  // namespace

std::string LockHolder::text() const {
    std::string t = "process " + std::to_string(pid);
    if (!name.empty()) t += " (" + name + ")";
    if (state == '?') return t + ", which has ended since";
    return t + ", which is " + state_words(state) + " (state " + std::string(1, state) + ")";
}

std::vector<pid_t> flock_holder_pids(const std::string& table, dev_t dev, ino_t ino, bool waiters) {
    std::vector<pid_t> pids;
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        // "1: FLOCK  ADVISORY  WRITE 4711 08:01:1234 0 EOF"; a waiter's line has "->"
        // after the number.
        std::istringstream in(line);
        std::string number, type, mode, access, pid, file;
        in >> number >> type;
        const bool waiter = type == "->";
        if (waiter) in >> type;
        if (type != "FLOCK" || waiter != waiters) continue;
        in >> mode >> access >> pid >> file;
        unsigned maj = 0, min = 0;
        unsigned long long inode = 0;
        char end = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%llu%c", &maj, &min, &inode, &end) != 3) continue;
        if (maj != ::major(dev) || min != ::minor(dev) || inode != ino) continue;
        char* after = nullptr;
        const long p = std::strtol(pid.c_str(), &after, 10);
        if (after == pid.c_str() || *after != '\0' || p <= 0) continue;  // -1: another namespace
        pids.push_back(static_cast<pid_t>(p));
    }
    return pids;
}

namespace {

std::string lock_table() {
    std::ifstream in("/proc/locks");
    std::stringstream table;
    table << in.rdbuf();
    return table.str();
}

// The open lock's file; false when there is none (yet).
bool lock_file(struct stat* st) {
    prt::plat::StateDir dir;
    if (!prt::plat::state_dir(&dir, false)) return false;
    const std::string path = dir.path + "/" + prt::plat::object_name(kLockName);
    return ::lstat(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

}  // namespace

std::vector<LockHolder> flock_holders(dev_t dev, ino_t ino) {
    std::vector<LockHolder> holders;
    for (pid_t pid : flock_holder_pids(lock_table(), dev, ino)) holders.push_back(holder_of(pid));
    return holders;
}

OpenLockState wait_open_lock(uint32_t ms) {
    OpenLockState s;
    prt::plat::StateDir dir;
    if (!prt::plat::state_dir(&dir, false)) return s;
    const std::string path = dir.path + "/" + prt::plat::object_name(kLockName);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return s;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return s;
    }
    // Shared: it waits for a holder as an open would, and keeps out nobody but an open that
    // comes in the same moment, for that moment.
    if (prt::plat::flock_within(fd, LOCK_SH, ms)) {
        ::flock(fd, LOCK_UN);
    } else if (errno == EWOULDBLOCK) {
        s.holders = flock_holders(st.st_dev, st.st_ino);
        // Let go between the try and the look at the table: free after all.
        if (s.holders.empty() && ::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            ::flock(fd, LOCK_UN);
        } else {
            s.free = false;
        }
    }
    ::close(fd);
    return s;
}

std::string open_lock_text(const OpenLockState& s) {
    std::string t = "the driver's open lock (" + std::string(kLockName) + ") is held by ";
    if (s.holders.empty()) {
        return t +
               "a process that the kernel's lock table does not name here (one of another "
               "PID namespace)";
    }
    for (size_t i = 0; i < s.holders.size(); ++i)
        t += (i == 0 ? "" : " and ") + s.holders[i].text();
    return t;
}

std::string open_lock_hint(const OpenLockState& s) {
    for (const LockHolder& h : s.holders) {
        if (!h.stopped()) continue;
        return "every printer's open, look-up and close waits until process " +
               std::to_string(h.pid) + " goes on or ends: let it go on (kill -CONT " +
               std::to_string(h.pid) + ", or 'fg' in its shell) or end it";
    }
    return "the lock is held longer than an open takes; run the command again, or give "
           "--timeout MS to wait for it longer";
}

LockWatch::LockWatch(uint32_t bound_ms, std::function<void(const OpenLockState&)> give_up)
    : bound_ms_(bound_ms), give_up_(std::move(give_up)), thread_([this] { run(); }) {}

LockWatch::~LockWatch() {
    {
        std::lock_guard lk(mu_);
        done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void LockWatch::finish() {
    std::unique_lock lk(mu_);
    if (fired_) {
        // give_up ends the process.
        cv_.wait(lk, [] { return false; });
    }
    done_ = true;
    cv_.notify_all();
}

void LockWatch::run() {
    constexpr auto kLook = std::chrono::milliseconds(50);
    const pid_t self = ::getpid();
    bool waited = false;  // it waited at the last look, since `since`
    auto since = std::chrono::steady_clock::now();
    std::unique_lock lk(mu_);
    while (!cv_.wait_for(lk, kLook, [this] { return done_; })) {
        lk.unlock();
        struct stat st {};
        bool waiting = false;
        if (lock_file(&st)) {
            const std::string table = lock_table();
            for (pid_t p : flock_holder_pids(table, st.st_dev, st.st_ino, true))
                waiting = waiting || p == self;
            // The driver's bounded waits try the lock again and again rather than queue
            // for it, so the kernel does not list this process as a waiter then; but every
            // driver call looks its handle up under the lock, so a holder that is stopped
            // holds this process up as surely.
            for (pid_t p : flock_holder_pids(table, st.st_dev, st.st_ino))
                waiting = waiting || (p != self && holder_of(p).stopped());
        }
        const auto now = std::chrono::steady_clock::now();
        if (waiting && !waited) since = now;
        waited = waiting;
        const bool too_long = waiting && now - since >= std::chrono::milliseconds(bound_ms_);
        lk.lock();
        if (!too_long || done_) continue;
        fired_ = true;
        lk.unlock();
        OpenLockState s;
        s.free = false;
        s.holders = flock_holders(st.st_dev, st.st_ino);
        give_up_(s);
        ::_exit(1);  // give_up ends the process; this is its fallback
    }
}

}  // namespace prt::ctl
