// The RFC 2217 server against clients that misbehave: a client that floods commands and
// never reads, rates no port has, a client that connects and says nothing, many hosts
// connecting while the server is busy. Raw sockets play the clients, so that each one
// does exactly what the test says and nothing more.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rfc2217_server.h"
#include "platform/telnet.h"

extern char** environ;

namespace prt::plat::rfc2217 {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace cpc = telnet::cpc;

// What the server sends first to every client it serves: DO COM-PORT, WILL BINARY,
// DO BINARY, WILL SGA.
const Bytes kGreeting = {255, 253, 44, 255, 251, 0, 255, 253, 0, 255, 251, 3};
// IAC SB COM-PORT SIGNATURE IAC SE: a request with a long answer.
const Bytes kSignatureRequest = {255, 250, 44, 0, 255, 240};

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= end) return pred();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

int connect_raw(uint16_t port, bool nonblocking = false) {
    const int fd =
        ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Up to `n` bytes within a bounded wait; fewer at end of stream or on time-out.
Bytes recv_some(int fd, size_t n, std::chrono::milliseconds limit = 5s) {
    Bytes out;
    const auto end = Clock::now() + limit;
    while (out.size() < n && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        uint8_t buf[4096];
        const ssize_t got = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (got > 0) out.insert(out.end(), buf, buf + got);
    }
    return out;
}

// True when the peer closed the connection (after whatever it sent before that).
bool closed_by_peer(int fd, std::chrono::milliseconds limit = 5s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        uint8_t buf[4096];
        const ssize_t got = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    }
    return false;
}

