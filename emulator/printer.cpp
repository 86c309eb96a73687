// The printer's records and the helpers the link, units and script share.
#include "emulator/printer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "emulator/page_png.h"
#include "platform/clock.h"

namespace prt::emu {

// The three hooks run inside PrintStream calls made under mu_, so they use the _locked helpers
// directly; print data is unit 1, which is why every stream event is tagged with unit 1.
Printer::Printer(Config config, Line& line)
    : cfg_(std::move(config)),
      line_(line),
      print_stream_(PrintStream::Hooks{[this](const std::string& e) { unit_event_locked(1, e); },
                                       [this](const FontRecord& r) { font_loaded_locked(r); },
                                       [this](const Page& p) { page_ended_locked(p); }}) {
    // t0_ is set before the link reset below, so any frame record that reset makes gets a time
    // measured from here.
    t0_ = plat::monotonic_ms();
    // Starting the print clock now means printed_since_update_locked() measures from construction
    // and not from the clock's epoch.
    print_start_us_ = now_us();
    // A printer that starts fresh goes through a reset of its own (from_host false); with long_on
    // it is skipped, since its power-on statuses count as already taken.
    if (!cfg_.long_on) link_reset_locked(false);
    // Comes last: set_clerk may start the clerk thread, which must find everything above already
    // set.
    if (cfg_.clerk_ms != 0) set_clerk(cfg_.clerk_ms);
}

Printer::~Printer() {
    {
        // stopping_ is set under mu_ so that a thread that has just checked its wait predicate
        // cannot miss the wakeup and sleep on.
        std::lock_guard lk(mu_);
        stopping_ = true;
        cv_.notify_all();
        picture_cv_.notify_all();
    }
    // The writer draws what is still queued before it ends.
    if (picture_writer_.joinable()) picture_writer_.join();
    // The writer goes first because it leaves its loop only once the queue is empty; the clerk is
    // joined after it.
    if (clerk_.joinable()) clerk_.join();
}

uint64_t Printer::now_us() {
    // steady_clock is the same monotonic clock as plat::monotonic_ms, so records and wire
    // times compare.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

namespace {
// What one frame record costs in memory, as kKeptFrameBytes counts it.
size_t record_cost(const FrameRecord& r) {
    // Counts the record's struct plus its payload lengths, not allocated capacity: a 12-byte frame
    // with 40 characters of text costs sizeof(FrameRecord) + 52.
    return sizeof(FrameRecord) + r.bytes.size() + r.text.size();
}
}  // namespace

void Printer::record_locked(bool out, std::vector<uint8_t> bytes, std::string text) {
    FrameRecord r{plat::monotonic_ms() - t0_, out, std::move(bytes), std::move(text)};
    // The hook sees each record before any trimming, so it gets every frame even when the kept
    // records later drop it.
    if (cfg_.on_frame) cfg_.on_frame(r);
    frame_bytes_ += record_cost(r);
    frames_.push_back(std::move(r));
    // At least one record is always kept, even a single one larger than kKeptFrameBytes.
    while (frame_bytes_ > kKeptFrameBytes && frames_.size() > 1) {
        frame_bytes_ -= record_cost(frames_.front());
        frames_.pop_front();
        ++frames_dropped_;
    }
}

void Printer::print_log_locked(std::span<const uint8_t> data) {
    counters_.printed += data.size();
    print_log_.insert(print_log_.end(), data.begin(), data.end());
    // Trimming waits until the log is a quarter over the bound and then cuts it back to exactly
    // kKeptPrintBytes: with 4 MiB kept, the erase runs once the log passes 5 MiB and drops about 1
    // MiB at once instead of shifting the vector on every call.
    if (print_log_.size() > kKeptPrintBytes + kKeptPrintBytes / 4) {
        const size_t drop = print_log_.size() - kKeptPrintBytes;
        print_log_.erase(print_log_.begin(), print_log_.begin() + static_cast<ptrdiff_t>(drop));
    }
}

void Printer::queue_locked(uint8_t unit, std::vector<uint8_t> data) {
    // unit indexes the three queues directly, so it must be 0, 1 or 2.
    queue_[unit].push_back(Status{unit, std::move(data)});
}

void Printer::changed_locked() {
    // The generation lets wait_for notice a change that happened while its predicate ran without
    // the lock.
    ++generation_;
    cv_.notify_all();
}

bool Printer::has_rems_locked() const {
    return cfg_.rems;
}

bool Printer::random_hit_locked() {
    // With percent 0 the generator is not drawn at all, so the seeded sequence advances only while
    // random faults are on; with percent 30 an occasion hits when rng_() % 100 is 0..29.
    return random_percent_ != 0 && rng_() % 100 < random_percent_;
}

// ---- Pages -----------------------------------------------------------------------------

// Only queued here: the picture writer draws it without the lock.
void Printer::page_ended_locked(const Page& page) {
    char name[32];
    // %03llu pads to three digits but does not cut: page 7 gives page-007.png, page 1234
    // page-1234.png; 32 bytes hold the longest 64-bit count.
    std::snprintf(name, sizeof name, "page-%03llu.png",
                  static_cast<unsigned long long>(print_stream_.pages_ended()));
    // Recorded even when no pictures are written, so the frame log always marks where pages end.
    record_locked(false, {}, std::string("page ended: ") + name);
    if (pages_dir_.empty()) return;
    if (picture_queue_.size() >= kMaxPicturesWaiting) {
        // Only a host that sends without room gets this far ahead of the pictures.
        const std::string why = std::string("page picture dropped: ") + name + " (" +
                                std::to_string(picture_queue_.size()) + " pictures waiting)";
        record_locked(false, {}, why);
        // Only the first drop since write_pages_to() reaches standard error; every drop still goes
        // to the frame log.
        if (!picture_dropped_) {
            picture_dropped_ = true;
            std::fprintf(stderr, "%s\n", why.c_str());
        }
        return;
    }
    // The page is copied into the queue, so the writer draws it after the stream has moved on.
    picture_queue_.push_back(QueuedPage{page, pages_dir_ + "/" + name});
    picture_cv_.notify_one();
}

bool Printer::pictures_full_locked() const {
    return picture_queue_.size() >= kPicturesWaitingFull;
}

void Printer::picture_writer_loop() {
    Lock lk(mu_);
    for (;;) {
        picture_cv_.wait(lk, [&] { return stopping_ || !picture_queue_.empty(); });
        // The wait returns only when stopping or when something is queued, so an empty queue here
        // means stopping with nothing left: the queue is drained before the thread ends.
        if (picture_queue_.empty()) return;  // stopping, and nothing left to draw
        const QueuedPage q = std::move(picture_queue_.front());
        picture_queue_.pop_front();
        // drawing_ covers the page already popped but not yet written, which flush_pages would
        // otherwise miss.
        drawing_ = true;
        lk.unlock();
        std::string error;
        const bool ok = write_page_png(q.page, q.path, &error);
        lk.lock();
        drawing_ = false;
        if (ok) {
            pages_written_.push_back(q.path);
            if (pages_written_.size() > kKeptEvents) pages_written_.pop_front();
        } else {
            record_locked(false, {}, "page picture not written: " + error);
            if (!picture_failed_) {
                picture_failed_ = true;
                std::fprintf(stderr, "page picture not written: %s\n", error.c_str());
            }
        }
        // Wakes cv_ after each picture, success or failure, which is what flush_pages and wait_for
        // wait on.
        changed_locked();
    }
}

void Printer::flush_pages() {
    Lock lk(mu_);
    cv_.wait(lk, [&] { return picture_queue_.empty() && !drawing_; });
}

std::vector<Page> Printer::pages() const {
    std::lock_guard lk(mu_);
    return print_stream_.pages();
}
uint64_t Printer::pages_ended() const {
    std::lock_guard lk(mu_);
    return print_stream_.pages_ended();
}
Page Printer::current_page() const {
    std::lock_guard lk(mu_);
    return print_stream_.current_page();
}
// The directory checks run before the lock is taken, so filesystem calls never hold mu_, and a
// failure returns before pages_dir_ changes.
bool Printer::write_pages_to(const std::string& dir, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = dir + ": " + why;
        return false;
    };
    if (!dir.empty()) {
        // EEXIST is accepted here; the stat and S_ISDIR check below then reject a plain file of
        // that name.
        if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return fail(std::strerror(errno));
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0) return fail(std::strerror(errno));
        if (!S_ISDIR(st.st_mode)) return fail("not a directory");
        // Write and search permission are both needed to create files inside the directory.
        if (access(dir.c_str(), W_OK | X_OK) != 0) return fail(std::strerror(errno));
    }
    std::lock_guard lk(mu_);
    pages_dir_ = dir;
    picture_failed_ = false;
    picture_dropped_ = false;
    // The writer thread is started once and reused; an empty dir only stops new pages from being
    // queued, and those already queued are still drawn.
    if (!dir.empty() && !picture_writer_.joinable()) {
        picture_writer_ = std::thread([this] { picture_writer_loop(); });
    }
    return true;
}
void Printer::end_current_page() {
    std::lock_guard lk(mu_);
    print_stream_.end_page();
    changed_locked();
}
std::vector<std::string> Printer::pages_written() const {
    std::lock_guard lk(mu_);
    return {pages_written_.begin(), pages_written_.end()};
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
    return {frames_.begin(), frames_.end()};
}
uint64_t Printer::frames_dropped() const {
    std::lock_guard lk(mu_);
    return frames_dropped_;
}
std::vector<uint8_t> Printer::print_log() const {
    std::lock_guard lk(mu_);
    // The log may hold up to a quarter more than the bound; only the newest kKeptPrintBytes are
    // returned, so at 5 MiB held the first 1 MiB is skipped.
    const size_t skip =
        print_log_.size() > kKeptPrintBytes ? print_log_.size() - kKeptPrintBytes : 0;
    return {print_log_.begin() + static_cast<ptrdiff_t>(skip), print_log_.end()};
}
std::vector<RemsCommand> Printer::rems_commands() const {
    std::lock_guard lk(mu_);
    return {rems_.begin(), rems_.end()};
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
    return {cp_events_.begin(), cp_events_.end()};
}
std::vector<FontRecord> Printer::fonts(uint8_t unit) const {
    std::lock_guard lk(mu_);
    // A unit outside 0..2 gives an empty list instead of an out-of-range read.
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
bool Printer::document_in() const {
    std::lock_guard lk(mu_);
    return document_in_;
}
bool Printer::eject_due() const {
    std::lock_guard lk(mu_);
    return eject_due_;
}
bool Printer::dsr() const {
    std::lock_guard lk(mu_);
    return dsr_;
}
size_t Printer::pending_statuses() const {
    std::lock_guard lk(mu_);
    // The unit 0 queue is not counted; a status sent and not yet confirmed counts as one.
    return queue_[1].size() + queue_[2].size() + (outstanding_ ? 1 : 0);
}

size_t Printer::print_backlog() const {
    std::lock_guard lk(mu_);
    if (cfg_.print_rate == 0 || buffered_ == 0) return 0;
    // With print_rate 0 data prints at once, so there is never a backlog.
    return buffered_ - static_cast<size_t>(printed_since_update_locked());
}

bool Printer::wait_for(const std::function<bool()>& pred, uint32_t ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock lk(mu_);
    for (;;) {
        const uint64_t seen = generation_;
        lk.unlock();
        // pred runs without the lock because the accessors it may call lock mu_ themselves; seen
        // was read under the lock just before, so a change made while pred runs is still caught by
        // the wait below.
        if (pred()) return true;
        lk.lock();
        // The deadline is checked only after pred, so pred is evaluated at least once even when ms
        // is 0.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Changes outside the printer (the host's side of a test) wake nothing here, so look
        // again at least every 10 ms.
        const auto slice =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
        cv_.wait_until(lk, slice, [&] { return generation_ != seen; });
    }
}

}  // namespace prt::emu
