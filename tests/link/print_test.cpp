// Print writes against the emulated printer: segmenting, the wait for room, the re-send of
// a lost frame, completion statuses held back or failed, the waits that give up, the
// refusals, stripe data and raw REMS commands, and background printing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "platform/clock.h"
#include "prtlink.h"
#include "prtlink/link/background.h"
#include "prtlink/link/send.h"
#include "prtlink/state/shared.h"
#include "tests/support/bad_handle.h"
#include "tests/support/driver_env.h"
#include "tests/support/emulator_fixture.h"

namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>('A' + (i + seed) % 26);
    return v;
}

// Data frames the printer received, in order (its own records), after the first `skip`.
std::vector<std::vector<uint8_t>> data_frames(const prt::emu::Emulator& emu, size_t skip = 0) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : emu.frames()) {
        if (!f.out && f.bytes.size() > 9) out.push_back(f.bytes);
    }
    out.erase(out.begin(), out.begin() + static_cast<long>(std::min(skip, out.size())));
    return out;
}

// In real time: on a scaled clock the answer time-out is short enough for a loaded machine
// to miss, which fails the exchange (1286) or resets the link under the test.
class PrintTest : public prt::test::EmulatorTest {
  protected:
    PrintTest() : EmulatorTest(1.0) {}
    void TearDown() override {
        EmulatorTest::TearDown();
        prtlink::g_send_limits = prtlink::SendLimits{};
        prtlink::g_copy_alloc = std::malloc;
    }
    // The printer on a loopback port, printer 1 open and in a transaction of `mode`.
    void start(prt::emu::Config cfg = {}, uint32_t mode = 0, int cts_line = 2) {
        ASSERT_TRUE(open(cfg, cts_line));
        ASSERT_TRUE(begin_after_power_on(mode));
        // The start sent the REMS attributes after the printer's power-on reset.
        ASSERT_EQ(emu_->rems_commands().size(), 1u);
        skip_ = data_frames(*emu_).size();
        rems_skip_ = 1;
        env_.create_trace(1);  // each test looks at the records of its own calls
    }
    // Data frames and REMS commands since the transaction started.
    std::vector<std::vector<uint8_t>> sent() { return data_frames(*emu_, skip_); }
    std::vector<prt::emu::RemsCommand> rems() {
        auto all = emu_->rems_commands();
        return {all.begin() + static_cast<long>(rems_skip_), all.end()};
    }
    uint16_t write(const std::vector<uint8_t>& data, uint32_t component = 1) {
        len_ = static_cast<uint16_t>(data.size());
        return PrtWriteDeviceX(h_, component, data.data(), &len_);
    }
    uint16_t status(uint32_t component, uint32_t time_out, uint16_t rec[3]) {
        uint16_t len = 6;
        return PrtDeviceStatusX(h_, component, time_out, rec, &len);
    }

    uint16_t len_ = 0;
    size_t skip_ = 0;
    size_t rems_skip_ = 0;
};

// Blocks of these sizes reach the print unit whole, in frames of at most 256 bytes: full
// segments (control 0xCF) then one last segment (0xCE), each with the other sequence bit.
TEST_F(PrintTest, BlocksAreCutIntoSegmentsWithAlternatingSequenceBits) {
    start();
    const struct {
        size_t size;
        std::vector<std::pair<uint8_t, uint16_t>> frames;  // control kind, length field
    } cases[] = {
        {1, {{0xCE, 5}}},
        {256, {{0xCE, 260}}},
        {257, {{0xCF, 260}, {0xCE, 5}}},
        {512, {{0xCF, 260}, {0xCE, 260}}},
        {1000, {{0xCF, 260}, {0xCF, 260}, {0xCF, 260}, {0xCE, 236}}},
    };
    size_t printed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const size_t before = sent().size();
        const auto data = pattern(c.size, static_cast<uint8_t>(c.size));
        ASSERT_EQ(write(data), 0) << trace();
        EXPECT_EQ(len_, 0);  // the clean completion's detail word
        const auto frames = sent();
        ASSERT_EQ(frames.size() - before, c.frames.size());
        for (size_t i = 0; i < c.frames.size(); ++i) {
            const auto& f = frames[before + i];
            EXPECT_EQ(f[6] & 0xCF, c.frames[i].first) << i;
            EXPECT_EQ(f[3] | (f[4] << 8), c.frames[i].second) << i;
            // Within a write each frame carries the other sequence bit; a status between
            // writes moves the bit on, so frames of two writes are not compared.
            if (i > 0) {
                EXPECT_NE(f[6] & 0x20, frames[before + i - 1][6] & 0x20) << i;
            }
        }
        const auto log = emu_->print_log();
        ASSERT_EQ(log.size(), printed + c.size);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), log.begin() + static_cast<long>(printed)));
        printed += c.size;
        EXPECT_EQ(slot().prt_por_mark, 0xDD);
        EXPECT_EQ(slot().request_state, 1);
    }
    EXPECT_EQ(env_.count_tag(1, "WRITE DATA LAST"), std::size(cases));
    EXPECT_EQ(env_.count_tag(1, "WRITE DATA F/M"), 1u + 1u + 3u);
}

