// The port calls against scripted peers on loopback that misbehave on purpose: servers that
// stream without end, stay silent, refuse the com port option or close at once. Covers the
// deadlines of every wait, the causes reported for a failed open, and how purge answers are
// matched to their purges.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/port.h"
#include "platform/rfc2217_server.h"
#include "platform/telnet.h"
#include "port_test_util.h"

namespace prt::plat {
namespace {

using Bytes = std::vector<uint8_t>;
using prt::test::wait_until;
using namespace std::chrono_literals;

constexpr uint8_t kIac = telnet::kIac;

Bytes com_port(uint8_t code, const Bytes& value) {
    uint8_t buf[telnet::subneg_max_size(8)];
    const size_t n = telnet::encode_com_port(code, value, buf);
    return Bytes(buf, buf + n);
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kPurgeCommand = com_port(telnet::cpc::kPurgeData, {1});
const Bytes kPurgeAnswer = com_port(telnet::cpc::kServerOffset + telnet::cpc::kPurgeData, {1});
const Bytes kModemNotice =
    com_port(telnet::cpc::kServerOffset + telnet::cpc::kNotifyModemstate, {0x30});

// What the peer does with the connection it accepts.
enum class Opening {
    kAgree,           // agrees to the com port option at once, then does what the test says
    kSilent,          // never sends a byte
    kTelnetOnly,      // agrees to BINARY and SGA, never answers about the com port option
    kRefuseComPort,   // answers our requests with WONT and DONT COM-PORT-OPTION
    kGarbage,         // streams bytes that are not telnet, from the start
    kBannerAndClose,  // says the port is in use and closes, as ser2net does
    kBacklogFull,     // never accepts, and its accept queue is full: connects hang
};

// A scripted server on an ephemeral loopback port. The test thread drives the accepted
// connection (send, await); stream() keeps sending from a thread of its own.
class Peer {
  public:
    explicit Peer(Opening how) : how_(how) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        EXPECT_EQ(::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port_ = ntohs(a.sin_port);
        if (how_ == Opening::kBacklogFull) {
            EXPECT_EQ(::listen(listen_, 0), 0);
            // A backlog of 0 still queues one connection; these fill the queue.
            for (int& f : fillers_) {
                f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            }
            std::this_thread::sleep_for(50ms);
            return;
        }
        EXPECT_EQ(::listen(listen_, 4), 0);
        thread_ = std::thread([this] { run(); });
    }

    ~Peer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        stop_stream();
        if (conn_ >= 0) ::close(conn_);
        for (const int f : fillers_) {
            if (f >= 0) ::close(f);
        }
        ::close(listen_);
    }

    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

    // The accepted connection, once the opening is done.
    int conn() {
        EXPECT_TRUE(wait_until([&] { return ready_.load(); }));
        return conn_;
    }

    void send(const Bytes& b) {
        const int fd = conn();
        size_t done = 0;
        while (done < b.size()) {
            const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << "peer send failed";
            done += static_cast<size_t>(n);
        }
    }

    // Reads what the client sends until `pattern` has come (found once), at most 5 s.
    bool await(const Bytes& pattern) {
        const int fd = conn();
        const auto end = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            const auto at = std::search(in_.begin(), in_.end(), pattern.begin(), pattern.end());
            if (at != in_.end()) {
                in_.erase(in_.begin(), at + static_cast<std::ptrdiff_t>(pattern.size()));
                return true;
            }
            if (std::chrono::steady_clock::now() >= end) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            uint8_t buf[512];
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) return false;
            in_.insert(in_.end(), buf, buf + n);
        }
    }

    // Sends `unit` over and over until stop_stream(), or 12 s at most.
    void stream(const Bytes& unit) {
        const int fd = conn();
        streaming_ = true;
        streamer_ = std::thread(
            [this, fd, unit] { stream_loop(fd, unit, [this] { return streaming_.load(); }); });
    }
    void stop_stream() {
        streaming_ = false;
        if (streamer_.joinable()) streamer_.join();
    }

