// The monitor program: whether it runs, starting it from AutoExec, and the messages sent to
// it over its socket.
//
// Liveness: the monitor holds an exclusive flock on the lock file of the name "KVR8260Sem"
// (<runtime dir>/[<ns>.]KVR8260Sem) while it runs. The kernel drops the lock when the
// monitor dies, however it dies, so a dead monitor never counts as running.
//
// Readiness: before starting the monitor, the library makes a pipe. The write end is given
// to the started program as descriptor 3, and the environment variable KVR8260_READY_FD
// holds "3". The monitor writes one byte to it once it serves the socket, then closes it.
// The library waits on the read end for at most Timeout: a byte ends the wait, and so does
// the end of the pipe (every write end closed: the monitor died, exited or failed to start).
//
// Messages: one SOCK_SEQPACKET connection per message at <runtime dir>/[<ns>.]KVR8260.
// The reply is waited for as long as the monitor takes (a clerk may take minutes to bring
// a sheet), and only while the monitor lives: the wait ends when its end of the connection
// closes, as it does when the monitor dies, or when the liveness lock that it held at the
// start of the exchange is free.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/names.h"
#include "platform/registry.h"
#include "prtmon.h"
#include "prtsvc.h"

extern char** environ;

namespace kvr {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSettingsKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\KVR8260\\Settings";
constexpr const char* kLockName = "KVR8260Sem";
constexpr const char* kSocketName = "KVR8260";
constexpr const char* kReadyVar = "KVR8260_READY_FD";
constexpr int kReadyFd = 3;
constexpr size_t kMessageSize = PRTMON_MESSAGE_SIZE;
// The wait for a free place on the socket (a full accept queue) for messages 1 and 5: the
// Windows pipe's default wait, on the scaled clock (tests run it shorter).
constexpr uint32_t kDefaultWaitMs = 5000;
// The same wait for every other message.
constexpr std::chrono::milliseconds kShortWait{1};
// While a reply is awaited, how often the liveness lock is looked at. The connection's
// end tells of a dead monitor at once; the lock covers a monitor whose connection outlives
// it in another process.
constexpr int kLivenessCheckMs = 200;

enum class Lock { Held, Free, Unknown };

// The liveness lock's state. Missing file: free. A probe that fails for another reason
// (out of descriptors) tells nothing.
Lock lock_state() {
    const std::string path = prt::plat::runtime_path(kLockName);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? Lock::Free : Lock::Unknown;
    // A shared probe: two probes at once never see each other as the monitor.
    int rc;
    do {
        rc = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    const Lock state = rc == 0 ? Lock::Free : errno == EWOULDBLOCK ? Lock::Held : Lock::Unknown;
    ::close(fd);
    return state;
}

bool monitor_running() { return lock_state() == Lock::Held; }

// The AutoExec text; empty when missing. Throws for a value of another type.
std::string read_auto_exec() {
    const auto v = prt::plat::Registry::load().value(kSettingsKey, "AutoExec");
    if (!v) return {};
    if (v->type != prt::plat::RegType::String && v->type != prt::plat::RegType::ExpandString) {
        NoteEnd(PRTSVC_END_OTHER, "", 0, 0);
        throw EKvr8260Except("Invalid data type for 'AutoExec'");
    }
    return v->text;
}

// Timeout in milliseconds; nullopt (no limit) when missing, of another type, or 0xFFFFFFFF.
std::optional<uint32_t> read_timeout() {
    const auto v = prt::plat::Registry::load().value(kSettingsKey, "Timeout");
    if (!v || v->type != prt::plat::RegType::Dword || v->dword == 0xFFFFFFFFu) return std::nullopt;
    return v->dword;
}

// Closes every descriptor from `first` up; in a forked child, so only system calls.
void close_from(int first) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0) return;
#endif
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < std::min(max, 65536L); ++fd) ::close(static_cast<int>(fd));
}

