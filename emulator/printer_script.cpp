// The printer's script: power, events, raw statuses, faults, the completion script and the
// settings a test or the prtsim command loop changes while the printer runs.
#include <algorithm>
#include <chrono>

#include "emulator/printer.h"

namespace prt::emu {

// Any transmit in progress is aborted before power drops. The pending clerk sheet is cancelled and
// the parser is reset, so nothing half-received survives to the next power on.
void Printer::power_off() {
    std::lock_guard lk(mu_);
    abort_tx_locked();
    powered_ = false;
    clerk_due_us_.reset();
    parser_.reset();
    line_.set_modem(false, false);
    record_locked(true, {}, "power off");
    changed_locked();
}

// powered_ is set before schedule_clerk_locked, which returns early while the printer is off. The
// clerk is scheduled after the link reset, so a sheet comes clerk_ms after power on when none is
// in.
void Printer::power_on() {
    std::lock_guard lk(mu_);
    abort_tx_locked();
    powered_ = true;
    line_.set_modem(true, dsr_);
    link_reset_locked(false);
    record_locked(true, {}, "power on");
    schedule_clerk_locked();
    changed_locked();
}

// Takes mu_ for the body and calls changed_locked while still holding it. The do/while(0) lets a
// call stand as one statement before a semicolon. Commas in the body must sit inside parentheses,
// or the preprocessor splits the argument.
#define PRT_EMU_LOCKED(body)     \
    do {                         \
        std::lock_guard lk(mu_); \
        body;                    \
        changed_locked();        \
    } while (0)

// Queues a print-unit status whose d0 is 0x08, the sheet-in bit that clerk_loop also sends.
void Printer::insert_document() {
    PRT_EMU_LOCKED(document_in_ = true; queue_locked(1, {0x08, 0, 0, 0, 0}));
}
// Does the same as no_document: the sheet is out, d0 0x40 is queued, the page ends, and the clerk
// schedules the next sheet.
void Printer::remove_document() {
    PRT_EMU_LOCKED(document_in_ = false; queue_locked(1, {0x40, 0, 0, 0, 0});
                   print_stream_.end_page(); schedule_clerk_locked());
}
void Printer::end_of_document() {
    PRT_EMU_LOCKED(queue_locked(1, {0x02, 0, 0, 0, 0}));
}
void Printer::no_document() {
    PRT_EMU_LOCKED(document_in_ = false; queue_locked(1, {0x40, 0, 0, 0, 0});
                   print_stream_.end_page(); schedule_clerk_locked());
}

// ---- The clerk -------------------------------------------------------------------------

void Printer::set_clerk(uint32_t ms) {
    // Any pending sheet is cancelled so the new interval counts from now. The clerk thread starts
    // only once, on the first nonzero interval, and keeps running after a later 0. With 0 nothing
    // is scheduled, and clerk_loop skips any sheet that is due.
    std::lock_guard lk(mu_);
    cfg_.clerk_ms = ms;
    clerk_due_us_.reset();
    if (ms != 0 && !clerk_.joinable()) clerk_ = std::thread([this] { clerk_loop(); });
    schedule_clerk_locked();
    changed_locked();
}

// A sheet is due `clerk_ms` from now when the clerk works, the printer is on and has none.
void Printer::schedule_clerk_locked() {
    // For example, clerk_ms 500 makes the sheet due at now + 500000 µs. The notify wakes
    // clerk_loop so it recomputes its wait.
    if (cfg_.clerk_ms == 0 || document_in_ || !powered_) return;
    clerk_due_us_ = now_us() + uint64_t{cfg_.clerk_ms} * 1000;
    cv_.notify_all();
}

// The clerk's thread: sleeps until a sheet is due, then puts it in.
void Printer::clerk_loop() {
    Lock lk(mu_);
    while (!stopping_) {
        if (!clerk_due_us_) {
            cv_.wait(lk);
            continue;
        }
        const uint64_t now = now_us();
        // wait_for can return early on a notify or spuriously, so the loop goes round and checks
        // the due time again.
        if (now < *clerk_due_us_) {
            cv_.wait_for(lk, std::chrono::microseconds(*clerk_due_us_ - now));
            continue;
        }
        clerk_due_us_.reset();
        // These conditions are checked again because they may have changed during the wait, for
        // example a hand-inserted sheet or power off.
        if (cfg_.clerk_ms == 0 || document_in_ || !powered_) continue;
        document_in_ = true;
        queue_locked(1, {0x08, 0, 0, 0, 0});
        record_locked(true, {}, "clerk: sheet inserted");
        changed_locked();
    }
}

// Each key sets a single bit in one of the first three bytes of a five-byte print-unit status.
void Printer::key(Key k) {
    std::array<uint8_t, 5> d{};
    switch (k) {
        case Key::Stop:
            d[0] = 0x01;
            break;
        case Key::Start1:
            d[0] = 0x20;
            break;
        case Key::Start2:
            d[0] = 0x10;
            break;
        case Key::Multiuser:
            d[1] = 0x40;
            break;
        case Key::Mf1:
            d[2] = 0x08;
            break;
        case Key::Mf2:
            d[2] = 0x04;
            break;
        case Key::Mf3:
            d[2] = 0x02;
            break;
    }
    queue_print_status(d);
}

void Printer::queue_print_status(std::array<uint8_t, 5> d) {
    PRT_EMU_LOCKED(queue_locked(1, std::vector<uint8_t>(d.begin(), d.end())));
}

// A REMS status has eight bytes: two zero bytes, the five given, then a zero, queued on unit 2.
// For example, rems_exception queues 00 00 00 01 00 00 00 00.
void Printer::queue_rems_status(std::array<uint8_t, 5> q) {
    std::vector<uint8_t> data{0, 0};
    data.insert(data.end(), q.begin(), q.end());
    data.push_back(0);
    PRT_EMU_LOCKED(queue_locked(2, std::move(data)));
}

void Printer::print_error(uint8_t d1) {
    queue_print_status({0, d1, 0, 0, 0});
}
void Printer::print_exception() {
    queue_print_status({0, 0x20, 0, 0, 0});
}
void Printer::print_status_available() {
    queue_print_status({0, 0, 0x10, 0, 0});
}
void Printer::rems_error(uint8_t q3) {
    queue_rems_status({0, q3, 0, 0, 0});
}
void Printer::rems_exception() {
    queue_rems_status({0, 0x01, 0, 0, 0});
}
void Printer::rems_status_available() {
    queue_rems_status({0x01, 0, 0, 0, 0});
}

void Printer::set_stripe(std::vector<uint8_t> data) {
    PRT_EMU_LOCKED(stripe_ = std::move(data));
}
void Printer::add_micr_line(const std::string& line) {
    PRT_EMU_LOCKED(micr_.push_back(line));
}
void Printer::set_print_read_data(std::vector<uint8_t> data) {
    PRT_EMU_LOCKED(print_read_data_ = std::move(data));
}

// Each fault call adds n to its counter, so repeated calls accumulate until clear_faults zeroes
// them all.
void Printer::fault_lose_answer(uint32_t n) {
    PRT_EMU_LOCKED(f_lose_ += n);
}
void Printer::fault_bad_crc(uint32_t n) {
    PRT_EMU_LOCKED(f_crc_ += n);
}
void Printer::fault_wrong_seq(uint32_t n) {
    PRT_EMU_LOCKED(f_seq_ += n);
}
void Printer::fault_break_answer(uint32_t n) {
    PRT_EMU_LOCKED(f_break_ += n);
}
void Printer::fault_double_status(uint32_t n) {
    PRT_EMU_LOCKED(f_double_ += n);
}
void Printer::fault_lose_ack(uint32_t n) {
    PRT_EMU_LOCKED(f_lose_ack_ += n);
}
void Printer::fault_hold_dsr(uint32_t n) {
    PRT_EMU_LOCKED(f_hold_dsr_ += n);
}
void Printer::fault_busy(uint32_t polls) {
    PRT_EMU_LOCKED(f_busy_ += polls);
}
void Printer::fault_never_complete(uint32_t n) {
    PRT_EMU_LOCKED(f_never_ += n);
}
void Printer::fault_drop_data(uint32_t n) {
    PRT_EMU_LOCKED(f_drop_ += n);
}
// Reseeding makes a random run repeatable. The percentage is capped at 100.
void Printer::fault_random(uint32_t seed, uint32_t percent) {
    PRT_EMU_LOCKED(rng_.seed(seed); random_percent_ = std::min<uint32_t>(percent, 100));
}
void Printer::clear_faults() {
    PRT_EMU_LOCKED(f_lose_ = f_crc_ = f_seq_ = f_break_ = f_double_ = f_busy_ = f_never_ = f_drop_ =
                       f_lose_ack_ = f_hold_dsr_ = random_percent_ = 0);
}

// Held statuses keep their order. complete_write_locked queues them before the completion with bit
// 0x80 of d1 set, then empties the list.
void Printer::hold_before_completion(std::array<uint8_t, 5> d) {
    PRT_EMU_LOCKED(held_.push_back(d));
}
void Printer::complete_with(std::array<uint8_t, 5> d) {
    PRT_EMU_LOCKED(completion_ = d);
}
// The low byte of the word goes to d3 of the completion and the high byte to d4. For example,
// 0x1234 gives d3 0x34 and d4 0x12.
void Printer::complete_with_detail(uint16_t word) {
    PRT_EMU_LOCKED(completion_detail_ = word);
}
void Printer::clear_completion_script() {
    PRT_EMU_LOCKED(held_.clear(); completion_.reset(); completion_detail_.reset());
}

// The break is counted and recorded before the line sends it.
void Printer::send_break() {
    PRT_EMU_LOCKED(++counters_.breaks_sent; record_locked(true, {}, "break"); line_.send_break());
}

void Printer::set_print_rate(uint32_t bps) {
    // What the old rate printed until now stays printed; the new rate counts from now.
    PRT_EMU_LOCKED(update_printing_locked(); cfg_.print_rate = bps; restart_print_clock_locked());
}
void Printer::set_reply_delay(uint32_t ms) {
    PRT_EMU_LOCKED(cfg_.reply_delay_ms = ms);
}

#undef PRT_EMU_LOCKED

}  // namespace prt::emu
