#include "platform/sync.h"

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <climits>
#include <new>
#include <thread>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/fd.h"
#include "platform/sanitizer.h"
#include "platform/state_objects.h"

namespace prt::plat {
namespace {

// Waits on `cv` until `ready()` holds or `ms` (scaled) have passed; 0 tries once.
template <typename Ready>
bool wait_until_ready(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, uint32_t ms,
                      Ready ready) {
    if (ms == 0) return ready();
    if (ms == kInfinite) {
        cv.wait(lk, ready);
        return true;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_ms(ms));
    return cv.wait_until(lk, until, ready);
}

}  // namespace

uint32_t Semaphore::wait(uint32_t ms) {
    std::unique_lock<std::mutex> lk(mu_);
    if (fail_next_ != 0) {
        const int error = fail_next_;
        fail_next_ = 0;
        lk.unlock();
        errno = error;
        return kWaitFailed;
    }
    if (!wait_until_ready(lk, cv_, ms, [this] { return count_ > 0; })) return kWaitTimeout;
    --count_;
    return kWaitObject0;
}

void Semaphore::fail_next_wait(int error) {
    std::lock_guard<std::mutex> lk(mu_);
    fail_next_ = error;
}

bool Semaphore::release() {
    std::lock_guard<std::mutex> lk(mu_);
    if (count_ >= max_) {
        errno = EOVERFLOW;
        return false;
    }
    ++count_;
    cv_.notify_one();
    return true;
}

uint32_t Event::wait(uint32_t ms) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!wait_until_ready(lk, cv_, ms, [this] { return set_; })) return kWaitTimeout;
    if (!manual_) set_ = false;
    return kWaitObject0;
}

void Event::set() {
    std::lock_guard<std::mutex> lk(mu_);
    set_ = true;
    cv_.notify_all();
}

void Event::reset() {
    std::lock_guard<std::mutex> lk(mu_);
    set_ = false;
}

bool Event::is_set() {
    std::lock_guard<std::mutex> lk(mu_);
    return set_;
}

NamedLock::NamedLock(const std::string& name) : name_(name) {
    fd_ = open_state_object(name_, Create::kIfMissing);
}

void NamedLock::after_fork() {
    // Only the forking thread lives on in the child: a mutex another thread held at the
    // fork would stay locked for ever.
    new (&mu_) std::mutex;
    const int fd = open_state_object(name_, Create::kIfMissing);
    if (fd < 0) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

NamedLock::~NamedLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool NamedLock::lock() {
    if (fd_ < 0) return false;
    mu_.lock();
    if (!flock_within(fd_, LOCK_EX, kInfinite)) {
        mu_.unlock();
        return false;
    }
    return true;
}

bool NamedLock::lock_until(uint64_t deadline) {
    if (fd_ < 0) return false;
    // Another thread of this process holds it only for a moment (or for its own bounded
    // open): tried again after short pauses. (A timed mutex would do, but the sanitizers
    // do not see its timed lock.)
    auto pause = std::chrono::microseconds(100);
    while (!mu_.try_lock()) {
        const uint64_t now = monotonic_ms();
        if (now >= deadline) {
            errno = EWOULDBLOCK;
            return false;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::microseconds>(pause, std::chrono::milliseconds(deadline - now)));
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
    }
    const uint64_t now2 = monotonic_ms();
    const uint64_t rest = deadline > now2 ? deadline - now2 : 0;
    if (!flock_within(fd_, LOCK_EX, static_cast<uint32_t>(std::min<uint64_t>(rest, kInfinite - 1)))) {
        const int err = errno;
        mu_.unlock();
        errno = err;
        return false;
    }
    return true;
}

void NamedLock::unlock() {
    ::flock(fd_, LOCK_UN);
    mu_.unlock();
}

namespace {
struct ThreadStart {
    void (*body)(void*);
    void* arg;
};

void* thread_trampoline(void* p) {
    const ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    start.body(start.arg);
    return nullptr;
}

std::atomic<int> g_failing_starts{0};  // thread starts that tests made to fail
}  // namespace

void fail_thread_starts(int n) {
    g_failing_starts.store(n);
}

bool start_thread(void (*body)(void*), void* arg, size_t stack_size, Thread* joinable) {
    for (int n = g_failing_starts.load(); n > 0;) {
        if (g_failing_starts.compare_exchange_weak(n, n - 1)) {
            errno = EAGAIN;
            return false;
        }
    }
    // The design's 4096-byte stacks are far below what the C library (and the sanitizers)
    // need on Linux; the request is a lower bound.
#if PRT_ASAN_BUILD
    constexpr size_t kMinStack = 1u << 20;
#else
    constexpr size_t kMinStack = 64u * 1024u;
#endif
    size_t size = stack_size < kMinStack ? kMinStack : stack_size;
    if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, size);
    pthread_attr_setdetachstate(&attr, joinable != nullptr ? PTHREAD_CREATE_JOINABLE
                                                           : PTHREAD_CREATE_DETACHED);
    auto* start = new ThreadStart{body, arg};
    pthread_t tid;
    const int rc = pthread_create(&tid, &attr, thread_trampoline, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        errno = rc;
        return false;
    }
    if (joinable != nullptr) joinable->id = tid;
    return true;
}

void join_thread(const Thread& t) {
    pthread_join(t.id, nullptr);
}

uint32_t process_id() { return static_cast<uint32_t>(::getpid()); }

bool process_alive(uint32_t pid) {
    if (pid == 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

uint64_t process_start_time(uint32_t pid) {
    if (pid == 0) return 0;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    // The command name in parentheses may hold blanks and parentheses: fields are counted
    // from its last ')'. The start time is field 22; the state (field 3) follows the name.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) return 0;
    ++p;
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ') ++p;
        if (field == 3 && *p == 'Z') return 0;  // a zombie has ended; only its entry is left
        while (*p != ' ' && *p != '\0') ++p;
        if (*p == '\0') return 0;
    }
    uint64_t start = 0;
    while (*p == ' ') ++p;
    for (; *p >= '0' && *p <= '9'; ++p) start = start * 10 + static_cast<uint64_t>(*p - '0');
    return start;
}

bool process_is_running(uint32_t pid, uint64_t start) {
    return pid != 0 && start != 0 && process_start_time(pid) == start;
}

}  // namespace prt::plat
