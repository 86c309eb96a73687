/*
 * Gives the tools the client side of kvrmon's socket: it tells whether a monitor holds the lock,
 * connects to it and exchanges one fixed-size message each way. A caller checks monitor_running,
 * then uses connect_monitor, send_message and read_message, and takes the two texts out with
 * message_text and text_after. In a message, byte 1 is the first text's length and that text
 * starts at byte 2; the second text follows it and ends at a zero byte.
 */
#include "tools/monitor_control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/names.h"

namespace prt::mon {

bool monitor_running() {
    const std::string path = prt::plat::runtime_path("KVR8260Sem");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A shared probe, as the library makes it: only an exclusive holder is a monitor.
    int rc;
    do {
        rc = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    // Only EWOULDBLOCK means the lock is held. A free lock is taken and let go by the close; any
    // other error counts as no monitor.
    const bool held = rc != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

int connect_monitor() {
    const std::string path = prt::plat::runtime_path("KVR8260");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating zero byte.
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_message(int fd, uint8_t code, const std::string& text, const std::string& after) {
    uint8_t msg[kMessageSize];
    prtmon_encode(msg, code, text.data(), text.size(), after.data(), after.size(), 0);
    for (;;) {
        const ssize_t n = ::send(fd, msg, sizeof msg, MSG_NOSIGNAL);
        // A short count is treated as failure, since the message must go as one whole record.
        if (n == static_cast<ssize_t>(sizeof msg)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

int read_message(int fd, uint8_t* buf, int timeout_ms) {
    std::memset(buf, 0, kMessageSize);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        // A time-out (r == 0) or an error gives -1; after EINTR, poll starts again with the full
        // timeout.
        if (r <= 0) return -1;
        const ssize_t n = ::recv(fd, buf, kMessageSize, 0);
        if (n < 0 && errno == EINTR) continue;
        // 0 means the monitor closed the connection without replying.
        return n < 0 ? -1 : static_cast<int>(n);
    }
}

std::string message_text(const uint8_t* buf, size_t n) {
    if (n < 2) return {};
    // The length byte is clamped to what was received: with n = 10 and buf[1] = 200, 8 bytes are
    // taken.
    const size_t len = std::min<size_t>(buf[1], n - 2);
    return std::string(reinterpret_cast<const char*>(buf + 2), len);
}

std::string text_after(const uint8_t* buf, size_t n) {
    if (n < 2) return {};
    std::string s;
    // Starts just after the first text and stops at a zero byte or at n.
    for (size_t i = 2 + std::min<size_t>(buf[1], n - 2); i < n && buf[i] != 0; ++i)
        s += static_cast<char>(buf[i]);
    return s;
}

std::optional<pid_t> peer_pid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // A pid of 0 or less is treated as unknown.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0)
        return std::nullopt;
    return cred.pid;
}

}  // namespace prt::mon
