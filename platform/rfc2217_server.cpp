// RFC 2217 server. ServerSession is the protocol of one connection, bytes in and bytes out;
// ServerImpl runs it over sockets: one thread polls the listening socket, the client's
// connection and a wake-up eventfd. Everything towards the client (negotiation answers,
// acknowledgements, notifications, data) goes through the session's one queue under a
// mutex, so the bytes leave in the order they were queued, whichever thread queued them.
#include "platform/rfc2217_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/clock.h"

namespace prt::plat::rfc2217 {
namespace {

namespace cpc = telnet::cpc;

constexpr uint8_t kSupportedOptions[] = {telnet::kOptBinary, telnet::kOptSga, telnet::kOptComPort};
constexpr char kSignature[] = "prtstack rfc2217 server";

// What termios can set on Linux (B50 .. B4000000).
constexpr uint32_t kStandardBauds[] = {
    50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,
    2400,   4800,   9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,
    576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

// Bytes taken from the client in one round of the server's loop.
constexpr size_t kReadBudget = 64 * 1024;

// Sent bytes are cut from the front of the queue once they are this many and more than
// half of it, so a client that reads steadily never sees them counted against the bound.
constexpr size_t kCompactAt = 64 * 1024;

}  // namespace

bool is_standard_baud(uint32_t baud) {
    return std::find(std::begin(kStandardBauds), std::end(kStandardBauds), baud) !=
           std::end(kStandardBauds);
}

// ---------------------------------------------------------------------------------------
// ServerSession

class ServerSession::Decoded final : public telnet::Sink {
  public:
    explicit Decoded(ServerSession& s) : s_(s) {}
    void on_data(std::span<const uint8_t> bytes) override { s_.device_.on_data(bytes); }
    void on_option(uint8_t verb, uint8_t option) override { s_.on_option(verb, option); }
    void on_com_port(uint8_t code, std::span<const uint8_t> value) override {
        s_.on_com_port(code, value);
    }

  private:
    ServerSession& s_;
};

ServerSession::ServerSession(Device& device, size_t max_queued)
    : device_(device), max_queued_(max_queued), neg_(kSupportedOptions), flow_(cpc::kFlowNone) {}

void ServerSession::open() {
    dec_.reset();
    neg_.reset();
    std::lock_guard<std::mutex> lock(mu_);
    out_.clear();
    out_head_ = 0;
    open_ = true;
    overflow_ = false;
    negotiated_ = false;
    break_pending_ = false;
    modem_mask_ = 0xFF;
    uint8_t req[12];
    size_t n = 0;
    n += neg_.request_remote(telnet::kOptComPort, req + n);
    n += neg_.request_local(telnet::kOptBinary, req + n);
    n += neg_.request_remote(telnet::kOptBinary, req + n);
    n += neg_.request_local(telnet::kOptSga, req + n);
    queue_locked(req, n);
}

void ServerSession::close() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
    negotiated_ = false;
    break_pending_ = false;
    std::vector<uint8_t>().swap(out_);  // a client that did not read leaves nothing behind
    out_head_ = 0;
}

void ServerSession::feed(std::span<const uint8_t> bytes) {
    Decoded sink(*this);
    dec_.feed(bytes, sink);
}

void ServerSession::send_data(std::span<const uint8_t> bytes) {
    // Escaped in pieces on the stack, so that the bound is checked before anything grows.
    uint8_t enc[512];
    std::lock_guard<std::mutex> lock(mu_);
    while (!bytes.empty() && open_ && !overflow_) {
        const auto piece = bytes.first(std::min(bytes.size(), sizeof(enc) / 2));
        queue_locked(enc, telnet::escape_data(piece, enc));
        bytes = bytes.subspan(piece.size());
    }
}

void ServerSession::set_modem(bool cts, bool dsr) {
    std::lock_guard<std::mutex> lock(mu_);
    const uint8_t now = (cts ? cpc::kModemCts : 0) | (dsr ? cpc::kModemDsr : 0);
    if (now == modem_) return;
    uint8_t delta = 0;
    if ((now ^ modem_) & cpc::kModemCts) delta |= cpc::kModemDeltaCts;
    if ((now ^ modem_) & cpc::kModemDsr) delta |= cpc::kModemDeltaDsr;
    modem_ = now;
    if (!negotiated_) return;
    queue_command_locked(cpc::kNotifyModemstate + cpc::kServerOffset,
                         static_cast<uint8_t>((now | delta) & modem_mask_));
}

void ServerSession::send_break() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!open_) return;
    // Before the negotiation ends it waits behind the first modem state.
    if (!negotiated_) {
        break_pending_ = true;
        return;
    }
    queue_command_locked(cpc::kNotifyLinestate + cpc::kServerOffset, cpc::kLineBreak);
}

