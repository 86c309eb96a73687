// An emulated printer driven in-process: data frames built as the driver builds them go
// straight to its Device side, answers go nowhere. And the command data of code pages and
// fonts, built by hand from the documented layouts (print_stream.h), for the tests to send.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "emulator/frame.h"
#include "emulator/printer.h"

namespace prt::emu::test {

using Bytes = std::vector<uint8_t>;

class NullLine : public Line {
  public:
    void send(std::span<const uint8_t>) override {}
    void set_modem(bool, bool) override {}
    void send_break() override {}
};

class Bench {
  public:
    explicit Bench(Config cfg = {}) : printer(std::move(cfg), line) {}

    // One write to a unit: segments of 256 bytes, each a data frame with the next sequence
    // bit, the last one marked last.
    void write(uint8_t unit, std::span<const uint8_t> data) {
        size_t at = 0;
        do {
            const size_t n = std::min(data.size() - at, kMaxHostData);
            const bool last = at + n == data.size();
            tag_ ^= kCtlSeq;
            printer.on_data(build_frame(unit, static_cast<uint8_t>((last ? 0xCE : 0xCF) | tag_),
                                        data.subspan(at, n)));
            at += n;
        } while (at < data.size());
    }
    void print(std::span<const uint8_t> data) { write(1, data); }
    void print(const std::string& s) {
        write(1, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    }
    // Power off and on: the printer starts its sequence bits again.
    void power_cycle() {
        printer.power_off();
        printer.power_on();
        restart_link();
    }
    // After a reset of the printer's link bits made some other way.
    void restart_link() { tag_ = 0; }

    NullLine line;
    Printer printer;

  private:
    uint8_t tag_ = 0;
};

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ESC 6, ESC I m, ESC [ I 08 00, six 00, page high, page low.
inline Bytes long_select(uint16_t page, uint8_t mode_code = 0) {
    return {0x1B,
            0x36,
            0x1B,
            0x49,
            mode_code,
            0x1B,
            0x5B,
            0x49,
            0x08,
            0x00,
            0,
            0,
            0,
            0,
            0,
            0,
            static_cast<uint8_t>(page >> 8),
            static_cast<uint8_t>(page & 0xFF)};
}
inline Bytes default_select() {
    return {0x1B, 0x49, 0x00, 0x1B, 0x5B, 0x49, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0x01, 0xB5};
}
inline Bytes short_select(uint8_t n) {
    return {0x1B, 0x49, n};
}
// ESC [ T with the head and the characters from `first` on.
inline Bytes definition(uint16_t page, const std::string& name, uint8_t first,
                        const std::vector<char32_t>& chars, uint8_t flags) {
    Bytes d{static_cast<uint8_t>(page >> 8), static_cast<uint8_t>(page & 0xFF)};
    std::string n = name;
    n.resize(12, ' ');
    d.insert(d.end(), n.begin(), n.end());
    d.push_back(first);
    d.push_back(static_cast<uint8_t>(chars.size()));
    d.push_back(2);
    d.push_back(flags);
    for (char32_t c : chars) {
        d.push_back(static_cast<uint8_t>(c >> 8));
        d.push_back(static_cast<uint8_t>(c & 0xFF));
    }
    Bytes out{0x1B, 0x5B, 0x54, static_cast<uint8_t>(d.size() & 0xFF),
              static_cast<uint8_t>(d.size() >> 8)};
    out.insert(out.end(), d.begin(), d.end());
    return out;
}
// ESC [ F with font id, first character, level, width and `glyphs` glyphs of a pattern.
inline Bytes font_record(uint8_t font, uint8_t first, uint8_t level, uint8_t width, size_t glyphs) {
    Bytes d{font, first, level, width};
    for (size_t i = 0; i < glyphs * width; ++i) d.push_back(static_cast<uint8_t>(0x80 | i));
    Bytes out{0x1B, 0x5B, 0x46, static_cast<uint8_t>(d.size() & 0xFF),
              static_cast<uint8_t>(d.size() >> 8)};
    out.insert(out.end(), d.begin(), d.end());
    return out;
}

inline std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | c >> 6);
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | c >> 12);
        s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | c >> 18);
        s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

}  // namespace prt::emu::test
