// Reads against the emulated printer: the print unit's multi-part answer, the magnetic
// stripe and the MICR reader, the refusals, the attribute re-send that ends every read,
// the copy that no other exchange can overtake; REMS answers that the emulated printer
// never gives, from a scripted peer; and the driver reset.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "prtlink.h"
#include "prtlink/state/shared.h"
#include "tests/support/driver_env.h"
#include "tests/support/emulator_fixture.h"
#include "tests/support/peer_fixture.h"

namespace {

using prt::test::ScriptedPeer;
using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t seed = 0) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>('A' + (i + seed) % 26);
    return v;
}

// A printer whose print unit can be read and which has a REMS unit.
prt::emu::Config readable_d0() {
    prt::emu::Config cfg;
    cfg.model = 0xD0;
    cfg.features = 0x80;
    return cfg;
}

// What one read call gave: its code, the length word and the bytes delivered.
struct Got {
    uint16_t code;
    uint16_t length;
    Bytes data;
};

class ReadTest : public prt::test::EmulatorTest {
  protected:
    ReadTest() : EmulatorTest(0.05) {}
    // The printer on a loopback port, printer 1 open and in a transaction.
    void start(prt::emu::Config cfg = {}) {
        ASSERT_TRUE(open(cfg));
        ASSERT_TRUE(begin_after_power_on());
        frames_skip_ = emu_->frames().size();
        rems_skip_ = emu_->rems_commands().size();
        env_.create_trace(1);  // each test looks at the records of its own calls
    }
    Got read(uint32_t component, uint16_t size, uint32_t handle = 0) {
        return call(size, [&](uint8_t* b, uint16_t* l) {
            return PrtReadDeviceX(handle == 0 ? h_ : handle, component, b, l);
        });
    }
    Got micr(uint32_t option, uint16_t size, uint32_t handle = 0) {
        return call(size, [&](uint8_t* b, uint16_t* l) {
            return PrtReqMicrDeviceX(handle == 0 ? h_ : handle, option, b, l);
        });
    }
    // Data of the frames the host sent to `unit` since the transaction started.
    std::vector<Bytes> sent(uint8_t unit) const {
        std::vector<Bytes> out;
        const auto frames = emu_->frames();
        for (size_t i = frames_skip_; i < frames.size(); ++i) {
            const Bytes& f = frames[i].bytes;
            if (frames[i].out || f.size() <= 9 || f[5] != unit) continue;
            const size_t n = static_cast<size_t>(f[3] | (f[4] << 8)) - 4;
            out.emplace_back(f.begin() + 7, f.begin() + 7 + static_cast<long>(n));
        }
        return out;
    }
    std::vector<prt::emu::RemsCommand> rems() const {
        const auto all = emu_->rems_commands();
        return {all.begin() + static_cast<long>(rems_skip_), all.end()};
    }
    size_t frames_skip_ = 0;
    size_t rems_skip_ = 0;

  private:
    // Runs a read into a buffer of `size` bytes filled with a mark, so that bytes written
    // beyond the length word show.
    static Got call(uint16_t size, const std::function<uint16_t(uint8_t*, uint16_t*)>& fn) {
        Bytes buf(size + 1u, 0xA5);
        uint16_t len = size;
        Got g{fn(buf.data(), &len), len, {}};
        g.data.assign(buf.begin(), buf.begin() + std::min<size_t>(len, size));
        EXPECT_TRUE(std::all_of(buf.begin() + std::min<size_t>(len, size), buf.end(),
                                [](uint8_t b) { return b == 0xA5; }))
            << "written past the bytes delivered";
        return g;
    }
};