// In the grandchild: descriptors, signals, then the program. Only async-signal-safe calls,
// as the application may have other threads.
[[noreturn]] void exec_monitor(int ready_write, const char* program, char* const* argv,
                               char* const* envp) {
    if (ready_write != kReadyFd) {
        if (::dup2(ready_write, kReadyFd) < 0) ::_exit(127);
    } else {
        ::fcntl(kReadyFd, F_SETFD, 0);
    }
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) ::_exit(127);
    for (int fd = 0; fd <= 2; ++fd) {
        if (null_fd != fd) ::dup2(null_fd, fd);
    }
    close_from(kReadyFd + 1);

    // The application's ignored signals and blocked mask would otherwise pass to the monitor.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // A path runs as it is; only a plain name is looked for along PATH (the application's:
    // execvpe searches the caller's own environment, not `envp`).
    if (std::strchr(program, '/') != nullptr || *program == '\0') {
        ::execve(program, argv, envp);
    } else {
        ::execvpe(program, argv, envp);
    }
    ::_exit(127);
}

// `name` in the system's program directories (secure mode: not along the caller's PATH);
// empty, which then fails to run, when it is in none of them.
std::string system_program(const std::string& name) {
    for (const char* dir :
         {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (!name.empty() && ::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Starts the program detached: in a session of its own (the intermediate child calls
// setsid and exits at once, so the program is no session leader and cannot get a
// controlling terminal back, and is nobody's zombie but init's). True when the
// intermediate child was created; a program that fails to exec shows as the end of the
// readiness pipe.
bool run_program(const std::vector<std::string>& words, int ready_write) {
    std::vector<char*> argv;
    for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);

    // The caller's environment with the readiness variable; built before fork. A process
    // in secure mode runs with more rights than the user whose environment it has: the
    // monitor would inherit those rights, so it gets none of that environment (no
    // LD_PRELOAD, no PATH of the caller's), and its program is looked for in the system's
    // directories only.
    const std::string ready_entry = std::string(kReadyVar) + "=" + std::to_string(kReadyFd);
    const std::string prefix = std::string(kReadyVar) + "=";
    const bool secure = prt::plat::secure_process();
    std::vector<char*> envp;
    for (char** e = environ; !secure && e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) envp.push_back(*e);
    }
    static char kSystemPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    if (secure) envp.push_back(kSystemPath);
    envp.push_back(const_cast<char*>(ready_entry.c_str()));
    envp.push_back(nullptr);
    std::string program = words.empty() ? std::string() : words[0];
    if (secure && program.find('/') == std::string::npos) program = system_program(program);

    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) exec_monitor(ready_write, program.c_str(), argv.data(), envp.data());
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// Waits for one byte or the end of the pipe, at most `limit` milliseconds (none: no limit).
void wait_ready(int ready_read, std::optional<uint32_t> limit) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit.value_or(0));
    for (;;) {
        int wait_ms = -1;
        if (limit) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return;
            wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
        }
        pollfd p{ready_read, POLLIN, 0};
        const int n = ::poll(&p, 1, wait_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0 && limit) continue;  // recheck the deadline against the clock
            return;
        }
        char byte;
        const ssize_t r = ::read(ready_read, &byte, 1);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;  // the signal, the end of the pipe or an error
    }
}

// Waits, with no time limit, until `fd` has `events` or its peer has closed or failed;
// false when the monitor is gone before that: `watch_lock` is set (it held its liveness
// lock when the exchange began) and the lock is free.
bool wait_monitor(int fd, short events, bool watch_lock) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, watch_lock ? kLivenessCheckMs : -1);
        if (n > 0) return true;  // ready, or closed: the next call on the socket tells
        if (n < 0 && errno != EINTR) return false;
        if (n == 0 && lock_state() == Lock::Free) return false;
    }
}

// Connects to the monitor's socket. A missing or dead socket fails at once, as a missing
// pipe does; a socket whose queue is full is tried again until `wait` has passed.
int connect_monitor(std::chrono::milliseconds wait) {
    const std::string path = prt::plat::runtime_path(kSocketName);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // No path: the runtime directory was refused (an empty path would name an abstract socket).
    if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    const auto deadline = Clock::now() + wait;
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            // Document names go only to a monitor of this user (or root's).
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                (cred.uid == ::geteuid() || cred.uid == 0)) {
                return fd;
            }
            ::close(fd);
            return -1;
        }
        const int err = errno;
        ::close(fd);
        if ((err != EAGAIN && err != EINTR) || Clock::now() >= deadline) return -1;
        const auto pause = std::min<Clock::duration>(deadline - Clock::now(),
                                                     std::chrono::microseconds(500));
        std::this_thread::sleep_for(pause);
    }
}

