// The printer's units behind the link: the print unit with its buffer, print rate, write
// completions and the reading of its data, and the REMS unit with its stripe and MICR reads
// and its font records.
#include <algorithm>
#include <cstdio>

#include "emulator/printer.h"

namespace prt::emu {
namespace {

// The print-unit read command, sent as the only segment of a write.
constexpr uint8_t kPrintReadCommand[8] = {0x1B, 0x5B, 0x63, 0x03, 0x00, 0x02, 0x17, 0x40};
// Read data that fits one REMS answer after its 9 leading data bytes.
constexpr size_t kMaxRemsRead = kMaxAnswerData - 9;
// Bit of status byte d1 that marks a status held back during a write.
constexpr uint8_t kHeldBack = 0x80;
// A font record starts ESC [ F; a REMS command starts ESC [ c (the lead-in).
constexpr uint8_t kFontCommand[3] = {0x1B, 0x5B, 0x46};
constexpr size_t kFontRecordHead = 5;  // ESC [ F and the 16-bit length

}  // namespace

// After a link reset or at power on: nothing buffered, no write open, POR statuses queued.
// The reset the statuses report also forgets code-page definitions and fonts.
void Printer::reset_units_locked() {
    buffered_ = 0;
    write_open_ = false;
    write_started_ = false;
    read_request_ = false;
    if (eject_due_) {
        // The write that ejected the sheet will not complete: the sheet is out all the same.
        eject_due_ = false;
        document_in_ = false;
        schedule_clerk_locked();
    }
    print_stream_.reset();
    for (auto& f : fonts_) f.clear();
    rems_fonts_.clear();
    rems_fonts_open_ = false;
    cp_events_.push_back("power-on reset");
    if (cp_events_.size() > kKeptEvents) cp_events_.pop_front();
    const uint8_t d1 = static_cast<uint8_t>((cfg_.por_error ? 0x10 : 0) |
                                            (cfg_.model == 0xD0 && !cfg_.rems ? 0x01 : 0));
    queue_locked(1, {static_cast<uint8_t>(0x80 | (document_in_ ? 0x08 : 0)), d1, cfg_.model,
                     cfg_.features, cfg_.level});
    if (has_rems_locked()) {
        queue_locked(2, {0, 0, 0x80, static_cast<uint8_t>(cfg_.rems_por_error ? 0x10 : 0), 0,
                         cfg_.rems_features, cfg_.rems_level, 0});
    }
}

// ---- Print unit ------------------------------------------------------------------------

void Printer::take_print_data_locked(std::span<const uint8_t> data, bool last) {
    update_printing_locked();
    if (last && !write_started_ &&
        std::equal(data.begin(), data.end(), kPrintReadCommand,
                   kPrintReadCommand + sizeof kPrintReadCommand)) {
        read_request_ = true;
    } else {
        print_log_locked(data);
        const uint64_t feeds = print_stream_.form_feeds();
        print_stream_.feed(data);
        if (cfg_.clerk_ms != 0 && document_in_ && print_stream_.form_feeds() != feeds) {
            eject_due_ = true;
        }
        if (cfg_.on_print) cfg_.on_print(data);
        buffered_ += data.size();
    }
    write_started_ = !last;
    if (last) write_open_ = true;
    update_printing_locked();
}

// Empties the buffer by what the print rate has printed until now, and completes an open
// write once everything is printed.
void Printer::update_printing_locked() {
    if (cfg_.print_rate == 0) {
        buffered_ = 0;
    } else if (buffered_ > 0) {
        const uint64_t done = printed_since_update_locked();
        buffered_ -= static_cast<size_t>(done);
        printed_ += done;
    }
    if (buffered_ == 0) restart_print_clock_locked();
    if (!write_open_ || buffered_ != 0) return;
    write_open_ = false;
    complete_write_locked();
}

uint64_t Printer::printed_since_update_locked() const {
    const uint64_t due = (now_us() - print_start_us_) * cfg_.print_rate / 1000000u;
    return std::min<uint64_t>(due - printed_, buffered_);
}

void Printer::restart_print_clock_locked() {
    print_start_us_ = now_us();
    printed_ = 0;
}

void Printer::complete_write_locked() {
    // The form feed of this write ejected the sheet; its completion reports the removal.
    const bool ejected = eject_due_;
    if (ejected) {
        eject_due_ = false;
        document_in_ = false;
        record_locked(false, {}, "sheet ejected by a form feed");
        schedule_clerk_locked();
    }
    if (f_never_ > 0) {
        --f_never_;
        read_request_ = false;
        record_locked(false, {}, "write never completes (fault)");
        return;
    }
    ++counters_.completions;
    if (read_request_) {
        read_request_ = false;
        complete_read_locked();
        return;
    }
    std::array<uint8_t, 5> d = completion_.value_or(std::array<uint8_t, 5>{});
    if (completion_detail_) {
        d[3] = static_cast<uint8_t>(*completion_detail_ & 0xFF);
        d[4] = static_cast<uint8_t>(*completion_detail_ >> 8);
    }
    if (ejected) d[0] |= 0x40;
    if (!held_.empty() || completion_ || completion_detail_) {
        char b[96];
        std::snprintf(b, sizeof b,
                      "write completes (script): %zu held-back, then %02X %02X %02X %02X %02X",
                      held_.size(), d[0], d[1], d[2], d[3], d[4]);
        record_locked(false, {}, b);
    }
    for (std::array<uint8_t, 5> h : held_) {
        h[1] |= kHeldBack;
        queue_locked(1, std::vector<uint8_t>(h.begin(), h.end()));
        ++counters_.held_statuses;
    }
    held_.clear();
    completion_.reset();
    completion_detail_.reset();
    queue_locked(1, std::vector<uint8_t>(d.begin(), d.end()));
}

// The print-unit read command: on the models that have it a multi-part answer, a
// completion with the more-data bit, then the count and the first four bytes, then five
// bytes a part. Other models just complete.
void Printer::complete_read_locked() {
    if (cfg_.model != 0xD0 && cfg_.model != 0x1A) {
        queue_locked(1, {0, 0, 0, 0, 0});
        return;
    }
    queue_locked(1, {0, 0, 0x01, 0, 0});
    const auto& rd = print_read_data_;
    std::vector<uint8_t> part{static_cast<uint8_t>(rd.size())};
    for (size_t i = 0; i < 4; ++i) part.push_back(i < rd.size() ? rd[i] : 0);
    queue_locked(1, part);
    for (size_t i = 4; i < rd.size(); i += 5) {
        part.clear();
        for (size_t k = i; k < i + 5; ++k) part.push_back(k < rd.size() ? rd[k] : 0);
        queue_locked(1, part);
    }
}

void Printer::unit_event_locked(uint8_t unit, const std::string& e) {
    cp_events_.push_back(e);
    if (cp_events_.size() > kKeptEvents) cp_events_.pop_front();
    record_locked(false, {}, (unit == 1 ? "print unit: " : "REMS unit: ") + e);
}

void Printer::font_loaded_locked(const FontRecord& r) {
    fonts_[r.unit].push_back(r);
    char b[80];
    std::snprintf(b, sizeof b, "font unit %u id %02X level %02X length %u", r.unit, r.font, r.level,
                  r.length);
    unit_event_locked(r.unit, b);
}

// ---- REMS unit -------------------------------------------------------------------------

// A write to the REMS unit is a command in one frame, or a block of font records that may
// take several frames: it starts with ESC [ F and ends with its last frame.
void Printer::handle_rems_data_locked(std::span<const uint8_t> data, bool last) {
    if (!rems_fonts_open_ &&
        !(data.size() >= sizeof kFontCommand &&
          std::equal(kFontCommand, kFontCommand + sizeof kFontCommand, data.begin()))) {
        handle_rems_command_locked(data);
        return;
    }
    rems_fonts_open_ = !last;
    rems_fonts_.insert(rems_fonts_.end(), data.begin(), data.end());
    if (!last) return;
    load_rems_fonts_locked();
    if (f_never_ > 0) {
        --f_never_;
        record_locked(false, {}, "REMS font block never completes (fault)");
        return;
    }
    queue_rems_completion_locked({}, false);
}

// Takes the records of the block laid end to end; whatever follows a record that does not
// fit, or that is no font record, is dropped with an event.
void Printer::load_rems_fonts_locked() {
    const std::span<const uint8_t> b(rems_fonts_);
    size_t at = 0;
    while (at < b.size()) {
        const auto rest = b.subspan(at);
        if (rest.size() < kFontRecordHead ||
            !std::equal(kFontCommand, kFontCommand + sizeof kFontCommand, rest.begin())) {
            unit_event_locked(2, "ignored: " + std::to_string(rest.size()) +
                                     " bytes of the font block that are no font record");
            break;
        }
        const size_t length = rest[3] | static_cast<size_t>(rest[4]) << 8;
        if (rest.size() < kFontRecordHead + length) {
            unit_event_locked(2, "ignored: font record cut after " +
                                     std::to_string(rest.size() - kFontRecordHead) + " of " +
                                     std::to_string(length) + " bytes");
            break;
        }
        std::string why;
        const auto rec = parse_font_record(2, rest.subspan(kFontRecordHead, length), &why);
        if (rec) {
            font_loaded_locked(*rec);
        } else {
            unit_event_locked(
                2, "ignored: font record of " + std::to_string(length) + " bytes: " + why);
        }
        at += kFontRecordHead + length;
    }
    rems_fonts_.clear();
}

void Printer::handle_rems_command_locked(std::span<const uint8_t> cmd) {
    RemsCommand rc;
    if (cmd.size() >= 7 && std::equal(cmd.begin(), cmd.begin() + 3, kLeadIn)) {
        rc.device = cmd[5];
        rc.function = cmd[6];
        rc.params.assign(cmd.begin() + 7, cmd.end());
    } else {
        rc.params.assign(cmd.begin(), cmd.end());
    }
    rems_.push_back(rc);
    if (rems_.size() > kKeptEvents) rems_.pop_front();

    std::vector<uint8_t> read;
    bool reads = false;
    if (rc.device == 0x01 && rc.function == 0x03 && !rc.params.empty()) {
        stripe_.assign(rc.params.begin() + 1, rc.params.end());
    } else if (rc.device == 0x01 && rc.function == 0x04) {
        read = stripe_;
        reads = true;
    } else if (rc.device == 0x03 && rc.function == 0x04) {
        if (!micr_.empty()) {
            last_micr_ = micr_.front();
            micr_.pop_front();
        }
        read.assign(last_micr_.begin(), last_micr_.end());
        reads = true;
    }
    if (f_never_ > 0) {
        --f_never_;
        record_locked(false, {}, "REMS command never completes (fault)");
        return;
    }
    queue_rems_completion_locked(std::move(read), reads);
}

void Printer::queue_rems_completion_locked(std::vector<uint8_t> read, bool reads) {
    if (read.size() > kMaxRemsRead) read.resize(kMaxRemsRead);
    std::vector<uint8_t> data(8, 0);
    data[7] = static_cast<uint8_t>(read.size());
    if (reads && !read.empty()) {
        data.push_back(0);
        data.insert(data.end(), read.begin(), read.end());
    }
    ++counters_.completions;
    queue_locked(2, std::move(data));
}

}  // namespace prt::emu