// Requests refused before anything is sent: the code, what the length word holds after,
// and no data frame on the line.
TEST_F(PrintTest, RefusedRequestsSendNothing) {
    prt::emu::Config cfg;
    start(cfg);
    const auto data = pattern(300);
    const struct {
        const char* what;
        uint32_t component;
        uint16_t length;
        uint16_t code;
        uint16_t length_after;
    } cases[] = {
        {.what = "length 0",
         .component = 1,
         .length = 0,
         .code = PRT_BUFFER_TOO_SMALL,
         .length_after = 0},
        {.what = "stripe data of 249 bytes",
         .component = 2,
         .length = 249,
         .code = PRT_BUFFER_TOO_SMALL,
         .length_after = 249},
        {.what = "raw REMS command longer than a frame",
         .component = 9,
         .length = 257,
         .code = PRT_BUFFER_TOO_SMALL,
         .length_after = 257},
        {.what = "component 3",
         .component = 3,
         .length = 10,
         .code = PRT_UNSUPPORTED_COMPONENT,
         .length_after = 10},
        {.what = "component 0",
         .component = 0,
         .length = 10,
         .code = PRT_UNSUPPORTED_COMPONENT,
         .length_after = 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint16_t len = c.length;
        EXPECT_EQ(PrtWriteDeviceX(h_, c.component, data.data(), &len), c.code);
        EXPECT_EQ(len, c.length_after);
    }
    // A status waiting to be collected: print and stripe writes are refused, length 0.
    slot().prt_por_mark = 0xFF;
    for (uint32_t component : {1u, 2u}) {
        uint16_t len = 5;
        EXPECT_EQ(PrtWriteDeviceX(h_, component, data.data(), &len), PRT_STATUS_PENDING);
        EXPECT_EQ(len, 0);
    }
    slot().prt_por_mark = 0;
    uint16_t len = 5;
    EXPECT_EQ(PrtWriteDeviceX(kBad, 1, data.data(), &len), PRT_ACCESS_DENIED);
    EXPECT_EQ(PrtWriteDeviceX(h_, 1, data.data(), nullptr), PRT_INVALID_PARAMETERS);
    ASSERT_EQ(PrtEndTransX(h_), 0);
    EXPECT_EQ(PrtWriteDeviceX(h_, 1, data.data(), &len), PRT_ACCESS_DENIED);
    EXPECT_EQ(len, 5);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(emu_->print_log().empty());
    EXPECT_GE(env_.count_tag(1, "PrtWriteDevice"), std::size(cases) + 5);
}

// With a small print buffer and a slow print rate the driver waits for room before each
// frame, and every byte still arrives once.
TEST_F(PrintTest, WaitsForRoomInThePrintBuffer) {
    prt::emu::Config cfg;
    cfg.buffer_size = 600;
    cfg.print_rate = 20000;
    start(cfg);
    const auto data = pattern(2000);
    const uint32_t polls_before = emu_->counters().polls[1];
    ASSERT_EQ(write(data), 0) << trace();
    EXPECT_EQ(emu_->print_log(), data);
    // 8 frames, each acknowledged by one poll; the waits for room polled beyond that.
    EXPECT_GT(emu_->counters().polls[1] - polls_before, 8u + 1u);
    EXPECT_EQ(env_.count_tag(1, "buffer avail"), 0u);
}

// A frame the printer lost is sent once more, byte for byte; a second loss ends the write
// with 1286 and a link reset.
TEST_F(PrintTest, LostFrameIsSentOnceMore) {
    start();
    emu_->fault_drop_data(1);
    const auto data = pattern(300);
    ASSERT_EQ(write(data), 0) << trace();
    EXPECT_EQ(emu_->print_log(), data);
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 3u);  // the full segment twice, then the last one
    EXPECT_EQ(frames[0], frames[1]);
    EXPECT_EQ(env_.count_tag(1, "RE-WRITE DATA"), 1u);
    EXPECT_EQ(env_.count_tag(1, "TAG UNMATCH"), 1u);

    const uint32_t resets = emu_->counters().link_resets;
    emu_->fault_drop_data(2);
    EXPECT_EQ(write(pattern(10)), PRT_COMM_ERROR) << trace();
    const auto after = sent();
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(after[3], after[4]);
    EXPECT_EQ(emu_->counters().link_resets, resets + 1);
    EXPECT_EQ(env_.count_tag(1, "ERROR RECEIVE"), 0u);
}

