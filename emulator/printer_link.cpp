// The printer's side of the link: the Device callbacks, frames and their sequence bits,
// polls and answers, the modem-line handshake and the time frames take on the wire.
#include <algorithm>
#include <chrono>
#include <thread>

#include "emulator/printer.h"

namespace prt::emu {
namespace {

constexpr uint8_t kAckControl = 0x81;
constexpr uint8_t kStatusControl = 0x82;

}  // namespace

// ---- Device side ----------------------------------------------------------------------

void Printer::on_connect() {
    std::lock_guard lk(mu_);
    rts_ = false;
    host_.dtr = false;
    host_.rts = false;
    host_.events.clear();
    parser_.reset();
    abort_tx_locked();
    host_busy_until_us_ = 0;
    record_locked(false, {}, "connect");
    changed_locked();
}

void Printer::on_disconnect() {
    std::lock_guard lk(mu_);
    rts_ = false;
    host_.dtr = false;
    host_.rts = false;
    parser_.reset();
    abort_tx_locked();
    host_busy_until_us_ = 0;
    record_locked(false, {}, "disconnect");
    changed_locked();
}

void Printer::on_data(std::span<const uint8_t> bytes) {
    Lock lk(mu_);
    std::vector<Frame> frames;
    parser_.feed(bytes, frames);
    for (const Frame& f : frames) handle_frame_locked(lk, f);
    changed_locked();
}

void Printer::on_rts(bool on) {
    Lock lk(mu_);
    const bool rising = on && !rts_;
    const bool falling = !on && rts_;
    rts_ = on;
    host_.rts = on;
    ++host_.rts_commands;
    if (rising) ++host_.rts_rises;
    host_event_locked(on ? "rts on" : "rts off");
    if (rising) {
        if (tx_state_ == TxState::Ready) {
            // The state moves on before the bytes go: sending may wait without the lock.
            const size_t from = tx_pos_;
            tx_pos_ = tx_mode_ == Handshake::BytePaced ? tx_pos_ + 1 : tx_.size();
            if (tx_pos_ == tx_.size()) tx_state_ = TxState::Sent;
            send_tx_locked(lk, from, tx_pos_ - from);
        } else if (tx_state_ == TxState::Sent) {
            // The host raises RTS once more after the last byte: the answer is released.
            release_answer_locked();
        }
    } else if (falling && tx_state_ == TxState::Sent && tx_mode_ != Handshake::BytePaced) {
        release_answer_locked();
    }
    changed_locked();
}

void Printer::release_answer_locked() {
    if (!tx_hold_dsr_) set_dsr_locked(false);
    tx_state_ = TxState::Idle;
}

void Printer::on_dtr(bool on) {
    std::lock_guard lk(mu_);
    ++host_.dtr_commands;
    host_event_locked(on ? "dtr on" : "dtr off");
    host_.dtr = on;
    changed_locked();
}

void Printer::on_break(bool on) {
    std::lock_guard lk(mu_);
    if (!on) return;
    ++counters_.breaks_received;
    parser_.reset();
    abort_tx_locked();
    record_locked(false, {}, "break");
    changed_locked();
}

void Printer::on_line_settings(const plat::rfc2217::ServerLineSettings& s) {
    std::lock_guard lk(mu_);
    const HostLine was = host_;
    host_.baud = s.baud ? s.baud : 9600;
    host_.data_bits = s.data_bits;
    host_.parity = s.parity;
    host_.stop_bits = s.stop_bits;
    ++host_.settings_changes;
    if (host_.baud != was.baud) host_event_locked("baud " + std::to_string(host_.baud));
    if (host_.data_bits != was.data_bits) host_event_locked("data " + std::to_string(s.data_bits));
    if (host_.parity != was.parity) host_event_locked("parity " + std::to_string(s.parity));
    if (host_.stop_bits != was.stop_bits) host_event_locked("stop " + std::to_string(s.stop_bits));
    changed_locked();
}

void Printer::host_event_locked(std::string event) {
    if (host_.events.size() < kHostLineEvents) host_.events.push_back(std::move(event));
}

void Printer::announce_power() {
    std::lock_guard lk(mu_);
    line_.set_modem(powered_, dsr_);
}

// ---- Frames ----------------------------------------------------------------------------

void Printer::handle_frame_locked(Lock& lk, const Frame& f) {
    if (cfg_.wire_timing) {
        // Whatever the frame is, the host's line carried it after what it carried before.
        host_busy_until_us_ =
            std::max(now_us(), host_busy_until_us_) + wire_time_us_locked(f.raw.size());
    }
    std::string text = describe_host_frame(f);
    if (!powered_) {
        ++counters_.bad_frames;
        record_locked(false, f.raw, text + " (power off)");
        return;
    }
    record_locked(false, f.raw, text);
    if (!f.crc_ok) {
        ++counters_.bad_frames;
        return;
    }
    // A new frame ends whatever is left of an earlier answer.
    abort_tx_locked();
    switch (f.kind()) {
        case FrameKind::LinkReset:
            link_reset_locked(true);
            break;
        case FrameKind::Poll:
            handle_poll_locked(lk, f);
            break;
        case FrameKind::LastData:
        case FrameKind::MoreData:
            handle_data_locked(f);
            break;
    }
}

void Printer::link_reset_locked(bool from_host) {
    if (from_host) ++counters_.link_resets;
    seq_ = 0;
    ans_ = 0;
    outstanding_ = false;
    for (auto& q : queue_) q.clear();
    parser_.reset();
    reset_units_locked();
}

void Printer::handle_poll_locked(Lock& lk, const Frame& f) {
    const uint8_t unit = f.unit;
    if (unit < counters_.polls.size()) ++counters_.polls[unit];

    // The answer is decided once the poll has crossed the line (and the reply delay passed).
    const uint64_t ready =
        (cfg_.wire_timing ? host_busy_until_us_ : now_us()) + cfg_.reply_delay_ms * 1000ull;
    if (!wait_until_locked(lk, ready)) {
        record_locked(false, {}, "no answer: the power changed while the poll arrived");
        return;
    }
    update_printing_locked();

    const uint8_t echo = f.control & kCtlAnswer;
    if (outstanding_ && echo != ans_ && outstanding_status_.unit != unit) {
        // The host did not get a status of the other unit and now polls this one: a unit
        // answers with its own statuses only. The other unit's status goes back to the head
        // of its queue as never sent, with the sequence and answer bits it took, and comes
        // again at that unit's next poll.
        seq_ ^= kCtlSeq;
        ans_ ^= kCtlAnswer;
        outstanding_ = false;
        const uint8_t other = outstanding_status_.unit;
        if (other <= 2) queue_[other].push_front(std::move(outstanding_status_));
        record_locked(false, {}, "status of unit " + std::to_string(other) + " kept for its own poll");
    }
    if (outstanding_) {
        if (echo != ans_) {
            // The host did not get the status: it polls with the old answer bit. The status
            // goes again as it was.
            answer_locked(lk, outstanding_status_.unit, outstanding_status_.data, true);
            return;
        }
        outstanding_ = false;
        ++counters_.statuses_delivered;
        // Lost answers start here; answer_locked takes them from the lose counter.
        f_lose_ += f_lose_ack_;
        f_lose_ack_ = 0;
        if (f_double_ > 0) {
            --f_double_;
            Status s{unit, unit == 2 ? std::vector<uint8_t>(8, 0) : std::vector<uint8_t>(5, 0)};
            if (unit <= 2 && !queue_[unit].empty()) {
                s = std::move(queue_[unit].front());
                queue_[unit].pop_front();
            }
            seq_ ^= kCtlSeq;
            ans_ ^= kCtlAnswer;
            outstanding_ = true;
            outstanding_status_ = s;
            answer_locked(lk, unit, s.data, true);
            return;
        }
        // The poll that acknowledges a status always gets a plain acknowledgement.
        answer_locked(lk, unit, {}, false);
        return;
    }
    if (unit >= 1 && unit <= 2 && !queue_[unit].empty()) {
        outstanding_status_ = std::move(queue_[unit].front());
        queue_[unit].pop_front();
        seq_ ^= kCtlSeq;
        ans_ ^= kCtlAnswer;
        outstanding_ = true;
        answer_locked(lk, unit, outstanding_status_.data, true);
        return;
    }
    answer_locked(lk, unit, {}, false);
}

void Printer::handle_data_locked(const Frame& f) {
    if (outstanding_ && (f.control & kCtlAnswer) == ans_) {
        outstanding_ = false;
        ++counters_.statuses_delivered;
    }
    bool drop = false;
    if (f_drop_ > 0) {
        --f_drop_;
        drop = true;
    } else if (random_hit_locked()) {
        drop = true;
    }
    if (drop) {
        ++counters_.data_dropped;
        record_locked(false, {}, "data frame dropped (fault)");
        return;
    }
    const uint8_t tag = f.control & kCtlSeq;
    if (tag == seq_) {
        ++counters_.data_repeats;
        record_locked(false, {}, "data frame is a repeat, dropped");
        return;
    }
    seq_ = tag;
    ++counters_.data_taken;
    if (f.unit == 1) {
        take_print_data_locked(f.data, f.kind() == FrameKind::LastData);
    } else if (f.unit == 2 && has_rems_locked()) {
        handle_rems_data_locked(f.data, f.kind() == FrameKind::LastData);
    }
}

// ---- Answers ---------------------------------------------------------------------------

void Printer::answer_locked(Lock& lk, uint8_t unit, std::vector<uint8_t> data, bool is_status) {
    ++counters_.answers;
    if (is_status) ++counters_.statuses_sent;
    // Pictures waiting to be drawn fill the printer as print data would.
    bool room = cfg_.buffer_size >= buffered_ + kMaxHostData && !pictures_full_locked();
    if (f_busy_ > 0) {
        --f_busy_;
        room = false;
    }
    uint8_t control = static_cast<uint8_t>((is_status ? kStatusControl : kAckControl) |
                                           (room ? kCtlRoom : 0) | seq_ | ans_);
    bool lose = false, bad_crc = false, brk = false;
    if (f_lose_ > 0) {
        --f_lose_;
        lose = true;
    } else if (f_break_ > 0) {
        --f_break_;
        brk = true;
    } else if (f_crc_ > 0) {
        --f_crc_;
        bad_crc = true;
    } else if (f_seq_ > 0) {
        --f_seq_;
        control ^= kCtlSeq;
    } else if (random_hit_locked()) {
        switch (rng_() % 4) {
            case 0:
                lose = true;
                break;
            case 1:
                brk = true;
                break;
            case 2:
                bad_crc = true;
                break;
            default:
                control ^= kCtlSeq;
                break;
        }
    }
    std::vector<uint8_t> frame = build_frame(unit, control, data);
    if (bad_crc) frame[frame.size() - 1] ^= 0xFF;
    std::string text = describe_answer(frame);
    if (lose) {
        record_locked(true, std::move(frame), text + " (lost)");
        return;
    }
    if (brk) {
        record_locked(true, std::move(frame), text + " (break instead)");
        ++counters_.breaks_sent;
        line_.send_break();
        return;
    }
    tx_hold_dsr_ = f_hold_dsr_ > 0;
    if (tx_hold_dsr_) {
        --f_hold_dsr_;
        text += " (DSR held)";
    }
    record_locked(true, frame, text);
    tx_ = std::move(frame);
    tx_pos_ = 0;
    tx_mode_ = mode_locked();
    set_dsr_locked(true);
    if (rts_ || tx_mode_ == Handshake::None) {
        tx_pos_ = tx_.size();
        tx_state_ = TxState::Sent;
        send_tx_locked(lk, 0, tx_.size());
    } else {
        tx_state_ = TxState::Ready;
    }
}

// Bytes [from, from + n) of the answer under way. With wire timing they first take their
// time on the line, waited without the lock; an answer aborted meanwhile (power change)
// sends nothing.
void Printer::send_tx_locked(Lock& lk, size_t from, size_t n) {
    if (cfg_.wire_timing && !wait_until_locked(lk, now_us() + wire_time_us_locked(n))) return;
    line_.send(std::span<const uint8_t>(tx_).subspan(from, n));
}

// Sleeps until `until_us` without the lock. False when an answer was aborted meanwhile:
// only the power calls can do that from another thread, since the callbacks that abort
// run on the thread that waits here.
bool Printer::wait_until_locked(Lock& lk, uint64_t until_us) {
    const uint64_t epoch = tx_epoch_;
    uint64_t now = now_us();
    if (now >= until_us) return true;
    changed_locked();  // let waiters see what happened before the pause
    while (now < until_us) {
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(until_us - now));
        lk.lock();
        now = now_us();
    }
    return epoch == tx_epoch_;
}

void Printer::abort_tx_locked() {
    ++tx_epoch_;
    tx_state_ = TxState::Idle;
    tx_hold_dsr_ = false;
    tx_.clear();
    tx_pos_ = 0;
    set_dsr_locked(false);
}

void Printer::set_dsr_locked(bool on) {
    if (dsr_ == on) return;
    dsr_ = on;
    line_.set_modem(powered_, dsr_);
}

Handshake Printer::mode_locked() const {
    if (cfg_.handshake != Handshake::Auto) return cfg_.handshake;
    return (cfg_.level >= 0x40 && cfg_.level <= 0x4F) ? Handshake::Block : Handshake::BytePaced;
}

// Start bit, 8 data bits and the stop bits, rounded up so that waits are never short.
uint64_t Printer::wire_time_us_locked(size_t bytes) const {
    const uint64_t bits = bytes * (host_.stop_bits == 1 ? 10u : 11u);
    return (bits * 1000000u + host_.baud - 1) / host_.baud;
}

}  // namespace prt::emu