  private:
    void run() {
        int fd = -1;
        while (!stop_ && fd < 0) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (fd < 0) return;
        auto say = [fd](const Bytes& b) { ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); };
        switch (how_) {
            case Opening::kAgree:
                // Acknowledges the client's WILL and DO of each option it offers.
                say({kIac, telnet::kDo, 44, kIac, telnet::kWill, 44, kIac, telnet::kDo, 0, kIac,
                     telnet::kWill, 0, kIac, telnet::kDo, 3, kIac, telnet::kWill, 3});
                break;
            case Opening::kTelnetOnly:
                say({kIac, telnet::kDo, 0, kIac, telnet::kWill, 0, kIac, telnet::kDo, 3, kIac,
                     telnet::kWill, 3});
                break;
            case Opening::kRefuseComPort:
                say({kIac, telnet::kDont, 44, kIac, telnet::kWont, 44});
                break;
            case Opening::kBannerAndClose:
                say(text("\r\nPort already in use\r\n"));
                ::close(fd);
                return;
            case Opening::kGarbage:
                conn_ = fd;
                ready_ = true;
                stream_loop(fd, text("garbage, not telnet\r\n"), [this] { return !stop_; });
                return;
            case Opening::kSilent:
            case Opening::kBacklogFull:
                break;
        }
        conn_ = fd;
        ready_ = true;
    }

    static void stream_loop(int fd, const Bytes& unit, const std::function<bool()>& on) {
        Bytes block;
        while (block.size() < 65536) block.insert(block.end(), unit.begin(), unit.end());
        const auto end = std::chrono::steady_clock::now() + 12s;
        size_t pos = 0;
        while (on() && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n =
                ::send(fd, block.data() + pos, block.size() - pos, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;
            // Whole units only, so that the stream stays well formed.
            if (n > 0) pos = (pos + static_cast<size_t>(n)) % block.size();
        }
    }

    Opening how_;
    int listen_ = -1;
    uint16_t port_ = 0;
    int fillers_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ready_{false};
    int conn_ = -1;
    Bytes in_;
    std::thread streamer_;
    std::atomic<bool> streaming_{false};
};

// Bytes waiting on the client's socket, not yet taken in by the port.
int queued(uint32_t h) {
    int n = 0;
    return ::ioctl(static_cast<int>(h), FIONREAD, &n) == 0 ? n : -1;
}

uint64_t elapsed_since(uint64_t start) {
    return monotonic_ms() - start;
}

class ScriptedPeerTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (h_ != kInvalidHandle) port_close(h_);
        set_time_scale(1.0);
    }
    void open(Peer& peer) {
        ASSERT_TRUE(port_open(peer.url(), &h_)) << "errno " << last_error();
        peer.conn();
    }
    Bytes read_n(size_t n) {
        Bytes out(n);
        uint32_t got = 0;
        EXPECT_TRUE(port_read(h_, out.data(), static_cast<uint32_t>(n), &got));
        out.resize(got);
        return out;
    }
    uint32_t h_ = kInvalidHandle;
};

// Each call ends at its own deadline, whatever keeps arriving. Today's limits at this scale
// are 100 ms for reads and 1 s for the line set-up; a call held by the stream would last
// until the peer gives up after 12 s.
TEST_F(ScriptedPeerTest, WaitsEndAtTheirDeadlineWhileThePeerStreams) {
    constexpr uint64_t kBoundMs = 5000;
    const struct {
        const char* name;
        Bytes unit;
        std::function<void(uint32_t)> call;
    } cases[] = {
        {"read during modem notifications", kModemNotice,
         [](uint32_t h) {
             uint8_t buf[16];
             uint32_t got = 99;
             EXPECT_TRUE(port_read(h, buf, sizeof(buf), &got));
             EXPECT_EQ(got, 0u) << "notifications are not data";
         }},
        {"modem status during modem notifications", kModemNotice,
         [](uint32_t h) {
             uint32_t bits = 0;
             EXPECT_TRUE(port_modem_status(h, &bits));
             EXPECT_EQ(bits, kModemCts | kModemDsr);
         }},
        {"line set-up during modem notifications", kModemNotice,
         [](uint32_t h) {
             EXPECT_FALSE(port_configure(h, LineSettings{9600, 8, 2})) << "nothing was answered";
         }},
        {"error flags while data overruns the receive buffer", text("data"),
         [](uint32_t h) {
             uint32_t flags = 0;
             EXPECT_TRUE(port_take_errors(h, &flags));
             EXPECT_EQ(flags & kErrRxOver, kErrRxOver);
         }},
        {"purge during data", text("data"), [](uint32_t h) { EXPECT_TRUE(port_purge(h)); }},
    };
    set_time_scale(0.2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(Opening::kAgree);
        open(peer);
        peer.stream(c.unit);
        // The stream is flowing, far beyond what the port buffers, before the call looks.
        ASSERT_TRUE(wait_until([&] { return queued(h_) > 65536; }));
        const uint64_t start = monotonic_ms();
        c.call(h_);
        EXPECT_LT(elapsed_since(start), kBoundMs) << "held by the stream";
        peer.stop_stream();
        port_close(h_);
        h_ = kInvalidHandle;
    }
}

