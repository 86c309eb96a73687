// Closing a handle while another thread of the process is inside a call on it, on both
// backends: an RFC 2217 peer on loopback that never answers, and a pseudo-terminal whose
// other end stays silent. The call in progress must end promptly (cut short with EBADF),
// the close must not free the port under it (run under AddressSanitizer), and a port opened
// right after the close must never have its data taken by the old call, even when it gets
// the same descriptor number.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/port.h"
#include "platform/telnet.h"
#include "port_test_util.h"
#include "tests/support/thread_state.h"

namespace prt::plat {
namespace {

using Bytes = std::vector<uint8_t>;
using prt::test::Pty;
using prt::test::wait_until;
using prt::test::waiting_in_poll;
using namespace std::chrono_literals;

// What a port opened after the close receives first; the old call must never see it.
const std::string kMarker = "NEWPORT";

// Port waits run 20 times longer than designed, so a call that is not woken by the close
// lasts 10 s; the calls here must end well within kHang.
constexpr double kSlowScale = 20.0;
constexpr auto kHang = 5s;

// An RFC 2217 server that agrees to the com port option and then neither answers nor reads
// anything, so reads wait for ever and writes fill the connection. Every connection after
// the first gets kMarker as data right after the agreement.
class SilentPeer {
  public:
    SilentPeer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        EXPECT_EQ(::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len), 0);
        EXPECT_EQ(::listen(listen_, 4), 0);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~SilentPeer() {
        stop_ = true;
        thread_.join();
        for (const int fd : conns_) ::close(fd);
        ::close(listen_);
    }
    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

  private:
    void run() {
        using namespace telnet;
        const uint8_t agree[] = {kIac, kDo, kOptComPort, kIac, kWill, kOptComPort,
                                 kIac, kDo, kOptBinary,  kIac, kWill, kOptBinary,
                                 kIac, kDo, kOptSga,     kIac, kWill, kOptSga};
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ::send(fd, agree, sizeof(agree), MSG_NOSIGNAL);
            if (!conns_.empty()) ::send(fd, kMarker.data(), kMarker.size(), MSG_NOSIGNAL);
            conns_.push_back(fd);
        }
    }

    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::vector<int> conns_;  // the accepting thread's until it is joined
};

enum class Backend { kRfc2217, kPty };
enum class Call { kRead, kWrite, kModemStatus, kPurge };

struct Case {
    const char* name;
    Backend backend;
    Call call;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// What the other thread's calls did.
struct Worker {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> calls{0};
    bool last_ok = true;
    int last_err = 0;
    Bytes read;  // everything its reads returned
};

// A write large enough to fill any socket or pty buffer between us and a peer that does not
// read; static so that it costs no stack.
uint8_t g_write_block[16u << 20];

// Read and write are calls that wait: the thread makes one and the close comes while it is
// waiting inside. Modem status and purge return at once on a silent peer: the thread calls
// them over and over until one fails, and the close lands in one of them or just before the
// next.
void run_worker(uint32_t h, Call call, Worker& w) {
    w.tid = static_cast<pid_t>(::syscall(SYS_gettid));
    uint8_t buf[64];
    for (;;) {
        bool ok = false;
        switch (call) {
            case Call::kRead: {
                uint32_t got = 0;
                ok = port_read(h, buf, sizeof(buf), &got);
                w.read.insert(w.read.end(), buf, buf + got);
                break;
            }
            case Call::kWrite: {
                uint32_t written = 0;
                ok = port_write(h, g_write_block, sizeof(g_write_block), &written);
                break;
            }
            case Call::kModemStatus: {
                uint32_t bits = 0;
                ok = port_modem_status(h, &bits);
                break;
            }
            case Call::kPurge:
                ok = port_purge(h);
                break;
        }
        ++w.calls;
        if (!ok) w.last_err = last_error();
        w.last_ok = ok;
        // A blocking call makes one attempt: another after the close could use a number
        // that a new open has taken meanwhile, which is the caller's fault, not the port's.
        if (!ok || call == Call::kRead || call == Call::kWrite) break;
    }
    w.done = true;
}

// Joins the thread on every way out of the test, a failed assertion included.
class Joined {
  public:
    explicit Joined(std::thread& t) : t_(t) {}
    ~Joined() {
        if (t_.joinable()) t_.join();
    }