// How the printer's completion of a write becomes its result: statuses held back while it
// printed (bit 0x80 of the second status byte) are reported after the clean completion with
// their bits gathered in the record; an error completion is reported at once; the detail
// word of the completion comes back in the length word.
TEST_F(PrintTest, CompletionOfAWriteIsItsResult) {
    prt::emu::Config cfg;
    cfg.print_rate = 8000;  // the completion comes some polls after the last frame
    start(cfg);
    const struct {
        const char* what;
        std::vector<std::array<uint8_t, 5>> held;
        std::optional<std::array<uint8_t, 5>> completion;
        uint16_t detail;
        uint16_t code;
        uint16_t exception, error;
        uint8_t mark;  // prt_por_mark after the write
    } cases[] = {
        {.what = "clean",
         .held = {},
         .completion = std::nullopt,
         .detail = 0x1234,
         .code = 0,
         .exception = 0,
         .error = 0,
         .mark = 0xDD},
        {.what = "document inserted, held back",
         .held = {{0x08, 0, 0, 0, 0}},
         .completion = std::nullopt,
         .detail = 0,
         .code = PRT_STATUS_AVAILABLE,
         .exception = 0x0008,
         .error = 0,
         .mark = 0xFF},
        {.what = "two held back, bits gathered",
         .held = {{0x08, 0, 0, 0, 0}, {0x00, 0, 0x08, 0, 0}},
         .completion = std::nullopt,
         .detail = 0,
         .code = PRT_STATUS_AVAILABLE,
         .exception = 0x0808,
         .error = 0,
         .mark = 0xFF},
        {.what = "paper error at the end",
         .held = {},
         .completion = std::array<uint8_t, 5>{0, 0x02, 0, 0, 0},
         .detail = 0,
         .code = PRT_DEVICE_ERROR,
         .exception = 0,
         .error = 0x0002,
         .mark = 0xFF},
        {.what = "held back, then an error",
         .held = {{0x08, 0, 0, 0, 0}},
         .completion = std::array<uint8_t, 5>{0, 0x04, 0, 0, 0},
         .detail = 0,
         .code = PRT_DEVICE_ERROR,
         .exception = 0x0008,
         .error = 0x0004,
         .mark = 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env_.create_trace(1);
        for (const auto& d : c.held) emu_->hold_before_completion(d);
        if (c.completion) emu_->complete_with(*c.completion);
        if (c.detail != 0) emu_->complete_with_detail(c.detail);
        EXPECT_EQ(write(pattern(600)), c.code) << trace();
        EXPECT_EQ(slot().status_record[0], c.exception);
        EXPECT_EQ(slot().status_record[1], c.error);
        EXPECT_EQ(len_, c.detail);
        EXPECT_EQ(slot().prt_por_mark, c.mark);
        // A status is reported by its record: the next write waits until it was read.
        const bool failed = c.code != 0;
        EXPECT_EQ(env_.count_tag(1, "ERROR RECEIVE"), c.code == PRT_DEVICE_ERROR ? 1u : 0u);
        if (failed) {
            EXPECT_EQ(write(pattern(5)), PRT_STATUS_PENDING);
            uint16_t rec[3] = {};
            ASSERT_EQ(status(1, 0, rec), 0);
            EXPECT_EQ(rec[0], c.exception);
            EXPECT_EQ(rec[1], c.error);
        }
        EXPECT_EQ(emu_->pending_statuses(), 0u);
    }
}

// An answer lost after a frame, and the repeated poll's answer with the other sequence bit:
// the frame is sent once more, never reported as a code of its own.
TEST_F(PrintTest, MismatchAfterARepeatedPollResendsTheFrame) {
    start();
    emu_->fault_lose_answer(1);
    emu_->fault_wrong_seq(1);
    const auto data = pattern(300);
    EXPECT_EQ(write(data), 0) << trace();
    EXPECT_EQ(emu_->print_log(), data);
    EXPECT_EQ(env_.count_tag(1, "RETRY OCCURED 1"), 1u);
    EXPECT_EQ(env_.count_tag(1, "RE-WRITE DATA"), 1u);
}

// Waits that give up: no room, and no completion. Each ends in 1286 with its trace and a
// link reset, and no "ERROR RECEIVE".
TEST_F(PrintTest, WaitsThatGiveUpResetTheLink) {
    start();
    prtlink::g_send_limits.buffer_polls = 20;
    prtlink::g_send_limits.print_polls = 30;

    uint32_t resets = emu_->counters().link_resets;
    emu_->fault_busy(1000);
    // The room bit of the last answer lets the first frame go; the next one waits.
    EXPECT_EQ(write(pattern(600)), PRT_COMM_ERROR) << trace();
    EXPECT_EQ(env_.count_tag(1, "buffer avail"), 1u);
    EXPECT_EQ(emu_->counters().link_resets, resets + 1);
    emu_->clear_faults();
    // The printer was reset: its power-on status is collected before printing goes on.
    uint16_t rec[3];
    while (slot().prt_por_mark == 0xFF || slot().rems_por_mark == 0xFF) {
        ASSERT_EQ(status(slot().prt_por_mark == 0xFF ? 1 : 2, 0, rec), 0);
    }

    resets = emu_->counters().link_resets;
    emu_->fault_never_complete(1);
    EXPECT_EQ(write(pattern(20)), PRT_COMM_ERROR) << trace();
    EXPECT_EQ(env_.count_tag(1, "comp wait 1"), 1u);
    EXPECT_EQ(emu_->counters().link_resets, resets + 1);
    EXPECT_EQ(env_.count_tag(1, "ERROR RECEIVE"), 0u);
    EXPECT_EQ(slot().request_state, 1);
}

// Stripe data is wrapped into the REMS write command (option byte from bit 6 of the
// attribute word); a raw REMS command goes out unchanged. 248 bytes of stripe data make one
// frame of 256 data bytes.
TEST_F(PrintTest, StripeDataAndRawRemsCommands) {
    start();
    const auto stripe = pattern(248);
    uint16_t len = static_cast<uint16_t>(stripe.size());
    ASSERT_EQ(PrtWriteDeviceX(h_, 2, stripe.data(), &len), 0) << trace();
    EXPECT_EQ(emu_->stripe(), stripe);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][3], 0x04);
    EXPECT_EQ(frames[0][4], 0x01);
    EXPECT_EQ(frames[0][5], 2);
    const std::vector<uint8_t> head{0x1B, 0x5B, 0x63, 251, 0x00, 0x01, 0x03, 0x00};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), frames[0].begin() + 7));
    EXPECT_EQ(slot().rems_por_mark, 0xDD);

    slot().rems_attr = 0x46;
    const std::vector<uint8_t> short_stripe{'1', '2', '3'};
    len = 3;
    ASSERT_EQ(PrtWriteDeviceX(h_, 2, short_stripe.data(), &len), 0) << trace();
    frames = sent();
    EXPECT_EQ(frames.back()[7 + 7], 0x01);  // the write option
    EXPECT_EQ(emu_->stripe(), short_stripe);

    const std::vector<uint8_t> raw{0x1B, 0x5B, 0x63, 0x03, 0x00, 0x01, 0x04, 0x00};
    len = static_cast<uint16_t>(raw.size());
    ASSERT_EQ(PrtWriteDeviceX(h_, 9, raw.data(), &len), 0) << trace();
    frames = sent();
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), frames.back().begin() + 7));
    const auto cmds = rems();
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[2].function, 0x04);
    EXPECT_EQ(env_.count_tag(1, "REMS DATA LAST"), 3u);
}

