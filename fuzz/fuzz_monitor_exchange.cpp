// The document library's exchange with the monitor program (MonitorMessage) against a
// monitor thread on a real socket at the monitor's place, which takes each message and
// answers as the input says: a reply of any length and content, a reply in two packets,
// an empty one, or none before it closes.
//
// Input: exchanges, each a code byte, a flags byte (whether a reply is wanted, how the
// monitor answers), the text and the bytes behind it (a length byte each), and the reply.
//
// Checks: the monitor gets one message of exactly 257 bytes: the code, the text's length
// cut to 255, the text, the bytes behind it as far as they fit, zeros after them; a call
// that wants a reply succeeds exactly when the monitor sent one, and the reply buffer then
// holds its first 257 bytes and zeros after them; a call that wants none succeeds once the
// message went out.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/scratch_dir.h"
#include "kvr8260/internal.h"
#include "platform/names.h"

namespace {

constexpr size_t kMessage = 257;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_monitor_exchange: %s\n", what.c_str());
    std::abort();
}

enum class Answer { Reply, TwoPackets, Empty, Close };

// The monitor thread: one connection per message, handled as the plan says.
class Monitor {
  public:
    void start(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ::unlink(path.c_str());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 8) != 0) {
            fail("cannot listen at " + path);
        }
        std::thread([this] { serve(); }).detach();
    }

    // The next connection is answered with `reply` in the way of `answer`.
    void plan(Answer answer, std::vector<uint8_t> reply) {
        std::lock_guard<std::mutex> lk(mu_);
        answer_ = answer;
        reply_ = std::move(reply);
        got_.clear();
        done_ = false;
    }
    // What the monitor got, once it has closed the connection.
    std::vector<uint8_t> got() {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return done_; });
        return got_;
    }

  private:
    void serve() {
        // The fuzzer's timer signal goes to the fuzzing thread: a send cut short by it here
        // would look like a monitor that closed without a reply.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::vector<uint8_t> buf(1024);
            const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
            std::unique_lock<std::mutex> lk(mu_);
            switch (answer_) {
                case Answer::Reply:
                    ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                    break;
                case Answer::TwoPackets:
                    ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                    ::send(c, "\x05\x01\x31", 3, MSG_NOSIGNAL);
                    break;
                case Answer::Empty:
                    ::send(c, "", 0, MSG_NOSIGNAL);
                    break;
                case Answer::Close:
                    break;
            }
            ::close(c);
            got_ = std::move(buf);
            done_ = true;
            cv_.notify_all();
        }
    }

    int fd_ = -1;
    std::mutex mu_;
    std::condition_variable cv_;
    Answer answer_ = Answer::Close;
    std::vector<uint8_t> reply_;
    std::vector<uint8_t> got_;
    bool done_ = true;
};

Monitor* g_monitor = nullptr;

struct In {
    const uint8_t* p;
    const uint8_t* end;
    bool more() const { return p < end; }
    uint8_t byte() { return more() ? *p++ : 0; }
    std::string text(size_t n) {
        n = std::min(n, static_cast<size_t>(end - p));
        std::string s(reinterpret_cast<const char*>(p), n);
        p += n;
        return s;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = prt::fuzz::make_scratch_dir("fuzz-monitor");
    ::setenv("PRT_NAMESPACE", "fuzzmon", 1);
    ::setenv("PRT_RUNTIME_DIR", dir.c_str(), 1);
    ::setenv("PRT_STATE_DIR", (dir + "/state").c_str(), 1);
    g_monitor = new Monitor;
    g_monitor->start(prt::plat::runtime_path("KVR8260"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    In in{data, data + size};
    for (int exchange = 0; exchange < 8 && in.more(); ++exchange) {
        const uint8_t code = in.byte();
        const uint8_t flags = in.byte();
        size_t text_len = in.byte();
        if (flags & 0x40) text_len += 100;  // texts longer than the 255 bytes a message holds
        const std::string text = in.text(text_len);
        const std::string after = in.text(in.byte());
        size_t reply_len = 1 + in.byte();
        if (flags & 0x20) reply_len += 255;  // replies longer than the buffer
        const std::string r = in.text(reply_len);
        const std::vector<uint8_t> reply_bytes(r.begin(), r.end());
        const Answer answer = reply_bytes.empty() ? Answer::Close
                                                  : static_cast<Answer>((flags >> 1) % 4);
        const bool wants_reply = flags & 1;

        g_monitor->plan(answer, reply_bytes);
        uint8_t reply[kMessage];
        std::memset(reply, 0xEE, sizeof reply);
        const bool ok = kvr::MonitorMessage(code, text, wants_reply ? reply : nullptr, after);
        const std::vector<uint8_t> got = g_monitor->got();

        // The message as it must be.
        std::vector<uint8_t> want(kMessage, 0);
        const size_t len = std::min<size_t>(text.size(), 255);
        want[0] = code;
        want[1] = static_cast<uint8_t>(len);
        std::memcpy(want.data() + 2, text.data(), len);
        std::memcpy(want.data() + 2 + len, after.data(), std::min(after.size(), kMessage - 2 - len));
        if (got != want) fail("the monitor got another message than the one sent");

        if (!wants_reply) {
            if (!ok) fail("a message that wants no reply failed after it went out");
            continue;
        }
        if (answer == Answer::Close) {
            if (ok) fail("a reply seen where the monitor sent none");
            continue;
        }
        if (answer == Answer::Empty) {
            // An empty packet cannot be told from the monitor's close: either outcome, and
            // no reply bytes.
            if (ok && std::any_of(reply, reply + kMessage, [](uint8_t b) { return b != 0; })) {
                fail("an empty reply left bytes in the buffer");
            }
            continue;
        }
        if (!ok) fail("the monitor's reply was not taken");
        std::vector<uint8_t> want_reply(kMessage, 0);
        std::memcpy(want_reply.data(), reply_bytes.data(), std::min(reply_bytes.size(), kMessage));
        if (std::vector<uint8_t>(reply, reply + kMessage) != want_reply) {
            fail("the reply buffer does not hold the monitor's reply");
        }
    }
    return 0;
}