// Requests refused before anything goes to the printer: the code, a length word of 0,
// no frame to either unit.
TEST_F(ReadTest, RefusedReadsLeaveLengthZeroAndSendNothing) {
    start(readable_d0());
    emu_->set_stripe(pattern(20));
    emu_->add_micr_line("123456789");
    const struct {
        const char* what;
        std::function<Got()> call;
        uint16_t code;
    } cases[] = {
        {"print unit, buffer size 0", [&] { return read(1, 0); }, PRT_BUFFER_TOO_SMALL},
        {"stripe, buffer size 0", [&] { return read(2, 0); }, PRT_BUFFER_TOO_SMALL},
        {"MICR, buffer size 0", [&] { return micr(0, 0); }, PRT_BUFFER_TOO_SMALL},
        {"component 0", [&] { return read(0, 16); }, PRT_UNSUPPORTED_COMPONENT},
        {"component 3", [&] { return read(3, 16); }, PRT_UNSUPPORTED_COMPONENT},
        {"component 9", [&] { return read(9, 16); }, PRT_UNSUPPORTED_COMPONENT},
        {"MICR option 4", [&] { return micr(4, 16); }, PRT_INVALID_PARAMETERS},
        {"MICR option 0xFFFF", [&] { return micr(0xFFFF, 16); }, PRT_INVALID_PARAMETERS},
        {"unknown handle, read", [&] { return read(1, 16, 0x7FFF0000); }, PRT_ACCESS_DENIED},
        {"unknown handle, MICR", [&] { return micr(0, 16, 0x7FFF0000); }, PRT_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Got g = c.call();
        EXPECT_EQ(g.code, c.code);
        EXPECT_EQ(g.length, 0);
    }
    uint8_t b[4];
    EXPECT_EQ(PrtReadDeviceX(h_, 2, b, nullptr), PRT_INVALID_PARAMETERS);
    EXPECT_EQ(PrtReqMicrDeviceX(h_, 0, b, nullptr), PRT_INVALID_PARAMETERS);

    // A status of either unit waiting to be collected.
    for (uint16_t* mark : {&slot().prt_por_mark, &slot().rems_por_mark}) {
        *mark = 0xFF;
        for (const Got& g : {read(1, 16), read(2, 16), micr(0, 16)}) {
            EXPECT_EQ(g.code, PRT_STATUS_PENDING);
            EXPECT_EQ(g.length, 0);
        }
        *mark = 0;
    }

    ASSERT_EQ(PrtEndTransX(h_), 0);
    for (const Got& g : {read(1, 16), read(2, 16), micr(0, 16)}) {
        EXPECT_EQ(g.code, PRT_ACCESS_DENIED);
        EXPECT_EQ(g.length, 0);
    }
    EXPECT_TRUE(sent(1).empty());
    EXPECT_TRUE(sent(2).empty());
    EXPECT_TRUE(rems().empty());
    EXPECT_EQ(env_.count_tag(1, "PrtReadDevice"), 6u + 1 + 2 * 2 + 2);
    EXPECT_EQ(env_.count_tag(1, "PrtReqMicrDevice"), 4u + 1 + 2 + 1);
}

// The print unit is read only on the models that have the read command, the stripe only on
// printers with a REMS unit; a printer that cannot be read that way gets nothing on the line.
TEST_F(ReadTest, OnlyPrintersWithTheUnitCanBeRead) {
    const struct {
        uint8_t model;
        uint8_t features;
        bool rems;
        uint32_t component;
        uint16_t code;
    } cases[] = {
        {.model = 0x1C,
         .features = 0x00,
         .rems = true,
         .component = 1,
         .code = PRT_UNSUPPORTED_COMPONENT},
        {.model = 0xD0,
         .features = 0x00,
         .rems = true,
         .component = 1,
         .code = PRT_UNSUPPORTED_COMPONENT},
        {.model = 0xD0,
         .features = 0x7F,
         .rems = true,
         .component = 1,
         .code = PRT_UNSUPPORTED_COMPONENT},
        {.model = 0xD0, .features = 0x80, .rems = true, .component = 1, .code = 0},
        {.model = 0x1A, .features = 0x00, .rems = false, .component = 1, .code = 0},
        {.model = 0x1C, .features = 0x00, .rems = true, .component = 2, .code = 0},
        {.model = 0x40, .features = 0x00, .rems = true, .component = 2, .code = 0},
        {.model = 0xD0, .features = 0x80, .rems = true, .component = 2, .code = 0},
        {.model = 0xD0,
         .features = 0x80,
         .rems = false,
         .component = 2,
         .code = PRT_UNSUPPORTED_COMPONENT},
        {.model = 0x1A,
         .features = 0x00,
         .rems = false,
         .component = 2,
         .code = PRT_UNSUPPORTED_COMPONENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "model " << std::hex << int{c.model} << " features "
                                          << int{c.features} << " component " << c.component);
        prt::emu::Config cfg;
        cfg.model = c.model;
        cfg.features = c.features;
        cfg.rems = c.rems;
        ASSERT_NO_FATAL_FAILURE(start(cfg));
        const Got g = read(c.component, 16);
        EXPECT_EQ(g.code, c.code) << trace();
        EXPECT_EQ(g.length, 0);
        const size_t commands = c.code == 0 ? 1 : 0;
        EXPECT_EQ(c.component == 1 ? sent(1).size() : rems().size(), commands);
        close();
    }
}

// The read command goes to the print unit as one 8-byte frame and is not printed; the
// multi-part answer's bytes come back, as many as the answer announced, cut to the buffer.
TEST_F(ReadTest, PrintUnitReadDeliversTheMultiPartAnswer) {
    start(readable_d0());
    const Bytes command{0x1B, 0x5B, 0x63, 0x03, 0x00, 0x02, 0x17, 0x40};
    const struct {
        size_t data;
        uint16_t buffer;
        uint16_t code;
        uint16_t length;
    } cases[] = {
        {.data = 14, .buffer = 64, .code = 0, .length = 14},  // three parts: 4 + 5 + 5
        {.data = 0, .buffer = 64, .code = 0, .length = 0},
        {.data = 4, .buffer = 64, .code = 0, .length = 4},
        {.data = 5, .buffer = 64, .code = 0, .length = 5},
        {.data = 32, .buffer = 32, .code = 0, .length = 32},
        {.data = 40,
         .buffer = 64,
         .code = 0,
         .length = 32},  // the driver keeps what its buffer holds: 32 bytes
        {.data = 14, .buffer = 10, .code = PRT_BUFFER_TOO_SMALL, .length = 10},
        {.data = 1, .buffer = 1, .code = 0, .length = 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.data << " bytes into " << c.buffer);
        const size_t before = sent(1).size();
        const Bytes data = pattern(c.data, static_cast<uint8_t>(c.data));
        emu_->set_print_read_data(data);
        const Got g = read(1, c.buffer);
        EXPECT_EQ(g.code, c.code) << trace();
        ASSERT_EQ(g.length, c.length);
        EXPECT_TRUE(std::equal(g.data.begin(), g.data.end(), data.begin()));
        const auto frames = sent(1);
        ASSERT_EQ(frames.size(), before + 1);
        EXPECT_EQ(frames.back(), command);
        EXPECT_EQ(slot().prt_por_mark, 0xDD);
    }
    EXPECT_TRUE(emu_->print_log().empty());
    EXPECT_EQ(env_.count_tag(1, "PrtReadDevice"), std::size(cases));
}

// The stripe read command carries the read option of the attribute word (bit 0x20).
TEST_F(ReadTest, StripeReadCommandCarriesTheReadOption) {
    start();
    emu_->set_stripe(pattern(8));
    const struct {
        uint16_t attr;
        uint8_t option;
    } cases[] = {{0x0000, 0}, {0x0020, 1}, {0x0024, 1}, {0x005C, 0}, {0x0010, 0}, {0x0061, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attr);
        uint16_t attr = c.attr;
        ASSERT_EQ(PrtSetEnvVarsX(h_, &attr, 48), 0) << trace();
        ASSERT_EQ(read(2, 16).code, 0) << trace();
        const Bytes expect{0x1B, 0x5B, 0x63, 0x03, 0x00, 0x01, 0x04, c.option};
        EXPECT_EQ(sent(2).back(), expect);
        const auto cmds = rems();
        EXPECT_EQ(cmds.back().device, 0x01);
        EXPECT_EQ(cmds.back().function, 0x04);
    }
}

// What the stripe holds comes back, cut to the buffer with 1283 when it does not fit.
TEST_F(ReadTest, StripeReadDeliversTheStripe) {
    start();
    const struct {
        size_t stripe;
        uint16_t buffer;
        uint16_t code;
        uint16_t length;
    } cases[] = {
        {.stripe = 40, .buffer = 16, .code = PRT_BUFFER_TOO_SMALL, .length = 16},
        {.stripe = 10, .buffer = 64, .code = 0, .length = 10},
        {.stripe = 16, .buffer = 16, .code = 0, .length = 16},
        {.stripe = 17, .buffer = 16, .code = PRT_BUFFER_TOO_SMALL, .length = 16},
        {.stripe = 0, .buffer = 64, .code = 0, .length = 0},
        {.stripe = 105,
         .buffer = 255,
         .code = 0,
         .length = 105},  // all that one REMS answer carries
        {.stripe = 3, .buffer = 1, .code = PRT_BUFFER_TOO_SMALL, .length = 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.stripe << " bytes into " << c.buffer);
        const Bytes stripe = pattern(c.stripe, static_cast<uint8_t>(c.stripe));
        emu_->set_stripe(stripe);
        const Got g = read(2, c.buffer);
        EXPECT_EQ(g.code, c.code) << trace();
        ASSERT_EQ(g.length, c.length);
        EXPECT_TRUE(std::equal(g.data.begin(), g.data.end(), stripe.begin()));
        EXPECT_EQ(slot().rems_por_mark, 0xDD);
    }
    EXPECT_EQ(rems().size(), std::size(cases));
}

// The caller's option is the last byte of the MICR command; each read delivers the line the
// reader read.
TEST_F(ReadTest, MicrReadSendsTheOptionAndDeliversTheLine) {
    start();
    const struct {
        uint32_t option;
        std::string line;
        uint16_t buffer;
        uint16_t code;
        uint16_t length;
    } cases[] = {
        {.option = 2, .line = "<12345678<", .buffer = 64, .code = 0, .length = 10},
        {.option = 0, .line = "A1234B", .buffer = 64, .code = 0, .length = 6},
        {.option = 1, .line = "1", .buffer = 1, .code = 0, .length = 1},
        {.option = 3,
         .line = "000111222333",
         .buffer = 8,
         .code = PRT_BUFFER_TOO_SMALL,
         .length = 8},
        {.option = 0x10002,
         .line = "77",
         .buffer = 64,
         .code = 0,
         .length = 2},  // only the low half of the argument counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        emu_->add_micr_line(c.line);
        const Got g = micr(c.option, c.buffer);
        EXPECT_EQ(g.code, c.code) << trace();
        ASSERT_EQ(g.length, c.length);
        EXPECT_EQ(std::string(g.data.begin(), g.data.end()), c.line.substr(0, c.length));
        const Bytes expect{0x1B, 0x5B, 0x63, 0x03,
                           0x00, 0x03, 0x04, static_cast<uint8_t>(c.option & 0xFF)};
        EXPECT_EQ(sent(2).back(), expect);
        EXPECT_EQ(rems().back().device, 0x03);
    }
    EXPECT_EQ(env_.count_tag(1, "PrtReqMicrDevice"), std::size(cases));
}

// Every read whose handle is found ends with the check for attributes to re-send after a
// REMS reset, whatever its result; the word goes out once, after the read's own command.
// A read with an unknown handle sends nothing.
TEST_F(ReadTest, EveryReadOfAFoundHandleEndsWithTheAttributeCheck) {
    start(readable_d0());
    emu_->set_stripe(pattern(5));
    emu_->add_micr_line("9876");
    const struct {
        const char* what;
        std::function<Got()> call;
        uint16_t code;
        size_t commands;  // of the read itself
    } cases[] = {
        {.what = "print unit", .call = [&] { return read(1, 32); }, .code = 0, .commands = 0},
        {.what = "stripe", .call = [&] { return read(2, 32); }, .code = 0, .commands = 1},
        {.what = "MICR", .call = [&] { return micr(1, 32); }, .code = 0, .commands = 1},
        {.what = "stripe, buffer size 0",
         .call = [&] { return read(2, 0); },
         .code = PRT_BUFFER_TOO_SMALL,
         .commands = 0},
        {.what = "MICR, buffer size 0",
         .call = [&] { return micr(1, 0); },
         .code = PRT_BUFFER_TOO_SMALL,
         .commands = 0},
        {.what = "component 3",
         .call = [&] { return read(3, 32); },
         .code = PRT_UNSUPPORTED_COMPONENT,
         .commands = 0},
        {.what = "MICR option 4",
         .call = [&] { return micr(4, 32); },
         .code = PRT_INVALID_PARAMETERS,
         .commands = 0},
    };
    slot().rems_attr = 0x0006;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = rems().size();
        slot().rems_por_flag = 0xFF;
        EXPECT_EQ(c.call().code, c.code) << trace();
        const auto cmds = rems();
        ASSERT_EQ(cmds.size(), before + c.commands + 1);
        EXPECT_EQ(cmds.back().function, 0x02);
        EXPECT_EQ(cmds.back().params, (Bytes{0x01, 0x00, 0x02}));
        EXPECT_EQ(slot().rems_por_flag, 0);
    }

    const size_t before = rems().size();
    const size_t frames = emu_->frames().size();
    slot().rems_por_flag = 0xFF;
    EXPECT_EQ(read(2, 32, 0x7FFF0000).code, PRT_ACCESS_DENIED);
    EXPECT_EQ(micr(0, 32, 0x7FFF0000).code, PRT_ACCESS_DENIED);
    EXPECT_EQ(rems().size(), before);
    EXPECT_EQ(emu_->frames().size(), frames);
    EXPECT_NE(slot().rems_por_flag, 0);
}