void send_all(int fd, const Bytes& b) {
    ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

Bytes com_port(uint8_t code, const Bytes& value) {
    Bytes out(telnet::subneg_max_size(value.size()));
    out.resize(telnet::encode_com_port(code, value, out.data()));
    return out;
}

Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

class Recorder : public Device {
  public:
    void on_connect() override { add("connect"); }
    void on_disconnect() override { add("disconnect"); }
    void on_data(std::span<const uint8_t> bytes) override {
        if (hold_) hold_(bytes);
    }
    void on_line_settings(const ServerLineSettings& s) override {
        std::lock_guard<std::mutex> lock(mu_);
        bauds_.push_back(s.baud);
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }
    std::vector<uint32_t> bauds() {
        std::lock_guard<std::mutex> lock(mu_);
        return bauds_;
    }
    std::function<void(std::span<const uint8_t>)> hold_;

  private:
    void add(const char* e) {
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back(e);
    }
    std::mutex mu_;
    std::vector<std::string> events_;
    std::vector<uint32_t> bauds_;
};

std::unique_ptr<Server> start_server(Device& device, const ServerOptions& options = {}) {
    std::string err;
    auto server = Server::start("127.0.0.1", 0, device, options, &err);
    EXPECT_TRUE(server) << err;
    return server;
}

// ---------------------------------------------------------------------------------------
// SET-BAUDRATE: a rate no serial port has keeps the current one, which is the answer.

TEST(Rfc2217ServerLimits, RatesNoPortHasAreRefusedWithTheCurrentRate) {
    Recorder device;
    auto server = start_server(device);
    ASSERT_TRUE(server);
    const int fd = connect_raw(server->port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(recv_some(fd, kGreeting.size()), kGreeting);
    const struct {
        const char* name;
        Bytes value;
        uint32_t answer;  // the rate in force afterwards
    } cases[] = {
        {"1 baud: would pace every byte at 10 s", be32(1), 9600},
        {"19200", be32(19200), 19200},
        {"12345 is no rate", be32(12345), 19200},
        {"0 asks", be32(0), 19200},
        {"50, the slowest termios rate", be32(50), 50},
        {"the largest value", be32(0xFFFFFFFF), 50},
        {"115200", be32(115200), 115200},
        {"4000000, the fastest termios rate", be32(4000000), 4000000},
        {"4000001", be32(4000001), 4000000},
        {"a value of two bytes", {0x4B, 0x00}, 4000000},
        {"1200", be32(1200), 1200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        send_all(fd, com_port(cpc::kSetBaudrate, c.value));
        EXPECT_EQ(recv_some(fd, 10), com_port(cpc::kSetBaudrate + 100, be32(c.answer)));
    }
    // The device heard of the accepted rates only.
    EXPECT_EQ(device.bauds(), (std::vector<uint32_t>{19200, 50, 115200, 4000000, 1200}));
    ::close(fd);
}

TEST(Rfc2217ServerLimits, StandardRates) {
    for (uint32_t b : {50u, 300u, 1200u, 9600u, 19200u, 38400u, 115200u, 921600u, 4000000u}) {
        EXPECT_TRUE(is_standard_baud(b)) << b;
    }
    for (uint32_t b : {0u, 1u, 49u, 9601u, 14400u, 4000001u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(is_standard_baud(b)) << b;
    }
}

// ---------------------------------------------------------------------------------------
// The queue towards the client is bounded.

// In memory, with a small bound: answers that are never taken overflow it, the session
// says so and drops what waited; the next client starts clean.
TEST(Rfc2217ServerLimits, SessionQueueOverflowsAtItsBound) {
    Recorder device;
    ServerSession session(device, 4096);
    session.open();
    size_t requests = 0;
    while (!session.overflowed() && requests < 10000) {
        session.feed(kSignatureRequest);
        ++requests;
    }
    EXPECT_TRUE(session.overflowed());
    EXPECT_LT(requests, 4096u / 29 + 2) << "each answer is 29 bytes";
    EXPECT_FALSE(session.has_output()) << "what waited for a client that does not read is gone";
    session.send_data(Bytes(100, 0x41));
    EXPECT_FALSE(session.has_output());

    session.close();
    session.open();
    EXPECT_FALSE(session.overflowed());
    Bytes out;
    session.drain([&](std::span<const uint8_t> b) -> long {
        out.insert(out.end(), b.begin(), b.end());
        return static_cast<long>(b.size());
    });
    EXPECT_EQ(out, kGreeting);

    // Data alone overflows too; 0xFF counts twice, as it goes out doubled.
    session.send_data(Bytes(2048, 0xFF));
    EXPECT_FALSE(session.overflowed());
    session.send_data(Bytes(1, 0xFF));
    EXPECT_TRUE(session.overflowed());
}

// A client that reads, a little at a time, while more keeps coming, never overflows, and
// gets every byte in order however the queue is cut and compacted.
TEST(Rfc2217ServerLimits, SessionSlowSteadyReaderGetsEverything) {
    Recorder device;
    ServerSession session(device, 256 * 1024);
    session.open();
    Bytes out;
    const auto take = [&](size_t most) {
        return [&out, most](std::span<const uint8_t> b) -> long {
            const size_t n = std::min(most, b.size());
            out.insert(out.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
            return static_cast<long>(n);
        };
    };
    Bytes sent;
    for (uint32_t i = 0; i < 20000; ++i) {
        Bytes chunk(100);
        for (size_t k = 0; k < chunk.size(); ++k)
            chunk[k] = static_cast<uint8_t>((i * 7 + k) % 255);
        session.send_data(chunk);
        sent.insert(sent.end(), chunk.begin(), chunk.end());
        // Slower than the producer at first, then faster, so the queue grows and shrinks.
        ASSERT_TRUE(session.drain(take(i < 10000 ? 90 : 300)));
        ASSERT_FALSE(session.overflowed()) << i;
    }
    while (session.has_output()) ASSERT_TRUE(session.drain(take(4096)));
    ASSERT_GE(out.size(), kGreeting.size());
    EXPECT_TRUE(std::equal(kGreeting.begin(), kGreeting.end(), out.begin()));
    EXPECT_TRUE(Bytes(out.begin() + static_cast<std::ptrdiff_t>(kGreeting.size()), out.end()) ==
                sent);
}

// Over a socket with the default bound: a client that sends requests and never reads is
// dropped, and the server serves the next client. One that reads what it asked for stays.
TEST(Rfc2217ServerLimits, ClientThatDoesNotReadIsDropped) {
    for (const bool reads : {false, true}) {
        SCOPED_TRACE(reads ? "reading client" : "client that never reads");
        Recorder device;
        auto server = start_server(device);
        ASSERT_TRUE(server);
        const int fd = connect_raw(server->port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(wait_until([&] { return server->connected(); }));

        Bytes burst;
        for (int i = 0; i < 2048; ++i) {
            burst.insert(burst.end(), kSignatureRequest.begin(), kSignatureRequest.end());
        }
        // Far more answers than any socket buffers hold: ~100 MB for 16 MB of requests.
        constexpr size_t kSendCap = 16u << 20;
        size_t sent = 0, received = 0;
        bool dropped = false;
        const auto end = Clock::now() + 60s;
        // The reading client asks for no more than a quarter of the bound beyond what it has
        // read: one that keeps sending while it is not scheduled to read would let the
        // answers pile up on a loaded machine, and is rightly dropped.
        const auto answers_owed = [&] {
            const size_t asked = kGreeting.size() + sent / kSignatureRequest.size() * 29;
            return asked > received ? asked - received : 0;
        };
        while (sent < (reads ? (2u << 20) : kSendCap) && !dropped && Clock::now() < end) {
            const bool send = !reads || answers_owed() < (256u << 10);
            pollfd p{fd, static_cast<short>((send ? POLLOUT : 0) | (reads ? POLLIN : 0)), 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            while (p.revents & POLLIN) {
                uint8_t buf[65536];
                const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
                if (n > 0) received += static_cast<size_t>(n);
                if (n == 0) dropped = true;
                if (n <= 0) break;
            }
            if (p.revents & (POLLERR | POLLHUP)) dropped = true;
            if (p.revents & POLLOUT) {
                const ssize_t n =
                    ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) sent += static_cast<size_t>(n);
                if (n < 0 && errno != EAGAIN && errno != EINTR) dropped = true;
            }
            if (!server->connected()) dropped = true;
        }
        if (reads) {
            // Every answer arrives: the greeting and one 29-byte signature per request.
            const size_t expected = kGreeting.size() + sent / kSignatureRequest.size() * 29;
            const auto stop = Clock::now() + 20s;
            while (received < expected && Clock::now() < stop) {
                received += recv_some(fd, expected - received, 100ms).size();
            }
            EXPECT_EQ(received, expected);
            EXPECT_TRUE(server->connected());
            EXPECT_FALSE(dropped);
        } else {
            EXPECT_TRUE(dropped) << "still connected after " << sent << " bytes of requests";
            EXPECT_TRUE(wait_until([&] { return !server->connected(); }));
            // The next host is served as usual.
            const int next = connect_raw(server->port());
            ASSERT_GE(next, 0);
            EXPECT_EQ(recv_some(next, kGreeting.size()), kGreeting);
            ::close(next);
        }
        ::close(fd);
        server->stop();
    }
}

// ---------------------------------------------------------------------------------------
// Idle take-over.

TEST(Rfc2217ServerLimits, NewConnectionTakesOverFromAnIdleClient) {
    const struct {
        const char* name;
        std::chrono::milliseconds limit;
        bool first_talks;  // the first client sends IAC NOP every 20 ms
        std::chrono::milliseconds wait;
        bool taken_over;
    } cases[] = {
        {"off: the first client keeps the port", 0ms, false, 400ms, false},
        {"silent for longer than the limit", 100ms, false, 400ms, true},
        {"a client that talks is kept", 500ms, true, 800ms, false},
        {"silent, but not long enough", 5000ms, false, 0ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder device;
        ServerOptions options;
        options.idle_takeover = c.limit;
        auto server = start_server(device, options);
        ASSERT_TRUE(server);
        const int first = connect_raw(server->port());
        ASSERT_GE(first, 0);
        ASSERT_EQ(recv_some(first, kGreeting.size()), kGreeting);
        const auto until = Clock::now() + c.wait;
        do {
            if (c.first_talks) send_all(first, {255, 241});
            std::this_thread::sleep_for(20ms);
        } while (Clock::now() < until);

        const int second = connect_raw(server->port());
        ASSERT_GE(second, 0);
        if (c.taken_over) {
            EXPECT_EQ(recv_some(second, kGreeting.size()), kGreeting);
            EXPECT_TRUE(closed_by_peer(first));
            EXPECT_EQ(device.events(),
                      (std::vector<std::string>{"connect", "disconnect", "connect"}));
        } else {
            EXPECT_TRUE(closed_by_peer(second));
            server->send_data(Bytes{1, 2, 3});
            EXPECT_EQ(recv_some(first, 3), (Bytes{1, 2, 3})) << "the first client is served";
            EXPECT_EQ(device.events(), (std::vector<std::string>{"connect"}));
        }
        ::close(first);
        ::close(second);
        server->stop();
    }
}

// ---------------------------------------------------------------------------------------
// The listen backlog: hosts that connect while the server thread is busy in a device
// callback wait in the kernel's queue. With a backlog of 4, all but five of them had
// their handshakes dropped until the server got round to accepting.
TEST(Rfc2217ServerLimits, ManyConnectionsWhileTheServerIsBusy) {
    Recorder device;
    std::mutex mu;
    std::condition_variable cv;
    bool busy = false, release = false;
    device.hold_ = [&](std::span<const uint8_t>) {
        std::unique_lock<std::mutex> lock(mu);
        busy = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    auto server = start_server(device);
    ASSERT_TRUE(server);
    const int first = connect_raw(server->port());
    ASSERT_GE(first, 0);
    send_all(first, {'x'});
    {
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return busy; }));
    }

    constexpr int kHosts = 32;
    std::vector<int> fds;
    for (int i = 0; i < kHosts; ++i) {
        const int fd = connect_raw(server->port(), true);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    // A loopback handshake takes microseconds; a dropped one is retried after a second,
    // and dropped again while the server stays busy.
    int established = 0;
    const auto end = Clock::now() + 3s;
    std::vector<bool> done(kHosts, false);
    while (established < kHosts && Clock::now() < end) {
        for (int i = 0; i < kHosts; ++i) {
            if (done[i]) continue;
            pollfd p{fds[i], POLLOUT, 0};
            if (::poll(&p, 1, 0) == 1) {
                int err = 0;
                socklen_t len = sizeof(err);
                ::getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &err, &len);
                EXPECT_EQ(err, 0);
                done[i] = true;
                ++established;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(established, kHosts);
    {
        std::lock_guard<std::mutex> lock(mu);
        release = true;
    }
    cv.notify_all();
    for (const int fd : fds) ::close(fd);
    ::close(first);
    server->stop();
}

// ---------------------------------------------------------------------------------------
// prtsim's --idle-takeover.

struct Prtsim {
    pid_t pid = -1;
    int in = -1;   // its standard input: prtsim serves until it closes
    int out = -1;  // its standard output
    std::string line;

    bool start(const std::vector<std::string>& args) {
        int to[2], from[2];
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, to[0], 0);
        posix_spawn_file_actions_adddup2(&fa, from[1], 1);
        std::vector<std::string> all = {PRTSIM_BIN};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid, PRTSIM_BIN, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(to[0]);
        ::close(from[1]);
        in = to[1];
        out = from[0];
        return rc == 0;
    }
    // Its standard output up to end of file or the time limit.
    std::string output(std::chrono::milliseconds limit = 5s) {
        std::string text;
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(out, buf, sizeof(buf));
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
            if (text.find("listening on ") != std::string::npos && text.back() == '\n') break;
        }
        return text;
    }
    int wait_exit() {
        if (in >= 0) ::close(in);
        in = -1;
        int status = 0;
        const bool done = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
        if (!done) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        pid = -1;
        return done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Prtsim() {
        if (pid > 0) wait_exit();
        if (out >= 0) ::close(out);
    }
};

TEST(Rfc2217ServerLimits, PrtsimIdleTakeoverOption) {
    {
        Prtsim help;
        ASSERT_TRUE(help.start({"--help"}));
        const std::string text = help.output();
        EXPECT_NE(text.find("--idle-takeover SECONDS"), std::string::npos) << text;
        EXPECT_EQ(help.wait_exit(), 0);
    }
    for (const char* bad : {"-1", "abc", "", "1s", "inf"}) {
        Prtsim sim;
        ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:0", "--idle-takeover", bad}));
        EXPECT_EQ(sim.wait_exit(), 2) << bad;
    }

    Prtsim sim;
    ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:0", "--idle-takeover", "0.1"}));
    const std::string first_line = sim.output();
    const size_t colon = first_line.rfind(':');
    ASSERT_NE(colon, std::string::npos) << first_line;
    const auto port = static_cast<uint16_t>(std::stoi(first_line.substr(colon + 1)));
    const int idle = connect_raw(port);
    ASSERT_GE(idle, 0);
    ASSERT_EQ(recv_some(idle, kGreeting.size()), kGreeting);
    // The server last heard of `idle` when it took it, before it sent the greeting: from
    // the greeting's arrival on, 100 ms (and a millisecond of rounding) makes it idle.
    std::this_thread::sleep_for(110ms);
    const int next = connect_raw(port);
    ASSERT_GE(next, 0);
    EXPECT_EQ(recv_some(next, kGreeting.size()), kGreeting);
    EXPECT_TRUE(closed_by_peer(idle));
    ::close(idle);
    ::close(next);
    EXPECT_EQ(sim.wait_exit(), 0);
}

}  // namespace
}  // namespace prt::plat::rfc2217
