// Device status, environment variables and the REMS attribute word against the emulated
// printer: stored and polled statuses and their time-outs, the unit counters and the
// identification, the attribute command, and its re-send after a REMS power-on reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "platform/clock.h"
#include "prtlink.h"
#include "prtlink/link/send.h"
#include "prtlink/state/shared.h"
#include "tests/support/bad_handle.h"
#include "tests/support/driver_env.h"
#include "tests/support/emulator_fixture.h"

namespace {

using Record = std::array<uint16_t, 3>;
using Counters = std::array<uint16_t, 4>;
using Params = std::vector<uint8_t>;

constexpr uint32_t kLong = 60000;  // a time-out that a status scripted in time never reaches
constexpr uint16_t kUntouched = 0xBEEF;
constexpr Record kSentinel{kUntouched, kUntouched, kUntouched};
constexpr Record kPorRecord{0x0080, 0, 0};  // a power-on reset, as both units report it
constexpr uint8_t kAttrHead[7] = {0x1B, 0x5B, 0x63, 0x05, 0x00, 0x01, 0x02};

bool is_attr_frame(const prt::emu::FrameRecord& f) {
    return !f.out && f.bytes.size() > 7 + sizeof kAttrHead && f.bytes[5] == 2 &&
           std::equal(kAttrHead, kAttrHead + sizeof kAttrHead, f.bytes.begin() + 7);
}

class StatusEnvTest : public prt::test::EmulatorTest {
  protected:
    StatusEnvTest() : EmulatorTest(0.05) {}
    void TearDown() override {
        EmulatorTest::TearDown();
        prtlink::g_send_limits = prtlink::SendLimits{};
    }
    // The printer on a loopback port, printer 1 open and in a transaction.
    void start(prt::emu::Config cfg = {}) {
        ASSERT_TRUE(open(cfg));
        ASSERT_TRUE(begin_after_power_on());
    }
    // Takes the power-on statuses that the transaction start stored, so that the next
    // status call of either unit asks the printer.
    void drain() {
        Record rec;
        ASSERT_EQ(status(1, 0, rec), 0) << trace();
        ASSERT_EQ(status(2, 0, rec), 0) << trace();
    }
    uint16_t status(uint32_t component, uint32_t time_out, Record& rec, uint16_t* len = nullptr) {
        rec = kSentinel;
        uint16_t n = 6;
        const uint16_t r = PrtDeviceStatusX(h_, component, time_out, rec.data(), &n);
        if (len != nullptr) *len = n;
        return r;
    }
    uint16_t status_code(uint32_t component, uint32_t time_out) {
        Record rec;
        return status(component, time_out, rec);
    }
    uint16_t set_attr(uint16_t value) { return PrtSetEnvVarsX(h_, &value, 48); }
    uint16_t attr_word() {
        uint16_t w = kUntouched;
        EXPECT_EQ(PrtGetEnvVarsX(h_, 2, &w, 48), 0);
        return w;
    }
    uint16_t write_stripe() {
        const uint8_t data[] = {'A', 'B'};
        uint16_t len = sizeof data;
        return PrtWriteDeviceX(h_, 2, data, &len);
    }
    // The attribute commands the REMS unit received, in order.
    std::vector<prt::emu::RemsCommand> attr_commands() const {
        std::vector<prt::emu::RemsCommand> out;
        for (const auto& c : emu_->rems_commands()) {
            if (c.device == 0x01 && c.function == 0x02) out.push_back(c);
        }
        return out;
    }
    size_t host_frames() const {
        size_t n = 0;
        for (const auto& f : emu_->frames()) n += !f.out && !f.bytes.empty() ? 1 : 0;
        return n;
    }
    // Whether every frame the host sent to the print unit from record `from` on came
    // before the last attribute command.
    bool print_frames_before_attr(size_t from) const {
        const auto frames = emu_->frames();
        size_t last_print = 0, attr = 0;
        bool any_print = false, any_attr = false;
        for (size_t i = from; i < frames.size(); ++i) {
            const auto& f = frames[i];
            if (f.out || f.bytes.size() < 9) continue;
            if (f.bytes[5] == 1) {
                last_print = i;
                any_print = true;
            }
            if (is_attr_frame(f)) {
                attr = i;
                any_attr = true;
            }
        }
        return any_attr && (!any_print || last_print < attr);
    }
    Record stored(uint32_t component) const {
        const uint16_t* r = slot().status_record + (component == 1 ? 0 : 3);
        return {r[0], r[1], r[2]};
    }
    uint16_t mark(uint32_t component) const {
        return component == 1 ? slot().prt_por_mark : slot().rems_por_mark;
    }
    void power_cycle() {
        emu_->power_off();
        emu_->power_on();
    }
    // Power-cycles the printer and lets a raw REMS command take the REMS unit's power-on
    // status as its answer: the driver has seen the reset, and no call has re-sent the
    // attribute word yet. The command never completes, so no completion is left over.
    void rems_reset_seen_by_raw_command() {
        power_cycle();
        emu_->fault_never_complete(1);
        const uint8_t cmd[] = {0x55};
        uint16_t len = sizeof cmd;
        const uint16_t r = PrtWriteDeviceX(h_, 9, cmd, &len);
        emu_->clear_faults();
        EXPECT_EQ(r, PRT_DEVICE_EXCEPTION) << trace();
        ASSERT_NE(slot().rems_por_flag, 0) << trace();
    }
    // Runs `event` on another thread once the printer has seen `n` more polls of `unit`,
    // so that the status arrives while the driver is polling for it.
    std::thread after_polls(uint8_t unit, uint32_t n, std::function<void()> event) {
        const uint32_t target = emu_->counters().polls[unit] + n;
        return std::thread([this, unit, target, event] {
            emu_->wait_for([&] { return emu_->counters().polls[unit] >= target; }, 10000);
            event();
        });
    }
    // Every PrtDeviceStatusX ends with its own trace record, which carries its result.
    void expect_status_traced(uint16_t result) const {
        const auto recs = env_.trace(1);
        ASSERT_FALSE(recs.empty());
        EXPECT_EQ(recs.back().tag, "PrtDeviceStatus");
        EXPECT_EQ(recs.back().code(), result);
    }
};

// Refused calls change nothing: no frame on the line, the stored statuses stay, the
// caller's record and length are left as they were. Each is traced with its code.
TEST_F(StatusEnvTest, StatusRefusesBadCallsWithoutTouchingTheLine) {
    start();
    const struct {
        const char* name;
        bool own_handle;
        uint32_t component;
        uint16_t length;
        bool null_record;
        bool null_length;
        uint16_t code;
    } cases[] = {
        {.name = "unknown handle",
         .own_handle = false,
         .component = 1,
         .length = 6,
         .null_record = false,
         .null_length = false,
         .code = PRT_ACCESS_DENIED},
        {.name = "length 5",
         .own_handle = true,
         .component = 1,
         .length = 5,
         .null_record = false,
         .null_length = false,
         .code = PRT_BUFFER_TOO_SMALL},
        {.name = "length 7",
         .own_handle = true,
         .component = 2,
         .length = 7,
         .null_record = false,
         .null_length = false,
         .code = PRT_BUFFER_TOO_SMALL},
        {.name = "component 3",
         .own_handle = true,
         .component = 3,
         .length = 6,
         .null_record = false,
         .null_length = false,
         .code = PRT_INVALID_COMPONENT},
        {.name = "component 0",
         .own_handle = true,
         .component = 0,
         .length = 6,
         .null_record = false,
         .null_length = false,
         .code = PRT_INVALID_COMPONENT},
        {.name = "no record",
         .own_handle = true,
         .component = 1,
         .length = 6,
         .null_record = true,
         .null_length = false,
         .code = PRT_INVALID_PARAMETERS},
        {.name = "no length",
         .own_handle = true,
         .component = 2,
         .length = 6,
         .null_record = false,
         .null_length = true,
         .code = PRT_INVALID_PARAMETERS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t frames = host_frames();
        Record rec = kSentinel;
        uint16_t len = c.length;
        EXPECT_EQ(
            PrtDeviceStatusX(c.own_handle ? h_ : kBad, c.component, 0,
                             c.null_record ? nullptr : rec.data(), c.null_length ? nullptr : &len),
            c.code);
        EXPECT_EQ(len, c.length);
        EXPECT_EQ(rec, kSentinel);
        EXPECT_EQ(host_frames(), frames);
        EXPECT_NE(mark(1), 0);
        EXPECT_NE(mark(2), 0);
        expect_status_traced(c.code);
    }

    ASSERT_EQ(PrtEndTransX(h_), 0);
    Record rec;
    EXPECT_EQ(status(1, 0, rec), PRT_ACCESS_DENIED);
    EXPECT_EQ(rec, kSentinel);
    expect_status_traced(PRT_ACCESS_DENIED);
}

// The transaction start stored both units' power-on statuses. Each is handed out once,
// at once, without a frame on the line; the call after it asks the printer, once.
TEST_F(StatusEnvTest, StoredStatusIsDeliveredOnceWithoutPolling) {
    start();
    for (uint32_t component : {1u, 2u}) {
        SCOPED_TRACE(component);
        const size_t frames = host_frames();
        Record rec;
        uint16_t len = 0;
        ASSERT_EQ(status(component, 0, rec, &len), 0) << trace();
        EXPECT_EQ(len, 6);
        EXPECT_EQ(rec, kPorRecord);
        EXPECT_EQ(host_frames(), frames);
        EXPECT_EQ(stored(component), (Record{}));
        EXPECT_EQ(mark(component), 0);
        expect_status_traced(0);

        const uint32_t polls = emu_->counters().polls[component];
        EXPECT_EQ(status(component, 0, rec, &len), PRT_STATUS_TIMEOUT);
        EXPECT_EQ(len, 0);
        EXPECT_EQ(rec, kSentinel);
        EXPECT_EQ(emu_->counters().polls[component] - polls, 1u);
        expect_status_traced(PRT_STATUS_TIMEOUT);
    }
}

// With nothing to report, the driver keeps polling until the time-out has passed.
TEST_F(StatusEnvTest, StatusTimesOutWhenThePrinterReportsNothing) {
    start();
    drain();
    for (uint32_t component : {1u, 2u}) {
        SCOPED_TRACE(component);
        const uint32_t polls = emu_->counters().polls[component];
        const uint64_t t0 = prt::plat::monotonic_ms();
        Record rec;
        uint16_t len = 6;
        EXPECT_EQ(status(component, 2000, rec, &len), PRT_STATUS_TIMEOUT);
        EXPECT_GE(prt::plat::monotonic_ms() - t0, prt::plat::scaled_ms(2000));
        EXPECT_EQ(len, 0);
        EXPECT_EQ(rec, kSentinel);
        EXPECT_GT(emu_->counters().polls[component] - polls, 1u);
        expect_status_traced(PRT_STATUS_TIMEOUT);
    }
}

// A status the printer reports, before the call or while it polls, comes back as the
// record; an error status as well, with its error word.
TEST_F(StatusEnvTest, StatusReturnsTheRecordOfTheNextStatus) {
    start();
    drain();
    const struct {
        const char* name;
        uint32_t component;
        uint32_t time_out;
        bool while_polling;
        std::array<uint8_t, 5> data;  // print unit d0..d4, REMS unit q2..q6
        Record record;
    } cases[] = {
        {.name = "document inserted",
         .component = 1,
         .time_out = kLong,
         .while_polling = true,
         .data = {0x08, 0, 0, 0, 0},
         .record = {0x0008, 0, 0}},
        {.name = "no time limit",
         .component = 1,
         .time_out = prt::plat::kInfinite,
         .while_polling = true,
         .data = {0x40, 0, 0, 0, 0},
         .record = {0x4000, 0, 0}},
        {.name = "second function key",
         .component = 1,
         .time_out = 1000,
         .while_polling = false,
         .data = {0, 0, 0x04, 0, 0},
         .record = {0x8000, 0, 0}},
        {.name = "detail word",
         .component = 1,
         .time_out = 1000,
         .while_polling = false,
         .data = {0x08, 0, 0, 0x34, 0x12},
         .record = {0x0008, 0, 0x1234}},
        {.name = "print error",
         .component = 1,
         .time_out = 1000,
         .while_polling = false,
         .data = {0, 0x02, 0, 0, 0},
         .record = {0, 0x0002, 0}},
        {.name = "REMS status",
         .component = 2,
         .time_out = kLong,
         .while_polling = true,
         .data = {0x01, 0, 0, 0, 0},
         .record = {0x0100, 0, 0}},
        {.name = "REMS detail word",
         .component = 2,
         .time_out = 1000,
         .while_polling = false,
         .data = {0x01, 0, 0, 0x78, 0x56},
         .record = {0x0100, 0, 0x5678}},
        {.name = "REMS error",
         .component = 2,
         .time_out = 1000,
         .while_polling = false,
         .data = {0, 0x04, 0, 0, 0},
         .record = {0, 0x0004, 0}},
        {.name = "REMS error, no limit",
         .component = 2,
         .time_out = prt::plat::kInfinite,
         .while_polling = true,
         .data = {0, 0x08, 0, 0, 0},
         .record = {0, 0x08, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto unit = static_cast<uint8_t>(c.component);
        auto event = [&] {
            if (c.component == 1) {
                emu_->queue_print_status(c.data);
            } else {
                emu_->queue_rems_status(c.data);
            }
        };
        const uint32_t polls = emu_->counters().polls[unit];
        std::thread scripter;
        if (c.while_polling) {
            scripter = after_polls(unit, 3, event);
        } else {
            event();
        }
        Record rec;
        uint16_t len = 0;
        const uint16_t r = status(c.component, c.time_out, rec, &len);
        if (scripter.joinable()) scripter.join();
        ASSERT_EQ(r, 0) << trace();
        EXPECT_EQ(len, 6);
        EXPECT_EQ(rec, c.record);
        if (c.while_polling) {
            EXPECT_GE(emu_->counters().polls[unit] - polls, 3u);
        }
        EXPECT_EQ(stored(c.component), (Record{}));
        EXPECT_EQ(mark(c.component), 0);
        EXPECT_EQ(slot().request_state, 1);
        expect_status_traced(0);
    }
}

// Identification of both units from their power-on statuses, and the refusals; an open
// handle is enough.
TEST_F(StatusEnvTest, EnvVarsReportTheUnitsIdentification) {
    prt::emu::Config cfg;
    cfg.level = 0x31;
    cfg.features = 0x05;
    cfg.rems_level = 0x32;
    cfg.rems_features = 0x07;
    start(cfg);
    ASSERT_EQ(PrtEndTransX(h_), 0);
    const struct {
        bool own_handle;
        uint32_t component;
        uint32_t variable;
        uint16_t code;
        uint16_t output;
    } cases[] = {
        {.own_handle = true,
         .component = 1,
         .variable = 1,
         .code = 0,
         .output = 0x0080},  // data bytes 0 and 1 of the power-on status
        {.own_handle = true, .component = 2, .variable = 1, .code = 0, .output = 0x0080},
        {.own_handle = true, .component = 1, .variable = 2, .code = 0, .output = 0x31},
        {.own_handle = true, .component = 2, .variable = 2, .code = 0, .output = 0x32},
        {.own_handle = true, .component = 1, .variable = 3, .code = 0, .output = 0x1C},
        {.own_handle = true,
         .component = 2,
         .variable = 3,
         .code = PRT_INVALID_COMPONENT,
         .output = kUntouched},
        {.own_handle = true, .component = 1, .variable = 4, .code = 0, .output = 0x05},
        {.own_handle = true, .component = 2, .variable = 4, .code = 0, .output = 0x07},
        {.own_handle = true, .component = 1, .variable = 5, .code = 0, .output = kUntouched},
        {.own_handle = true, .component = 2, .variable = 5, .code = 0, .output = kUntouched},
        {.own_handle = true, .component = 2, .variable = 48, .code = 0, .output = 6},
        {.own_handle = true,
         .component = 1,
         .variable = 48,
         .code = PRT_INVALID_COMPONENT,
         .output = kUntouched},
        {.own_handle = true,
         .component = 1,
         .variable = 6,
         .code = PRT_INVALID_PARAMETERS,
         .output = kUntouched},
        {.own_handle = true,
         .component = 2,
         .variable = 47,
         .code = PRT_INVALID_PARAMETERS,
         .output = kUntouched},
        {.own_handle = true,
         .component = 3,
         .variable = 1,
         .code = PRT_INVALID_COMPONENT,
         .output = kUntouched},
        {.own_handle = true,
         .component = 0,
         .variable = 2,
         .code = PRT_INVALID_COMPONENT,
         .output = kUntouched},
        {.own_handle = false,
         .component = 1,
         .variable = 1,
         .code = PRT_INVALID_HANDLE,
         .output = kUntouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "component " << c.component << " variable " << c.variable
                                        << (c.own_handle ? "" : " unknown handle"));
        uint16_t out = kUntouched;
        EXPECT_EQ(PrtGetEnvVarsX(c.own_handle ? h_ : kBad, c.component, &out, c.variable), c.code);
        EXPECT_EQ(out, c.output);
    }
}

// Each event is counted for its unit; reading the counters hands them out and clears them.
TEST_F(StatusEnvTest, CountersCountEventsAndAreClearedByReading) {
    start();
    drain();
    auto read = [&](uint32_t component) {
        Counters c;
        c.fill(kUntouched);
        EXPECT_EQ(PrtGetEnvVarsX(h_, component, c.data(), 0), 0);
        return c;
    };
    for (uint32_t component : {1u, 2u}) {
        SCOPED_TRACE(component);
        const uint16_t* f = slot().unit_counters[component - 1];
        const Counters fields{f[0], f[1], f[2], f[3]};
        EXPECT_EQ(read(component), fields);
        EXPECT_EQ(read(component), Counters{});
    }

    // Each step is a status of the component's unit, or answers in a row with the wrong
    // sequence bit.
    const struct {
        const char* name;
        uint32_t component;
        std::array<uint8_t, 5> status;  // print unit d0..d4, REMS unit q2..q6
        uint32_t wrong_seq;
        uint16_t code;
        Counters print;
        Counters rems;
    } steps[] = {
        {.name = "print error",
         .component = 1,
         .status = {0, 0x02, 0, 0, 0},
         .wrong_seq = 0,
         .code = 0,
         .print = {1, 0, 0, 0},
         .rems = {}},
        {.name = "REMS error",
         .component = 2,
         .status = {0, 0x04, 0, 0, 0},
         .wrong_seq = 0,
         .code = 0,
         .print = {},
         .rems = {1, 0, 0, 0}},
        {.name = "print reset with error",
         .component = 1,
         .status = {0x80, 0x10, 0x1C, 0, 0x30},
         .wrong_seq = 0,
         .code = 0,
         .print = {0, 1, 0, 0},
         .rems = {}},
        {.name = "REMS reset with error",
         .component = 2,
         .status = {0x80, 0x10, 0, 0, 0x30},
         .wrong_seq = 0,
         .code = 0,
         .print = {},
         .rems = {0, 1, 0, 0}},
        {.name = "one wrong sequence bit",
         .component = 1,
         .status = {},
         .wrong_seq = 1,
         .code = PRT_STATUS_TIMEOUT,
         .print = {0, 0, 1, 0},
         .rems = {}},
        {.name = "two: link reset",
         .component = 1,
         .status = {},
         .wrong_seq = 2,
         .code = PRT_COMM_ERROR,
         .print = {0, 0, 2, 1},
         .rems = {}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.wrong_seq != 0) {
            emu_->fault_wrong_seq(s.wrong_seq);
        } else if (s.component == 1) {
            emu_->queue_print_status(s.status);
        } else {
            emu_->queue_rems_status(s.status);
        }
        Record rec;
        EXPECT_EQ(status(s.component, 1000, rec), s.code) << trace();
        EXPECT_EQ(read(1), s.print);
        EXPECT_EQ(read(2), s.rems);
        EXPECT_EQ(read(1), Counters{});
        EXPECT_EQ(read(2), Counters{});
    }
}

// The attribute word goes out as one REMS frame carrying the attribute command, and is
// stored once sent.
TEST_F(StatusEnvTest, AttributeWordGoesOutAsOneRemsCommand) {
    start();
    drain();
    const struct {
        uint16_t value;
        Params params;
    } cases[] = {
        {0x000C, {0x81, 0x00, 0x00}}, {0x0008, {0x00, 0x00, 0x00}}, {0x0010, {0x00, 0x01, 0x00}},
        {0x0006, {0x01, 0x00, 0x02}}, {0x0001, {0x00, 0x00, 0x01}}, {0x001D, {0x81, 0x01, 0x01}},
        {0x0044, {0x01, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.value);
        const size_t commands = emu_->rems_commands().size();
        const size_t first = emu_->frames().size();
        ASSERT_EQ(set_attr(c.value), 0) << trace();

        const auto cmds = emu_->rems_commands();
        ASSERT_EQ(cmds.size(), commands + 1);
        EXPECT_EQ(cmds.back().device, 0x01);
        EXPECT_EQ(cmds.back().function, 0x02);
        EXPECT_EQ(cmds.back().params, c.params);

        std::vector<std::vector<uint8_t>> data;
        const auto frames = emu_->frames();
        for (size_t i = first; i < frames.size(); ++i) {
            const auto& b = frames[i].bytes;
            if (!frames[i].out && b.size() > 9 && b[5] == 2) {
                data.emplace_back(b.begin() + 7, b.end() - 2);
            }
        }
        std::vector<uint8_t> expected(kAttrHead, kAttrHead + sizeof kAttrHead);
        expected.insert(expected.end(), c.params.begin(), c.params.end());
        ASSERT_EQ(data.size(), 1u);
        EXPECT_EQ(data[0], expected);
        EXPECT_EQ(attr_word(), c.value);
    }
}

// A refused word sends nothing, and a word whose sending failed is not stored.
TEST_F(StatusEnvTest, AttributeWordRefusedOrNotSentIsNotStored) {
    start();
    drain();
    const struct {
        const char* name;
        bool own_handle;
        bool null_value;
        uint16_t value;
        uint32_t variable;
        uint16_t code;
    } cases[] = {
        {.name = "bits 0 and 1 both set",
         .own_handle = true,
         .null_value = false,
         .value = 0x0003,
         .variable = 48,
         .code = PRT_INVALID_PARAMETERS},
        {.name = "bits 0 and 1 among others",
         .own_handle = true,
         .null_value = false,
         .value = 0x001F,
         .variable = 48,
         .code = PRT_INVALID_PARAMETERS},
        {.name = "bit 7",
         .own_handle = true,
         .null_value = false,
         .value = 0x0080,
         .variable = 48,
         .code = PRT_INVALID_PARAMETERS},
        {.name = "bit 15",
         .own_handle = true,
         .null_value = false,
         .value = 0x8004,
         .variable = 48,
         .code = PRT_INVALID_PARAMETERS},
        {.name = "variable 47",
         .own_handle = true,
         .null_value = false,
         .value = 0x000C,
         .variable = 47,
         .code = PRT_INVALID_PARAMETERS},
        {.name = "variable 0",
         .own_handle = true,
         .null_value = false,
         .value = 0x000C,
         .variable = 0,
         .code = PRT_INVALID_PARAMETERS},
        {.name = "no value",
         .own_handle = true,
         .null_value = true,
         .value = 0,
         .variable = 48,
         .code = PRT_INVALID_PARAMETERS},
        {.name = "unknown handle",
         .own_handle = false,
         .null_value = false,
         .value = 0x000C,
         .variable = 48,
         .code = PRT_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t frames = host_frames();
        const size_t commands = emu_->rems_commands().size();
        const uint16_t value = c.value;
        EXPECT_EQ(
            PrtSetEnvVarsX(c.own_handle ? h_ : kBad, c.null_value ? nullptr : &value, c.variable),
            c.code);
        EXPECT_EQ(host_frames(), frames);
        EXPECT_EQ(emu_->rems_commands().size(), commands);
        EXPECT_EQ(attr_word(), 6);
    }

    // The command never completes: the wait gives up and the link is reset. The REMS unit
    // reset with it and gets back the word it had, which is still the stored one.
    prtlink::g_send_limits.rems_polls = 20;
    emu_->fault_never_complete(1);
    EXPECT_EQ(set_attr(0x0010), PRT_COMM_ERROR) << trace();
    EXPECT_EQ(attr_word(), 6);
    const auto cmds = attr_commands();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[cmds.size() - 2].params, (Params{0x00, 0x01, 0x00}));
    EXPECT_EQ(cmds.back().params, (Params{0x01, 0x00, 0x02}));

    ASSERT_EQ(PrtEndTransX(h_), 0);
    const size_t frames = host_frames();
    EXPECT_EQ(set_attr(0x000C), PRT_ACCESS_DENIED);
    EXPECT_EQ(host_frames(), frames);
    EXPECT_EQ(attr_word(), 6);
}

// A model 0xD0 printer that reports no REMS unit: the REMS calls are refused and the
// driver never addresses the unit.
TEST_F(StatusEnvTest, PrinterWithoutRemsUnitRefusesRemsCalls) {
    prt::emu::Config cfg;
    cfg.model = 0xD0;
    cfg.rems = false;
    start(cfg);
    Record rec;
    uint16_t len = 0;
    EXPECT_EQ(status(2, 0, rec, &len), PRT_UNSUPPORTED_COMPONENT);
    EXPECT_EQ(len, 6);
    EXPECT_EQ(rec, kSentinel);
    EXPECT_EQ(set_attr(0x000C), PRT_UNSUPPORTED_COMPONENT);
    EXPECT_TRUE(emu_->rems_commands().empty());
    EXPECT_EQ(emu_->counters().polls[2], 0u);

    uint16_t out = kUntouched;
    EXPECT_EQ(PrtGetEnvVarsX(h_, 1, &out, 1), 0);
    EXPECT_EQ(out, 0x0180);  // the power-on bit and the no-REMS bit
    EXPECT_EQ(PrtGetEnvVarsX(h_, 1, &out, 3), 0);
    EXPECT_EQ(out, 0xD0);
}

// After a power cycle, the print unit's reset alone sends nothing; the status call that
// collects the REMS unit's reset delivers it and then sends the stored word, once, and
// leaves what it delivered as if nothing had been sent after it.
TEST_F(StatusEnvTest, RemsResetCollectedByStatusResendsTheWordOnce) {
    start();
    drain();
    ASSERT_EQ(set_attr(0x0010), 0) << trace();
    Record rec;
    ASSERT_EQ(status(2, 0, rec), 0) << trace();  // the command's completion status
    power_cycle();
    const size_t sent = attr_commands().size();

    ASSERT_EQ(status(1, kLong, rec), 0) << trace();
    EXPECT_EQ(rec, kPorRecord);
    EXPECT_EQ(attr_commands().size(), sent);

    const uint16_t mode = slot().trans_mode;
    const uint16_t prt_mark = slot().prt_por_mark;
    ASSERT_EQ(status(2, kLong, rec), 0) << trace();
    EXPECT_EQ(rec, kPorRecord);
    const auto cmds = attr_commands();
    ASSERT_EQ(cmds.size(), sent + 1);
    EXPECT_EQ(cmds.back().params, (Params{0x00, 0x01, 0x00}));
    EXPECT_EQ(slot().rems_por_flag, 0);
    EXPECT_EQ(slot().rems_por_mark, 0);
    EXPECT_EQ(slot().prt_por_mark, prt_mark);
    EXPECT_EQ(slot().trans_mode, mode);
    EXPECT_EQ(stored(2), (Record{}));
    expect_status_traced(0);

    EXPECT_EQ(status(2, 0, rec), PRT_STATUS_TIMEOUT);
    EXPECT_EQ(status(1, 0, rec), PRT_STATUS_TIMEOUT);
    EXPECT_EQ(attr_commands().size(), sent + 1);
}

// The driver has seen the REMS unit's reset; the holder's next call of each kind does its
// own work and then re-sends the word once. The REMS power-on status that the call did
// not deliver is still stored afterwards, and handed out at once.
TEST_F(StatusEnvTest, HolderCallsResendTheWordAfterTheirOwnWork) {
    start();
    drain();
    const struct {
        const char* name;
        std::function<uint16_t()> call;
        uint16_t code;
        bool delivers_rems;
        uint16_t word;      // the attribute word afterwards, which the re-send carries
        size_t own;         // attribute commands of the call itself
        bool rems_command;  // the call sends a REMS command of its own
    } cases[] = {
        // The REMS unit's fonts were reloaded (or found missing) at its reset: its status
        // is stored but no longer refuses writes.
        {.name = "stripe write",
         .call = [&] { return write_stripe(); },
         .code = 0,
         .delivers_rems = false,
         .word = 6,
         .own = 0,
         .rems_command = true},
        {.name = "attribute word",
         .call = [&] { return set_attr(0x0010); },
         .code = 0,
         .delivers_rems = false,
         .word = 0x0010,
         .own = 1,
         .rems_command = true},
        {.name = "print-unit status",
         .call = [&] { return status_code(1, kLong); },
         .code = 0,
         .delivers_rems = false,
         .word = 0x0010,
         .own = 0,
         .rems_command = false},
        {.name = "REMS status",
         .call = [&] { return status_code(2, 0); },
         .code = 0,
         .delivers_rems = true,
         .word = 0x0010,
         .own = 0,
         .rems_command = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(rems_reset_seen_by_raw_command());
        const size_t sent = attr_commands().size();
        const size_t first = emu_->frames().size();
        EXPECT_EQ(c.call(), c.code) << trace();

        const auto cmds = attr_commands();
        ASSERT_EQ(cmds.size(), sent + c.own + 1);
        EXPECT_EQ(cmds.back().params,
                  c.word == 6 ? (Params{0x01, 0x00, 0x02}) : (Params{0x00, 0x01, 0x00}));
        EXPECT_EQ(attr_word(), c.word);
        EXPECT_TRUE(print_frames_before_attr(first));
        EXPECT_EQ(slot().rems_por_flag, 0);

        Record rec;
        const size_t frames = host_frames();
        if (c.delivers_rems) {
            EXPECT_EQ(status(2, 0, rec), PRT_STATUS_TIMEOUT);
        } else {
            EXPECT_EQ(status(2, 0, rec), 0) << trace();
            // A call that sent a REMS command of its own leaves that command's completion
            // stored; the others leave the power-on status.
            EXPECT_EQ(rec, c.rems_command ? Record{} : kPorRecord);
            EXPECT_EQ(host_frames(), frames);
        }
        EXPECT_EQ(attr_commands().size(), sent + c.own + 1);
    }
}

// Calls outside the transaction send nothing and leave the reset for the holder: the next
// transaction start does its checks and then sends the word, once.
TEST_F(StatusEnvTest, OnlyTheTransactionHolderResends) {
    start();
    drain();
    ASSERT_NO_FATAL_FAILURE(rems_reset_seen_by_raw_command());
    ASSERT_EQ(PrtEndTransX(h_), 0);
    const size_t sent = attr_commands().size();
    const size_t frames = host_frames();

    Record rec;
    EXPECT_EQ(set_attr(0x000C), PRT_ACCESS_DENIED);
    EXPECT_EQ(status(1, 0, rec), PRT_ACCESS_DENIED);
    EXPECT_EQ(status(2, 0, rec), PRT_ACCESS_DENIED);
    EXPECT_EQ(write_stripe(), PRT_ACCESS_DENIED);
    EXPECT_EQ(host_frames(), frames);
    EXPECT_NE(slot().rems_por_flag, 0);

    const size_t first = emu_->frames().size();
    EXPECT_EQ(PrtBeginTransX(h_, 0), PRT_POR_WITHOUT_STATUS) << trace();
    const auto cmds = attr_commands();
    ASSERT_EQ(cmds.size(), sent + 1);
    EXPECT_EQ(cmds.back().params, (Params{0x01, 0x00, 0x02}));
    EXPECT_TRUE(print_frames_before_attr(first));
    EXPECT_EQ(slot().rems_por_flag, 0);

    EXPECT_EQ(status(1, 0, rec), 0) << trace();
    EXPECT_EQ(rec, kPorRecord);
    EXPECT_EQ(set_attr(0x000C), 0);
    EXPECT_EQ(attr_commands().size(), sent + 2);  // the word's own command only
}

// A re-send that fails turns the call's result into 1300 although its own work was done,
// and is not tried again.
TEST_F(StatusEnvTest, FailedResendGives1300AndIsNotRetried) {
    start();
    drain();
    power_cycle();
    prtlink::g_send_limits.rems_polls = 20;
    emu_->fault_never_complete(1);
    const size_t sent = attr_commands().size();

    Record rec;
    uint16_t len = 0;
    EXPECT_EQ(status(2, kLong, rec, &len), PRT_REMS_ATTR_FAILED) << trace();
    EXPECT_EQ(len, 6);
    EXPECT_EQ(rec, kPorRecord);
    EXPECT_EQ(attr_commands().size(), sent + 1);  // the attempt reached the REMS unit
    EXPECT_EQ(slot().rems_por_flag, 0);
    expect_status_traced(PRT_REMS_ATTR_FAILED);

    EXPECT_EQ(status(2, 0, rec), PRT_STATUS_TIMEOUT);
    EXPECT_EQ(attr_commands().size(), sent + 1);
    EXPECT_EQ(set_attr(0x000C), 0) << trace();
    EXPECT_EQ(attr_commands().size(), sent + 2);  // the word's own command only
}

}  // namespace