// A thread that takes the printer's link lock the moment a read gives it up and then
// overwrites both places read data comes from, as the next exchange of another thread
// would. Armed before a read, it is woken by the printer when the read's command arrives
// (the read holds the lock then) and waits for the lock. It runs on the reader's CPU, at
// real-time priority where the process may, so that the release hands it the CPU before
// the reader goes on.
class LockTaker {
  public:
    LockTaker() : thread_([this] { run(); }) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        pthread_getaffinity_np(pthread_self(), sizeof reader_cpus_, &reader_cpus_);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        pthread_setaffinity_np(thread_.native_handle(), sizeof one, &one);
        sched_param p{};
        p.sched_priority = 1;
        realtime_ = pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &p) == 0;
    }
    ~LockTaker() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
        pthread_setaffinity_np(pthread_self(), sizeof reader_cpus_, &reader_cpus_);
    }
    void arm() {
        std::lock_guard<std::mutex> lk(mu_);
        armed_ = true;
    }
    // The printer's frame hook.
    void on_frame(const prt::emu::FrameRecord& f) {
        if (f.out || f.bytes.size() <= 9) return;
        std::lock_guard<std::mutex> lk(mu_);
        if (!armed_) return;
        armed_ = false;
        go_ = true;
        cv_.notify_one();
    }
    uint32_t taken() const { return taken_.load(); }
    bool realtime() const { return realtime_; }

  private:
    void run() {
        for (;;) {
            std::unique_lock<std::mutex> lk(mu_);
            cv_.wait(lk, [this] { return go_ || done_; });
            if (done_) return;
            go_ = false;
            lk.unlock();
            prtlink::SlotLocal& l = prtlink::L(0);
            if (l.link_sem.wait(prt::plat::kInfinite) != prt::plat::kWaitObject0) continue;
            uint8_t* c = prtlink::S(0).collect_buf;
            c[0] = 32;
            std::memset(c + 1, 0xEE, 32);
            l.rx_frame[7 + 7] = 105;
            std::memset(l.rx_frame + 7 + 9, 0xEE, 105);
            l.link_sem.release();
            taken_.fetch_add(1);
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool armed_ = false;
    bool go_ = false;
    bool done_ = false;
    std::atomic<uint32_t> taken_{0};
    cpu_set_t reader_cpus_{};
    bool realtime_ = false;
    std::thread thread_;
};

// The next exchange cannot overwrite the read data before the caller has it: the read
// copies it while it still holds the link lock.
TEST_F(ReadTest, ReadDataIsCopiedBeforeTheLinkIsFree) {
    LockTaker taker;
    prt::emu::Config cfg = readable_d0();
    cfg.on_frame = [&](const prt::emu::FrameRecord& f) { taker.on_frame(f); };
    start(cfg);
    const struct {
        const char* what;
        std::function<void(const Bytes&)> load;
        std::function<Got()> call;
    } cases[] = {
        {"print unit", [&](const Bytes& d) { emu_->set_print_read_data(d); },
         [&] { return read(1, 64); }},
        {"stripe", [&](const Bytes& d) { emu_->set_stripe(d); }, [&] { return read(2, 128); }},
        {"MICR", [&](const Bytes& d) { emu_->add_micr_line(std::string(d.begin(), d.end())); },
         [&] { return micr(0, 128); }},
    };
    constexpr int kReads = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < kReads; ++i) {
            const Bytes data = pattern(9 + i % 5, static_cast<uint8_t>(i));
            c.load(data);
            taker.arm();
            const Got g = c.call();
            ASSERT_EQ(g.code, 0) << trace();
            ASSERT_EQ(g.data, data) << "read " << i;
        }
    }
    // Every read was followed by the other thread's exchange.
    EXPECT_EQ(taker.taken(), std::size(cases) * kReads);
}

