#include "tools/kvrmon/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <thread>
#include <vector>

#include "platform/names.h"
#include "platform/state_objects.h"
#include "tools/kvrmon/keys.h"
#include "tools/kvrmon/messages.h"
#include "tools/kvrmon/paper.h"
#include "tools/monitor_control.h"

namespace prt::kvrmon {
namespace {

// A connection that sends nothing for this long is dropped, so a stuck client never
// holds a slot for good.
constexpr std::chrono::milliseconds kIdleLimit{5000};
// After running out of descriptors, no accepting for this long.
constexpr std::chrono::milliseconds kAcceptPause{100};

int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
    const int saved = errno;
    const char b = 1;
    (void)!::write(g_signal_pipe[1], &b, 1);
    errno = saved;
}

// Takes the liveness lock. 0: held; 1: another monitor holds it; -1: error (errno), or -2:
// the file is not one of ours (a symbolic link, another kind, another owner).
int take_lock(const std::string& path, int& fd) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return errno == ELOOP ? -2 : -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return -2;
    ::fchmod(fd, 0600);
    // The library probes with short shared locks; only an exclusive holder is a monitor.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK && errno != EINTR) return -1;
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return 1;
        ::flock(fd, LOCK_UN);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 1;
}

// A peer of the socket may talk to us when it runs as our user or as root.
bool peer_allowed(int fd, uid_t* uid, pid_t* pid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    *uid = cred.uid;
    *pid = cred.pid;
    return cred.uid == ::geteuid() || cred.uid == 0;
}

// Says why the lock was not taken; the exit status.
int lock_refused(int locked, const std::string& lock_path) {
    if (locked > 0) {
        std::fprintf(stderr, "kvrmon: another monitor is running (%s)\n", lock_path.c_str());
        return kExitRefused;
    }
    if (locked == -2) {
        std::fprintf(stderr,
                     "kvrmon: %s is not a lock file of yours (a symbolic link, another kind "
                     "of file or another owner); remove it\n",
                     lock_path.c_str());
    } else {
        std::fprintf(stderr, "kvrmon: %s: %s\n", lock_path.c_str(), std::strerror(errno));
    }
    return 1;
}

// The clients of the socket, in the order they came, the documents they tell of and the
// paper waits they hold.
class Server {
  public:
    Server(const Options& o, Log& log, int listen_fd)
        : o_(o), log_(log), listen_fd_(listen_fd), paper_(o, log, clients_, ::isatty(1) != 0) {
        paper_.set_keys(keys_.on());
    }
    ~Server() {
        for (auto& c : clients_) ::close(c.fd);
    }

    // Until a signal comes; what is ready with it is still served.
    void run() {
        bool stop = false;
        while (!stop) {
            std::vector<pollfd> fds;
            const int wait_ms = poll_set(fds);
            if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) return;
            stop = (fds[0].revents & POLLIN) != 0;
            if (fds.size() > 2 + clients_.size() && (fds.back().revents & (POLLIN | POLLHUP)))
                take_key();
            serve_clients(fds);
            if (fds[1].revents & POLLIN) accept_clients();
        }
    }

  private:
    // The descriptors to wait on (the signal pipe, the socket, each client, the terminal
    // last) and how long to wait in real milliseconds (-1: until one is ready).
    int poll_set(std::vector<pollfd>& fds) const {
        fds.push_back({g_signal_pipe[0], POLLIN, 0});
        const bool accepting = Clock::now() >= accept_again_;
        fds.push_back({listen_fd_, static_cast<short>(accepting ? POLLIN : 0), 0});
        auto next = accepting ? Clock::time_point::max() : accept_again_;
        for (const auto& c : clients_) {
            fds.push_back({c.fd, static_cast<short>(c.answered_later ? 0 : POLLIN), 0});
            // A watcher stays as long as its program runs.
            if (!c.watcher)
                next = std::min(next, c.answered_later ? c.reply_at : c.since + kIdleLimit);
        }
        if (keys_.readable()) fds.push_back({STDIN_FILENO, POLLIN, 0});
        int wait_ms = next == Clock::time_point::max() ? -1 : real_ms_until(next);
        // Whether kvrmon is in the terminal's foreground is looked at again every second.
        if (keys_.on() && (wait_ms < 0 || wait_ms > 1000)) wait_ms = 1000;
        return wait_ms;
    }

    void take_key() {
        const char key = keys_.take();
        if (key != 'c' && key != 'C') return;
        const auto ended = paper_.cancel(0, "canceled at the monitor's terminal");
        if (ended.empty()) std::printf("no paper wait to cancel\n");
        std::fflush(stdout);
    }

    // Replies that are due, messages that came, clients that went or idled too long.
    void serve_clients(const std::vector<pollfd>& fds) {
        const auto now = Clock::now();
        size_t k = 2;
        for (auto it = clients_.begin(); it != clients_.end(); ++k) {
            Client& c = *it;
            bool done = false;
            if (c.answered_later) {
                if (now >= c.reply_at) {
                    paper_.due(c);  // "cancel" when the wait ended meanwhile
                    send_reply(c);
                    docs_.last_paper_reply = Clock::now();
                    done = true;
                }
            } else if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) {
                uint8_t msg[kMessageSize] = {};
                const ssize_t n = ::recv(c.fd, msg, sizeof msg, MSG_DONTWAIT);
                if (n > 0) {
                    // A watcher has said all it says; later messages are not read.
                    if (!c.watcher &&
                        handle(c, msg, static_cast<size_t>(n), docs_, o_, log_, paper_)) {
                        send_reply(c);
                        done = true;
                    }
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    done = true;
                }
            } else if (!c.watcher && now - c.since >= kIdleLimit) {
                done = true;
            }
            if (done) {
                ::close(c.fd);
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void accept_clients() {
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                // Out of descriptors: the connection stays queued and the socket stays
                // readable, so wait a moment (or for a client to go) before the next try.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    accept_again_ = Clock::now() + kAcceptPause;
                }
                return;
            }
            uid_t uid = 0;
            pid_t pid = 0;
            if (!peer_allowed(fd, &uid, &pid)) {
                log_.line("refused a connection from user " + std::to_string(uid) + " (process " +
                          std::to_string(pid) + ")");
                ::close(fd);
                continue;
            }
            Client c;
            c.fd = fd;
            c.since = Clock::now();
            clients_.push_back(c);
        }
    }

    const Options& o_;
    Log& log_;
    const int listen_fd_;
    Documents docs_;
    std::list<Client> clients_;
    Keys keys_;
    Paper paper_;
    Clock::time_point accept_again_;  // no accepting before this
};

}  // namespace