// ---- Background printing -------------------------------------------------------------

class BackgroundTest : public PrintTest {
  protected:
    // Waits until the print thread of printer 1 has ended.
    bool thread_ended() {
        return prtlink::L(0).thread_idle_event.wait(prt::plat::kInfinite) ==
               prt::plat::kWaitObject0;
    }
};

// A write returns at once and the data arrives; the thread leaves 0 behind. A close while
// a print runs waits for its thread.
TEST_F(BackgroundTest, WriteReturnsAtOnceAndCloseWaitsForTheThread) {
    prt::emu::Config cfg;
    cfg.print_rate = 4000;  // 1000 bytes take a quarter of a second to print
    start(cfg, 1);
    const auto data = pattern(1000);
    ASSERT_EQ(write(data), 0);
    EXPECT_EQ(len_, 1000);  // handed over: the length word is not touched
    ASSERT_TRUE(thread_ended());
    EXPECT_EQ(slot().pending_result, 0);
    EXPECT_EQ(emu_->print_log(), data);
    EXPECT_EQ(env_.count_tag(1, "EXIT THREAD"), 1u);
    for (const char* tag : {"Try GlobalAlloc", "Try ResetEvent", "Try CreateThread"}) {
        EXPECT_EQ(env_.count_tag(1, tag), 1u) << tag;
    }

    ASSERT_EQ(write(pattern(1000, 3)), 0);
    ASSERT_EQ(PrtCloseDeviceX(h_), 0);
    h_ = kBad;
    EXPECT_TRUE(prtlink::L(0).thread_idle_event.is_set());
    EXPECT_EQ(emu_->print_log().size(), 2000u);
    const auto recs = env_.trace(1);
    int exit_at = -1, close_at = -1;
    for (int i = 0; i < static_cast<int>(recs.size()); ++i) {
        if (recs[i].tag == "EXIT THREAD") exit_at = i;
        if (recs[i].tag == "PrtCloseDevice") close_at = i;
    }
    EXPECT_LT(exit_at, close_at) << trace();
}