// ---- Answers the emulated printer never gives ------------------------------------------

class ReadPeerTest : public prt::test::PeerTest {
  protected:
    // Printer 1 identified as `model` and in a transaction, nothing waiting to be collected,
    // room for a frame.
    void begin(uint8_t model) {
        identify(model);
        prtlink::S(0).prt_por_mark = 0;    // the power-on status counts as collected
        peer_.complete_data_frames(true);  // the start selects the code page
        ASSERT_EQ(PrtBeginTransX(h_, 0), 0) << env_.trace_text(1);
        peer_.complete_data_frames(false);
        frames_before_ = peer_.data_frames().size();
        prtlink::S(0).buffer_ready = 0x40;
        prtlink::S(0).prt_por_mark = 0;
        prtlink::S(0).rems_por_mark = 0;
        prtlink::S(0).rems_por_flag = 0;
    }
    // The acknowledgement of the next data frame (its sequence bit, room for more), then
    // `answers` as the unit's completion.
    void script_completion(uint8_t unit, const std::vector<Bytes>& answers) {
        const uint8_t tag = prtlink::S(0).data_tag ^ 0x20;
        peer_.push(ScriptedPeer::status_frame(unit, {}, static_cast<uint8_t>(0xC0 | tag)));
        for (const Bytes& a : answers) peer_.push(ScriptedPeer::status_frame(unit, a));
    }
    // A REMS completion answer: status bytes q2..q4, the count byte and the read bytes.
    static Bytes rems_answer(uint8_t q2, uint8_t q3, uint8_t count, const Bytes& read) {
        Bytes a(9 + read.size(), 0);
        a[2] = q2;
        a[3] = q3;
        a[7] = count;
        std::copy(read.begin(), read.end(), a.begin() + 9);
        return a;
    }
    size_t frames_before_ = 0;
    uint16_t call(bool micr, Bytes& buf, uint16_t* len) {
        return micr ? PrtReqMicrDeviceX(h_, 0, buf.data(), len)
                    : PrtReadDeviceX(h_, 2, buf.data(), len);
    }
};

