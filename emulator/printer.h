// The emulated printer: the printer's side of the framed, polled link, its print unit and
// REMS unit, scripted events and faults, and records of everything that happened.
//
// A Printer is the device behind an RFC 2217 server (it implements its Device interface)
// and talks back through a Line, so it can also be driven in-process with a fake Line.
// Every public call is thread-safe: the server thread feeds the Device callbacks, a test or
// the prtsim command loop scripts events and reads records at the same time. Hooks in the
// Config run on the thread that caused them, with the printer's lock held: they must not
// call back into the Printer.
//
// Time on the wire (Config::wire_timing): the host's bytes reach the printer over TCP almost
// at once, so the printer keeps a clock of when the host's line would have carried them.
// Every frame from the host (link reset, poll, data, a frame with a bad check) occupies the
// line for its bytes at the host's baud rate and stop bits, after whatever it still carried;
// an answer is made ready (DSR up, or sent at once when the host holds RTS on) no earlier
// than that clock, and its own bytes take their time before they go out. The callback
// thread waits for both without the printer's lock, so scripts and records stay responsive;
// a power change meanwhile drops the answer, as the real printer would lose it.
//
// Code pages and fonts: the print unit reads its data through a PrintStream
// (print_stream.h): text prints through the selected code page, select and definition
// commands change the page and print mode, font records are loaded. The REMS unit takes a
// block of font records in data frames of its own. A power-on reset (power on, and the link
// reset after which the printer reports one) forgets definitions and fonts and selects the
// default page in print mode 1.
//
// Pages: the PrintStream also lays out what is printed as pages (page_model.h); a page ends
// at a form feed, when the sheet is removed or ejected, or when full. With write_pages_to()
// each page that ends is queued, and the picture writer, a thread of the Printer, draws it
// to a PNG file (page_png.h) without the printer's lock: drawing takes milliseconds a page,
// and one data frame can end dozens of pages, which must not delay the answers. The
// destructor writes what is still queued before it returns.
//
// The code is split by responsibility: printer_link.cpp (frames, polls, answers, handshake,
// wire time), printer_units.cpp (print unit, REMS unit, completions, fonts),
// printer_script.cpp (events, faults, completion script, the clerk), printer.cpp (records,
// pages and waiting), print_stream.cpp and codepage.cpp (the print unit's commands and code
// pages), page_model.cpp (the layout of pages), page_png.cpp (their pictures).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "emulator/frame.h"
#include "emulator/print_stream.h"
#include "platform/rfc2217_server.h"