int take_ready_fd() {
    const char* v = std::getenv("KVR8260_READY_FD");
    if (v == nullptr) return -1;
    int fd = -1;
    const bool ok = parse_int(v, fd);
    ::unsetenv("KVR8260_READY_FD");
    struct stat st {};
    if (!ok || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

void report_ready(int fd) {
    if (fd < 0) return;
    const char b = 1;
    (void)!::write(fd, &b, 1);
    ::close(fd);
}

int set_up(Endpoint& ep) {
    const std::string lock_path = plat::runtime_path("KVR8260Sem");
    ep.sock_path = plat::runtime_path("KVR8260");
    if (lock_path.empty() || ep.sock_path.empty()) {
        std::fprintf(stderr,
                     "kvrmon: %s: refused, as someone else could have put it there; remove it "
                     "(or set PRT_RUNTIME_DIR to a directory of your own)\n",
                     plat::last_refusal().message().c_str());
        return 1;
    }
    if (const int locked = take_lock(lock_path, ep.lock_fd); locked != 0)
        return lock_refused(locked, lock_path);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (ep.sock_path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "kvrmon: socket path too long: %s\n", ep.sock_path.c_str());
        return 1;
    }
    std::memcpy(addr.sun_path, ep.sock_path.c_str(), ep.sock_path.size() + 1);
    // Holding the lock, any socket file left is a dead monitor's.
    ::unlink(ep.sock_path.c_str());
    ep.listen_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The socket file is made 0600 whatever the umask: no moment when others may connect.
    const mode_t umask_was = ::umask(0177);
    const bool bound = ep.listen_fd >= 0 &&
                       ::bind(ep.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(umask_was);
    if (!bound || ::chmod(ep.sock_path.c_str(), 0600) != 0 || ::listen(ep.listen_fd, 64) != 0) {
        std::fprintf(stderr, "kvrmon: %s: %s\n", ep.sock_path.c_str(), std::strerror(errno));
        return 1;
    }

    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return -1;
}

void serve(const Options& o, Log& log, const Endpoint& ep) {
    Server server(o, log, ep.listen_fd);
    server.run();
}

void shut_down(Endpoint& ep, Log& log) {
    ::unlink(ep.sock_path.c_str());
    ::close(ep.listen_fd);
    log.line("monitor stopped");
    ::close(ep.lock_fd);
}

int run_cancel(const Options& o) {
    if (!mon::monitor_running()) {
        std::fprintf(stderr, "kvrmon: no monitor is running (%s)\n",
                     plat::runtime_path("KVR8260Sem").c_str());
        return kExitRefused;
    }
    const int fd = mon::connect_monitor();
    uint8_t reply[kMessageSize];
    const int n = fd >= 0 && mon::send_message(fd, mon::kMsgCancel, o.cancel_pid)
                      ? mon::read_message(fd, reply, 5000)
                      : -1;
    if (fd >= 0) ::close(fd);
    if (n <= 0) {
        std::fprintf(stderr, "kvrmon: the monitor did not answer\n");
        return 1;
    }
    std::printf("kvrmon: %s\n", mon::message_text(reply, static_cast<size_t>(n)).c_str());
    return reply[0] > 0 ? 0 : 1;
}

}  // namespace prt::kvrmon