// A count byte beyond the bytes that came: only the bytes that came are delivered, never
// what an earlier, longer answer left behind, and never past the frame.
TEST_F(ReadPeerTest, CountBeyondTheAnswerDeliversNothingOfAnEarlierAnswer) {
    begin(0x1C);
    for (bool micr : {false, true}) {
        SCOPED_TRACE(micr ? "MICR" : "stripe");
        // An earlier answer fills the whole data area.
        script_completion(2, {rems_answer(0, 0, 105, Bytes(105, 0xEE))});
        Bytes buf(255, 0);
        uint16_t len = 255;
        ASSERT_EQ(call(micr, buf, &len), 0) << env_.trace_text(1);
        ASSERT_EQ(len, 105);

        const Bytes got = pattern(10);
        script_completion(2, {rems_answer(0, 0, 40, got)});
        std::fill(buf.begin(), buf.end(), 0x5A);
        len = 255;
        ASSERT_EQ(call(micr, buf, &len), 0) << env_.trace_text(1);
        ASSERT_EQ(len, got.size()) << "only the bytes that came";
        EXPECT_TRUE(std::equal(got.begin(), got.end(), buf.begin()));
        EXPECT_TRUE(std::all_of(buf.begin() + len, buf.end(), [](uint8_t b) { return b == 0x5A; }));

        // A count beyond what any answer holds: the 105 bytes that came.
        const Bytes full = pattern(105, 3);
        script_completion(2, {rems_answer(0, 0, 200, full)});
        len = 255;
        ASSERT_EQ(call(micr, buf, &len), 0) << env_.trace_text(1);
        ASSERT_EQ(len, 105);
        EXPECT_TRUE(std::equal(full.begin(), full.end(), buf.begin()));
    }
}