namespace prt::emu {

// How an answer is handed over on the modem lines.
enum class Handshake : uint8_t {
    Auto,       // Block for print-unit levels 0x40..0x4F, else BytePaced
    BytePaced,  // DSR up when ready; one byte per RTS rising edge; DSR down at the next one
    Block,      // DSR up when ready; the whole answer at the RTS rising edge; DSR down at RTS off
    None,       // the answer goes out at once after the poll
};
// In every mode an answer is sent at once when the host already holds RTS on (CTS mode 2).

struct Config {
    uint8_t model = 0x1C;     // print-unit POR data byte 2
    uint8_t level = 0x30;     // print-unit POR data byte 4
    uint8_t features = 0x00;  // print-unit POR data byte 3
    bool rems = true;         // a REMS unit is fitted (on model 0xD0 reported by the no-REMS bit)
    uint8_t rems_level = 0x30;
    uint8_t rems_features = 0x00;
    bool por_error = false;       // print-unit POR reported with its error bit
    bool rems_por_error = false;  // REMS POR reported with its error bit
    Handshake handshake = Handshake::Auto;
    bool long_on = false;         // start as a printer whose POR statuses were already taken
    bool wire_timing = false;     // host frames and answers take their time on the line
    size_t buffer_size = 4096;    // print buffer; room is reported while 256 bytes fit
    uint32_t print_rate = 0;      // bytes per second the buffer empties at; 0 prints at once
    uint32_t reply_delay_ms = 0;  // extra time before each answer is ready
    uint32_t clerk_ms = 0;        // the clerk (Printer::set_clerk); 0: no clerk
    // Optional hooks (see the thread note above): each frame record as it is made, and each
    // block of bytes taken by the print unit.
    std::function<void(const struct FrameRecord&)> on_frame;
    std::function<void(std::span<const uint8_t>)> on_print;
};

// Where the printer's answers go: the server's send side, or a test's fake.
class Line {
  public:
    virtual ~Line() = default;
    virtual void send(std::span<const uint8_t> bytes) = 0;
    virtual void set_modem(bool cts, bool dsr) = 0;
    virtual void send_break() = 0;
};

struct FrameRecord {
    uint64_t ms = 0;   // monotonic milliseconds since the printer was made
    bool out = false;  // true: printer to host
    std::vector<uint8_t> bytes;
    std::string text;  // decoded, with fault marks such as "(lost)"
};

struct RemsCommand {
    uint8_t device = 0;    // 01 magnetic stripe, 03 MICR reader
    uint8_t function = 0;  // 02 attributes, 03 write, 04 read
    std::vector<uint8_t> params;
};

struct Counters {
    std::array<uint32_t, 3> polls{};  // by unit byte 0..2
    uint32_t link_resets = 0;
    uint32_t breaks_received = 0;
    uint32_t breaks_sent = 0;
    uint32_t data_taken = 0;     // data frames whose data was taken
    uint32_t data_repeats = 0;   // data frames dropped as repeats (own sequence bit)
    uint32_t data_dropped = 0;   // data frames dropped by the drop-data fault
    uint32_t bad_frames = 0;     // CRC errors and frames ignored while powered off
    uint32_t answers = 0;        // answers made ready (lost ones included)
    uint32_t statuses_sent = 0;  // status answers made ready, repeats included
    uint32_t statuses_delivered = 0;
    uint32_t completions = 0;    // write and REMS completions queued
    uint32_t held_statuses = 0;  // held-back statuses queued before write completions
    uint64_t printed = 0;        // bytes taken by the print unit (the print log keeps the last)
};

// What the host has set on the line, as the RFC 2217 commands reached the printer.
// Line settings start as the server starts (9600 baud, 8 data bits, no parity, 1 stop bit)
// and are kept across connections, as the server keeps them; the server reports only
// changes, so a host that sets exactly these values leaves no settings change behind.
// DTR and RTS are off while no host is connected: a closed port drops its lines.
struct HostLine {
    uint32_t baud = 9600;
    uint8_t data_bits = 8;
    uint8_t parity = 1;     // 1 none, 2 odd, 3 even, 4 mark, 5 space
    uint8_t stop_bits = 1;  // 1, 2, 3 = 1.5
    uint32_t settings_changes = 0;
    bool dtr = false;
    bool rts = false;
    uint32_t dtr_commands = 0;  // SET-CONTROL DTR on or off, repeats included
    uint32_t rts_commands = 0;  // SET-CONTROL RTS on or off, repeats included
    uint32_t rts_rises = 0;     // RTS off to on
    // The first kHostLineEvents events since the host connected, in order: settings
    // changes ("baud 19200", "data 8", "parity 1", "stop 2") and every DTR and RTS command
    // ("dtr on", "rts off"), repeats included. The read handshake's RTS commands come
    // later, so the first events tell the set-up at open.
    std::vector<std::string> events;
};
constexpr size_t kHostLineEvents = 64;

// What a printer keeps in memory, so that a long run stays within bounds (prtsim's
// --frame-log and --print-log files get everything). The oldest records go first.
// Frame records: their bytes, text and bookkeeping (about 300 bytes a data frame).
constexpr size_t kKeptFrameBytes = size_t{16} << 20;
// Bytes taken by the print unit.
constexpr size_t kKeptPrintBytes = size_t{4} << 20;
// REMS commands, code-page events and the names of the page pictures written.
constexpr size_t kKeptEvents = 4096;
// Pages waiting for their pictures: from kPicturesWaitingFull on, the printer reports no
// room for print data (the host waits, as for a slow print mechanism; answers are never
// held back); a page that ends while kMaxPicturesWaiting wait (a host that sends without
// room) gets no picture, which the frame log notes.
constexpr size_t kPicturesWaitingFull = 64;
constexpr size_t kMaxPicturesWaiting = 256;

enum class Key : uint8_t { Stop, Start1, Start2, Multiuser, Mf1, Mf2, Mf3 };

// The command language of Printer::command, one command a line.
const char* command_help();

class Printer : public plat::rfc2217::Device {
  public:
    Printer(Config config, Line& line);
    ~Printer() override;
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    // Device side (the server thread).
    void on_connect() override;
    void on_disconnect() override;
    void on_data(std::span<const uint8_t> bytes) override;
    void on_rts(bool on) override;
    void on_dtr(bool on) override;
    void on_break(bool on) override;
    void on_line_settings(const plat::rfc2217::ServerLineSettings& settings) override;

