// The printer's records and the helpers the link, units and script share.
#include "emulator/printer.h"

#include <algorithm>
#include <chrono>

#include "platform/clock.h"

namespace prt::emu {

Printer::Printer(Config config, Line& line)
    : cfg_(std::move(config)),
      line_(line),
      print_stream_(PrintStream::Hooks{[this](const std::string& e) { unit_event_locked(1, e); },
                                       [this](const FontRecord& r) { font_loaded_locked(r); }}) {
    t0_ = plat::monotonic_ms();
    print_start_us_ = now_us();
    if (!cfg_.long_on) link_reset_locked(false);
}

Printer::~Printer() = default;

uint64_t Printer::now_us() {
    // steady_clock is the same monotonic clock as plat::monotonic_ms, so records and wire
    // times compare.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void Printer::record_locked(bool out, std::vector<uint8_t> bytes, std::string text) {
    FrameRecord r{plat::monotonic_ms() - t0_, out, std::move(bytes), std::move(text)};
    if (cfg_.on_frame) cfg_.on_frame(r);
    frames_.push_back(std::move(r));
}

void Printer::queue_locked(uint8_t unit, std::vector<uint8_t> data) {
    queue_[unit].push_back(Status{unit, std::move(data)});
}

void Printer::changed_locked() {
    ++generation_;
    cv_.notify_all();
}

bool Printer::has_rems_locked() const {
    return cfg_.rems;
}

bool Printer::random_hit_locked() {
    return random_percent_ != 0 && rng_() % 100 < random_percent_;
}

// ---- Records ---------------------------------------------------------------------------

Counters Printer::counters() const {
    std::lock_guard lk(mu_);
    return counters_;
}
HostLine Printer::host_line() const {
    std::lock_guard lk(mu_);
    return host_;
}
std::vector<FrameRecord> Printer::frames() const {
    std::lock_guard lk(mu_);
    return frames_;
}
std::vector<uint8_t> Printer::print_log() const {
    std::lock_guard lk(mu_);
    return print_log_;
}
std::vector<RemsCommand> Printer::rems_commands() const {
    std::lock_guard lk(mu_);
    return rems_;
}
std::string Printer::page_text() const {
    std::lock_guard lk(mu_);
    return print_stream_.text();
}
CodePageState Printer::codepage() const {
    std::lock_guard lk(mu_);
    return print_stream_.state();
}
std::vector<std::string> Printer::codepage_events() const {
    std::lock_guard lk(mu_);
    return cp_events_;
}
std::vector<FontRecord> Printer::fonts(uint8_t unit) const {
    std::lock_guard lk(mu_);
    return unit < fonts_.size() ? fonts_[unit] : std::vector<FontRecord>{};
}
std::vector<uint8_t> Printer::stripe() const {
    std::lock_guard lk(mu_);
    return stripe_;
}
bool Printer::powered() const {
    std::lock_guard lk(mu_);
    return powered_;
}
bool Printer::dsr() const {
    std::lock_guard lk(mu_);
    return dsr_;
}
size_t Printer::pending_statuses() const {
    std::lock_guard lk(mu_);
    return queue_[1].size() + queue_[2].size() + (outstanding_ ? 1 : 0);
}

bool Printer::wait_for(const std::function<bool()>& pred, uint32_t ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock lk(mu_);
    for (;;) {
        const uint64_t seen = generation_;
        lk.unlock();
        if (pred()) return true;
        lk.lock();
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Changes outside the printer (the host's side of a test) wake nothing here, so look
        // again at least every 10 ms.
        const auto slice =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
        cv_.wait_until(lk, slice, [&] { return generation_ != seen; });
    }
}

}  // namespace prt::emu
