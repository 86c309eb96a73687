// The driver's receive path on any answer from the printer. Poll_Unit, and a transaction
// start around it, read what the fuzz input makes the printer say, with everything
// between them real: the port calls, the modem-line handshakes, and the whole recovery
// ladder (repeats, breaks, link resets, multi-part statuses). The port is the in-memory
// one (mem_port.h) and the clock the instant one, so a run takes no real time.
//
// Input: four setting bytes (RTS line mode, first modem lines and whether the driver
// traces; print-unit level, which picks the handshake; printer model; which calls), then a
// script. For each frame the driver sends, the next step of the script says what the
// printer does: a well-formed frame with any unit, control byte and data; raw bytes; a
// frame with a bad CRC; silence; a modem-line change; a break; or a proper answer. When the
// script runs out, a printer that answers as the emulated one does takes over
// (link_printer.h), so every run ends after a few polls.
//
// The driver must neither crash nor read or write outside its buffers (the sanitizers
// check that), each call must end, and a transaction start returns a completion code the
// driver defines (no internal result of the link leaks out).
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/driver_world.h"
#include "fuzz/link_printer.h"
#include "fuzz/mem_port.h"
#include "platform/port.h"
#include "platform/rfc2217_server.h"
#include "prtlink.h"
#include "prtlink/link/link.h"
#include "prtlink/link/send.h"
#include "prtlink/state/shared.h"

namespace {

namespace plat = prt::plat;
using prt::fuzz::build_frame;
using prt::fuzz::HostFrame;
using prt::fuzz::MemLine;

// A silence costs the driver a port time-out and the recovery after it; a handful per run
// reaches the repeated failures that end in a link reset.
constexpr int kMaxSilences = 6;

// The printer's side of the line: follows the script, then hands over to a printer that
// answers as one does (link_printer.h). Its Device callbacks come from the driver's port
// calls, on the driver's thread. Frames are built in fixed buffers: nothing of a run
// allocates.
class ScriptedPrinter final : public plat::rfc2217::Device {
  public:
    void attach(MemLine* line) {
        line_ = line;
        printer_.attach(line);
    }

    // The answering printer has the level and model the driver was told, so that both
    // sides use the same handshake once it takes over.
    void begin(const uint8_t* script, size_t size, bool cts, bool dsr, uint8_t level,
               uint8_t model) {
        script_ = script;
        size_ = size;
        pos_ = 0;
        silences_ = 0;
        handed_over_ = false;
        cutter_.reset();
        printer_.power_on(model, level);
        line_->set_modem(cts, dsr);
    }
    // The script belongs to the input: nothing of it is used after the run.
    void end() {
        script_ = nullptr;
        size_ = pos_ = 0;
    }

    void on_data(std::span<const uint8_t> bytes) override {
        if (script_ == nullptr) return;
        cutter_.feed(bytes.data(), bytes.size(), [this](const HostFrame& f) { answer(f); });
    }
    void on_rts(bool on) override {
        rts_ = on;
        if (handed_over_) printer_.on_rts(on);
    }
    void on_break(bool on) override {
        if (on) cutter_.reset();
        if (handed_over_) printer_.on_break(on);
    }

  private:
    bool more() const { return pos_ < size_; }
    uint8_t next() { return more() ? script_[pos_++] : 0; }
    // The next `n` bytes of the script, fewer where it ends.
    const uint8_t* take(size_t n, size_t* got) {
        *got = std::min(n, size_ - pos_);
        const uint8_t* at = script_ + pos_;
        pos_ += *got;
        return at;
    }
    void send(const uint8_t* bytes, size_t n) {
        line_->send_data(std::span<const uint8_t>(bytes, n));
    }

    void hand_over(const HostFrame& f) {
        if (!handed_over_) {
            handed_over_ = true;
            printer_.announce_power();
            printer_.on_rts(rts_);
        }
        printer_.on_frame(f);
    }

    void answer(const HostFrame& f) {
        uint8_t out[prt::fuzz::kMaxFrame];
        size_t n = 0;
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
                    return send(out, build_frame(out, f.unit, control, nullptr, 0));
                }
                case 2:
                case 3: {  // a well-formed frame: any unit, control and data
                    const uint8_t unit = (step & 0x10) ? next() : f.unit;
                    const uint8_t control = next();
                    const uint8_t* data = take(next() % 120, &n);
                    return send(out, build_frame(out, unit, control, data, n));
                }
                case 4: {  // the same with one byte of it changed
                    const uint8_t control = next();
                    const uint8_t* data = take(next() % 120, &n);
                    const size_t size = build_frame(out, f.unit, control, data, n);
                    out[next() % size] ^= static_cast<uint8_t>(1 | next());
                    return send(out, size);
                }
                case 5: {  // raw bytes
                    const uint8_t* data = take(next() % 64, &n);
                    return send(data, n);
                }
                case 6: {  // the modem lines change, then the next step
                    const uint8_t lines = next();
                    line_->set_modem(lines & 1, lines & 2);
                    continue;
                }
                case 7:  // a break from the printer, then the next step
                    line_->send_break();
                    continue;
                case 8:  // the answering printer answers this one
                    printer_.on_rts(rts_);
                    return printer_.on_frame(f);
                default:  // an answer cut short
                {
                    const uint8_t control = next();
                    const uint8_t* data = take(next() % 120, &n);
                    const size_t size = build_frame(out, f.unit, control, data, n);
                    return send(out, next() % size);
                }
            }
        }
    }

    MemLine* line_ = nullptr;
    prt::fuzz::FrameCutter cutter_;
    prt::fuzz::LinkPrinter printer_;
    const uint8_t* script_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    int silences_ = 0;
    bool rts_ = false;
    bool handed_over_ = false;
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
    if (g_opened.trace_on == 0) {
        prt::fuzz::fail("fuzz_driver_answer", "the open found no trace section");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t lines = data[0], level = data[1], model = data[2], calls = data[3];
    const uint16_t cts_mode = (lines & 1) ? prtlink::kCtsHandshake : prtlink::kCtsRtsOn;
    const bool cts = (lines & 0x04) == 0;  // mostly on: off ends each call at once
    const bool dsr = (lines & 0x02) != 0;
    const uint32_t h = g_world->handle;

    // Every run starts from the slot as the open left it, with the settings of the input,
    // and a line with nothing left of the last run.
    g_world->line->clear();
    prtlink::S(0) = g_opened;
    // A trace record costs six system calls, more than the rest of an exchange: one input
    // in sixteen has the driver trace.
    prtlink::S(0).trace_on = (lines & 0x78) == 0x78 ? 1 : 0;
    std::memset(prtlink::L(0).rx_frame, 0, sizeof prtlink::L(0).rx_frame);
    prtlink::g_shared->cts_mode = cts_mode;
    prtlink::S(0).unit_level[0] = level;
    prtlink::S(0).prt_model = model;
    if (!plat::port_set_rts(h, cts_mode == prtlink::kCtsRtsOn)) {
        prt::fuzz::fail("fuzz_driver_answer", "set RTS");
    }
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