bool ServerSession::overflowed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return overflow_;
}

bool ServerSession::has_output() const {
    std::lock_guard<std::mutex> lock(mu_);
    return out_head_ < out_.size();
}

bool ServerSession::drain(const std::function<long(std::span<const uint8_t>)>& write) {
    std::lock_guard<std::mutex> lock(mu_);
    bool ok = true;
    while (out_head_ < out_.size()) {
        const long n =
            write(std::span<const uint8_t>(out_.data() + out_head_, out_.size() - out_head_));
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        out_head_ += std::min(static_cast<size_t>(n), out_.size() - out_head_);
    }
    if (out_head_ == out_.size()) {
        out_.clear();
        out_head_ = 0;
    } else if (out_head_ >= kCompactAt && out_head_ > out_.size() / 2) {
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_head_));
        out_head_ = 0;
    }
    return ok;
}

void ServerSession::queue_locked(const uint8_t* data, size_t n) {
    if (!open_ || overflow_) return;
    if (out_.size() - out_head_ + n > max_queued_) {
        // The client does not read: it is dropped, and what waited for it goes now.
        overflow_ = true;
        std::vector<uint8_t>().swap(out_);
        out_head_ = 0;
        return;
    }
    out_.insert(out_.end(), data, data + n);
}

void ServerSession::queue_command_locked(uint8_t code, std::span<const uint8_t> value) {
    uint8_t buf[telnet::subneg_max_size(sizeof(kSignature))];
    queue_locked(buf, telnet::encode_com_port(code, value, buf));
}

void ServerSession::queue_command_locked(uint8_t code, uint8_t value) {
    queue_command_locked(code, std::span<const uint8_t>(&value, 1));
}

void ServerSession::answer(uint8_t code, std::span<const uint8_t> value) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_command_locked(code + cpc::kServerOffset, value);
}

void ServerSession::on_option(uint8_t verb, uint8_t option) {
    uint8_t reply[3];
    const size_t n = neg_.receive(verb, option, reply);
    std::lock_guard<std::mutex> lock(mu_);
    queue_locked(reply, n);
    if (!negotiated_ &&
        (neg_.local_enabled(telnet::kOptComPort) || neg_.remote_enabled(telnet::kOptComPort))) {
        negotiated_ = true;
        // The client's first view of the lines; deltas mark the lines that are on.
        const uint8_t delta = ((modem_ & cpc::kModemCts) ? cpc::kModemDeltaCts : 0) |
                              ((modem_ & cpc::kModemDsr) ? cpc::kModemDeltaDsr : 0);
        queue_command_locked(cpc::kNotifyModemstate + cpc::kServerOffset,
                             static_cast<uint8_t>((modem_ | delta) & modem_mask_));
        if (break_pending_) {
            queue_command_locked(cpc::kNotifyLinestate + cpc::kServerOffset, cpc::kLineBreak);
            break_pending_ = false;
        }
    }
}

