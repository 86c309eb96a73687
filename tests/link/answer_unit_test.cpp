// A status answer names its unit. When the host lost the answer to a poll of one unit and
// polls the other, the printer repeats the status under the unit it belongs to, and the
// driver takes it as that unit's: never as a status of the unit it polled.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "platform/clock.h"
#include "prtlink.h"
#include "prtlink/link/link.h"
#include "prtlink/state/shared.h"
#include "tests/emulator/host.h"
#include "tests/support/driver_env.h"
#include "tests/support/peer_fixture.h"

namespace {

using prt::test::ScriptedPeer;
constexpr uint32_t kBad = PRT_INVALID_HANDLE_VALUE;

// Data bytes of a REMS power-on status (q2 bit 7), REMS level 0x30.
const std::vector<uint8_t> kRemsPor{0, 0, 0x80, 0, 0, 0, 0x30, 0};

// The emulated printer on the wire: the REMS unit's status, whose answer the host lost,
// comes again to the host's next poll, which names the print unit, under the REMS unit's
// number; the poll after it acknowledges it.
TEST(RepeatedStatusTest, KeepsTheUnitItBelongsTo) {
    prt::emu::Emulator emu(prt::emu::Config{});  // a fresh printer: both power-on statuses queued
    ASSERT_TRUE(emu.start("127.0.0.1", 0)) << emu.error();
    prt::emu::test::Host host;
    ASSERT_TRUE(host.open(emu.url()));
    ASSERT_FALSE(host.next_status(1).empty());

    host.send_poll(2);
    const auto lost = host.read_answer();  // read, but its bits are not taken: as if lost
    ASSERT_GT(lost.size(), 9u);
    ASSERT_EQ(lost[5], 2);

    const auto again = host.poll(1);
    ASSERT_GT(again.size(), 9u);
    EXPECT_EQ(again[5], 2) << "the repeat names the unit of the status";
    EXPECT_EQ(std::vector<uint8_t>(again.begin() + 7, again.end() - 2),
              std::vector<uint8_t>(lost.begin() + 7, lost.end() - 2));
    EXPECT_TRUE(prt::emu::test::crc_good(again));
    const auto ack = host.poll(1);
    EXPECT_EQ(ack.size(), 9u);
    EXPECT_EQ(ack[5], 1);
    EXPECT_EQ(emu.pending_statuses(), 0u);
}

using AnswerUnitTest = prt::test::PeerTest;

// A status of the other unit than the one polled is stored as its own unit's, acknowledged,
// and leaves the polled unit with nothing to report.
TEST_F(AnswerUnitTest, StatusOfTheOtherUnitIsThatUnitsStatus) {
    identify(0x1C);
    const struct {
        const char* what;
        uint8_t polled, named;
        std::vector<uint8_t> data;
        uint16_t exception, error;  // of the named unit's record
    } cases[] = {
        {"REMS exception to a print poll", 1, 2, {0, 0, 0, 0x01, 0, 0, 0, 0}, 0x0001, 0},
        {"REMS error to a print poll", 1, 2, {0, 0, 0, 0x04, 0, 0, 0, 0}, 0, 0x0004},
        {"print error to a REMS poll", 2, 1, {0, 0x02, 0, 0, 0}, 0, 0x0002},
        {"document to a REMS poll", 2, 1, {0x08, 0, 0, 0, 0}, 0x0008, 0},
    };
    prtlink::SlotShared& s = prtlink::S(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        s.prt_por_mark = 0;
        s.rems_por_mark = 0;
        std::fill(std::begin(s.status_record), std::end(s.status_record), uint16_t{0});
        const int polls = peer_.polls();
        peer_.push(ScriptedPeer::status_frame(c.named, c.data));
        EXPECT_EQ(prtlink::Poll_Unit(h_, 0, c.polled), 0) << env_.trace_text(1);
        EXPECT_EQ(peer_.polls(), polls + 2) << "the status is acknowledged";
        const int named = c.named == 1 ? 0 : 3;
        const int polled = c.polled == 1 ? 0 : 3;
        EXPECT_EQ(s.status_record[named], c.exception);
        EXPECT_EQ(s.status_record[named + 1], c.error);
        EXPECT_EQ(s.status_record[polled], 0);
        EXPECT_EQ(s.status_record[polled + 1], 0);
        EXPECT_EQ(c.named == 1 ? s.prt_por_mark : s.rems_por_mark, 0xFF);
        EXPECT_EQ(c.polled == 1 ? s.prt_por_mark : s.rems_por_mark, 0);
    }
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
    const std::vector<uint8_t> attributes{0x1B, 0x5B, 0x63, 0x05, 0x00, 0x01, 0x02, 0x01, 0x00, 0x02};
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
// lost, is what the printer answers the next transaction start's poll with.
TEST(LostRemsAnswerTest, TheNextStartRestoresTheRemsUnitAndPrints) {
    prt::plat::set_time_scale(0.2);
    prt::test::DriverEnv env;
    prt::emu::Emulator emu(prt::emu::Config{});
    ASSERT_TRUE(emu.start("127.0.0.1", 0)) << emu.error();
    env.configure_printer(1, emu.url(), 2);
    env.create_trace(1);
    ASSERT_TRUE(prtlink::Process_Attach());
    uint32_t h = kBad;
    ASSERT_EQ(PrtOpenDeviceX(&h, 1, 0), 0);
    ASSERT_EQ(PrtBeginTransX(h, 0), PRT_POR_WITHOUT_STATUS) << env.trace_text(1);
    ASSERT_EQ(PrtEndTransX(h), 0);
    const size_t attribute_loads = emu.rems_commands().size();

    emu.queue_rems_status({0x80, 0, 0, 0, 0x30});
    emu.fault_lose_answer(1);
    EXPECT_EQ(prtlink::Send_Poll(h, 0, 2), PRT_COMM_ERROR);  // a REMS poll that got nothing

    env.create_trace(1);
    EXPECT_EQ(PrtBeginTransX(h, 0), 0) << env.trace_text(1);
    const auto commands = emu.rems_commands();
    ASSERT_EQ(commands.size(), attribute_loads + 1) << env.trace_text(1);
    EXPECT_EQ(commands.back().function, 0x02);
    EXPECT_EQ(emu.pending_statuses(), 0u);
    const uint8_t text[] = "after the start";
    uint16_t len = sizeof text;
    EXPECT_EQ(PrtWriteDeviceX(h, 1, text, &len), 0) << env.trace_text(1);
    EXPECT_EQ(PrtEndTransX(h), 0);
    EXPECT_EQ(PrtCloseDeviceX(h), 0);
    prtlink::Process_Detach();
    emu.stop();
    prt::plat::set_time_scale(1.0);
}

}  // namespace