// A PortDeadline bounds the connect, the negotiation and the line set-up, which otherwise
// wait up to 3 s each.
TEST_F(ScriptedPeerTest, DeadlineScopeBoundsOpenAndLineSetUp) {
    const struct {
        const char* name;
        Opening opening;
        PortFailure::Kind kind;
        int err;
    } cases[] = {
        {"connect to a full accept queue", Opening::kBacklogFull, PortFailure::kTimeout, ETIMEDOUT},
        {"a server that says nothing", Opening::kSilent, PortFailure::kTimeout, ETIMEDOUT},
        {"a telnet server still negotiating", Opening::kTelnetOnly, PortFailure::kTimeout,
         ETIMEDOUT},
        {"a server that streams garbage", Opening::kGarbage, PortFailure::kNegotiation, EPROTO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.opening);
        const uint64_t start = monotonic_ms();
        {
            PortDeadline scope(100);
            EXPECT_FALSE(port_open(peer.url(), &h_));
        }
        EXPECT_LT(elapsed_since(start), 1500u);
        EXPECT_EQ(port_last_failure().kind, c.kind) << port_failure_name(port_last_failure().kind);
        EXPECT_EQ(port_last_failure().err, c.err);
        EXPECT_EQ(last_error(), c.err);
    }

    // Without a scope, garbage still ends the open at the negotiation's own limit.
    {
        Peer peer(Opening::kGarbage);
        set_time_scale(0.2);
        const uint64_t start = monotonic_ms();
        EXPECT_FALSE(port_open(peer.url(), &h_));
        EXPECT_LT(elapsed_since(start), 5000u);
        EXPECT_EQ(port_last_failure().kind, PortFailure::kNegotiation);
        set_time_scale(1.0);
    }

    // A server that agrees and then answers no line setting.
    Peer peer(Opening::kAgree);
    open(peer);
    const uint64_t start = monotonic_ms();
    {
        PortDeadline scope(100);
        EXPECT_FALSE(port_configure(h_, LineSettings{9600, 8, 2}));
    }
    EXPECT_LT(elapsed_since(start), 1500u);
    EXPECT_EQ(last_error(), ETIMEDOUT);
    EXPECT_EQ(port_last_failure().kind, PortFailure::kTimeout);
}

// A device that takes anything, for a server of ours.
class NullDevice : public rfc2217::Device {
  public:
    void on_data(std::span<const uint8_t>) override {}
};

std::string new_pty() {
    const int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(m, 0);
    char name[128] = {};
    EXPECT_EQ(::grantpt(m), 0);
    EXPECT_EQ(::unlockpt(m), 0);
    EXPECT_EQ(::ptsname_r(m, name, sizeof(name)), 0);
    return name;  // the master stays open for the rest of the test program
}

