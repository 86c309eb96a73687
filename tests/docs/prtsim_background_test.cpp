// prtsim started as a background job of a shell on a terminal: it does not read the
// terminal it is not in the foreground of (which would stop it), and serves.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The state letter of process `pid` in /proc (R, S, T for stopped...).
char state_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(f, s);
    const size_t close = s.rfind(')');
    return close != std::string::npos && close + 2 < s.size() ? s[close + 2] : '?';
}

// Whether something accepts a TCP connection on the loopback `port` and answers the telnet
// negotiation with at least one byte.
bool answers(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // IAC WILL COM-PORT-OPTION: a serving port answers.
    const unsigned char will[] = {255, 251, 44};
    ok = ok && ::write(s, will, sizeof will) == 3;
    pollfd p{s, POLLIN, 0};
    ok = ok && ::poll(&p, 1, 3000) == 1;
    ::close(s);
    return ok;
}

TEST(PrtsimBackground, JobOnATerminalServes) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // A session with the terminal as its controlling terminal (the shell, in the
    // foreground) and prtsim in a process group of its own: a background job.
    const pid_t shell = ::fork();
    if (shell == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        const pid_t job = ::fork();
        if (job == 0) {
            ::setpgid(0, 0);
            ::dup2(slave, 0);
            ::dup2(out[1], 1);
            ::execl(PRTSIM_BIN, PRTSIM_BIN, "--listen", "127.0.0.1:0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The shell waits for its job and reports its pid to the test.
        const std::string pid = std::to_string(job) + "\n";
        (void)!::write(out[1], pid.data(), pid.size());
        int status = 0;
        ::waitpid(job, &status, WUNTRACED);
        ::_exit(WIFSTOPPED(status) ? 1 : 0);
    }
    ::close(slave);
    ::close(out[1]);
    std::string text;
    char buf[256];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.find("listening on 127.0.0.1:") != std::string::npos &&
            text.find('\n', text.find("listening on")) != std::string::npos)
            break;
    }
    const pid_t job = static_cast<pid_t>(std::stol(text));
    const size_t at = text.find("listening on 127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << text;
    const auto port = static_cast<uint16_t>(std::stoi(text.substr(at + 23)));
    // Input typed on the terminal is for the shell, not for the job.
    ASSERT_EQ(::write(master, "help\n", 5), 5);
    // A negative check: nothing shows that prtsim left the input alone, so give a read of
    // it (which would stop prtsim at once) a short while to happen, and look again after
    // the exchange below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(state_of(job), 'T') << "prtsim was stopped for reading the terminal";
    EXPECT_TRUE(answers(port));
    EXPECT_NE(state_of(job), 'T') << "prtsim was stopped for reading the terminal";
    ::kill(job, SIGCONT);
    ::kill(job, SIGTERM);
    int status = 0;
    ::waitpid(shell, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the job was stopped";
    ::close(out[0]);
    ::close(master);
}

}  // namespace
