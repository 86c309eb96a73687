#include "tools/prtctl/open_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/names.h"
#include "prtsvc.h"

namespace prt::ctl {

namespace {

constexpr unsigned kMaxPids = 64;

LockHolder holder_of(const prtsvc_holder& p) {
    LockHolder h;
    h.pid = p.pid;
    h.name = p.name;
    h.state = p.state;
    return h;
}

LockHolder holder_of(pid_t pid) {
    prtsvc_holder p{};
    prtsvc_process(pid, &p);
    return holder_of(p);
}

// The pids that hold (or wait for) the file's flock, in the kernel's lock table now.
std::vector<pid_t> table_pids(dev_t dev, ino_t ino, bool waiters) {
    int32_t pids[kMaxPids];
    const int n = prtsvc_flock_pids(nullptr, dev, ino, waiters ? 1 : 0, pids, kMaxPids);
    return std::vector<pid_t>(pids, pids + std::clamp(n, 0, static_cast<int>(kMaxPids)));
}

// The open lock's file; false when there is none (yet).
bool lock_file(struct stat* st) {
    prt::plat::StateDir dir;
    if (!prt::plat::state_dir(&dir, false)) return false;
    const std::string path = dir.path + "/" + prt::plat::object_name("WPRAM1");
    return ::lstat(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

prtsvc_lock_view view_of(const OpenLockState& s) {
    prtsvc_lock_view v{};
    v.free = s.free ? 1 : 0;
    for (const LockHolder& h : s.holders) {
        if (v.count == PRTSVC_MAX_HOLDERS) break;
        prtsvc_holder& p = v.holders[v.count++];
        p.pid = h.pid;
        p.state = h.state;
        std::snprintf(p.name, sizeof p.name, "%s", h.name.c_str());
    }
    prtsvc_lock_words(&v);
    return v;
}

}  // namespace

std::string LockHolder::text() const {
    prtsvc_holder p{};
    p.pid = pid;
    p.state = state;
    std::snprintf(p.name, sizeof p.name, "%s", name.c_str());
    char buf[256];
    prtsvc_holder_text(&p, buf, sizeof buf);
    return buf;
}

std::vector<pid_t> flock_holder_pids(const std::string& table, dev_t dev, ino_t ino, bool waiters) {
    int32_t pids[kMaxPids];
    const int n = prtsvc_flock_pids(table.c_str(), dev, ino, waiters ? 1 : 0, pids, kMaxPids);
    return std::vector<pid_t>(pids, pids + std::clamp(n, 0, static_cast<int>(kMaxPids)));
}

std::vector<LockHolder> flock_holders(dev_t dev, ino_t ino) {
    std::vector<LockHolder> holders;
    for (pid_t pid : table_pids(dev, ino, false)) holders.push_back(holder_of(pid));
    return holders;
}

OpenLockState wait_open_lock(uint32_t ms) {
    prtsvc_lock_view v{};
    prtsvc_open_lock(ms, &v);
    OpenLockState s;
    s.free = v.free != 0;
    for (unsigned i = 0; i < v.count; ++i) s.holders.push_back(holder_of(v.holders[i]));
    return s;
}

std::string open_lock_text(const OpenLockState& s) {
    OpenLockState held = s;
    held.free = false;
    return view_of(held).text;
}

std::string open_lock_hint(const OpenLockState& s) {
    OpenLockState held = s;
    held.free = false;
    return view_of(held).hint;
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
            for (pid_t p : table_pids(st.st_dev, st.st_ino, true)) waiting = waiting || p == self;
            // The driver's bounded waits try the lock again and again rather than queue
            // for it, so the kernel does not list this process as a waiter then; but every
            // driver call looks its handle up under the lock, so a holder that is stopped
            // holds this process up as surely.
            for (pid_t p : table_pids(st.st_dev, st.st_ino, false))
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