TEST_F(ScriptedPeerTest, OpenFailuresTellTheirCause) {
    // A port of ours that nobody listens on.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string nobody = "rfc2217://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    Peer refuses(Opening::kRefuseComPort);
    Peer banner(Opening::kBannerAndClose);
    // Our own server with a client already (not through the port calls, whose lock would
    // stop us first): it accepts the second connection and closes it.
    NullDevice device;
    std::string err;
    auto server = rfc2217::Server::start("127.0.0.1", 0, device, &err);
    ASSERT_TRUE(server) << err;
    const std::string ours = "rfc2217://127.0.0.1:" + std::to_string(server->port());
    const int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sin_port = htons(server->port());
    ASSERT_EQ(::connect(first, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_TRUE(wait_until([&] { return server->connected(); }));
    // A server and a pty held by this process.
    Peer held(Opening::kAgree);
    uint32_t held_h = kInvalidHandle;
    ASSERT_TRUE(port_open(held.url(), &held_h));
    const std::string pty = new_pty();
    uint32_t held_tty = kInvalidHandle;
    ASSERT_TRUE(port_open(pty, &held_tty));

    const struct {
        std::string device;
        PortFailure::Kind kind;
        int err;
    } cases[] = {
        {"/nonexistent/ttyS99", PortFailure::kSystem, ENOENT},
        {"/dev/null", PortFailure::kSystem, ENOTTY},
        {"/", PortFailure::kSystem, EISDIR},
        {"", PortFailure::kSystem, EINVAL},
        {"rfc2217://127.0.0.1", PortFailure::kSystem, EINVAL},
        {pty, PortFailure::kBusy, EBUSY},
        {held.url(), PortFailure::kBusy, EBUSY},
        {nobody, PortFailure::kRefused, ECONNREFUSED},
        {refuses.url(), PortFailure::kNegotiation, EPROTONOSUPPORT},
        {banner.url(), PortFailure::kInUse, ECONNRESET},
        {ours, PortFailure::kInUse, ECONNRESET},
    };
    for (const auto& c : cases) {
        uint32_t h = 0;
        EXPECT_FALSE(port_open(c.device, &h)) << c.device;
        EXPECT_EQ(h, kInvalidHandle) << c.device;
        const PortFailure f = port_last_failure();
        EXPECT_EQ(f.kind, c.kind) << c.device << ": " << port_failure_name(f.kind);
        EXPECT_EQ(f.err, c.err) << c.device;
        EXPECT_EQ(last_error(), c.err) << c.device;
    }

    // A success clears the cause.
    ASSERT_TRUE(port_close(held_tty));
    ASSERT_TRUE(port_open(pty, &held_tty));
    EXPECT_EQ(port_last_failure().kind, PortFailure::kNone);
    EXPECT_EQ(port_last_failure().err, 0);
    port_close(held_tty);
    port_close(held_h);
    ::close(first);
    server->stop();
    ::close(probe);
}

// Bytes older than a purge must not reach the reader, however the server's answers fall.
TEST_F(ScriptedPeerTest, StrayAnswerBeforeThePurgeDoesNotEndIt) {
    Peer peer(Opening::kAgree);
    open(peer);
    // An answer that no purge asked for, and data, both waiting on our socket.
    const Bytes waiting = kPurgeAnswer + text("old");
    peer.send(waiting);
    ASSERT_TRUE(wait_until([&] { return queued(h_) >= static_cast<int>(waiting.size()); }));
    ASSERT_TRUE(port_purge(h_));
    ASSERT_TRUE(peer.await(kPurgeCommand));
    peer.send(text("mid") + kPurgeAnswer + text("new"));
    EXPECT_EQ(read_n(3), text("new"));
}

TEST_F(ScriptedPeerTest, LateAnswerDoesNotEndALaterPurge) {
    set_time_scale(0.1);
    Peer peer(Opening::kAgree);
    open(peer);
    ASSERT_TRUE(port_purge(h_));
    ASSERT_TRUE(peer.await(kPurgeCommand));
    // No answer: after a while the purge stops dropping data.
    ASSERT_TRUE(wait_until(
        [&] {
            peer.send(text("x"));
            return read_n(1) == text("x");
        },
        10s));
    ASSERT_TRUE(port_purge(h_));
    ASSERT_TRUE(peer.await(kPurgeCommand));
    // The first purge's answer comes at last, then data from before the second one's.
    peer.send(kPurgeAnswer + text("stale") + kPurgeAnswer + text("new"));
    EXPECT_EQ(read_n(3), text("new"));
}

TEST_F(ScriptedPeerTest, StrayAnswerWithoutAPurgeChangesNothing) {
    Peer peer(Opening::kAgree);
    open(peer);
    peer.send(kPurgeAnswer + text("data"));
    EXPECT_EQ(read_n(4), text("data"));
    // Two purges in flight: data up to the second answer predates the second purge.
    ASSERT_TRUE(port_purge(h_));
    ASSERT_TRUE(port_purge(h_));
    ASSERT_TRUE(peer.await(kPurgeCommand));
    ASSERT_TRUE(peer.await(kPurgeCommand));
    peer.send(text("a") + kPurgeAnswer + text("b") + kPurgeAnswer + text("new"));
    EXPECT_EQ(read_n(3), text("new"));
}

}  // namespace
}  // namespace prt::plat