// The printer reports an error for a background write: the next write returns it without
// sending its data, the writes after it are refused (1295) until the status is read.
TEST_F(BackgroundTest, ErrorOfAPrintIsReportedByTheNextWrite) {
    start({}, 1);
    emu_->print_error(0x02);
    ASSERT_EQ(write(pattern(10)), 0);
    ASSERT_TRUE(thread_ended());
    EXPECT_EQ(slot().pending_result, PRT_DEVICE_ERROR);
    const size_t printed = emu_->print_log().size();

    EXPECT_EQ(write(pattern(10)), PRT_DEVICE_ERROR);
    EXPECT_EQ(slot().pending_result, 0);
    EXPECT_EQ(write(pattern(10)), PRT_STATUS_PENDING);
    EXPECT_EQ(len_, 0);
    ASSERT_TRUE(thread_ended());
    EXPECT_EQ(emu_->print_log().size(), printed);

    uint16_t rec[3] = {};
    ASSERT_EQ(status(1, 0, rec), 0) << trace();
    EXPECT_EQ(rec[1], 0x0002);
    ASSERT_EQ(write(pattern(10)), 0);
    ASSERT_TRUE(thread_ended());
    EXPECT_EQ(slot().pending_result, 0);
    EXPECT_EQ(emu_->print_log().size(), printed + 10);
}

