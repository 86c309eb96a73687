// How a print write ends against the emulated printer: statuses held back with nothing in
// them, which are no completion, and the wait for room at its limit.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "prtlink.h"
#include "prtlink/link/send.h"
#include "prtlink/state/shared.h"
#include "tests/support/emulator_fixture.h"

namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>('a' + (i + seed) % 26);
    return v;
}

// In real time: on a scaled clock the answer time-out is short enough for a loaded machine
// to miss, which fails the write (1286) with a link reset.
class CompletionTest : public prt::test::EmulatorTest {
  protected:
    CompletionTest() : EmulatorTest(1.0) {}
    void TearDown() override {
        EmulatorTest::TearDown();
        prtlink::g_send_limits = prtlink::SendLimits{};
    }
    // The printer on a loopback port, printer 1 open and in a transaction.
    void start() {
        ASSERT_TRUE(open());
        ASSERT_TRUE(begin_after_power_on());
    }
    uint16_t write(const std::vector<uint8_t>& data) {
        uint16_t len = static_cast<uint16_t>(data.size());
        return PrtWriteDeviceX(h_, 1, data.data(), &len);
    }
    uint16_t status(uint16_t rec[3]) {
        uint16_t len = 6;
        return PrtDeviceStatusX(h_, 1, 0, rec, &len);
    }
    // The statuses of a printer reset: collected, so that writes go on.
    void collect_resets() {
        uint16_t rec[3];
        for (int i = 0; i < 4 && (slot().prt_por_mark == 0xFF || slot().rems_por_mark == 0xFF);
             ++i) {
            uint16_t len = 6;
            ASSERT_EQ(PrtDeviceStatusX(h_, slot().prt_por_mark == 0xFF ? 1 : 2, 0, rec, &len), 0);
        }
    }
};

// A status the printer holds back during a write (bit 0x80 of its second byte) with
// nothing else in it reports nothing: the write goes on waiting for the printer's own
// completion, on whichever poll the held-back status came, and ends with 0 or with what
// was held back. Each write takes its own completion: none is left to the next.
TEST_F(CompletionTest, HeldBackStatusWithNothingInItIsNoCompletion) {
    start();
    constexpr std::array<uint8_t, 5> kNothing{};
    constexpr std::array<uint8_t, 5> kDocument{0x08, 0, 0, 0, 0};
    const struct {
        const char* what;
        uint32_t print_rate;  // 0: the completion is the answer to the last frame's poll
        std::vector<std::array<uint8_t, 5>> held;
        uint16_t code;
        uint16_t exception;
    } cases[] = {
        {.what = "on the last frame's acknowledging poll",
         .print_rate = 0,
         .held = {kNothing},
         .code = 0,
         .exception = 0},
        {.what = "on a poll of the completion wait",
         .print_rate = 4000,
         .held = {kNothing},
         .code = 0,
         .exception = 0},
        {.what = "two, in the completion wait",
         .print_rate = 4000,
         .held = {kNothing, kNothing},
         .code = 0,
         .exception = 0},
        {.what = "before a held-back document",
         .print_rate = 0,
         .held = {kNothing, kDocument},
         .code = PRT_STATUS_AVAILABLE,
         .exception = 0x0008},
        {.what = "after a held-back document",
         .print_rate = 4000,
         .held = {kDocument, kNothing},
         .code = PRT_STATUS_AVAILABLE,
         .exception = 0x0008},
    };
    uint8_t seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env_.create_trace(1);
        emu_->set_print_rate(c.print_rate);
        for (const auto& d : c.held) emu_->hold_before_completion(d);
        const uint32_t completions = emu_->counters().completions;
        for (int n = 0; n < 3; ++n) {
            SCOPED_TRACE(n);
            const size_t printed = emu_->print_log().size();
            const auto data = pattern(600, ++seed);
            EXPECT_EQ(write(data), n == 0 ? c.code : 0) << trace();
            EXPECT_EQ(emu_->counters().completions, completions + n + 1);
            EXPECT_EQ(emu_->pending_statuses(), 0u) << "a completion left for the next write";
            EXPECT_EQ(emu_->print_log().size(), printed + data.size());
            if (n == 0 && c.code != 0) {
                uint16_t rec[3] = {};
                ASSERT_EQ(status(rec), 0);
                EXPECT_EQ(rec[0], c.exception);
            } else {
                EXPECT_EQ(slot().prt_por_mark, 0xDD);
            }
        }
        EXPECT_EQ(env_.count_tag(1, "COMPWAIT"), 0u);
    }
}