// A REMS completion that reports a status: status available still delivers the stripe but
// no MICR line; an error delivers nothing.
TEST_F(ReadPeerTest, StatusOfTheRemsCompletionDecidesTheDelivery) {
    begin(0x1C);
    const Bytes data = pattern(6);
    const struct {
        const char* what;
        bool micr;
        uint8_t q2, q3;
        uint16_t code;
        uint16_t length;
    } cases[] = {
        {.what = "stripe, status available",
         .micr = false,
         .q2 = 0x01,
         .q3 = 0,
         .code = PRT_STATUS_AVAILABLE,
         .length = 6},
        {.what = "MICR, status available",
         .micr = true,
         .q2 = 0x01,
         .q3 = 0,
         .code = PRT_STATUS_AVAILABLE,
         .length = 0},
        {.what = "stripe, error",
         .micr = false,
         .q2 = 0,
         .q3 = 0x04,
         .code = PRT_DEVICE_ERROR,
         .length = 0},
        {.what = "MICR, exception",
         .micr = true,
         .q2 = 0,
         .q3 = 0x01,
         .code = PRT_DEVICE_EXCEPTION,
         .length = 0},
        {.what = "MICR, clean", .micr = true, .q2 = 0, .q3 = 0, .code = 0, .length = 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        script_completion(2, {rems_answer(c.q2, c.q3, 6, data)});
        Bytes buf(32, 0x5A);
        uint16_t len = 32;
        EXPECT_EQ(call(c.micr, buf, &len), c.code) << env_.trace_text(1);
        ASSERT_EQ(len, c.length);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + len, buf.begin()));
        EXPECT_TRUE(std::all_of(buf.begin() + len, buf.end(), [](uint8_t b) { return b == 0x5A; }));
        prtlink::S(0).rems_por_mark = 0;  // the status is not collected
    }
}

