// The client's telnet decoder and option negotiator on any stream from a server.
//
// Checks, beyond "no crash": the decoder gives the same items however the stream is cut
// into reads; data escaped by escape_data() comes back as it was; a com-port command
// encoded by encode_com_port() decodes to its code and value; the negotiator never
// answers the same request twice in a row (no acknowledgement loops).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/telnet.h"

namespace {

namespace telnet = prt::plat::telnet;

void check(bool ok) {
    if (!ok) std::abort();
}

// Everything the decoder reported, as one comparable list: data bytes are merged into
// runs, because how a run is cut depends on where the reads end.
struct Events final : telnet::Sink {
    std::vector<std::vector<uint8_t>> items;
    bool last_was_data = false;

    void on_data(std::span<const uint8_t> bytes) override {
        check(!bytes.empty());
        if (!last_was_data) items.push_back({'D'});
        items.back().insert(items.back().end(), bytes.begin(), bytes.end());
        last_was_data = true;
    }
    void on_option(uint8_t verb, uint8_t option) override {
        check(verb == telnet::kWill || verb == telnet::kWont || verb == telnet::kDo ||
              verb == telnet::kDont);
        items.push_back({'O', verb, option});
        last_was_data = false;
    }
    void on_com_port(uint8_t code, std::span<const uint8_t> value) override {
        check(value.size() <= telnet::Decoder::kMaxValue);
        std::vector<uint8_t> item = {'C', code};
        item.insert(item.end(), value.begin(), value.end());
        items.push_back(std::move(item));
        last_was_data = false;
    }
};

// What the client does with the items: negotiation answers go back to the server.
struct Client final : telnet::Sink {
    telnet::Negotiator neg{std::span<const uint8_t>(kOptions)};
    static constexpr uint8_t kOptions[] = {telnet::kOptBinary, telnet::kOptSga,
                                           telnet::kOptComPort};
    void on_data(std::span<const uint8_t>) override {}
    void on_option(uint8_t verb, uint8_t option) override {
        uint8_t reply[3];
        const size_t n = neg.receive(verb, option, reply);
        check(n == 0 || n == 3);
        if (n == 3 && option < 64 &&
            (option == telnet::kOptBinary || option == telnet::kOptSga ||
             option == telnet::kOptComPort)) {
            // The same request again right away is an acknowledgement: never answered.
            uint8_t again[3];
            check(neg.receive(verb, option, again) == 0);
        }
    }
    void on_com_port(uint8_t, std::span<const uint8_t>) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Input: a byte that decides where the stream is cut into reads, then the stream.
    if (size == 0) return 0;
    const uint8_t cut_seed = data[0];
    const std::vector<uint8_t> stream(data + 1, data + size);

    // Whole, byte by byte, and in pieces of varying length.
    Events whole, single, pieces;
    telnet::Decoder d1, d2, d3;
    d1.feed(stream, whole);
    for (const uint8_t b : stream) d2.feed(std::span<const uint8_t>(&b, 1), single);
    size_t at = 0;
    uint32_t cut = cut_seed;
    while (at < stream.size()) {
        cut = cut * 1103515245u + 12345u;
        const size_t n = std::min<size_t>(stream.size() - at, 1 + (cut >> 16) % 17);
        d3.feed(std::span<const uint8_t>(stream).subspan(at, n), pieces);
        at += n;
    }
    check(whole.items == single.items);
    check(whole.items == pieces.items);

    Client client;
    telnet::Decoder d4;
    d4.feed(stream, client);

    // Escaped data decodes to itself.
    std::vector<uint8_t> enc(2 * stream.size());
    enc.resize(telnet::escape_data(stream, enc.data()));
    Events back;
    telnet::Decoder d5;
    d5.feed(enc, back);
    if (stream.empty()) {
        check(back.items.empty());
    } else {
        check(back.items.size() == 1 && back.items[0].size() == stream.size() + 1 &&
              std::memcmp(back.items[0].data() + 1, stream.data(), stream.size()) == 0);
    }

    // A com-port command with a value that fits decodes to itself.
    const uint8_t code = static_cast<uint8_t>(cut_seed % 113);
    const size_t n = std::min(stream.size(), telnet::Decoder::kMaxValue);
    std::vector<uint8_t> cmd(telnet::subneg_max_size(n));
    cmd.resize(
        telnet::encode_com_port(code, std::span<const uint8_t>(stream.data(), n), cmd.data()));
    Events one;
    telnet::Decoder d6;
    d6.feed(cmd, one);
    check(one.items.size() == 1 && one.items[0].size() == n + 2 && one.items[0][1] == code &&
          std::equal(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n),
                     one.items[0].begin() + 2));
    return 0;
}
