// Our RFC 2217 client (through the port calls) against our server, plus the server's
// bytes on the wire against a raw TCP client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/port.h"
#include "platform/rfc2217_server.h"
#include "port_test_util.h"

namespace prt::plat {
namespace {

using Bytes = std::vector<uint8_t>;
using prt::test::wait_until;
using namespace std::chrono_literals;

// A device that records what the host did. `react` runs on the server thread for each
// chunk of data, to answer from inside the callback.
class RecordingDevice : public rfc2217::Device {
  public:
    // Read on the server thread without taking mu_, so tests assign it before open(), while no
    // data can arrive.
    std::function<void(std::span<const uint8_t>)> react;

    void on_connect() override { add("connect"); }
    void on_disconnect() override { add("disconnect"); }
    // Appends under the lock, then calls react with the lock released. A callback that calls
    // data() or events() would otherwise deadlock on the non-recursive mutex.
    void on_data(std::span<const uint8_t> bytes) override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            data_.insert(data_.end(), bytes.begin(), bytes.end());
        }
        if (react) react(bytes);
    }
    // Events are kept as strings in arrival order, so a test can compare the whole sequence with
    // one EXPECT_EQ.
    void on_rts(bool on) override { add(on ? "rts1" : "rts0"); }
    void on_dtr(bool on) override { add(on ? "dtr1" : "dtr0"); }
    void on_break(bool on) override { add(on ? "brk1" : "brk0"); }
    // Only the latest settings are kept, and they are not logged as an event, so a line set-up
    // never shifts the event sequence that other tests compare.
    void on_line_settings(const rfc2217::ServerLineSettings& s) override {
        std::lock_guard<std::mutex> lock(mu_);
        settings_ = s;
    }
    // The purge code becomes part of the name: a purge of what=1 is logged as "purge1", and 3
    // would give "purge3".
    void on_purge(uint8_t what) override { add("purge" + std::to_string(what)); }

    // Returns a copy, so the test can compare it while the server thread keeps appending.
    Bytes data() {
        std::lock_guard<std::mutex> lock(mu_);
        return data_;
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }
    size_t count(const std::string& e) {
        const auto ev = events();
        return static_cast<size_t>(std::count(ev.begin(), ev.end(), e));
    }
    rfc2217::ServerLineSettings settings() {
        std::lock_guard<std::mutex> lock(mu_);
        return settings_;
    }

  private:
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back(std::move(e));
    }
    std::mutex mu_;
    Bytes data_;
    std::vector<std::string> events_;
    rfc2217::ServerLineSettings settings_;
};

// Reads exactly `n` bytes from a port, or fails the test.
Bytes read_exact(uint32_t h, size_t n) {
    // port_read can succeed with fewer bytes when its timeout passes; trimming to got makes such a
    // short read fail the comparison instead of comparing zero padding.
    Bytes out(n);
    uint32_t got = 0;
    EXPECT_TRUE(port_read(h, out.data(), static_cast<uint32_t>(n), &got));
    out.resize(got);
    return out;
}

class Rfc2217Test : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string err;
        server_ = rfc2217::Server::start("127.0.0.1", 0, device_, &err);
        ASSERT_TRUE(server_) << err;
        url_ = "rfc2217://127.0.0.1:" + std::to_string(server_->port());
    }
    void TearDown() override {
        // The client is closed before the server stops. The time scale is reset because several
        // tests shrink it and it would leak into later tests.
        if (handle_ != kInvalidHandle) port_close(handle_);
        if (server_) server_->stop();
        set_time_scale(1.0);
    }
    // Waiting for connected() makes "connect" the first recorded event and means that the server's
    // send_data has a client to reach.
    void open() {
        ASSERT_TRUE(port_open(url_, &handle_)) << "errno " << last_error();
        ASSERT_TRUE(wait_until([&] { return server_->connected(); }));
    }

    RecordingDevice device_;
    std::unique_ptr<rfc2217::Server> server_;
    std::string url_;
    uint32_t handle_ = kInvalidHandle;
};