void ServerSession::on_com_port(uint8_t code, std::span<const uint8_t> value) {
    const uint8_t v = value.empty() ? 0 : value[0];
    ServerLineSettings next = settings_;
    switch (code) {
        case cpc::kSignature:
            if (value.empty()) {
                answer(code, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kSignature),
                                                      sizeof(kSignature) - 1));
            }
            return;
        case cpc::kSetBaudrate: {
            // 0 asks; a rate no port can run at is refused by answering the current one.
            if (value.size() >= 4) {
                const uint32_t baud = (uint32_t{value[0]} << 24) | (uint32_t{value[1]} << 16) |
                                      (uint32_t{value[2]} << 8) | value[3];
                if (is_standard_baud(baud)) {
                    next.baud = baud;
                    set_line(next);
                }
            }
            const uint32_t b = settings_.baud;
            const uint8_t out[4] = {static_cast<uint8_t>(b >> 24), static_cast<uint8_t>(b >> 16),
                                    static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b)};
            answer(code, out);
            return;
        }
        case cpc::kSetDatasize:
            if (v >= 5 && v <= 8) {
                next.data_bits = v;
                set_line(next);
            }
            answer(code, settings_.data_bits);
            return;
        case cpc::kSetParity:
            if (v >= 1 && v <= 5) {
                next.parity = v;
                set_line(next);
            }
            answer(code, settings_.parity);
            return;
        case cpc::kSetStopsize:
            if (v >= 1 && v <= 3) {
                next.stop_bits = v;
                set_line(next);
            }
            answer(code, settings_.stop_bits);
            return;
        case cpc::kSetControl:
            set_control(v);
            return;
        case cpc::kNotifyLinestate:  // a poll: nothing pending to report
            answer(code, uint8_t{0});
            return;
        case cpc::kNotifyModemstate: {  // a poll: the current lines
            std::lock_guard<std::mutex> lock(mu_);
            queue_command_locked(code + cpc::kServerOffset,
                                 static_cast<uint8_t>(modem_ & modem_mask_));
            return;
        }
        case cpc::kSetLinestateMask:
            answer(code, v);
            return;
        case cpc::kSetModemstateMask: {
            std::lock_guard<std::mutex> lock(mu_);
            modem_mask_ = v;
            queue_command_locked(code + cpc::kServerOffset, v);
            return;
        }
        case cpc::kPurgeData:
            if (v >= 1 && v <= 3) {
                device_.on_purge(v);
                answer(code, v);
            }
            return;
        default:  // flow suspend/resume, server codes, unknown: nothing to do
            return;
    }
}

void ServerSession::set_line(const ServerLineSettings& next) {
    if (next.baud == settings_.baud && next.data_bits == settings_.data_bits &&
        next.parity == settings_.parity && next.stop_bits == settings_.stop_bits) {
        return;
    }
    settings_ = next;
    device_.on_line_settings(settings_);
}

void ServerSession::set_control(uint8_t v) {
    uint8_t applied = v;
    switch (v) {
        case cpc::kFlowAsk:
            applied = flow_;
            break;
        case cpc::kFlowNone:
        case cpc::kFlowXonXoff:
        case cpc::kFlowHardware:
            flow_ = v;
            break;
        case cpc::kBreakAsk:
            applied = brk_ ? cpc::kBreakOn : cpc::kBreakOff;
            break;
        case cpc::kBreakOn:
        case cpc::kBreakOff:
            brk_ = v == cpc::kBreakOn;
            device_.on_break(brk_);
            break;
        case cpc::kDtrAsk:
            applied = dtr_ ? cpc::kDtrOn : cpc::kDtrOff;
            break;
        case cpc::kDtrOn:
        case cpc::kDtrOff:
            dtr_ = v == cpc::kDtrOn;
            device_.on_dtr(dtr_);
            break;
        case cpc::kRtsAsk:
            applied = rts_ ? cpc::kRtsOn : cpc::kRtsOff;
            break;
        case cpc::kRtsOn:
        case cpc::kRtsOff:
            rts_ = v == cpc::kRtsOn;
            device_.on_rts(rts_);
            break;
        default:
            break;  // inbound and other flow controls: accepted, not modelled
    }
    // Queued after the callback, so whatever the device sent in it comes first.
    answer(cpc::kSetControl, applied);
}

// ---------------------------------------------------------------------------------------
// The server over sockets

namespace {

class ServerImpl final : public Server {
  public:
    ServerImpl(Device& device, const ServerOptions& options, int listen_fd, int wake_fd,
               uint16_t port)
        : device_(device),
          options_(options),
          listen_fd_(listen_fd),
          wake_fd_(wake_fd),
          port_(port),
          session_(device, options.max_queued) {
        thread_ = std::thread([this] { run(); });
    }
    ~ServerImpl() override { stop(); }

    uint16_t port() const override { return port_; }
    bool connected() const override { return connected_.load(); }

    void send_data(std::span<const uint8_t> bytes) override {
        session_.send_data(bytes);
        wake();
    }
    void set_modem(bool cts, bool dsr) override {
        session_.set_modem(cts, dsr);
        wake();
    }
    void send_break() override {
        session_.send_break();
        wake();
    }

    void stop() override {
        if (!thread_.joinable()) return;
        stop_.store(true);
        wake();
        thread_.join();
        ::close(listen_fd_);
        ::close(wake_fd_);
    }