    // Announces the power state on the modem lines (CTS). Call once the Line can carry it.
    void announce_power();

    // Power. Off: CTS down, nothing is answered. On: CTS up, link reset, POR statuses queued.
    void power_off();
    void power_on();

    // Events: each queues one print-unit status with the bits the driver decodes for it.
    void insert_document();  // d0 0x08; later POR statuses carry 0x08 too
    void remove_document();  // d0 0x40 (no document)
    void end_of_document();  // d0 0x02
    void no_document();      // d0 0x40
    void key(Key k);         // Stop/cover d0 0x01, Start1 d0 0x20, Start2 d0 0x10,
                             // multiuser d1 0x40, MF1 d2 0x08, MF2 d2 0x04, MF3 d2 0x02
    // Raw statuses: print unit d0..d4; REMS unit q2..q6 (data bytes 0, 1 and 7 are zero).
    void queue_print_status(std::array<uint8_t, 5> d);
    void queue_rems_status(std::array<uint8_t, 5> q);
    void print_error(uint8_t d1 = 0x02);  // error bits of data byte 1
    void print_exception();               // d1 0x20
    void print_status_available();        // d2 0x10
    void rems_error(uint8_t q3 = 0x04);   // error bits of q3
    void rems_exception();                // q3 0x01
    void rems_status_available();         // q2 0x01

    // Completion script for the next print write (its last segment taken and the buffer
    // printed). Without one the write ends with the clean status 00 00 00 00 00. Everything
    // set here applies to the next write completion only and is then forgotten; it waits
    // across link resets, power cycles, writes that never complete (fault) and print-unit
    // read commands, which keep their own completion.
    // A held-back status queued before the completion: d0..d4 with bit 0x80 of d1 set.
    // Calls add up, queued in call order.
    void hold_before_completion(std::array<uint8_t, 5> d);
    // The completion is `d` instead of the clean status (an error: d1 0x02, for instance).
    void complete_with(std::array<uint8_t, 5> d);
    // The detail word of the completion, d3 + 256 * d4; it replaces d3 and d4 of the
    // completion whether clean or set by complete_with.
    void complete_with_detail(uint16_t word);
    void clear_completion_script();

    // What the REMS unit reads: stripe contents (also set by a stripe write) and MICR lines
    // (each MICR read takes the next line; the last line stays). Print-unit read data.
    void set_stripe(std::vector<uint8_t> data);
    void add_micr_line(const std::string& line);
    void set_print_read_data(std::vector<uint8_t> data);