TEST_F(Rfc2217Test, ConfigureAndDataBothWaysIncludingIac) {
    open();
    // The device sees parity 1, which is RFC 2217's value for no parity, next to the requested 2
    // stop bits.
    ASSERT_TRUE(port_configure(handle_, LineSettings{19200, 8, 2}));
    const auto s = device_.settings();
    EXPECT_EQ(s.baud, 19200u);
    EXPECT_EQ(s.data_bits, 8);
    EXPECT_EQ(s.parity, 1);
    EXPECT_EQ(s.stop_bits, 2);

    // Every byte value, followed by a run of 0xFF, which is telnet IAC: 259 bytes in all. Each
    // 0xFF must be doubled on the wire and undoubled at the far end.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    all.insert(all.end(), {0xFF, 0xFF, 0xFF});
    uint32_t written = 0;
    ASSERT_TRUE(port_write(handle_, all.data(), static_cast<uint32_t>(all.size()), &written));
    EXPECT_EQ(written, all.size());
    // Data reaches the device in chunks on the server thread, so the size is polled before the
    // contents are compared.
    EXPECT_TRUE(wait_until([&] { return device_.data().size() >= all.size(); }));
    EXPECT_EQ(device_.data(), all);

    server_->send_data(all);
    EXPECT_EQ(read_exact(handle_, all.size()), all);
}

TEST_F(Rfc2217Test, ControlLinesReachTheDeviceInCallOrder) {
    open();
    ASSERT_TRUE(port_set_dtr(handle_, true));
    ASSERT_TRUE(port_set_rts(handle_, true));
    ASSERT_TRUE(port_set_break(handle_, true));
    ASSERT_TRUE(port_set_break(handle_, false));
    ASSERT_TRUE(port_set_rts(handle_, false));
    ASSERT_TRUE(port_set_dtr(handle_, false));
    // "connect" comes first because open() waited for the server before the first line call.
    const std::vector<std::string> want = {"connect", "dtr1", "rts1", "brk1",
                                           "brk0",    "rts0", "dtr0"};
    EXPECT_TRUE(wait_until([&] { return device_.events().size() >= want.size(); }));
    EXPECT_EQ(device_.events(), want);
}

TEST_F(Rfc2217Test, ModemChangeArrivesBeforeDataSentAfterIt) {
    // Answering from inside the callback: the lines change, then a byte follows.
    device_.react = [this](std::span<const uint8_t> bytes) {
        if (bytes[0] == 'X') {
            server_->set_modem(true, true);
            const uint8_t y = 'Y';
            server_->send_data({&y, 1});
        }
    };
    open();
    uint32_t bits = 0;
    ASSERT_TRUE(port_modem_status(handle_, &bits));
    const uint8_t x = 'X';
    uint32_t n = 0;
    ASSERT_TRUE(port_write(handle_, &x, 1, &n));
    EXPECT_EQ(read_exact(handle_, 1), Bytes{'Y'});
    ASSERT_TRUE(port_modem_status(handle_, &bits));
    EXPECT_EQ(bits, kModemCts | kModemDsr);

    // From another thread: several changes, then data; the data brings the last state.
    std::thread t([this] {
        server_->set_modem(false, true);
        server_->set_modem(true, false);
        server_->set_modem(false, true);
        const uint8_t z = 'Z';
        server_->send_data({&z, 1});
    });
    t.join();
    EXPECT_EQ(read_exact(handle_, 1), Bytes{'Z'});
    ASSERT_TRUE(port_modem_status(handle_, &bits));
    EXPECT_EQ(bits, kModemDsr);
}

TEST_F(Rfc2217Test, ModemStateIsKeptForEachNewClient) {
    // Set before any client exists; the server must send it on connect.
    server_->set_modem(true, false);
    open();
    uint32_t bits = 0;
    EXPECT_TRUE(wait_until([&] { return port_modem_status(handle_, &bits) && bits == kModemCts; }))
        << bits;
    ASSERT_TRUE(port_close(handle_));
    handle_ = kInvalidHandle;
    // Waiting for the server to see the close makes the next set_modem happen with no client
    // attached.
    ASSERT_TRUE(wait_until([&] { return !server_->connected(); }));

    server_->set_modem(false, true);  // no client: kept for the next one
    open();
    EXPECT_TRUE(wait_until([&] { return port_modem_status(handle_, &bits) && bits == kModemDsr; }))
        << bits;
}