// The wait for room counts its polls and gives up on the poll after the last one allowed,
// whatever that poll reports: room first reported on the last allowed poll lets the frame
// go; on the poll after it the wait ends with "buffer avail", a link reset and 1286.
TEST_F(CompletionTest, WaitForRoomEndsAtItsLimit) {
    start();
    constexpr uint32_t kLimit = 4;
    prtlink::g_send_limits.buffer_polls = kLimit;
    const struct {
        uint32_t room_on;  // the poll of the wait that first reports room
        uint16_t code;
    } cases[] = {{.room_on = 1, .code = 0},
                 {.room_on = kLimit, .code = 0},
                 {.room_on = kLimit + 1, .code = PRT_COMM_ERROR},
                 {.room_on = kLimit + 2, .code = PRT_COMM_ERROR}};
    uint8_t seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room_on);
        env_.create_trace(1);
        // One status poll takes an answer without room, so that the write waits; then the
        // answers to the wait's polls before `room_on` have none either. The record of the
        // last completion is taken first, so that the status call polls.
        uint16_t rec[3];
        if (slot().prt_por_mark != 0) {
            ASSERT_EQ(status(rec), 0);
        }
        emu_->fault_busy(c.room_on);
        ASSERT_EQ(status(rec), PRT_STATUS_TIMEOUT);
        ASSERT_EQ(slot().buffer_ready, 0);
        const uint32_t resets = emu_->counters().link_resets;
        const size_t printed = emu_->print_log().size();
        const auto data = pattern(10, ++seed);
        EXPECT_EQ(write(data), c.code) << trace();
        const bool sent = c.code == 0;
        EXPECT_EQ(env_.count_tag(1, "buffer avail"), sent ? 0u : 1u);
        EXPECT_EQ(emu_->counters().link_resets, resets + (sent ? 0 : 1));
        EXPECT_EQ(emu_->print_log().size(), printed + (sent ? data.size() : 0));
        emu_->clear_faults();
        collect_resets();
    }
}

}  // namespace

namespace {

// An error on the last frame's acknowledging poll ends a write before the printer has
// completed its block; the completion the printer sends later is that write's. The next
// write (the error record fetched first, as the application does) drops it, sends all its
// data and returns only with its own completion.
TEST_F(CompletionTest, CompletionOwedByAnEndedWriteIsNotTheNextWrites) {
    start();
    emu_->set_print_rate(2000);
    const struct {
        const char* what;
        size_t next;  // bytes of the write after the error
    } cases[] = {
        {"one-frame write", 100},
        {"three-frame write", 600},
    };
    uint8_t seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env_.create_trace(1);
        const uint32_t completions = emu_->counters().completions;
        emu_->print_error();  // answers the last frame's acknowledging poll
        EXPECT_EQ(write(pattern(200, ++seed)), PRT_DEVICE_ERROR) << trace();
        EXPECT_EQ(emu_->counters().completions, completions)
            << "the error came before the completion";
        uint16_t rec[3] = {};
        ASSERT_EQ(status(rec), 0);
        EXPECT_EQ(rec[1], 0x0002);
        // The block prints meanwhile (100 ms); the printer queues its completion at the
        // next frame it sees.
        ASSERT_TRUE(emu_->wait_for([&] { return emu_->print_backlog() == 0; }, 5000));

        const size_t printed = emu_->print_log().size();
        const auto data = pattern(c.next, ++seed);
        EXPECT_EQ(write(data), 0) << trace();
        EXPECT_EQ(emu_->counters().completions, completions + 2)
            << "returned before its own completion";
        EXPECT_EQ(emu_->print_log().size(), printed + data.size()) << "the block was cut";
        EXPECT_EQ(emu_->pending_statuses(), 0u);
        EXPECT_EQ(env_.count_tag(1, "owed completion"), 1u) << trace();
        EXPECT_EQ(slot().owed_completions, 0);
        EXPECT_EQ(slot().prt_por_mark, 0xDD);
    }
}

}  // namespace