    // Faults. Counted ones act on the next n occasions.
    void fault_lose_answer(uint32_t n = 1);     // no answer to a poll (DSR stays down)
    void fault_bad_crc(uint32_t n = 1);         // answer with a corrupted CRC
    void fault_wrong_seq(uint32_t n = 1);       // answer with the other sequence bit
    void fault_break_answer(uint32_t n = 1);    // a break instead of the answer
    void fault_double_status(uint32_t n = 1);   // a status to the acknowledging poll
    void fault_busy(uint32_t polls);            // no buffer room in the next answers
    void fault_never_complete(uint32_t n = 1);  // the next writes never complete
    void fault_drop_data(uint32_t n = 1);       // the next data frames are lost
    // n answers in a row lost, from the answer to the next poll that acknowledges a
    // status on: the printer took the acknowledgement, its answers do not reach the host.
    void fault_lose_ack(uint32_t n = 1);
    // DSR stays on after each of the next n answers when the host releases the line; it
    // drops at the host's next frame.
    void fault_hold_dsr(uint32_t n = 1);
    // Random faults: each answer (or data frame) misbehaves with `percent` probability,
    // drawn from a generator seeded with `seed`. Percent 0 switches them off.
    void fault_random(uint32_t seed, uint32_t percent);
    void clear_faults();
    // A break from the printer (NOTIFY-LINESTATE break detect), now.
    void send_break();

    // The clerk at the counter: whenever the printer has no sheet (at power-on, after a
    // removal and after each ejection) a sheet is inserted `ms` milliseconds later, as by
    // insert_document(). While the clerk works, a form feed printed on a sheet ejects it: the
    // write whose
    // data held the form feed completes with d0 bit 0x40 (no document) added to its
    // completion status, so the host learns of the ejection from that write (the driver
    // returns 1290 and the exception word 0x4000). 0: no clerk (sheets come and go only by
    // insert_document and remove_document).
    void set_clerk(uint32_t ms);

    // A new rate applies from now on; what was printed until now stays printed.
    void set_print_rate(uint32_t bytes_per_second);
    void set_reply_delay(uint32_t ms);

    // Records. Each keeps what has happened since the printer was made, up to its bound
    // above: then the oldest records go. A position counted since the printer was made is
    // the number dropped plus the index in what is kept.
    Counters counters() const;
    HostLine host_line() const;
    // The last kKeptFrameBytes of frame records.
    std::vector<FrameRecord> frames() const;
    uint64_t frames_dropped() const;
    // The last kKeptPrintBytes bytes taken by the print unit (Counters::printed counts all).
    std::vector<uint8_t> print_log() const;
    // The last kKeptEvents REMS commands.
    std::vector<RemsCommand> rems_commands() const;
    // The page text, read as it arrived (print_stream.h): code pages applied, commands shown
    // as marks, a command still incomplete as "[ESC x cut]"; the last kKeptText bytes of it.
    std::string page_text() const;
    // The last kKeptPages pages that ended (page_model.h: at a form feed, when the sheet
    // left, when full), how many ended since the printer was made, and the one being printed.
    std::vector<Page> pages() const;
    uint64_t pages_ended() const;
    Page current_page() const;
    // Writes each page that ends from now on as DIR/page-NNN.png, NNN counting the pages
    // ended since the printer was made (page-001.png, page-002.png, ...; page_png.h); an
    // empty DIR stops it. DIR is made if missing (not its parents). False, with the reason
    // in `error`, when DIR cannot be made or is not a directory this process can write in;
    // the setting is then unchanged. A picture that fails later goes to the frame log, and
    // the first failure since write_pages_to() also to standard error.
    bool write_pages_to(const std::string& dir, std::string* error = nullptr);
    // Ends the page being printed if anything is on it (at the end of a run, so that its
    // picture is written too).
    void end_current_page();
    // Waits until every page queued for a picture has been written (or has failed).
    void flush_pages();
    // The picture files written so far, in order (the last kKeptEvents); pages still
    // queued are not among them.
    std::vector<std::string> pages_written() const;
    // Selected code page and print mode, the table that prints, the downloaded pages.
    CodePageState codepage() const;
    // What the code-page commands and font loads did, in order since the printer was made
    // (the last kKeptEvents):
    //   "mode M" / "mode M alternate"      ESC I (long mode code, or short select)
    //   "select P mode M[ alternate][ not loaded]"  ESC [ I, or a definition's selection;
    //                                      "not loaded": no table for P, text prints as 437
    //   "define P"                          a definition taken (followed by its selection)
    //   "font unit U id II level LL length N"   a font record loaded
    //   "ignored: ..."                      a malformed command or block, skipped whole
    //   "power-on reset"                    definitions and fonts forgotten, page 0 mode 1
    // All but "power-on reset" also go to the frame log, prefixed by the unit.
    std::vector<std::string> codepage_events() const;
    // Font records loaded on unit 1 (print data) or 2 (REMS data) since the last power-on
    // reset, in order.
    std::vector<FontRecord> fonts(uint8_t unit) const;
    std::vector<uint8_t> stripe() const;
    bool powered() const;
    // A sheet is in the printer; a form feed printed on it ejects it when its write completes.
    bool document_in() const;
    bool eject_due() const;
    bool dsr() const;
    // Statuses queued and not yet delivered, both units together.
    size_t pending_statuses() const;
    // Print data taken and not yet printed at the print rate; 0 once the buffer is empty. A
    // write whose data is all printed gets its completion at the host's next frame.
    size_t print_backlog() const;

