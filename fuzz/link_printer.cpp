#include "fuzz/link_printer.h"

#include <cstring>
#include <span>

namespace prt::fuzz {

namespace {

constexpr uint8_t kLeadIn[3] = {0x1B, 0x5B, 0x63};
constexpr uint8_t kCtlRoom = 0x40;
constexpr uint8_t kCtlSeq = 0x20;
constexpr uint8_t kCtlAnswer = 0x10;
constexpr uint8_t kAckControl = 0x81;
constexpr uint8_t kStatusControl = 0x82;
// The print unit's read command, sent as the only segment of a write.
constexpr uint8_t kPrintRead[8] = {0x1B, 0x5B, 0x63, 0x03, 0x00, 0x02, 0x17, 0x40};
// A block of REMS font records starts ESC [ F.
constexpr uint8_t kFontCommand[3] = {0x1B, 0x5B, 0x46};

struct CrcTable {
    uint16_t t[256];
    CrcTable() {
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i);
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : (c >> 1);
            t[i] = c;
        }
    }
};
const CrcTable kCrc;

}  // namespace

uint16_t frame_crc(const uint8_t* bytes, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i)
        crc = static_cast<uint16_t>((crc >> 8) ^ kCrc.t[(crc ^ bytes[i]) & 0xFF]);
    return static_cast<uint16_t>(~crc);
}

size_t build_frame(uint8_t* out, uint8_t unit, uint8_t control, const uint8_t* data, size_t n) {
    if (n > kMaxFrameData) n = kMaxFrameData;
    std::memcpy(out, kLeadIn, 3);
    out[3] = static_cast<uint8_t>((n + 4) & 0xFF);
    out[4] = static_cast<uint8_t>((n + 4) >> 8);
    out[5] = unit;
    out[6] = control;
    if (n > 0) std::memcpy(out + 7, data, n);
    const uint16_t crc = frame_crc(out, n + 7);
    out[n + 7] = static_cast<uint8_t>(crc & 0xFF);
    out[n + 8] = static_cast<uint8_t>(crc >> 8);
    return n + 9;
}

bool FrameCutter::next(HostFrame* f) {
    for (;;) {
        // A lead-in, or a partial one at the end.
        size_t i = pos_;
        for (; i < size_; ++i) {
            size_t k = 0;
            while (k < 3 && i + k < size_ && buf_[i + k] == kLeadIn[k]) ++k;
            if (k == 3 || i + k == size_) break;
        }
        pos_ = i;
        if (size_ - pos_ < 5) return false;
        const size_t len = buf_[pos_ + 3] | (static_cast<size_t>(buf_[pos_ + 4]) << 8);
        if (len < 4 || len > kMaxFrameData + 4) {
            ++pos_;
            continue;
        }
        const size_t total = len + 5;
        if (size_ - pos_ < total) return false;
        const uint8_t* raw = buf_.data() + pos_;
        const uint16_t crc = frame_crc(raw, total - 2);
        *f = HostFrame{raw, total, raw[5], raw[6],
                       raw[total - 2] == (crc & 0xFF) && raw[total - 1] == (crc >> 8)};
        pos_ += total;
        return true;
    }
}

void LinkPrinter::power_on(uint8_t model, uint8_t level, bool statuses_taken) {
    model_ = model;
    level_ = level;
    block_ = level >= 0x40 && level <= 0x4F;
    rts_ = false;
    dsr_ = false;
    tx_state_ = Tx::Idle;
    tx_size_ = tx_pos_ = 0;
    link_reset();
    if (statuses_taken) {
        for (Queue& q : queue_) q.head = q.count = 0;
    }
}

void LinkPrinter::announce_power() {
    line_->set_modem(true, dsr_);
}

// Sequence bits back to 0, nothing owed, the power-on statuses of both units queued.
void LinkPrinter::link_reset() {
    seq_ = 0;
    ans_ = 0;
    outstanding_ = false;
    for (Queue& q : queue_) q.head = q.count = 0;
    print_open_ = false;
    rems_fonts_open_ = false;
    queue(1, {0x80, 0x00, model_, 0x00, level_});
    queue(2, {0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x30, 0x00});
}

void LinkPrinter::queue(uint8_t unit, std::initializer_list<uint8_t> data) {
    Queue& q = queue_[unit];
    if (q.count == kQueue) return;
    Status& s = q.items[(q.head + q.count++) % kQueue];
    s.unit = unit;
    s.size = static_cast<uint8_t>(data.size());
    std::memcpy(s.data.data(), data.begin(), data.size());
}

void LinkPrinter::on_frame(const HostFrame& f) {
    if (!f.crc_ok) return;
    // A new frame ends whatever is left of an earlier answer.
    abort_tx();
    switch (f.kind()) {
        case 0:
            link_reset();
            break;
        case 1:
            handle_poll(f);
            break;
        default:
            handle_data(f);
            break;
    }
}

