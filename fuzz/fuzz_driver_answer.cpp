// The driver's receive path on any answer from the printer. Poll_Unit, and a transaction
// start around it, read what the fuzz input makes the printer say, with everything
// between them real: the port calls, the modem-line handshakes, and the whole recovery
// ladder (repeats, breaks, link resets, multi-part statuses). The port is the in-memory
// one (mem_port.h) and the clock the instant one, so a run takes no real time.
//
// Input: four setting bytes (RTS line mode and first modem lines; print-unit level, which
// picks the handshake; printer model; which calls), then a script. For each frame the
// driver sends, the next step of the script says what the printer does: a well-formed
// frame with any unit, control byte and data; raw bytes; a frame with a bad CRC; silence;
// a modem-line change; a break; or a proper answer. When the script runs out, an emulated
// printer takes over and answers as a printer does, so every run ends after a few polls.
//
// The driver must neither crash nor read or write outside its buffers (the sanitizers
// check that), each call must end, and a transaction start returns a completion code the
// driver defines (no internal result of the link leaks out).
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emulator/frame.h"
#include "emulator/printer.h"
#include "fuzz/driver_world.h"
#include "fuzz/mem_port.h"
#include "platform/port.h"
#include "platform/rfc2217_server.h"
#include "prtlink.h"
#include "prtlink/link/link.h"
#include "prtlink/link/send.h"
#include "prtlink/state/shared.h"

namespace {

namespace plat = prt::plat;
namespace emu = prt::emu;
using prt::fuzz::MemLine;

// A silence costs the driver a port time-out and the recovery after it; a handful per run
// reaches the repeated failures that end in a link reset.
constexpr int kMaxSilences = 6;

// The printer's side of the line: follows the script, then hands over to an emulated
// printer. Its Device callbacks come from the driver's port calls, on the driver's thread.
class ScriptedPrinter final : public plat::rfc2217::Device, private emu::Line {
  public:
    void attach(MemLine* line) { line_ = line; }

    // The emulated printer has the level and model the driver was told, so that both
    // sides use the same handshake once it takes over.
    void begin(const uint8_t* script, size_t size, bool cts, bool dsr, uint8_t level,
               uint8_t model) {
        script_ = script;
        size_ = size;
        pos_ = 0;
        silences_ = 0;
        handed_over_ = false;
        parser_.reset();
        emu::Config cfg;
        cfg.level = level;
        cfg.model = model;
        printer_ = std::make_unique<emu::Printer>(cfg, static_cast<emu::Line&>(*this));
        line_->set_modem(cts, dsr);
    }
    // The script belongs to the input: nothing of it is used after the run.
    void end() {
        printer_.reset();
        script_ = nullptr;
        size_ = pos_ = 0;
    }

    void on_data(std::span<const uint8_t> bytes) override {
        if (!printer_) return;
        frames_.clear();
        parser_.feed(bytes, frames_);
        for (const emu::Frame& f : frames_) answer(f);
    }
    void on_rts(bool on) override {
        rts_ = on;
        if (printer_ && handed_over_) printer_->on_rts(on);
    }
    void on_break(bool on) override {
        if (on) parser_.reset();
        if (printer_ && handed_over_) printer_->on_break(on);
    }

  private:
    // The emulated printer's line.
    void send(std::span<const uint8_t> bytes) override { line_->send_data(bytes); }
    void set_modem(bool cts, bool dsr) override { line_->set_modem(cts, dsr); }
    void send_break() override { line_->send_break(); }

    bool more() const { return pos_ < size_; }
    uint8_t next() { return more() ? script_[pos_++] : 0; }
    std::vector<uint8_t> take(size_t n) {
        n = std::min(n, size_ - pos_);
        std::vector<uint8_t> out(script_ + pos_, script_ + pos_ + n);
        pos_ += n;
        return out;
    }

    void hand_over(const emu::Frame& f) {
        if (!handed_over_) {
            handed_over_ = true;
            printer_->announce_power();
            printer_->on_rts(rts_);
        }
        printer_->on_data(f.raw);
    }