  private:
    std::thread& t_;
};

bool contains(const Bytes& data, const std::string& s) {
    return std::search(data.begin(), data.end(), s.begin(), s.end()) != data.end();
}

class PortCloseRaceTest : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override { set_time_scale(kSlowScale); }
    void TearDown() override { set_time_scale(1.0); }
};

TEST_P(PortCloseRaceTest, CloseDuringACallEndsItAndKeepsThePortAlive) {
    const Case c = GetParam();
    const bool blocking = c.call == Call::kRead || c.call == Call::kWrite;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        SilentPeer peer;
        Pty pty;
        const std::string device = c.backend == Backend::kRfc2217 ? peer.url() : pty.path();
        uint32_t h = kInvalidHandle;
        ASSERT_TRUE(port_open(device, &h)) << "errno " << last_error();
        if (c.backend == Backend::kPty) {
            ASSERT_TRUE(port_configure(h, LineSettings{9600, 8, 1}));
        }

        Worker w;
        std::thread t([&] { run_worker(h, c.call, w); });
        const Joined joined(t);
        if (blocking) {
            ASSERT_TRUE(wait_until([&] { return w.tid != 0 && waiting_in_poll(w.tid); }, kHang))
                << "the call never waited";
        } else {
            ASSERT_TRUE(wait_until([&] { return w.calls >= 20u + 50u * round || w.done; }, kHang));
            ASSERT_FALSE(w.done) << "errno " << w.last_err;
        }

        const auto close_start = std::chrono::steady_clock::now();
        ASSERT_TRUE(port_close(h)) << "errno " << last_error();
        // Whether or not it waits for the call, the close does not sit out the call's own
        // time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - close_start, kHang);
        // The handle is gone at once.
        EXPECT_FALSE(port_purge(h));
        EXPECT_EQ(last_error(), EBADF);
        EXPECT_FALSE(port_has_modem_lines(h));

        // The calls that do not wait fail at the latest at the next call, with the handle
        // gone; that one must not find a new port under the same number.
        bool ended = blocking || wait_until([&] { return w.done.load(); }, kHang);

        // A new open right away: the lock of the device is free, and the open may get the
        // number the old call used. Its data is there for it alone.
        if (c.backend == Backend::kPty) {
            ASSERT_EQ(::write(pty.master(), kMarker.data(), kMarker.size()),
                      static_cast<ssize_t>(kMarker.size()));
        }
        uint32_t h2 = kInvalidHandle;
        ASSERT_TRUE(port_open(device, &h2)) << "errno " << last_error();
        Bytes fresh(kMarker.size());
        uint32_t got = 0;
        EXPECT_TRUE(port_read(h2, fresh.data(), static_cast<uint32_t>(fresh.size()), &got));
        fresh.resize(got);
        EXPECT_EQ(std::string(fresh.begin(), fresh.end()), kMarker);

        ended = ended && wait_until([&] { return w.done.load(); }, kHang);
        t.join();
        EXPECT_TRUE(ended) << "the call was not cut short by the close";
        EXPECT_FALSE(w.last_ok);
        EXPECT_EQ(w.last_err, EBADF);
        EXPECT_FALSE(contains(w.read, kMarker)) << "the old call read the new port's data";
        if (blocking) {
            EXPECT_EQ(w.calls, 1u);
        }
        EXPECT_TRUE(port_close(h2));
    }
}

const Case kCases[] = {
    {"Rfc2217Read", Backend::kRfc2217, Call::kRead},
    {"Rfc2217Write", Backend::kRfc2217, Call::kWrite},
    {"Rfc2217ModemStatus", Backend::kRfc2217, Call::kModemStatus},
    {"Rfc2217Purge", Backend::kRfc2217, Call::kPurge},
    {"PtyRead", Backend::kPty, Call::kRead},
    {"PtyWrite", Backend::kPty, Call::kWrite},
    {"PtyModemStatus", Backend::kPty, Call::kModemStatus},
    {"PtyPurge", Backend::kPty, Call::kPurge},
};

INSTANTIATE_TEST_SUITE_P(Backends, PortCloseRaceTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace prt::plat
