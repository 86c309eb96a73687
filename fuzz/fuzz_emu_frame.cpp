// The emulated printer's frame parser on any byte stream from a host.
//
// Checks, beyond "no crash": the same frames however the stream is cut; each frame is
// what it says (lead-in, length, CRC flag matching the bytes); its descriptions build;
// a frame built by build_frame() comes back whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "emulator/frame.h"

namespace {

namespace emu = prt::emu;

void check(bool ok) {
    if (!ok) std::abort();
}

struct Cut {
    std::vector<emu::Frame> frames;
    size_t skipped = 0;
};

bool same(const std::vector<emu::Frame>& a, const std::vector<emu::Frame>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].raw != b[i].raw || a[i].data != b[i].data || a[i].unit != b[i].unit ||
            a[i].control != b[i].control || a[i].crc_ok != b[i].crc_ok) {
            return false;
        }
    }
    return true;
}

void check_frame(const emu::Frame& f, bool describe) {
    const auto& r = f.raw;
    check(r.size() >= 9 && r[0] == 0x1B && r[1] == 0x5B && r[2] == 0x63);
    const size_t length = r[3] | (r[4] << 8);
    check(r.size() == 5 + length);
    check(f.unit == r[5] && f.control == r[6]);
    check(f.data.size() == length - 4);
    check(f.data.size() <= emu::kMaxHostData);
    const uint16_t crc = emu::crc16_x25(std::span<const uint8_t>(r).first(r.size() - 2));
    check(f.crc_ok == (r[r.size() - 2] == (crc & 0xFF) && r[r.size() - 1] == (crc >> 8)));
    if (describe) {
        (void)emu::describe_host_frame(f);
        (void)emu::describe_answer(r);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Input: four bytes that decide where the stream is cut (and the unit and control byte
    // of the built frame), then the stream.
    if (size < 4) return 0;
    const uint32_t seed = data[0] | (data[1] << 8) | (data[2] << 16) | (uint32_t{data[3]} << 24);
    const std::vector<uint8_t> stream(data + 4, data + size);

    Cut whole, pieces;
    emu::FrameParser p1, p2;
    whole.skipped = p1.feed(stream, whole.frames);
    size_t at = 0;
    uint32_t cut = seed;
    while (at < stream.size()) {
        cut = cut * 1103515245u + 12345u;
        const size_t n = std::min<size_t>(stream.size() - at, 1 + (cut >> 16) % 40);
        pieces.skipped += p2.feed(std::span<const uint8_t>(stream).subspan(at, n), pieces.frames);
        at += n;
    }
    check(same(whole.frames, pieces.frames));
    check(whole.skipped == pieces.skipped);
    check(p1.partial() == p2.partial());
    for (size_t i = 0; i < whole.frames.size(); ++i) {
        // The descriptions are the same code for every frame: those of the first eight and
        // the last are built, which keeps a stream of hundreds of frames quick.
        check_frame(whole.frames[i], i < 8 || i + 1 == whole.frames.size());
    }
    // Any bytes as an answer, as many as the longest frame: the descriptions do the same
    // for every byte after those, and a hex view of the whole stream cost more than the
    // rest of a run.
    const auto head =
        std::span<const uint8_t>(stream).first(std::min(stream.size(), emu::kMaxHostData + 9));
    (void)emu::describe_answer(head);
    (void)emu::hex(head);

    // The stream's own bytes as the data of a frame, which must come back whole.
    const size_t n = std::min(stream.size(), emu::kMaxHostData);
    const auto built = emu::build_frame(static_cast<uint8_t>(seed), static_cast<uint8_t>(seed >> 8),
                                        std::span<const uint8_t>(stream.data(), n));
    emu::FrameParser p3;
    std::vector<emu::Frame> back;
    check(p3.feed(built, back) == 0);
    check(back.size() == 1 && back[0].crc_ok && back[0].raw == built &&
          back[0].data == std::vector<uint8_t>(stream.begin(), stream.begin() + n));
    return 0;
}