void LinkPrinter::handle_poll(const HostFrame& f) {
    const uint8_t unit = f.unit;
    if (outstanding_) {
        if ((f.control & kCtlAnswer) != ans_) {
            // The host did not get the status: it goes again, under its own unit.
            answer(outstanding_status_.unit, outstanding_status_.data.data(),
                   outstanding_status_.size, true);
            return;
        }
        outstanding_ = false;
        answer(unit, nullptr, 0, false);
        return;
    }
    if (unit >= 1 && unit <= 2 && queue_[unit].count > 0) {
        Queue& q = queue_[unit];
        outstanding_status_ = q.items[q.head];
        q.head = (q.head + 1) % kQueue;
        --q.count;
        seq_ ^= kCtlSeq;
        ans_ ^= kCtlAnswer;
        outstanding_ = true;
        answer(unit, outstanding_status_.data.data(), outstanding_status_.size, true);
        return;
    }
    answer(unit, nullptr, 0, false);
}

// Data frames: a status owed is taken as delivered when the frame carries its answer bit; a
// frame with the sequence bit of the last one is a repeat. A print write completes at its
// last frame (nothing takes time to print); a REMS command or font block completes with
// eight zero bytes (no stripe or MICR line to read).
void LinkPrinter::handle_data(const HostFrame& f) {
    if (outstanding_ && (f.control & kCtlAnswer) == ans_) outstanding_ = false;
    const uint8_t tag = f.control & kCtlSeq;
    if (tag == seq_) return;
    seq_ = tag;
    const bool last = f.kind() == 2;
    if (f.unit == 1) {
        const bool read = last && !print_open_ && f.data_size() == sizeof kPrintRead &&
                          std::memcmp(f.data(), kPrintRead, sizeof kPrintRead) == 0;
        print_open_ = !last;
        if (!read && print_sink_ != nullptr) {
            print_sink_->insert(print_sink_->end(), f.data(), f.data() + f.data_size());
        }
        if (!last) return;
        if (read && (model_ == 0xD0 || model_ == 0x1A)) {
            // A multi-part answer: the completion with the more-data bit, then the count
            // (nothing to read) and four bytes.
            queue(1, {0x00, 0x00, 0x01, 0x00, 0x00});
            queue(1, {0x00, 0x00, 0x00, 0x00, 0x00});
        } else {
            queue(1, {0x00, 0x00, 0x00, 0x00, 0x00});
        }
    } else if (f.unit == 2) {
        const bool fonts =
            rems_fonts_open_ || (f.data_size() >= sizeof kFontCommand &&
                                 std::memcmp(f.data(), kFontCommand, sizeof kFontCommand) == 0);
        if (fonts) {
            rems_fonts_open_ = !last;
            if (!last) return;
        }
        queue(2, {0, 0, 0, 0, 0, 0, 0, 0});
    }
}

void LinkPrinter::answer(uint8_t unit, const uint8_t* data, size_t n, bool is_status) {
    const uint8_t control =
        static_cast<uint8_t>((is_status ? kStatusControl : kAckControl) | kCtlRoom | seq_ | ans_);
    tx_size_ = build_frame(tx_.data(), unit, control, data, n);
    tx_pos_ = 0;
    set_dsr(true);
    if (rts_) {
        tx_pos_ = tx_size_;
        tx_state_ = Tx::Sent;
        send_tx(0, tx_size_);
    } else {
        tx_state_ = Tx::Ready;
    }
}

void LinkPrinter::on_rts(bool on) {
    const bool rising = on && !rts_;
    const bool falling = !on && rts_;
    rts_ = on;
    if (rising) {
        if (tx_state_ == Tx::Ready) {
            const size_t from = tx_pos_;
            tx_pos_ = block_ ? tx_size_ : tx_pos_ + 1;
            if (tx_pos_ == tx_size_) tx_state_ = Tx::Sent;
            send_tx(from, tx_pos_ - from);
        } else if (tx_state_ == Tx::Sent) {
            // One more rise after the last byte: the answer is released.
            set_dsr(false);
            tx_state_ = Tx::Idle;
        }
    } else if (falling && tx_state_ == Tx::Sent && block_) {
        set_dsr(false);
        tx_state_ = Tx::Idle;
    }
}

void LinkPrinter::on_break(bool on) {
    if (on) abort_tx();
}

void LinkPrinter::send_tx(size_t from, size_t n) {
    line_->send_data(std::span<const uint8_t>(tx_.data() + from, n));
}

void LinkPrinter::abort_tx() {
    tx_state_ = Tx::Idle;
    tx_size_ = tx_pos_ = 0;
    set_dsr(false);
}

void LinkPrinter::set_dsr(bool on) {
    if (dsr_ == on) return;
    dsr_ = on;
    line_->set_modem(true, dsr_);
}

}  // namespace prt::fuzz
