// The RFC 2217 server's side of a connection on any stream from a client, with the
// device's own traffic (data, modem changes, breaks) mixed in and the client reading at
// its own pace.
//
// Input: steps, each an operation byte (client bytes, client reads, device data, modem
// lines, break, reconnect) and its operands.
//
// Checks, beyond "no crash": what the server sends is well-formed telnet that carries
// only server codes (100 and up) and option verbs; the queue never holds more than its
// bound; the line settings the device is told are ones a port can have.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/rfc2217_server.h"
#include "platform/telnet.h"

namespace {

namespace rfc2217 = prt::plat::rfc2217;
namespace telnet = prt::plat::telnet;

constexpr size_t kBound = 8192;

void check(bool ok) {
    if (!ok) std::abort();
}

// Echoes part of what the host writes, as a printer answering would, from inside the
// callback.
struct Device final : rfc2217::Device {
    rfc2217::ServerSession* session = nullptr;
    void on_data(std::span<const uint8_t> bytes) override {
        if (session != nullptr) session->send_data(bytes.first(bytes.size() / 2));
    }
    void on_line_settings(const rfc2217::ServerLineSettings& s) override {
        check(rfc2217::is_standard_baud(s.baud));
        check(s.data_bits >= 5 && s.data_bits <= 8);
        check(s.parity >= 1 && s.parity <= 5);
        check(s.stop_bits >= 1 && s.stop_bits <= 3);
    }
    void on_purge(uint8_t what) override { check(what >= 1 && what <= 3); }
};

// What the client sees.
struct Seen final : telnet::Sink {
    void on_data(std::span<const uint8_t>) override {}
    void on_option(uint8_t verb, uint8_t) override {
        check(verb == telnet::kWill || verb == telnet::kWont || verb == telnet::kDo ||
              verb == telnet::kDont);
    }
    void on_com_port(uint8_t code, std::span<const uint8_t>) override {
        check(code >= 100 && code <= 112);
    }
};

// Input: steps, each an operation byte and its operands (lengths are single bytes).
class Steps {
  public:
    Steps(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool more() const { return p_ < end_; }
    uint8_t byte() { return more() ? *p_++ : 0; }
    std::span<const uint8_t> bytes(size_t n) {
        n = std::min(n, static_cast<size_t>(end_ - p_));
        const std::span<const uint8_t> out(p_, n);
        p_ += n;
        return out;
    }

  private:
    const uint8_t* p_;
    const uint8_t* end_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Steps in(data, size);
    Device device;
    rfc2217::ServerSession session(device, kBound);
    device.session = &session;
    telnet::Decoder client;
    Seen seen;
    const auto read_some = [&](size_t most) {
        return session.drain([&](std::span<const uint8_t> b) -> long {
            const size_t n = std::min(most, b.size());
            check(b.size() <= kBound);
            client.feed(b.first(n), seen);
            return static_cast<long>(n);
        });
    };
    const auto reconnect = [&] {
        session.close();
        check(!session.has_output());
        client.reset();
        session.open();
        check(!session.overflowed());
    };

    session.open();
    while (in.more()) {
        switch (in.byte() % 8) {
            case 0:
            case 1:
            case 2:  // the client's next bytes
                session.feed(in.bytes(in.byte()));
                break;
            case 3:  // the client reads
                check(read_some(16u * in.byte()));
                break;
            case 4:  // the device sends
                session.send_data(in.bytes(4u * in.byte()));
                break;
            case 5: {
                const uint8_t lines = in.byte();
                session.set_modem(lines & 1, lines & 2);
                break;
            }
            case 6:
                session.send_break();
                break;
            case 7:  // the client goes and another comes
                reconnect();
                break;
        }
        if (session.overflowed()) {
            // The server drops such a client; the next one starts clean.
            check(!session.has_output());
            reconnect();
        }
    }
    check(read_some(1u << 20));
    check(!session.has_output());
    session.close();
    return 0;
}