// A print that ended with a status available (1290): the next write is sent and returns
// 1290, the record is frozen for the device status, and writes wait for it to be read.
TEST_F(BackgroundTest, StatusAvailableIsHandedOverWithTheNextWrite) {
    start({}, 1);
    emu_->print_status_available();  // d2 0x10
    ASSERT_EQ(write(pattern(10)), 0);
    ASSERT_TRUE(thread_ended());
    ASSERT_EQ(slot().pending_result, PRT_STATUS_AVAILABLE);

    EXPECT_EQ(write(pattern(10, 1)), PRT_STATUS_AVAILABLE);
    EXPECT_NE(slot().trans_mode & 0x80, 0);
    ASSERT_TRUE(thread_ended());
    EXPECT_EQ(emu_->print_log().size(), 20u);
    EXPECT_EQ(write(pattern(10)), PRT_STATUS_PENDING);

    uint16_t rec[3] = {};
    ASSERT_EQ(status(1, 0, rec), 0) << trace();
    EXPECT_EQ(rec[0], 0x1000);  // the frozen record, not the later clean completion
    EXPECT_EQ(slot().trans_mode & 0x80, 0);
    ASSERT_EQ(write(pattern(10)), 0);
    ASSERT_TRUE(thread_ended());
    EXPECT_EQ(emu_->print_log().size(), 30u);
}

// A write while the previous print still waits for its completion waits for it; when that
// print does not end in time, the write gives 1286 and is not sent. The end of the
// transaction waits for the thread and clears its result.
//
// The print's completion wait polls the printer all through the second write's wait, and
// on a scaled clock each of those polls would have a scaled answer time-out too, which a
// loaded machine misses now and then (two misses in a row reset the link and end the
// print early). So the writes run in real time, like all of these tests, with a shorter
// wait for the running print and a completion wait that outlasts it by over a second.
TEST_F(BackgroundTest, SecondWriteWaitsForTheRunningPrint) {
    start({}, 1);
    prtlink::g_send_limits.overlap_wait_ms = 300;
    prtlink::g_send_limits.print_polls = 50;  // 50 x 32 ms
    emu_->fault_never_complete(1);
    ASSERT_EQ(write(pattern(10)), 0);
    EXPECT_EQ(write(pattern(10, 1)), PRT_COMM_ERROR) << trace();
    EXPECT_EQ(env_.count_tag(1, "overlap resp"), 1u) << trace();
    EXPECT_EQ(emu_->print_log().size(), 10u);

    ASSERT_EQ(PrtEndTransX(h_), 0);
    EXPECT_TRUE(prtlink::L(0).thread_idle_event.is_set());
    EXPECT_EQ(env_.count_tag(1, "comp wait 1"), 1u) << trace();
    EXPECT_EQ(slot().pending_result, 0);
}

// Two threads of the process writing at once in background mode take turns: every block
// is printed whole, once.
TEST_F(BackgroundTest, TwoThreadsWritingAtOnceTakeTurns) {
    start({}, 1);
    constexpr int kWrites = 8;
    constexpr size_t kBlock = 300;
    auto writer = [&](char c, std::vector<uint16_t>* codes) {
        for (int i = 0; i < kWrites; ++i) {
            const std::vector<uint8_t> block(kBlock, static_cast<uint8_t>(c + i));
            uint16_t len = kBlock;
            codes->push_back(PrtWriteDeviceX(h_, 1, block.data(), &len));
        }
    };
    std::vector<uint16_t> a, b;
    std::thread ta(writer, 'A', &a), tb(writer, 'a', &b);
    ta.join();
    tb.join();
    ASSERT_TRUE(thread_ended());
    for (uint16_t code : a) EXPECT_EQ(code, 0);
    for (uint16_t code : b) EXPECT_EQ(code, 0);
    const auto log = emu_->print_log();
    ASSERT_EQ(log.size(), 2 * kWrites * kBlock);
    for (size_t at = 0; at < log.size(); at += kBlock) {
        EXPECT_TRUE(std::all_of(log.begin() + static_cast<long>(at),
                                log.begin() + static_cast<long>(at + kBlock),
                                [&](uint8_t x) { return x == log[at]; }))
            << "block at " << at;
    }
}

// The copy of the data cannot be had: the write is refused with 1292 and nothing is sent.
TEST_F(BackgroundTest, FailedCopyRefusesTheWrite) {
    start({}, 1);
    prtlink::g_copy_alloc = [](size_t) -> void* { return nullptr; };
    EXPECT_EQ(write(pattern(10)), PRT_INTERNAL_ERROR);
    EXPECT_TRUE(prtlink::L(0).thread_idle_event.is_set());
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(env_.count_tag(1, "Try CreateThread"), 0u);
}

}  // namespace
