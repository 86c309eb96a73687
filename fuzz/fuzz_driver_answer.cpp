// The driver's receive path on any answer from the printer. Poll_Unit, and a transaction
// start around it, read what the fuzz input makes the printer say, with everything
// between them real: the port calls, the RFC 2217 client, an in-process server on
// loopback, the modem-line handshakes, and the whole recovery ladder (repeats, breaks,
// link resets, multi-part statuses).
//
// Input: four setting bytes (RTS line mode and first modem lines; print-unit level, which
// picks the handshake; printer model; which calls), then a script. For each frame the
// driver sends, the next step of the script says what the printer does: a well-formed
// frame with any unit, control byte and data; raw bytes; a frame with a bad CRC; silence;
// a modem-line change; a break; or a proper answer. When the script runs out, an emulated
// printer takes over and answers as a printer does, so every run ends after a few polls.
//
// The driver must neither crash nor read or write outside its buffers (the sanitizers
// check that), and each call must end.
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/frame.h"
#include "emulator/printer.h"
#include "platform/clock.h"
#include "platform/names.h"
#include "platform/port.h"
#include "platform/rfc2217_server.h"
#include "platform/shared_block.h"
#include "prtlink.h"
#include "prtlink/link/link.h"
#include "prtlink/state/shared.h"

namespace {

namespace plat = prt::plat;
namespace emu = prt::emu;

// Each silence costs the driver a port time-out; a few per run are enough to reach the
// time-out paths.
constexpr int kMaxSilences = 2;
// Port time-outs of 1 ms, poll gaps of 64 microseconds.
constexpr double kTimeScale = 0.002;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_driver_answer: %s\n", what.c_str());
    std::abort();
}

// The printer's side of the line: follows the script, then hands over to an emulated
// printer. Runs on the server thread (Device) and answers through the server.
class ScriptedPrinter final : public plat::rfc2217::Device, private emu::Line {
  public:
    void attach(plat::rfc2217::Server* server) { server_ = server; }

    // The emulated printer has the level and model the driver was told, so that both
    // sides use the same handshake once it takes over.
    void begin(std::vector<uint8_t> script, bool cts, bool dsr, uint8_t level, uint8_t model) {
        std::lock_guard<std::mutex> lock(mu_);
        script_ = std::move(script);
        pos_ = 0;
        silences_ = 0;
        handed_over_ = false;
        parser_.reset();
        emu::Config cfg;
        cfg.level = level;
        cfg.model = model;
        printer_ = std::make_unique<emu::Printer>(cfg, static_cast<emu::Line&>(*this));
        server_->set_modem(cts, dsr);
    }

    // Between runs nothing is answered, so that frames of the last run that arrive late
    // cannot take steps of the next run's script.
    void pause() {
        std::lock_guard<std::mutex> lock(mu_);
        printer_.reset();
    }
    // Purges seen: a purge that the server has passed on was preceded by everything the
    // driver sent before it.
    uint64_t purges() const { return purges_.load(); }

    void on_purge(uint8_t) override { purges_.fetch_add(1); }
    void on_data(std::span<const uint8_t> bytes) override {
        std::lock_guard<std::mutex> lock(mu_);
        if (!printer_) return;
        std::vector<emu::Frame> frames;
        parser_.feed(bytes, frames);
        for (const emu::Frame& f : frames) answer_locked(f);
    }
    void on_rts(bool on) override {
        std::lock_guard<std::mutex> lock(mu_);
        rts_ = on;
        if (printer_ && handed_over_) printer_->on_rts(on);
    }
    void on_break(bool on) override {
        std::lock_guard<std::mutex> lock(mu_);
        if (on) parser_.reset();
        if (printer_ && handed_over_) printer_->on_break(on);
    }

  private:
    // The emulated printer's line.
    void send(std::span<const uint8_t> bytes) override { server_->send_data(bytes); }
    void set_modem(bool cts, bool dsr) override { server_->set_modem(cts, dsr); }
    void send_break() override { server_->send_break(); }