// A wait for DSR ends on the notification that changes DSR: not on data, nor on a change of
// another line, and without one it lasts until its deadline.
TEST_F(Rfc2217Test, ModemWaitEndsOnTheChangeOfItsLine) {
    server_->set_modem(true, false);
    open();
    uint32_t bits = 0;
    ASSERT_TRUE(wait_until([&] { return port_modem_status(handle_, &bits) && bits == kModemCts; }));

    // Starting from CTS only, the thread sends data at about 20 ms, changes only CTS at about 40
    // ms and changes DSR at about 60 ms. Only the last of these should end the wait, hence the 60
    // ms lower bound.
    const uint64_t start = monotonic_ms();
    std::thread printer([this] {
        std::this_thread::sleep_for(20ms);
        const uint8_t x = 'x';
        server_->send_data({&x, 1});
        std::this_thread::sleep_for(20ms);
        server_->set_modem(false, false);  // CTS
        std::this_thread::sleep_for(20ms);
        server_->set_modem(false, true);  // DSR
    });
    // The deadline is an absolute monotonic_ms value, here 20 s ahead.
    EXPECT_TRUE(port_wait_modem(handle_, kModemDsr, start + 20000));
    const uint64_t woke = monotonic_ms();
    printer.join();
    EXPECT_GE(woke - start, 60u) << "not before DSR changed";
    EXPECT_LT(woke - start, 10000u) << "woken by the change, not by the deadline";
    ASSERT_TRUE(port_modem_status(handle_, &bits));
    EXPECT_EQ(bits, kModemDsr);
    EXPECT_EQ(read_exact(handle_, 1), Bytes{'x'}) << "data taken in meanwhile stays readable";

    // A pulse that is over when the wait looks still ends it: the delta bit tells.
    std::thread pulse([this] {
        std::this_thread::sleep_for(20ms);
        server_->set_modem(false, false);
        server_->set_modem(false, true);
    });
    const uint64_t t0 = monotonic_ms();
    EXPECT_TRUE(port_wait_modem(handle_, kModemDsr, t0 + 20000));
    pulse.join();
    EXPECT_LT(monotonic_ms() - t0, 10000u);
    // The pulse's second notification (DSR back on) is taken in before the next wait.
    ASSERT_TRUE(wait_until([&] { return port_modem_status(handle_, &bits) && bits == kModemDsr; }));

    // No change: the wait lasts until its deadline; a PortDeadline before it fails it.
    const uint64_t until = monotonic_ms() + 60;
    EXPECT_TRUE(port_wait_modem(handle_, kModemDsr, until));
    EXPECT_GE(monotonic_ms(), until);
    {
        PortDeadline scope(20);
        const uint64_t t1 = monotonic_ms();
        EXPECT_FALSE(port_wait_modem(handle_, kModemDsr, t1 + 20000));
        EXPECT_EQ(last_error(), ETIMEDOUT);
        EXPECT_LT(monotonic_ms() - t1, 10000u);
    }
}

TEST_F(Rfc2217Test, CloseWakesAModemWait) {
    open();
    // -1 marks "still waiting", distinct from 0 for success and from any errno.
    std::atomic<int> err{-1};
    std::thread waiter([&] {
        const bool ok = port_wait_modem(handle_, kModemDsr, monotonic_ms() + 60000);
        err = ok ? 0 : last_error();
    });
    std::this_thread::sleep_for(20ms);
    // The close comes from this thread while the waiter blocks in another; the waiter must wake
    // with EBADF.
    ASSERT_TRUE(port_close(handle_));
    handle_ = kInvalidHandle;
    EXPECT_TRUE(wait_until([&] { return err.load() != -1; }, 10s));
    waiter.join();
    EXPECT_EQ(err.load(), EBADF);
}

