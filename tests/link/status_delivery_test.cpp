// Stored statuses: a status that comes while an earlier one of its unit was not yet
// fetched waits behind it, and a stored status is delivered at once, without the line,
// whoever holds the link lock.
#include <gtest/gtest.h>

#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"
#include "prtlink.h"
#include "prtlink/link/link.h"
#include "prtlink/state/shared.h"
#include "tests/support/peer_fixture.h"

namespace {

using prt::test::ScriptedPeer;
using StatusDeliveryTest = prt::test::PeerTest;

uint16_t fetch(uint32_t h, uint16_t unit, uint16_t rec[3]) {
    uint16_t len = 6;
    return PrtDeviceStatusX(h, unit, 0, rec, &len);
}

// Two statuses of one unit, the first not fetched when the second comes: both reach the
// application, in the order the printer reported them, and neither call polls.
TEST_F(StatusDeliveryTest, LaterStatusWaitsUntilTheEarlierWasFetched) {
    identify(0x1C);
    prtlink::S(0).prt_por_mark = 0;    // the power-on status was collected
    peer_.complete_data_frames(true);  // the code-page selection of the start
    ASSERT_EQ(PrtBeginTransX(h_, 0), 0) << env_.trace_text(1);
    peer_.complete_data_frames(false);
    const struct {
        const char* what;
        uint16_t unit;
        std::vector<uint8_t> first, second;
        uint16_t first_error, second_exception;
    } cases[] = {
        {"REMS error, then a REMS exception",
         2,
         {0, 0, 0, 0x04, 0, 0, 0, 0},
         {0, 0, 0, 0x01, 0, 0, 0, 0},
         0x0004,
         0x0001},
        {"print error, then a document", 1, {0, 0x02, 0, 0, 0}, {0x08, 0, 0, 0, 0}, 0x0002, 0x0008},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer_.push(ScriptedPeer::status_frame(static_cast<uint8_t>(c.unit), c.first));
        EXPECT_EQ(prtlink::Poll_Unit(h_, 0, c.unit), PRT_DEVICE_ERROR);
        peer_.push(ScriptedPeer::status_frame(static_cast<uint8_t>(c.unit), c.second));
        EXPECT_NE(prtlink::Poll_Unit(h_, 0, c.unit), 0);
        const int polls = peer_.polls();
        uint16_t rec[3] = {};
        ASSERT_EQ(fetch(h_, c.unit, rec), 0) << env_.trace_text(1);
        EXPECT_EQ(rec[1], c.first_error) << "the earlier status comes first";
        ASSERT_EQ(fetch(h_, c.unit, rec), 0) << env_.trace_text(1);
        EXPECT_EQ(rec[0], c.second_exception) << "the later status is not lost";
        EXPECT_EQ(rec[1], 0);
        EXPECT_EQ(peer_.polls(), polls) << "both were delivered without a poll";
        EXPECT_EQ(c.unit == 1 ? prtlink::S(0).prt_por_mark : prtlink::S(0).rems_por_mark, 0);
    }
    EXPECT_EQ(PrtEndTransX(h_), 0);
}

// A transaction that ends with a status waiting behind an unfetched one leaves neither to
// the next: its first status is the only one delivered, and nothing is left stored after it.
TEST_F(StatusDeliveryTest, WaitingStatusDoesNotOutliveItsTransaction) {
    identify(0x1C);
    prtlink::S(0).prt_por_mark = 0;  // the power-on status was collected
    const struct {
        const char* what;
        uint16_t unit;
        std::vector<uint8_t> first, second, next;
    } cases[] = {
        {"REMS",
         2,
         {0, 0, 0, 0x04, 0, 0, 0, 0},
         {0, 0, 0, 0x01, 0, 0, 0, 0},
         {0, 0, 0, 0x04, 0, 0, 0, 0}},
        {"print", 1, {0, 0x02, 0, 0, 0}, {0x08, 0, 0, 0, 0}, {0, 0x04, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer_.complete_data_frames(true);  // the code-page selection of the start
        ASSERT_EQ(PrtBeginTransX(h_, 0), 0) << env_.trace_text(1);
        peer_.complete_data_frames(false);
        peer_.push(ScriptedPeer::status_frame(static_cast<uint8_t>(c.unit), c.first));
        EXPECT_NE(prtlink::Poll_Unit(h_, 0, c.unit), 0);
        peer_.push(ScriptedPeer::status_frame(static_cast<uint8_t>(c.unit), c.second));
        EXPECT_NE(prtlink::Poll_Unit(h_, 0, c.unit), 0);
        ASSERT_EQ(prtlink::S(0).status_waiting_set[c.unit - 1], 1) << "the fixture: one waits";
        ASSERT_EQ(PrtEndTransX(h_), 0);  // neither fetched

        peer_.complete_data_frames(true);
        ASSERT_EQ(PrtBeginTransX(h_, 0), 0) << env_.trace_text(1);
        peer_.complete_data_frames(false);
        peer_.push(ScriptedPeer::status_frame(static_cast<uint8_t>(c.unit), c.next));
        EXPECT_NE(prtlink::Poll_Unit(h_, 0, c.unit), 0);
        uint16_t rec[3] = {};
        ASSERT_EQ(fetch(h_, c.unit, rec), 0) << env_.trace_text(1);
        EXPECT_EQ(rec[0], 0) << "not the ended transaction's exception";
        EXPECT_EQ(rec[1], 0x0004) << "this transaction's own status";
        EXPECT_EQ(c.unit == 1 ? prtlink::S(0).prt_por_mark : prtlink::S(0).rems_por_mark, 0)
            << "the ended transaction's waiting status was promoted to a stored one";
        EXPECT_EQ(prtlink::S(0).status_waiting_set[c.unit - 1], 0);
        EXPECT_EQ(PrtEndTransX(h_), 0);
    }
}

// A stored status is delivered at once while another thread of the process holds the link
// lock for an exchange: the call neither waits for the lock nor touches the line.
TEST_F(StatusDeliveryTest, StoredStatusIsDeliveredWithoutTheLinkLock) {
    identify(0x1C);
    prtlink::S(0).prt_por_mark = 0;
    peer_.complete_data_frames(true);
    ASSERT_EQ(PrtBeginTransX(h_, 0), 0) << env_.trace_text(1);
    peer_.complete_data_frames(false);
    peer_.push(ScriptedPeer::status_frame(1, {0, 0x02, 0, 0x34, 0x12}));
    ASSERT_EQ(prtlink::Poll_Unit(h_, 0, 1), PRT_DEVICE_ERROR);

    ASSERT_EQ(prtlink::L(0).link_sem.wait(0), prt::plat::kWaitObject0);  // held "elsewhere"
    const int polls = peer_.polls();
    const uint64_t t0 = prt::plat::monotonic_ms();
    uint16_t rec[3] = {};
    const uint16_t r = fetch(h_, 1, rec);
    const uint64_t took = prt::plat::monotonic_ms() - t0;
    prtlink::L(0).link_sem.release();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(rec[1], 0x0002);
    EXPECT_EQ(rec[2], 0x1234);
    EXPECT_LT(took, 1000u) << "waited for the link lock";
    EXPECT_EQ(peer_.polls(), polls);
    EXPECT_EQ(PrtEndTransX(h_), 0);
}

// A stripe write and a raw REMS command that do not get the link lock send nothing and
// give 1292; their length word is the REMS unit's detail word all the same.
TEST_F(StatusDeliveryTest, RemsWriteWithoutTheLinkLockGivesTheDetailWord) {
    identify(0x1C);
    prtlink::S(0).prt_por_mark = 0;
    peer_.complete_data_frames(true);
    ASSERT_EQ(PrtBeginTransX(h_, 0), 0) << env_.trace_text(1);
    prt::plat::set_time_scale(0.01);  // the lock's 34.56 s pass in a third of a second
    prtlink::S(0).status_record[5] = 0x1234;
    ASSERT_EQ(prtlink::L(0).link_sem.wait(0), prt::plat::kWaitObject0);
    const size_t frames = peer_.data_frames().size();
    for (uint32_t component : {2u, 9u}) {
        SCOPED_TRACE(component);
        const uint8_t data[] = {0x1B, 0x5B, 0x63, 0x03, 0x00, 0x01, 0x04, 0x00};
        uint16_t len = sizeof data;
        EXPECT_EQ(PrtWriteDeviceX(h_, component, data, &len), PRT_INTERNAL_ERROR);
        EXPECT_EQ(len, 0x1234);
    }
    prtlink::L(0).link_sem.release();
    EXPECT_EQ(peer_.data_frames().size(), frames) << "nothing was sent";
    EXPECT_EQ(PrtEndTransX(h_), 0);
}

}  // namespace