bool exchange(int fd, const uint8_t* msg, uint8_t* reply) {
    const bool watch_lock = lock_state() == Lock::Held;
    for (;;) {
        const ssize_t n = ::send(fd, msg, kMessageSize, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(kMessageSize)) break;
        if (n >= 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN || !wait_monitor(fd, POLLOUT, watch_lock)) return false;
    }
    if (reply == nullptr) return true;

    uint8_t buf[kMessageSize];
    bool closed = false;
    for (;;) {
        // A longer reply is cut to the buffer: a sequenced packet drops the rest.
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            std::memset(reply, 0, kMessageSize);
            std::memcpy(reply, buf, static_cast<size_t>(n));
            return true;
        }
        if (n == 0 || errno == ECONNRESET) {
            // The end of the connection can be seen before a reply that the monitor sent
            // just ahead of closing it: the queue is read first, the close checked after.
            // Once the close is known, an empty queue means that no reply came.
            if (closed) return false;
            closed = true;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN || !wait_monitor(fd, POLLIN, watch_lock)) return false;
    }
}

}  // namespace

bool MonitorRunning() { return monitor_running(); }

// Splits `line` into words as a POSIX shell does, without expansions or operators: blanks
// separate words; '...' keeps everything; "..." keeps everything but \ before $ ` " \ and
// newline; an unquoted \ keeps the next character (\newline joins lines). Nullopt for an
// unterminated quote or a trailing \.
std::optional<std::vector<std::string>> SplitCommandLine(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= line.size()) return std::nullopt;
            if (line[i + 1] != '\n') {
                word += line[i + 1];
                in_word = true;
            }
            i += 2;
        } else if (c == '\'') {
            const size_t end = line.find('\'', i + 1);
            if (end == std::string::npos) return std::nullopt;
            word.append(line, i + 1, end - i - 1);
            in_word = true;
            i = end + 1;
        } else if (c == '"') {
            in_word = true;
            ++i;
            for (;;) {
                if (i >= line.size()) return std::nullopt;
                const char d = line[i];
                if (d == '"') {
                    ++i;
                    break;
                }
                if (d == '\\' && i + 1 < line.size() &&
                    std::strchr("$`\"\\\n", line[i + 1]) != nullptr) {
                    if (line[i + 1] != '\n') word += line[i + 1];
                    i += 2;
                } else {
                    word += d;
                    ++i;
                }
            }
        } else {
            word += c;
            in_word = true;
            ++i;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

void EnsureMonitor() {
    if (monitor_running()) return;
    const std::string auto_exec = read_auto_exec();
    if (auto_exec.empty()) return;
    const auto words = SplitCommandLine(auto_exec);
    if (!words || words->empty()) return;

    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const bool started = run_program(*words, ready[1]);
    // Only the monitor keeps a write end, so its death ends the wait.
    ::close(ready[1]);
    if (started) wait_ready(ready[0], read_timeout());
    ::close(ready[0]);
}

bool MonitorMessage(uint8_t code, const std::string& text, uint8_t* reply,
                    const std::string& after) {
    try {
        uint8_t msg[kMessageSize];
        prtmon_encode(msg, code, text.data(), text.size(), after.data(), after.size(), 0);

        const bool long_wait = code == PRTMON_DOC_START || code == PRTMON_PAPER;
        const int fd = connect_monitor(
            long_wait ? std::chrono::milliseconds(prt::plat::scaled_ms(kDefaultWaitMs))
                      : kShortWait);
        if (fd < 0) return false;
        const bool ok = exchange(fd, msg, reply);
        ::close(fd);
        return ok;
    } catch (...) {
        return false;
    }
}

void NotifyMonitor(uint8_t code) { (void)MonitorMessage(code, "0", nullptr); }

}  // namespace kvr