// A print-unit read whose completion reports status available still delivers the gathered
// answer with 1290.
TEST_F(ReadPeerTest, PrintUnitReadWithStatusAvailableDelivers) {
    begin(0x1A);
    script_completion(1, {{0x08, 0, 0x01, 0, 0}, {6, 'a', 'b', 'c', 'd'}, {'e', 'f', 0, 0, 0}});
    Bytes buf(32, 0x5A);
    uint16_t len = 32;
    EXPECT_EQ(PrtReadDeviceX(h_, 1, buf.data(), &len), PRT_STATUS_AVAILABLE) << env_.trace_text(1);
    ASSERT_EQ(len, 6);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 6), "abcdef");
    const auto frames = peer_.data_frames();
    ASSERT_EQ(frames.size(), frames_before_ + 1);
    const Bytes command{0x1B, 0x5B, 0x63, 0x03, 0x00, 0x02, 0x17, 0x40};
    EXPECT_TRUE(std::equal(command.begin(), command.end(), frames.back().begin() + 7));
}

// A multi-part answer whose parts stop coming is a failure, not a read of what came.
TEST_F(ReadPeerTest, PartsThatStopComingAreAFailure) {
    begin(0x1A);
    script_completion(1, {{0x08, 0, 0x01, 0, 0}, {20, 'a', 'b', 'c', 'd'}});  // 16 bytes short
    Bytes buf(32, 0x5A);
    uint16_t len = 32;
    EXPECT_EQ(PrtReadDeviceX(h_, 1, buf.data(), &len), PRT_COMM_ERROR) << env_.trace_text(1);
    EXPECT_EQ(len, 0);
}