TEST_F(Rfc2217Test, BreakFromTheDeviceIsReportedOnce) {
    open();
    uint32_t flags = 0;
    // port_take_errors reads and clears the flags, so a second call after a report gives 0.
    ASSERT_TRUE(port_take_errors(handle_, &flags));
    EXPECT_EQ(flags, 0u);
    server_->send_break();
    EXPECT_TRUE(wait_until([&] { return port_take_errors(handle_, &flags) && flags != 0; }));
    EXPECT_EQ(flags, kErrBreak);
    ASSERT_TRUE(port_take_errors(handle_, &flags));
    EXPECT_EQ(flags, 0u) << "read and clear";
}

TEST_F(Rfc2217Test, PurgeDropsDataThatPredatesTheAcknowledgement) {
    open();
    // The trailing 0xFF travels as a doubled IAC, so the dropped bytes include an escape sequence.
    const Bytes stale = {'o', 'l', 'd', 0xFF};
    server_->send_data(stale);
    // The stale bytes travel ahead of the purge's acknowledgement, still unread.
    ASSERT_TRUE(port_purge(handle_));
    // The device logs the purge as "purge1", so the client's purge asks for code 1.
    ASSERT_TRUE(wait_until([&] { return device_.count("purge1") == 1; }));
    const Bytes fresh = {'n', 'e', 'w'};
    server_->send_data(fresh);
    EXPECT_EQ(read_exact(handle_, fresh.size()), fresh);

    // Data already taken in on our side goes too. The modem change sent after the stale
    // bytes tells that they have arrived: port_modem_status takes in without reading out.
    server_->send_data(stale);
    server_->set_modem(true, false);
    uint32_t bits = 0;
    ASSERT_TRUE(wait_until([&] { return port_modem_status(handle_, &bits) && bits == kModemCts; }));
    ASSERT_TRUE(port_purge(handle_));
    // The count is now 2 because the first purge is still in the log.
    ASSERT_TRUE(wait_until([&] { return device_.count("purge1") == 2; }));
    server_->send_data(fresh);
    EXPECT_EQ(read_exact(handle_, fresh.size()), fresh);
}

TEST_F(Rfc2217Test, SecondOpenOfTheSameAddressFailsUntilClosed) {
    open();
    uint32_t second = kInvalidHandle;
    // A second open in the same process fails while the first is open, and it leaves the handle
    // invalid.
    EXPECT_FALSE(port_open(url_, &second));
    EXPECT_EQ(second, kInvalidHandle);
    EXPECT_EQ(last_error(), EBUSY);
    ASSERT_TRUE(port_close(handle_));
    handle_ = kInvalidHandle;
    ASSERT_TRUE(wait_until([&] { return !server_->connected(); }));
    open();
}

TEST_F(Rfc2217Test, AnotherProcessHoldsTheAddressUntilItDies) {
    prt::test::Child holder;
    // Reruns this program with a filter naming a test that starts no child, so the rerun holds
    // url_ without recursing. It prints HELD once its set-up has opened the port.
    ASSERT_TRUE(prt::test::hold_in_child(url_, "Rfc2217Open.Failures", holder));
    EXPECT_FALSE(port_open(url_, &handle_));
    EXPECT_EQ(last_error(), EBUSY);
    // SIGKILL, so the hold ends with the process itself and not with a port_close.
    holder.kill();  // without closing anything
    ASSERT_TRUE(wait_until([&] { return !server_->connected(); }));
    open();
}