    // Waits until `pred` holds (evaluated at once and after every change), at most `ms`
    // milliseconds. `pred` may call the accessors above.
    bool wait_for(const std::function<bool()>& pred, uint32_t ms) const;

    // One command of the prtsim language (command_help() lists them); returns the reply
    // text: "ok", a value, or "error: ..." for a command it does not understand.
    std::string command(const std::string& line);

  private:
    struct Status {
        uint8_t unit;
        std::vector<uint8_t> data;
    };
    enum class TxState : uint8_t { Idle, Ready, Sent };
    using Lock = std::unique_lock<std::mutex>;

    // Monotonic microseconds, the clock of wire time and printing.
    static uint64_t now_us();

    // Link (printer_link.cpp). Calls that take the Lock may release it while they wait for
    // the wire; they return with it held.
    void handle_frame_locked(Lock& lk, const Frame& f);
    void handle_poll_locked(Lock& lk, const Frame& f);
    void handle_data_locked(const Frame& f);
    void link_reset_locked(bool from_host);
    void answer_locked(Lock& lk, uint8_t unit, std::vector<uint8_t> data, bool is_status);
    void send_tx_locked(Lock& lk, size_t from, size_t n);
    bool wait_until_locked(Lock& lk, uint64_t until_us);
    void abort_tx_locked();
    void set_dsr_locked(bool on);
    void release_answer_locked();
    void host_event_locked(std::string event);
    Handshake mode_locked() const;
    uint64_t wire_time_us_locked(size_t bytes) const;

    // Units (printer_units.cpp).
    void reset_units_locked();
    void take_print_data_locked(std::span<const uint8_t> data, bool last);
    void handle_rems_data_locked(std::span<const uint8_t> data, bool last);
    void handle_rems_command_locked(std::span<const uint8_t> cmd);
    void load_rems_fonts_locked();
    void queue_rems_completion_locked(std::vector<uint8_t> read, bool reads);
    void unit_event_locked(uint8_t unit, const std::string& e);
    void font_loaded_locked(const FontRecord& r);
    void page_ended_locked(const Page& page);
    void update_printing_locked();
    // Bytes of the buffer printed since the last update, at the print rate (not 0).
    uint64_t printed_since_update_locked() const;
    void restart_print_clock_locked();
    void complete_write_locked();
    void complete_read_locked();
    void schedule_clerk_locked();
    void clerk_loop();
    void picture_writer_loop();

    // Records and shared helpers (printer.cpp).
    void record_locked(bool out, std::vector<uint8_t> bytes, std::string text);
    void print_log_locked(std::span<const uint8_t> data);
    bool pictures_full_locked() const;
    void queue_locked(uint8_t unit, std::vector<uint8_t> data);
    void changed_locked();
    bool has_rems_locked() const;
    bool random_hit_locked();

    Config cfg_;
    Line& line_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    uint64_t generation_ = 0;
    uint64_t t0_ = 0;