    bool more() const { return pos_ < script_.size(); }
    uint8_t next() { return more() ? script_[pos_++] : 0; }
    std::vector<uint8_t> take(size_t n) {
        n = std::min(n, script_.size() - pos_);
        std::vector<uint8_t> out(script_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                 script_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return out;
    }

    void hand_over_locked(const emu::Frame& f) {
        if (!handed_over_) {
            handed_over_ = true;
            printer_->announce_power();
            printer_->on_rts(rts_);
        }
        printer_->on_data(f.raw);
    }

    void answer_locked(const emu::Frame& f) {
        // Modem changes and breaks come before the answer to this frame, if any.
        for (;;) {
            if (!more()) return hand_over_locked(f);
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
                    server_->send_data(emu::build_frame(f.unit, control, {}));
                    return;
                }
                case 2:
                case 3: {  // a well-formed frame: any unit, control and data
                    const uint8_t unit = (step & 0x10) ? next() : f.unit;
                    const uint8_t control = next();
                    const auto data = take(next() % 120);
                    server_->send_data(emu::build_frame(unit, control, data));
                    return;
                }
                case 4: {  // the same with one byte of it changed
                    const uint8_t control = next();
                    const auto data = take(next() % 120);
                    auto frame = emu::build_frame(f.unit, control, data);
                    frame[next() % frame.size()] ^= static_cast<uint8_t>(1 | next());
                    server_->send_data(frame);
                    return;
                }
                case 5: {  // raw bytes
                    server_->send_data(take(next() % 64));
                    return;
                }
                case 6: {  // the modem lines change, then the next step
                    const uint8_t lines = next();
                    server_->set_modem(lines & 1, lines & 2);
                    continue;
                }
                case 7:  // a break from the printer, then the next step
                    server_->send_break();
                    continue;
                case 8:  // the emulated printer answers this one
                    printer_->on_rts(rts_);
                    printer_->on_data(f.raw);
                    return;
                default:  // an answer cut short
                {
                    auto frame = emu::build_frame(f.unit, next(), take(next() % 120));
                    frame.resize(next() % frame.size());
                    server_->send_data(frame);
                    return;
                }
            }
        }
    }

    std::mutex mu_;
    plat::rfc2217::Server* server_ = nullptr;
    emu::FrameParser parser_;
    std::vector<uint8_t> script_;
    size_t pos_ = 0;
    int silences_ = 0;
    bool rts_ = false;
    bool handed_over_ = false;
    std::unique_ptr<emu::Printer> printer_;
    std::atomic<uint64_t> purges_{0};
};

struct World {
    std::string dir;
    ScriptedPrinter printer;
    std::unique_ptr<plat::rfc2217::Server> server;
    uint32_t handle = plat::kInvalidHandle;
    prtlink::SlotShared opened{};  // the slot as the open left it
};

World* g_world = nullptr;

void clean_up() {
    if (g_world == nullptr) return;
    if (g_world->handle != plat::kInvalidHandle) PrtCloseDeviceX(g_world->handle);
    prtlink::Process_Detach();
    g_world->server.reset();
    std::error_code ec;
    std::filesystem::remove_all(g_world->dir, ec);
}

// Lets the server take in everything the driver sent so far.
void quiesce() {
    g_world->printer.pause();
    const uint64_t before = g_world->printer.purges();
    if (!plat::port_purge(g_world->handle)) fail("purge failed");
    const uint64_t start = plat::monotonic_ms();
    while (g_world->printer.purges() == before) {
        if (plat::monotonic_ms() - start > 2000) fail("the server did not pass the purge on");
        ::usleep(50);
    }
}

