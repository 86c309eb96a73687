// The unit of an answer. The driver takes every answer for the unit it polled, whatever the
// answer's unit byte says; only a status longer than the print unit's five bytes, which
// cannot be the print unit's, answering a poll of the print unit of a printer with a REMS
// unit, is the REMS unit's. The emulated printer answers a poll of a unit with that unit's
// statuses only.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "platform/clock.h"
#include "prtlink.h"
#include "prtlink/link/link.h"
#include "prtlink/link/send.h"
#include "prtlink/state/shared.h"
#include "tests/emulator/host.h"
#include "tests/support/driver_env.h"
#include "tests/support/emulator_fixture.h"
#include "tests/support/peer_fixture.h"

namespace {

using prt::test::ScriptedPeer;

// Data bytes of a REMS power-on status (q2 bit 7), REMS level 0x30.
const std::vector<uint8_t> kRemsPor{0, 0, 0x80, 0, 0, 0, 0x30, 0};

// The emulated printer on the wire: the REMS unit's status, whose answer the host lost, is
// not what a poll of the print unit gets; it comes again at the REMS unit's next poll.
TEST(RepeatedStatusTest, ComesAgainToAPollOfItsOwnUnit) {
    prt::emu::Emulator emu(prt::emu::Config{});  // a fresh printer: both power-on statuses queued
    ASSERT_TRUE(emu.start("127.0.0.1", 0)) << emu.error();
    prt::emu::test::Host host;
    ASSERT_TRUE(host.open(emu.url()));
    ASSERT_FALSE(host.next_status(1).empty());

    host.send_poll(2);
    const auto lost = host.read_answer();  // read, but its bits are not taken: as if lost
    ASSERT_GT(lost.size(), 9u);
    ASSERT_EQ(lost[5], 2);

    const auto print = host.poll(1);
    EXPECT_EQ(print.size(), 9u) << "the print unit has nothing to report";
    EXPECT_EQ(print[5], 1);
    EXPECT_EQ(emu.pending_statuses(), 1u);

    const auto again = host.poll(2);
    ASSERT_GT(again.size(), 9u);
    EXPECT_EQ(again[5], 2);
    EXPECT_EQ(std::vector<uint8_t>(again.begin() + 7, again.end() - 2),
              std::vector<uint8_t>(lost.begin() + 7, lost.end() - 2));
    EXPECT_TRUE(prt::emu::test::crc_good(again));
    const auto ack = host.poll(2);
    EXPECT_EQ(ack.size(), 9u);
    EXPECT_EQ(emu.pending_statuses(), 0u);
}

using AnswerUnitTest = prt::test::PeerTest;

// Answers are filed under the polled unit whatever their unit byte names; a status of more
// than five bytes to a print-unit poll is the REMS unit's where there is one.
TEST_F(AnswerUnitTest, AnswerIsThePolledUnitsUnlessItCannotBe) {
    const std::vector<uint8_t> kDocument{0x08, 0, 0, 0, 0};
    const std::vector<uint8_t> kRemsError{0, 0, 0, 0x04, 0, 0, 0, 0};
    const struct {
        const char* what;
        uint8_t model, d1;  // identification: model 0xD0 with d1 bit 0 has no REMS unit
        uint8_t polled, named;
        std::vector<uint8_t> data;
        uint16_t result;  // of the poll
        uint8_t stored;   // unit whose record holds the status
        uint16_t exception, error;
    } cases[] = {
        {.what = "document named unit 2, print poll, no REMS unit",
         .model = 0xD0,
         .d1 = 0x01,
         .polled = 1,
         .named = 2,
         .data = kDocument,
         .result = PRT_STATUS_AVAILABLE,
         .stored = 1,
         .exception = 0x0008,
         .error = 0},
        {.what = "document named unit 2, print poll, REMS unit",
         .model = 0x1C,
         .d1 = 0x00,
         .polled = 1,
         .named = 2,
         .data = kDocument,
         .result = PRT_STATUS_AVAILABLE,
         .stored = 1,
         .exception = 0x0008,
         .error = 0},
        {.what = "print error named unit 2",
         .model = 0x1C,
         .d1 = 0x00,
         .polled = 1,
         .named = 2,
         .data = {0, 0x02, 0, 0, 0},
         .result = PRT_DEVICE_ERROR,
         .stored = 1,
         .exception = 0,
         .error = 0x0002},
        {.what = "REMS error named unit 1, REMS poll",
         .model = 0x1C,
         .d1 = 0x00,
         .polled = 2,
         .named = 1,
         .data = kRemsError,
         .result = PRT_DEVICE_ERROR,
         .stored = 2,
         .exception = 0,
         .error = 0x0004},
        {.what = "REMS status to a print poll",
         .model = 0x1C,
         .d1 = 0x00,
         .polled = 1,
         .named = 2,
         .data = kRemsError,
         .result = 0,
         .stored = 2,
         .exception = 0,
         .error = 0x0004},
        {.what = "REMS status named unit 1 to a print poll",
         .model = 0x1C,
         .d1 = 0x00,
         .polled = 1,
         .named = 1,
         .data = kRemsError,
         .result = 0,
         .stored = 2,
         .exception = 0,
         .error = 0x0004},
    };
    prtlink::SlotShared& s = prtlink::S(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer_.push(ScriptedPeer::status_frame(1, {0x80, c.d1, c.model, 0x00, 0x30}));
        ASSERT_EQ(prtlink::Poll_Unit(h_, 0, 1), PRT_DEVICE_EXCEPTION);
        s.prt_por_mark = 0;
        s.rems_por_mark = 0;
        std::fill(std::begin(s.status_record), std::end(s.status_record), uint16_t{0});
        const int polls = peer_.polls();
        peer_.push(ScriptedPeer::status_frame(c.named, c.data));
        EXPECT_EQ(prtlink::Poll_Unit(h_, 0, c.polled), c.result) << env_.trace_text(1);
        EXPECT_EQ(peer_.polls(), polls + 2) << "the status is acknowledged";
        const int stored = c.stored == 1 ? 0 : 3;
        const int other = c.stored == 1 ? 3 : 0;
        EXPECT_EQ(s.status_record[stored], c.exception);
        EXPECT_EQ(s.status_record[stored + 1], c.error);
        EXPECT_EQ(s.status_record[other], 0);
        EXPECT_EQ(s.status_record[other + 1], 0);
        EXPECT_EQ(c.stored == 1 ? s.prt_por_mark : s.rems_por_mark, 0xFF);
        EXPECT_EQ(c.stored == 1 ? s.rems_por_mark : s.prt_por_mark, 0);
    }
}

// A write to a printer without a REMS unit whose firmware puts 2 into the unit byte of its
// answers: the completion ends the write, and a status the printer reports reaches the
// application through the print unit's record.
TEST_F(AnswerUnitTest, WriteEndsWithAnswersNamingTheOtherUnit) {
    prtlink::g_send_limits.print_polls = 40;
    peer_.push(ScriptedPeer::status_frame(2, {0x80, 0x01, 0xD0, 0x00, 0x30}));
    ASSERT_EQ(prtlink::Poll_Unit(h_, 0, 1), PRT_DEVICE_EXCEPTION);
    ASSERT_FALSE(prtlink::Has_Rems_Unit(0));
    prtlink::S(0).prt_por_mark = 0;
    peer_.complete_data_frames(true);  // the code-page selection of the start
    ASSERT_EQ(PrtBeginTransX(h_, 0), 0) << env_.trace_text(1);
    peer_.complete_data_frames(false);
    const struct {
        const char* what;
        std::vector<uint8_t> completion;
        uint16_t result, exception;
    } cases[] = {
        {.what = "clean completion", .completion = {0, 0, 0, 0, 0}, .result = 0, .exception = 0},
        {.what = "completion with the document out",
         .completion = {0x40, 0, 0, 0, 0},
         .result = PRT_STATUS_AVAILABLE,
         .exception = 0x4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The frame's acknowledgement carries its sequence bit: the next one the driver sends.
        const uint8_t tag = prtlink::S(0).data_tag ^ 0x20;
        peer_.push(ScriptedPeer::status_frame(2, {}, static_cast<uint8_t>(0xC0 | tag)));
        peer_.push(ScriptedPeer::status_frame(2, c.completion));
        const uint8_t text[] = "one line\r\n";
        uint16_t len = sizeof text - 1;
        const uint64_t t0 = prt::plat::monotonic_ms();
        EXPECT_EQ(PrtWriteDeviceX(h_, 1, text, &len), c.result) << env_.trace_text(1);
        EXPECT_LT(prt::plat::monotonic_ms() - t0, 2000u);
        if (c.result != 0) {
            uint16_t rec[3] = {};
            uint16_t rlen = 6;
            ASSERT_EQ(PrtDeviceStatusX(h_, 1, 0, rec, &rlen), 0);
            EXPECT_EQ(rec[0], c.exception);
        }
        EXPECT_NE(prtlink::S(0).prt_por_mark, 0xFF);
    }
    EXPECT_EQ(PrtEndTransX(h_), 0);
    prtlink::g_send_limits = prtlink::SendLimits{};
}

// The REMS unit's power-on status repeated to the poll of a transaction start: the REMS
// unit is restored (its attributes sent again) and the start ends with 0, so that the
// caller prints.
TEST_F(AnswerUnitTest, RemsPowerOnStatusAtAStartRestoresTheRemsUnit) {
    identify(0x1C);
    prtlink::S(0).prt_por_mark = 0;  // the print unit's power-on status was collected
    peer_.complete_data_frames(true);
    peer_.push(ScriptedPeer::status_frame(2, kRemsPor));
    EXPECT_EQ(PrtBeginTransX(h_, 0), 0) << env_.trace_text(1);
    const std::vector<uint8_t> attributes{0x1B, 0x5B, 0x63, 0x05, 0x00,
                                          0x01, 0x02, 0x01, 0x00, 0x02};
    const auto frames = peer_.data_frames();
    const bool sent = std::any_of(frames.begin(), frames.end(), [&](const std::vector<uint8_t>& f) {
        return f.size() == 7 + attributes.size() + 2 && f[5] == 2 &&
               std::equal(attributes.begin(), attributes.end(), f.begin() + 7);
    });
    EXPECT_TRUE(sent) << "the attributes go to the REMS unit again";
    EXPECT_EQ(prtlink::S(0).rems_por_flag, 0);
    const uint8_t text[] = "after the start";
    uint16_t len = sizeof text;
    EXPECT_EQ(PrtWriteDeviceX(h_, 1, text, &len), 0) << env_.trace_text(1);
    EXPECT_EQ(PrtEndTransX(h_), 0);
}

// The whole road on the emulated printer: the REMS unit's power-on status, whose answer was
// lost, waits for the REMS unit's next poll. The next start's poll of the print unit is not
// answered with it; the start and a write print, and the next REMS exchange takes the
// power-on status and sends the REMS attributes again.
class LostRemsAnswerTest : public prt::test::EmulatorTest {
  protected:
    LostRemsAnswerTest() : EmulatorTest(0.2) {}
};

TEST_F(LostRemsAnswerTest, TheRemsUnitsNextExchangeRestoresIt) {
    ASSERT_TRUE(open());
    ASSERT_TRUE(begin_after_power_on());
    ASSERT_EQ(PrtEndTransX(h_), 0);
    const size_t attribute_loads = emu_->rems_commands().size();

    emu_->queue_rems_status({0x80, 0, 0, 0, 0x30});
    emu_->fault_lose_answer(1);
    EXPECT_EQ(prtlink::Send_Poll(h_, 0, 2), PRT_COMM_ERROR);  // a REMS poll that got nothing

    env_.create_trace(1);
    EXPECT_EQ(PrtBeginTransX(h_, 0), 0) << trace();
    EXPECT_EQ(emu_->pending_statuses(), 1u);
    const uint8_t text[] = "after the start";
    uint16_t len = sizeof text;
    EXPECT_EQ(PrtWriteDeviceX(h_, 1, text, &len), 0) << trace();
    uint16_t rec[3] = {};
    uint16_t rlen = 6;
    EXPECT_EQ(PrtDeviceStatusX(h_, 2, 0, rec, &rlen), 0) << trace();
    EXPECT_EQ(rec[0], 0x0080) << "the REMS unit's power-on reset";
    const auto commands = emu_->rems_commands();
    ASSERT_EQ(commands.size(), attribute_loads + 1) << trace();
    EXPECT_EQ(commands.back().function, 0x02);
    EXPECT_EQ(emu_->pending_statuses(), 0u);
    EXPECT_EQ(PrtEndTransX(h_), 0);
    EXPECT_EQ(close(), 0);
}

}  // namespace