    FrameParser parser_;
    bool powered_ = true;
    bool rts_ = false;
    bool dsr_ = false;
    HostLine host_;

    uint8_t seq_ = 0;  // printer's sequence bit (0 or kCtlSeq)
    uint8_t ans_ = 0;  // printer's answer bit (0 or kCtlAnswer)
    std::deque<Status> queue_[3];
    bool outstanding_ = false;  // a status was sent and is not yet confirmed
    Status outstanding_status_{};

    // The host's line carries its frames until then (wire timing).
    uint64_t host_busy_until_us_ = 0;

    TxState tx_state_ = TxState::Idle;
    Handshake tx_mode_ = Handshake::BytePaced;
    std::vector<uint8_t> tx_;
    size_t tx_pos_ = 0;
    bool tx_hold_dsr_ = false;  // this answer keeps DSR on when released
    // Counts aborted answers; a wait without the lock compares it to see whether the power
    // changed meanwhile.
    uint64_t tx_epoch_ = 0;

    bool document_in_ = false;
    bool eject_due_ = false;  // a form feed printed on the sheet: ejected at the completion
    std::optional<uint64_t> clerk_due_us_;  // when the clerk inserts the next sheet
    std::thread clerk_;                     // started with the first clerk
    bool stopping_ = false;
    size_t buffered_ = 0;
    // Printing at print_rate since print_start_us_; printed_ bytes of it done so far. Whole
    // bytes are counted from the start, so rounding never makes the rate faster.
    uint64_t print_start_us_ = 0;
    uint64_t printed_ = 0;
    bool write_open_ = false;     // last segment taken, completion due once printed
    bool write_started_ = false;  // a first or middle segment of a write was taken
    bool read_request_ = false;   // the open write was the print-unit read command
    std::vector<uint8_t> print_read_data_;
    std::vector<uint8_t> stripe_;
    std::deque<std::string> micr_;
    std::string last_micr_;

    // Completion script of the next write.
    std::vector<std::array<uint8_t, 5>> held_;
    std::optional<std::array<uint8_t, 5>> completion_;
    std::optional<uint16_t> completion_detail_;

    uint32_t f_lose_ = 0, f_crc_ = 0, f_seq_ = 0, f_break_ = 0, f_double_ = 0, f_busy_ = 0,
             f_never_ = 0, f_drop_ = 0, f_lose_ack_ = 0, f_hold_dsr_ = 0;
    uint32_t random_percent_ = 0;
    std::mt19937 rng_;

    Counters counters_;
    std::deque<FrameRecord> frames_;
    size_t frame_bytes_ = 0;  // what frames_ holds, as kKeptFrameBytes counts it
    uint64_t frames_dropped_ = 0;
    // The print log, trimmed from the front in steps so that trimming stays cheap: it holds
    // up to a quarter more than it shows.
    std::vector<uint8_t> print_log_;
    std::deque<RemsCommand> rems_;

    // Page pictures: where they go (empty: nowhere), the pages waiting for the writer with
    // their paths, whether it is drawing one now, and the files written.
    struct QueuedPage {
        Page page;
        std::string path;
    };
    std::string pages_dir_;
    std::deque<QueuedPage> picture_queue_;
    bool drawing_ = false;
    bool picture_failed_ = false;   // a failure went to standard error since write_pages_to()
    bool picture_dropped_ = false;  // the same for a page that got no picture
    std::deque<std::string> pages_written_;
    std::condition_variable picture_cv_;  // wakes the writer
    std::thread picture_writer_;          // started with the first write_pages_to(DIR)

    std::deque<std::string> cp_events_;
    std::array<std::vector<FontRecord>, 3> fonts_;  // by unit byte
    std::vector<uint8_t> rems_fonts_;               // a block of font records in REMS data frames
    bool rems_fonts_open_ = false;                  // its last frame has not come yet
    PrintStream print_stream_;                      // after the records its hooks write to
};

}  // namespace prt::emu