  private:
    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof(one));
    }

    void run() {
        uint8_t buf[4096];
        while (!stop_.load()) {
            pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}, {client_fd_, 0, 0}};
            nfds_t count = 2;
            if (client_fd_ >= 0) {
                fds[2].events = static_cast<short>(POLLIN | (session_.has_output() ? POLLOUT : 0));
                count = 3;
            }
            if (::poll(fds, count, -1) < 0 && errno != EINTR) break;
            if (fds[0].revents & POLLIN) {
                uint64_t v;
                [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &v, sizeof(v));
            }
            // The client first: a host that closed and connects again must find its old
            // connection gone, not be refused as a second client.
            if (count == 3 && client_fd_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
                read_client(buf, sizeof(buf));
            }
            if (fds[1].revents & POLLIN) accept_client(buf, sizeof(buf));
            if (client_fd_ >= 0 && (session_.overflowed() || !flush())) drop_client();
        }
        if (client_fd_ >= 0) drop_client();
    }

    // Takes in what the client sent, up to a budget per round so that the other sockets
    // get their turn; drops it when it has gone or stopped reading. False when dropped.
    bool read_client(uint8_t* buf, size_t size) {
        for (size_t taken = 0; taken < kReadBudget;) {
            const ssize_t n = ::recv(client_fd_, buf, size, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) {
                drop_client();
                return false;
            }
            taken += static_cast<size_t>(n);
            last_heard_ms_ = monotonic_ms();
            session_.feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
            // The answers go out between reads: a client that sends a lot and reads what
            // it gets keeps the queue short; one that does not read fills it and goes.
            if (session_.overflowed() || !flush()) {
                drop_client();
                return false;
            }
        }
        return true;
    }

    bool idle_for_takeover() const {
        const auto limit = static_cast<uint64_t>(options_.idle_takeover.count());
        return limit > 0 && monotonic_ms() - last_heard_ms_ >= limit;
    }

    void accept_client(uint8_t* buf, size_t size) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (client_fd_ >= 0 && read_client(buf, size)) {
            // One client at a time, unless the one there has been silent for too long.
            if (!idle_for_takeover()) {
                ::close(fd);
                return;
            }
            drop_client();
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        client_fd_ = fd;
        last_heard_ms_ = monotonic_ms();
        session_.open();
        connected_.store(true);
        device_.on_connect();
    }

    void drop_client() {
        ::close(client_fd_);
        client_fd_ = -1;
        session_.close();
        connected_.store(false);
        device_.on_disconnect();
    }

    // Sends what the queue holds without blocking. False when the connection failed.
    bool flush() {
        return session_.drain([this](std::span<const uint8_t> bytes) -> long {
            for (;;) {
                const ssize_t n =
                    ::send(client_fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n >= 0) return n;
                if (errno == EINTR) continue;
                return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
            }
        });
    }

    Device& device_;
    const ServerOptions options_;
    const int listen_fd_;
    const int wake_fd_;
    const uint16_t port_;
    ServerSession session_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};

    // Server thread only.
    int client_fd_ = -1;
    uint64_t last_heard_ms_ = 0;  // when the client last sent anything (or connected)
};

}  // namespace

std::unique_ptr<Server> Server::start(const std::string& host, uint16_t port, Device& device,
                                      std::string* error) {
    return start(host, port, device, ServerOptions{}, error);
}

std::unique_ptr<Server> Server::start(const std::string& host, uint16_t port, Device& device,
                                      const ServerOptions& options, std::string* error) {
    const auto fail = [error](const std::string& what, int err) -> std::unique_ptr<Server> {
        if (error != nullptr) *error = what + ": " + std::strerror(err);
        return nullptr;
    };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int gai =
        ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
    if (gai != 0) {
        if (error != nullptr) *error = "resolve " + host + ": " + ::gai_strerror(gai);
        return nullptr;
    }
    int fd = -1;
    int err = EADDRNOTAVAIL;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        // Hosts that connect while the server thread is busy wait in the kernel's queue
        // instead of having their connection attempts dropped.
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
        err = errno;
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(list);
    if (fd < 0) return fail("bind " + host + ":" + service, err);
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        err = errno;
        ::close(fd);
        return fail("getsockname", err);
    }
    const uint16_t bound = addr.ss_family == AF_INET6
                               ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        err = errno;
        ::close(fd);
        return fail("eventfd", err);
    }
    return std::make_unique<ServerImpl>(device, options, fd, wake_fd, bound);
}

}  // namespace prt::plat::rfc2217