    void answer(const emu::Frame& f) {
        // Modem changes and breaks come before the answer to this frame, if any.
        for (;;) {
            if (!more()) return hand_over(f);
            const uint8_t step = next();
            switch (step % 10) {
                case 0:  // no answer
                    if (silences_ < kMaxSilences) {
                        ++silences_;
                        return;
                    }
                    [[fallthrough]];
                case 1: {  // an acknowledgement with any control byte
                    const uint8_t control = next();
                    line_->send_data(emu::build_frame(f.unit, control, {}));
                    return;
                }
                case 2:
                case 3: {  // a well-formed frame: any unit, control and data
                    const uint8_t unit = (step & 0x10) ? next() : f.unit;
                    const uint8_t control = next();
                    const auto data = take(next() % 120);
                    line_->send_data(emu::build_frame(unit, control, data));
                    return;
                }
                case 4: {  // the same with one byte of it changed
                    const uint8_t control = next();
                    const auto data = take(next() % 120);
                    auto frame = emu::build_frame(f.unit, control, data);
                    frame[next() % frame.size()] ^= static_cast<uint8_t>(1 | next());
                    line_->send_data(frame);
                    return;
                }
                case 5: {  // raw bytes
                    line_->send_data(take(next() % 64));
                    return;
                }
                case 6: {  // the modem lines change, then the next step
                    const uint8_t lines = next();
                    line_->set_modem(lines & 1, lines & 2);
                    continue;
                }
                case 7:  // a break from the printer, then the next step
                    line_->send_break();
                    continue;
                case 8:  // the emulated printer answers this one
                    printer_->on_rts(rts_);
                    printer_->on_data(f.raw);
                    return;
                default:  // an answer cut short
                {
                    auto frame = emu::build_frame(f.unit, next(), take(next() % 120));
                    frame.resize(next() % frame.size());
                    line_->send_data(frame);
                    return;
                }
            }
        }
    }

    MemLine* line_ = nullptr;
    emu::FrameParser parser_;
    std::vector<emu::Frame> frames_;
    const uint8_t* script_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    int silences_ = 0;
    bool rts_ = false;
    bool handed_over_ = false;
    std::unique_ptr<emu::Printer> printer_;
};

ScriptedPrinter* g_printer = nullptr;
prt::fuzz::DriverWorld* g_world = nullptr;
prtlink::SlotShared g_opened{};  // the slot as the open left it

// What a transaction start may return: the driver's completion codes.
bool is_completion_code(uint16_t r) {
    return r == PRT_OK || r == PRT_CP_FILE_NOT_FOUND || r == PRT_CP_NOT_SUPPORTED ||
           (r >= PRT_ALREADY_OPEN && r <= PRT_REMS_ATTR_FAILED && r != 1296);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_printer = new ScriptedPrinter;
    // The waits for room and for completions give up after a few polls instead of
    // thousands: the same paths, without a run that polls a silent printer 65535 times.
    prtlink::g_send_limits.buffer_polls = 12;
    prtlink::g_send_limits.print_polls = 12;
    prtlink::g_send_limits.rems_polls = 12;
    g_world = &prt::fuzz::open_driver_world("fuzz_driver_answer", *g_printer);
    g_printer->attach(g_world->line);
    g_opened = prtlink::S(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t lines = data[0], level = data[1], model = data[2], calls = data[3];
    const uint16_t cts_mode = (lines & 1) ? 1 : 2;
    const bool cts = (lines & 0x04) == 0;  // mostly on: off ends each call at once
    const bool dsr = (lines & 0x02) != 0;
    const uint32_t h = g_world->handle;

    // Every run starts from the slot as the open left it, with the settings of the input,
    // and a line with nothing left of the last run.
    g_world->line->clear();
    prtlink::S(0) = g_opened;
    std::memset(prtlink::L(0).rx_frame, 0, sizeof prtlink::L(0).rx_frame);
    prtlink::g_shared->cts_mode = cts_mode;
    prtlink::S(0).unit_level[0] = level;
    prtlink::S(0).prt_model = model;
    if (!plat::port_set_rts(h, cts_mode == 2)) prt::fuzz::fail("fuzz_driver_answer", "set RTS");
    g_printer->begin(data + 4, size - 4, cts, dsr, level, model);

    const int n = 1 + calls % 3;
    for (int i = 0; i < n; ++i) {
        if (calls & (0x10 << i)) {
            // A transaction start polls, restores what a power-on reset lost, and may
            // reset the link; its end only releases.
            const uint16_t r = PrtBeginTransX(h, 0);
            if (!is_completion_code(r)) {
                prt::fuzz::fail("fuzz_driver_answer",
                                "PrtBeginTransX gave " + std::to_string(r) +
                                    ", which is no completion code");
            }
            PrtEndTransX(h);
        } else {
            prtlink::Poll_Unit(h, 0,
                               (calls & (0x80 >> i)) ? prtlink::kUnitRems : prtlink::kUnitPrint);
        }
    }
    g_printer->end();
    return 0;
}