// Waits until the client has seen the modem lines the printer set, so that a run does
// not read the previous run's lines.
void settle_lines(bool cts, bool dsr) {
    const uint32_t want = (cts ? plat::kModemCts : 0) | (dsr ? plat::kModemDsr : 0);
    const uint64_t start = plat::monotonic_ms();
    uint32_t bits = 0;
    while (plat::monotonic_ms() - start < 2000) {
        if (!plat::port_modem_status(g_world->handle, &bits)) fail("modem status failed");
        if ((bits & (plat::kModemCts | plat::kModemDsr)) == want) return;
        ::usleep(50);
    }
    fail("the modem lines did not arrive: want " + std::to_string(want) + ", have " +
         std::to_string(bits));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_world = new World;
    char tmpl[] = "/tmp/prt-fuzz-driver.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp");
    g_world->dir = tmpl;
    std::filesystem::create_directories(g_world->dir + "/run");
    std::filesystem::create_directories(g_world->dir + "/cfg");
    ::setenv("PRT_NAMESPACE", ("fuzzdrv" + std::to_string(::getpid())).c_str(), 1);
    ::setenv("PRT_RUNTIME_DIR", (g_world->dir + "/run").c_str(), 1);
    ::setenv("PRT_CONFIG_DIR", (g_world->dir + "/cfg").c_str(), 1);
    ::setenv("PRT_STATE_DIR", (g_world->dir + "/state").c_str(), 1);
    plat::set_time_scale(kTimeScale);

    std::string err;
    g_world->server = plat::rfc2217::Server::start("127.0.0.1", 0, g_world->printer, &err);
    if (!g_world->server) fail(err);
    g_world->printer.attach(g_world->server.get());
    g_world->printer.begin({}, true, false, 0x30, 0x1C);
    std::ofstream(g_world->dir + "/cfg/registry.reg")
        << "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS]\r\n\"CTS_Line\"=dword:00000002\r\n\r\n"
           "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1]\r\n"
           "\"ComPort\"=dword:00000001\r\n\"BaudRate\"=dword:00002580\r\n"
           "\"StopBits\"=dword:00000002\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]\r\n\"COM1\"=\"rfc2217://127.0.0.1:"
        << g_world->server->port() << "\"\r\n";
    // The driver traces into the section when it exists at the open.
    plat::section_close(plat::section_create("WPLOG1", 65536));
    if (!prtlink::Process_Attach()) fail("Process_Attach");
    std::atexit(clean_up);
    const uint16_t r = PrtOpenDeviceX(&g_world->handle, 1, 0);
    if (r != 0) fail("PrtOpenDeviceX gave " + std::to_string(r));
    g_world->opened = prtlink::S(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t lines = data[0], level = data[1], model = data[2], calls = data[3];
    const uint16_t cts_mode = (lines & 1) ? 1 : 2;
    const bool cts = (lines & 0x04) == 0;  // mostly on: off ends each call at once
    const bool dsr = (lines & 0x02) != 0;
    const uint32_t h = g_world->handle;

    // Every run starts from the slot as the open left it, with the settings of the input.
    quiesce();
    prtlink::S(0) = g_world->opened;
    std::memset(prtlink::L(0).rx_frame, 0, sizeof prtlink::L(0).rx_frame);
    prtlink::g_shared->cts_mode = cts_mode;
    prtlink::S(0).unit_level[0] = level;
    prtlink::S(0).prt_model = model;
    if (!plat::port_set_rts(h, cts_mode == 2)) fail("set RTS");
    g_world->printer.begin(std::vector<uint8_t>(data + 4, data + size), cts, dsr, level, model);
    settle_lines(cts, dsr);
    uint32_t flags = 0;
    plat::port_take_errors(h, &flags);

    const int n = 1 + calls % 3;
    for (int i = 0; i < n; ++i) {
        if (calls & (0x10 << i)) {
            // A transaction start polls, restores what a power-on reset lost, and may
            // reset the link; its end only releases.
            PrtBeginTransX(h, 0);
            PrtEndTransX(h);
        } else {
            prtlink::Poll_Unit(h, 0,
                               (calls & (0x80 >> i)) ? prtlink::kUnitRems : prtlink::kUnitPrint);
        }
    }
    return 0;
}