int connect_raw(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly `n` bytes from a raw socket within a bounded wait; fewer at end of stream.
Bytes recv_exact(int fd, size_t n) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        uint8_t buf[256];
        const ssize_t got = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

// MSG_NOSIGNAL turns a closed peer into a send error instead of a SIGPIPE. The ASSERT returns only
// from this helper.
void send_raw(int fd, const Bytes& b) {
    ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

TEST_F(Rfc2217Test, SecondConnectionIsClosedAtOnce) {
    open();
    const int fd = connect_raw(server_->port());
    ASSERT_GE(fd, 0);
    // An empty result covers both an immediate close and five silent seconds.
    EXPECT_TRUE(recv_exact(fd, 1).empty()) << "the second client got bytes, not a close";
    ::close(fd);
    // The first client is untouched.
    const Bytes b = {1, 2, 3};
    server_->send_data(b);
    EXPECT_EQ(read_exact(handle_, b.size()), b);
}

TEST_F(Rfc2217Test, ReadTimeOutGivesAShortCount) {
    // port_read asks for 10 bytes but only 2 arrive. It still succeeds, with got 2, but only after
    // waiting out the whole scaled timeout.
    set_time_scale(0.2);  // 100 ms
    open();
    server_->send_data(Bytes{7, 8});
    uint8_t buf[10];
    uint32_t got = 0;
    const uint64_t start = monotonic_ms();
    EXPECT_TRUE(port_read(handle_, buf, sizeof(buf), &got));
    EXPECT_EQ(got, 2u);
    EXPECT_GE(monotonic_ms() - start, scaled_ms(kPortTimeoutMs)) << "returned before the deadline";
}

TEST_F(Rfc2217Test, PeerClosingFailsTheNextCalls) {
    open();
    server_->stop();
    uint8_t buf[4];
    uint32_t got = 0;
    EXPECT_FALSE(port_read(handle_, buf, sizeof(buf), &got));
    uint32_t bits = 0;
    EXPECT_FALSE(port_modem_status(handle_, &bits));
}

// The server's side of the wire, byte for byte.
TEST_F(Rfc2217Test, ServerBytesOnTheWire) {
    const int fd = connect_raw(server_->port());
    ASSERT_GE(fd, 0);
    // Its own requests first: DO COM-PORT, WILL BINARY, DO BINARY, WILL SGA.
    EXPECT_EQ(recv_exact(fd, 12), (Bytes{255, 253, 44, 255, 251, 0, 255, 253, 0, 255, 251, 3}));
    // A break before the client agreed waits for the negotiation.
    ASSERT_TRUE(wait_until([&] { return server_->connected(); }));
    server_->send_break();
    // WILL COM-PORT acknowledges its DO: no answer to it, but the first modem state, then
    // the waiting break.
    send_raw(fd, {255, 251, 44});
    // 250 and 240 are SB and SE. Server codes are the client's plus 100: 107 notifies modem state
    // (0), and 106 notifies line state, where 0x10 is break detected.
    EXPECT_EQ(recv_exact(fd, 14), (Bytes{255, 250, 44, 107, 0, 255, 240,  //
                                         255, 250, 44, 106, 0x10, 255, 240}));
    // Each request is a COM-PORT subnegotiation, and the answer carries code+100. Baud 0 asks for
    // the current rate, 0x2580 = 9600; 0x4B00 = 19200. Data size 9 is answered with the kept 8.
    // SET-CONTROL 7 asks for DTR and 9 means off; 11 sets RTS on and 10 asks for it. The 255 mask
    // is doubled. Purge 3 means both directions. DO ECHO is answered WONT (252), and WILL 24 is
    // answered DONT (254).
    const struct {
        const char* name;
        Bytes request, answer;
    } cases[] = {
        {"baud 0 asks",
         {255, 250, 44, 1, 0, 0, 0, 0, 255, 240},
         {255, 250, 44, 101, 0, 0, 0x25, 0x80, 255, 240}},
        {"baud set",
         {255, 250, 44, 1, 0, 0, 0x4B, 0, 255, 240},
         {255, 250, 44, 101, 0, 0, 0x4B, 0, 255, 240}},
        {"stop size 2", {255, 250, 44, 4, 2, 255, 240}, {255, 250, 44, 104, 2, 255, 240}},
        {"data size 9 refused", {255, 250, 44, 2, 9, 255, 240}, {255, 250, 44, 102, 8, 255, 240}},
        {"DTR asked", {255, 250, 44, 5, 7, 255, 240}, {255, 250, 44, 105, 9, 255, 240}},
        {"RTS on", {255, 250, 44, 5, 11, 255, 240}, {255, 250, 44, 105, 11, 255, 240}},
        {"RTS asked", {255, 250, 44, 5, 10, 255, 240}, {255, 250, 44, 105, 11, 255, 240}},
        {"modem mask 0xFF",
         {255, 250, 44, 11, 255, 255, 255, 240},
         {255, 250, 44, 111, 255, 255, 255, 240}},
        {"purge both", {255, 250, 44, 12, 3, 255, 240}, {255, 250, 44, 112, 3, 255, 240}},
        {"ECHO refused", {255, 253, 1}, {255, 252, 1}},
        {"unknown offer refused", {255, 251, 24}, {255, 254, 24}},
    };
    // Each answer is read before the next request goes out, so the answers cannot interleave.
    for (const auto& c : cases) {
        send_raw(fd, c.request);
        EXPECT_EQ(recv_exact(fd, c.answer.size()), c.answer) << c.name;
    }
    // The result of the baud set and the stop size, with the data size unchanged after the
    // refusal.
    const auto s = device_.settings();
    EXPECT_EQ(s.baud, 19200u);
    EXPECT_EQ(s.stop_bits, 2);
    EXPECT_EQ(s.data_bits, 8);

    // The doubled IAC reaches the device as a single 255.
    send_raw(fd, {'a', 255, 255, 'b'});
    EXPECT_TRUE(wait_until([&] { return device_.data().size() >= 3; }));
    EXPECT_EQ(device_.data(), (Bytes{'a', 255, 'b'}));
    server_->send_data(Bytes{255, 'c'});
    server_->set_modem(true, false);
    server_->send_break();
    // The outgoing 255 is doubled. Modem state 0x11 is CTS plus its delta bit. The break follows
    // as line state 0x10, in call order.
    EXPECT_EQ(recv_exact(fd, 3 + 7 + 7), (Bytes{255, 255, 'c',                      //
                                                255, 250, 44, 107, 0x11, 255, 240,  //
                                                255, 250, 44, 106, 0x10, 255, 240}));
    ::close(fd);
}

TEST(Rfc2217Open, Failures) {
    uint32_t h = 0;
    // The cases are no host or port, no port, a non-numeric port, no host, and an unclosed
    // bracket. Each must give EINVAL and reset h from 0 to kInvalidHandle.
    for (const char* bad : {"rfc2217://", "rfc2217://127.0.0.1", "rfc2217://127.0.0.1:abc",
                            "rfc2217://:4000", "rfc2217://[::1:4000"}) {
        EXPECT_FALSE(port_open(bad, &h)) << bad;
        EXPECT_EQ(h, kInvalidHandle) << bad;
        EXPECT_EQ(last_error(), EINVAL) << bad;
    }

    // Nobody listening: refused at once.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding without listening reserves a port on which connects are refused.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string closed_url = "rfc2217://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    EXPECT_FALSE(port_open(closed_url, &h));
    EXPECT_EQ(last_error(), ECONNREFUSED);

    // A listener that never speaks telnet: the open gives up after its bounded wait.
    ASSERT_EQ(::listen(probe, 1), 0);
    // The same socket now listens, so the TCP connect succeeds, but no telnet follows. The 0.1
    // scale shortens the open's own wait.
    set_time_scale(0.1);
    EXPECT_FALSE(port_open(closed_url, &h));
    EXPECT_EQ(last_error(), ETIMEDOUT);
    set_time_scale(1.0);
    ::close(probe);

    // Calls on a handle that is not open.
    uint8_t b = 0;
    uint32_t got = 0;
    // 4000 was never handed out as a handle.
    EXPECT_FALSE(port_read(4000, &b, 1, &got));
    EXPECT_EQ(last_error(), EBADF);
    EXPECT_FALSE(port_close(kInvalidHandle));
    EXPECT_EQ(last_error(), EBADF);
}

}  // namespace
}  // namespace prt::plat