// Read data whose parts begin with a byte of 0x80 or more is data, never a power-on status
// that would overwrite the printer's identification; the same for a count of 128 or more.
TEST_F(ReadTest, PartsBeginningWithHighBytesAreData) {
    start(readable_d0());
    const struct {
        const char* what;
        Bytes data;
        uint16_t length;
    } cases[] = {
        {"second part begins with 0xC3", {1, 2, 3, 4, 0xC3, 6, 7}, 7},
        {"third part begins with 0x80", {1, 2, 3, 4, 5, 6, 7, 8, 9, 0x80, 11}, 11},
        {"a count of 130", pattern(130), 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        emu_->set_print_read_data(c.data);
        const Got g = read(1, 64);
        EXPECT_EQ(g.code, 0) << trace();
        ASSERT_EQ(g.length, c.length);
        EXPECT_TRUE(std::equal(g.data.begin(), g.data.end(), c.data.begin()));
        EXPECT_EQ(slot().prt_model, 0xD0);
        EXPECT_EQ(slot().prt_features & 0x80, 0x80);
    }
}

// A thread that reads and one that writes on the same handle take turns on the line: the
// writes never see a status that the reads' exchanges settle themselves.
TEST_F(ReadTest, ReadsAndWritesOfTwoThreadsTakeTurns) {
    start(readable_d0());
    emu_->set_print_read_data(pattern(9));
    int refused = 0, failed_reads = 0;
    std::thread reader([&] {
        for (int i = 0; i < 60; ++i) {
            uint8_t buf[32];
            uint16_t len = sizeof buf;
            if (PrtReadDeviceX(h_, 1, buf, &len) != 0 || len != 9) ++failed_reads;
        }
    });
    const Bytes text(40, 'w');
    for (int i = 0; i < 60; ++i) {
        uint16_t len = static_cast<uint16_t>(text.size());
        const uint16_t r = PrtWriteDeviceX(h_, 1, text.data(), &len);
        if (r == PRT_STATUS_PENDING)
            ++refused;
        else
            EXPECT_EQ(r, 0) << trace();
    }
    reader.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(failed_reads, 0);
    EXPECT_EQ(emu_->print_log().size(), 60 * text.size());
}

// ---- Driver reset ----------------------------------------------------------------------

class ResetDriverTest : public ReadTest {
  protected:
    // A printer of `model` with `features`, in a transaction, its power-on statuses collected;
    // with `flag`, its last status carried bit 0x10 of the second byte (an error status,
    // collected through the device status).
    void start_flagged(uint8_t model = 0xD0, uint8_t features = 0x40, bool flag = true) {
        prt::emu::Config cfg;
        cfg.model = model;
        cfg.features = features;
        cfg.rems = model != 0x1A;
        ASSERT_NO_FATAL_FAILURE(start(cfg));
        uint16_t rec[3];
        uint16_t len = 6;
        ASSERT_EQ(PrtDeviceStatusX(h_, 1, 0, rec, &len), 0) << trace();  // the stored PORs
        len = 6;
        if (cfg.rems) {
            ASSERT_EQ(PrtDeviceStatusX(h_, 2, 0, rec, &len), 0) << trace();
        }
        if (flag) {
            emu_->print_error(0x10);
            len = 6;
            ASSERT_EQ(PrtDeviceStatusX(h_, 1, 60000, rec, &len), 0) << trace();
            ASSERT_NE(slot().status_flag_10, 0);
        }
        ASSERT_EQ(slot().status_flag_10 != 0, flag);
        counters_ = emu_->counters();
    }
    prt::emu::Counters counters_;
};

// In every situation but the one allowed the reset is refused with 1294 and the line sees
// neither break nor link reset.
TEST_F(ResetDriverTest, RefusedUnlessAllowed) {
    const struct {
        const char* what;
        std::function<void()> setup;
        uint32_t handle;  // 0: the printer's
    } cases[] = {
        {"all conditions met, unknown handle", [&] { start_flagged(); }, 0x7FFF0000},
        {"no transaction",
         [&] {
             start_flagged();
             ASSERT_EQ(PrtEndTransX(h_), 0);
         },
         0},
        {"feature bit 0x40 clear", [&] { start_flagged(0xD0, 0xBF); }, 0},
        {"status bit 0x10 not reported", [&] { start_flagged(0xD0, 0x40, false); }, 0},
        {"model 0x1C", [&] { start_flagged(0x1C, 0x40); }, 0},
        {"model 0x1A", [&] { start_flagged(0x1A, 0xFF); }, 0},
        {"transaction of another process",
         [&] {
             start_flagged();
             slot().owner_pid ^= 0x40000000u;
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(c.setup());
        EXPECT_EQ(PrtResetDriverX(c.handle == 0 ? h_ : c.handle), PRT_ACCESS_DENIED);
        const auto now = emu_->counters();
        EXPECT_EQ(now.breaks_received, counters_.breaks_received);
        EXPECT_EQ(now.link_resets, counters_.link_resets);
        EXPECT_EQ(env_.count_tag(1, "PrtResetDriver"), 1u);
        slot().owner_pid &= ~0x40000000u;
        close();
    }
}

// The holder of a 0xD0 printer's transaction, after a status with bit 0x10: one break, one
// link reset, the power-on statuses of both units, and the transaction still held.
TEST_F(ResetDriverTest, BreaksAndResetsTheLinkWhenAllowed) {
    ASSERT_NO_FATAL_FAILURE(start_flagged());
    const uint16_t por_count = slot().prt_por_count;
    EXPECT_EQ(PrtResetDriverX(h_), 0) << trace();
    const auto now = emu_->counters();
    EXPECT_EQ(now.breaks_received, counters_.breaks_received + 1);
    EXPECT_EQ(now.link_resets, counters_.link_resets + 1);
    EXPECT_EQ(slot().prt_por_count, por_count + 1);
    EXPECT_EQ(slot().rems_por_flag, 0xFF);
    EXPECT_EQ(slot().slot_state, prtlink::kSlotInTrans);
    EXPECT_EQ(slot().prt_model, 0xD0);
    auto tr = env_.find_tag(1, "PrtResetDriver");
    ASSERT_NE(tr, nullptr);
    EXPECT_EQ(tr->code(), 0);
    EXPECT_EQ(PrtEndTransX(h_), 0);
}

}  // namespace
