// A printer's side of the link in its plainest correct form, for the fuzz targets that need
// a peer answering as a printer does at the cost of a few hundred instructions a frame.
// It keeps what the driver can see of the emulated printer (emulator/printer.h) with its
// default settings: the sequence and answer bits, the power-on statuses after a link reset,
// statuses repeated until acknowledged, write and REMS completions, room always reported,
// and the read handshake (an answer byte by byte or as a block at RTS, DSR while it is
// ready). What the emulated printer adds (records, scripted faults, wire time, a print
// mechanism with pages and code pages) is left out, and so is every allocation: frames,
// queues and the answer under way live in fixed arrays (only a print sink, the caller's,
// grows).
//
// Not thread-safe: the driver and the printer run on one thread, through the in-memory
// port (mem_port.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "fuzz/mem_port.h"

namespace prt::fuzz {

// Link frames as both sides build them: 1B 5B 63, 16-bit length, unit, control, data,
// CRC-16/X-25 (low byte first).
constexpr size_t kMaxFrameData = 256;
constexpr size_t kMaxFrame = kMaxFrameData + 9;
uint16_t frame_crc(const uint8_t* bytes, size_t n);
// Builds a frame around `n` (at most kMaxFrameData) bytes of `data` into `out`; its size.
size_t build_frame(uint8_t* out, uint8_t unit, uint8_t control, const uint8_t* data, size_t n);

// A frame of the host, as cut from its bytes; `raw` points into the cutter's buffer and
// lasts until the next feed.
struct HostFrame {
    const uint8_t* raw = nullptr;
    size_t size = 0;
    uint8_t unit = 0;
    uint8_t control = 0;
    bool crc_ok = false;
    const uint8_t* data() const { return raw + 7; }
    size_t data_size() const { return size - 9; }
    uint8_t kind() const { return control & 0x03; }  // 0 link reset, 1 poll, 2/3 data
};

// Cuts the host's byte stream into frames as the emulated printer does: bytes before a
// lead-in are skipped, a length outside 4..260 (256 data bytes) drops the lead-in, a bad
// CRC still makes a frame (crc_ok false).
class FrameCutter {
  public:
    // Calls `take(const HostFrame&)` for each whole frame in what has come so far.
    template <class Take>
    void feed(const uint8_t* bytes, size_t n, Take&& take);
    void reset() { size_ = 0; }

  private:
    bool next(HostFrame* f);
    std::array<uint8_t, kMaxFrame * 2> buf_{};
    size_t size_ = 0;
    size_t pos_ = 0;
};

class LinkPrinter {
  public:
    explicit LinkPrinter(MemLine* line = nullptr) : line_(line) {}
    void attach(MemLine* line) { line_ = line; }

    // A printer just switched on, with this print-unit model and level: the power-on
    // statuses queued (none when `statuses_taken`: the host has had them), nothing under
    // way. The level picks the handshake as the emulated printer's does (a block for
    // 0x40..0x4F, else byte by byte).
    void power_on(uint8_t model, uint8_t level, bool statuses_taken = false);
    // Where the data the print unit takes goes (the data frames it takes, in order, without
    // the read command); none by default.
    void set_print_sink(std::vector<uint8_t>* sink) { print_sink_ = sink; }
    // CTS on and DSR as it is.
    void announce_power();

    void on_frame(const HostFrame& f);
    void on_rts(bool on);
    void on_break(bool on);

  private:
    struct Status {
        uint8_t unit = 0;
        uint8_t size = 0;
        std::array<uint8_t, 8> data{};
    };
    // Statuses of one unit waiting to be polled for; more than this many are dropped.
    static constexpr size_t kQueue = 8;
    struct Queue {
        std::array<Status, kQueue> items{};
        size_t head = 0;
        size_t count = 0;
    };

    void link_reset();
    void queue(uint8_t unit, std::initializer_list<uint8_t> data);
    void handle_poll(const HostFrame& f);
    void handle_data(const HostFrame& f);
    void answer(uint8_t unit, const uint8_t* data, size_t n, bool is_status);
    void send_tx(size_t from, size_t n);
    void abort_tx();
    void set_dsr(bool on);

    enum class Tx : uint8_t { Idle, Ready, Sent };

    MemLine* line_;
    std::vector<uint8_t>* print_sink_ = nullptr;
    uint8_t model_ = 0x1C;
    uint8_t level_ = 0x30;
    bool block_ = false;
    uint8_t seq_ = 0;
    uint8_t ans_ = 0;
    bool outstanding_ = false;
    Status outstanding_status_;
    std::array<Queue, 3> queue_{};
    bool print_open_ = false;  // a print write whose last frame has not come
    bool rems_fonts_open_ = false;
    bool rts_ = false;
    bool dsr_ = false;
    std::array<uint8_t, kMaxFrame> tx_{};
    size_t tx_size_ = 0;
    size_t tx_pos_ = 0;
    Tx tx_state_ = Tx::Idle;
};

template <class Take>
void FrameCutter::feed(const uint8_t* bytes, size_t n, Take&& take) {
    while (n > 0) {
        const size_t room = buf_.size() - size_;
        const size_t k = n < room ? n : room;
        for (size_t i = 0; i < k; ++i) buf_[size_ + i] = bytes[i];
        size_ += k;
        bytes += k;
        n -= k;
        pos_ = 0;
        HostFrame f;
        while (next(&f)) take(f);
        // What is left starts at pos_: a partial frame, or a partial lead-in.
        for (size_t i = pos_; i < size_; ++i) buf_[i - pos_] = buf_[i];
        size_ -= pos_;
    }
}

}  // namespace prt::fuzz
