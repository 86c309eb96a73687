// The send side against a peer whose every answer is scripted: completions that come
// before the last frame went out, and statuses held back while the line then fails.
#include <gtest/gtest.h>

#include <vector>

#include "prtlink.h"
#include "prtlink/link/send.h"
#include "prtlink/state/shared.h"
#include "tests/support/peer_fixture.h"

namespace {

using prt::test::ScriptedPeer;

class SendPeerTest : public prt::test::PeerTest {
  protected:
    // Printer 1 identified as a model with a REMS unit and in a transaction, nothing
    // waiting to be collected; the last answer reported no room for a frame.
    void begin() {
        identify(0x1C);
        prtlink::S(0).prt_por_mark = 0;  // the power-on status counts as collected
        prtlink::S(0).cp_state = 1;      // and code page 0 as selected: the start sends nothing
        peer_.push(ScriptedPeer::status_frame(1, {}, 0x80));  // acknowledgement, no room
        ASSERT_EQ(PrtBeginTransX(h_, 0), 0) << env_.trace_text(1);
        ASSERT_EQ(prtlink::S(0).buffer_ready & 0x40, 0);
        prtlink::S(0).prt_por_mark = 0;
        prtlink::S(0).rems_por_mark = 0;
        prtlink::S(0).rems_por_flag = 0;
    }
    void TearDown() override {
        prtlink::g_send_limits = prtlink::SendLimits{};
        PeerTest::TearDown();
    }
};

// A completion status that arrives while the sender waits for room, before the frame that
// ends the block went out, cannot be this write's: for print data it belongs to an earlier
// write, is traced and dropped, and the write sends all its frames and returns its own
// completion (a write of several frames: CompletionTest on the emulated printer). A REMS
// command that meets one fails (1292) without sending its frame.
TEST_F(SendPeerTest, CompletionBeforeTheLastFrameIsNotThisWrites) {
    begin();
    const struct {
        const char* what;
        uint32_t component;
        uint16_t length;
        std::vector<uint8_t> completion;
        uint16_t result;
        size_t frames_sent;
        size_t dropped;  // completions dropped as an earlier write's
    } cases[] = {
        // The completion answers the wait for room before the only frame.
        {.what = "one segment",
         .component = 1,
         .length = 10,
         .completion = ScriptedPeer::status_frame(1, {0, 0, 0, 0, 0}, 0x80),
         .result = 0,
         .frames_sent = 1,
         .dropped = 1},
        {.what = "raw REMS command",
         .component = 9,
         .length = 8,
         .completion = ScriptedPeer::status_frame(2, {0, 0, 0, 0, 0, 0, 0, 0}, 0x80),
         .result = PRT_INTERNAL_ERROR,
         .frames_sent = 0,
         .dropped = 0},
    };
    const std::vector<uint8_t> data(300, 0x41);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env_.create_trace(1);
        const size_t before = peer_.data_frames().size();
        prtlink::S(0).buffer_ready = 0;  // the peer's acknowledgements report room
        peer_.push(c.completion);
        peer_.complete_data_frames(c.result == 0);
        uint16_t len = c.length;
        EXPECT_EQ(PrtWriteDeviceX(h_, c.component, data.data(), &len), c.result)
            << env_.trace_text(1);
        peer_.complete_data_frames(false);
        EXPECT_EQ(peer_.data_frames().size() - before, c.frames_sent) << env_.trace_text(1);
        EXPECT_EQ(prtlink::S(0).request_state, 1);
        EXPECT_EQ(env_.count_tag(1, "owed completion"), c.dropped) << env_.trace_text(1);
        EXPECT_EQ(env_.count_tag(1, "COMPWAIT"), c.result == 0 ? 0u : 1u);
        // A completion that failed the write is a status waiting to be collected.
        prtlink::S(0).prt_por_mark = 0;
        prtlink::S(0).rems_por_mark = 0;
    }
}

// A status held back during the completion wait (bit 0x80 of the second status byte),
// then the line fails: the write ends with the link failure at once instead of waiting
// out the completion on a dead line.
TEST_F(SendPeerTest, LinkFailureAfterAHeldStatusIsNotHeldBack) {
    begin();
    prtlink::g_send_limits.print_polls = 40;
    prtlink::S(0).buffer_ready = 0x40;
    const uint8_t tag = prtlink::S(0).data_tag ^ 0x20;  // the frame's sequence bit
    peer_.push(ScriptedPeer::status_frame(1, {}, static_cast<uint8_t>(0xC0 | tag)));
    peer_.push(ScriptedPeer::status_frame(1, {0x08, 0x80, 0, 0, 0}));  // held back: 1290
    peer_.push_silence(2);  // the next poll and its repeat get no answer
    const std::vector<uint8_t> data(20, 0x41);
    uint16_t len = 20;
    EXPECT_EQ(PrtWriteDeviceX(h_, 1, data.data(), &len), PRT_COMM_ERROR) << env_.trace_text(1);
    EXPECT_EQ(env_.count_tag(1, "RETRY FAILED 1"), 1u);
    EXPECT_EQ(env_.count_tag(1, "comp wait 1"), 0u);
    EXPECT_EQ(env_.count_tag(1, "ERROR RECEIVE"), 0u);
}

}  // namespace
