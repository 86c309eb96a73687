// A second driver process (tests/support's drvchild) that a test can stop at one of the
// driver's stopping points (PRT_TEST_STOP) and then kill there. Each call either answers
// with the child's reply line or reports that the child stopped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace prt::test {

class StoppableChild {
public:
    // Starts drvchild with PRT_TEST_STOP=`stop_at` (none when empty) and the current
    // environment otherwise.
    explicit StoppableChild(const std::string& stop_at) {
        int down[2], up[2];
        if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(down[0], 0);
            ::dup2(up[1], 1);
            if (stop_at.empty()) {
                ::unsetenv("PRT_TEST_STOP");
            } else {
                ::setenv("PRT_TEST_STOP", stop_at.c_str(), 1);
            }
            ::execl(DRVCHILD_PATH, DRVCHILD_PATH, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(down[0]);
        ::close(up[1]);
        to_ = down[1];
        from_ = up[0];
    }
    ~StoppableChild() {
        kill_hard();
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
    }
    StoppableChild(const StoppableChild&) = delete;
    StoppableChild& operator=(const StoppableChild&) = delete;

    // Sends `line`; returns the reply, or "stopped" when the child stopped at its point,
    // or "" when it died or `limit_ms` passed.
    std::string call(const std::string& line, int limit_ms = 20000) {
        if (pid_ <= 0) return "";
        const std::string msg = line + "\n";
        if (::write(to_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return "";
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (std::chrono::steady_clock::now() < until) {
            const size_t nl = buffered_.find('\n');
            if (nl != std::string::npos) {
                std::string reply = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                return reply;
            }
            int st = 0;
            const pid_t w = ::waitpid(pid_, &st, WNOHANG | WUNTRACED);
            if (w == pid_ && WIFSTOPPED(st)) return "stopped";
            if (w == pid_) {
                pid_ = -1;
                return "";
            }
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) {
                char buf[256];
                const ssize_t n = ::read(from_, buf, sizeof buf);
                if (n > 0) buffered_.append(buf, static_cast<size_t>(n));
            }
        }
        return "";
    }

    void resume() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }

    void kill_hard() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffered_;
};

// "<code> <handle>" replies of drvchild.
inline int reply_code(const std::string& reply) { return std::atoi(reply.c_str()); }
inline std::string reply_handle(const std::string& reply) {
    const size_t sp = reply.find(' ');
    return sp == std::string::npos ? "" : reply.substr(sp + 1);
}

}  // namespace prt::test
