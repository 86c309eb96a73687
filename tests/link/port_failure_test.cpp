// Port calls that fail under the driver give 1292 (or, where the link recovers, 1286) and
// the trace naming the call, through the port fault layer (fake_tty.h).
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "prtlink.h"
#include "prtlink/link/link.h"
#include "prtlink/state/shared.h"
#include "tests/link/fake_tty.h"
#include "tests/support/bad_handle.h"

namespace {

using prt::test::Fault;
using prt::test::kTcflush;
using prt::test::kTcsetattr;
using prt::test::TtyRig;

class PortFailure : public ::testing::Test {
  protected:
    void SetUp() override { prt::plat::set_time_scale(0.2); }
    void TearDown() override { prt::plat::set_time_scale(1.0); }
};

// The fake itself: with nothing failing, the driver opens the pty, drives its lines by the
// CTS mode and polls through it.
TEST_F(PortFailure, FakeLineCarriesAPoll) {
    for (const int cts : {1, 2}) {
        SCOPED_TRACE("CTS mode " + std::to_string(cts));
        TtyRig rig(cts);
        ASSERT_TRUE(rig.open());
        EXPECT_EQ(rig.lines_out(), TIOCM_DTR | (cts == 2 ? TIOCM_RTS : 0));
        EXPECT_EQ(prtlink::Poll_Unit(rig.h, 0, prtlink::kUnitPrint), 0) << rig.env.trace_text(1);
        EXPECT_EQ(rig.env.count_tag(1, "POLL ACK PRINTER"), 1u) << rig.env.trace_text(1);
    }
}

// A line set-up step that fails ends the open with 1292: the port is closed again, the
// slot stays closed, and the next open sets the port up afresh.
TEST_F(PortFailure, LineSetupAtOpen) {
    struct Case {
        const char* name;
        int cts_line;
        Fault fault;
        const char* tag;
    };
    const Case cases[] = {
        {"DtrRaised", 1, {TIOCMBIS, TIOCM_DTR, 0}, "EscapeCommFunc 0"},
        {"RtsDroppedInMode1", 1, {TIOCMBIC, TIOCM_RTS, 0}, "EscapeCommFunc 0"},
        {"RtsRaisedInMode2", 2, {TIOCMBIS, TIOCM_RTS, 0}, "EscapeCommFunc 0"},
        {"LineSettings", 1, {kTcsetattr, 0, 0}, "SetCommState"},
        {"Purge", 2, {kTcflush, 0, 0}, "SetCommState"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TtyRig rig(c.cts_line);
        ASSERT_TRUE(rig.attach());
        rig.fail(c.fault);
        uint32_t h = kBad;
        EXPECT_EQ(PrtOpenDeviceX(&h, 1, 0), PRT_INTERNAL_ERROR);
        EXPECT_EQ(rig.failed(), 1);
        EXPECT_NE(h, kBad) << "the caller's variable holds the handle that was opened";
        const auto rec = rig.env.find_tag(1, c.tag);
        ASSERT_TRUE(rec) << rig.env.trace_text(1);
        EXPECT_EQ(rec->code(), 0);
        const auto open_rec = rig.env.find_tag(1, "PrtOpenDevice");
        ASSERT_TRUE(open_rec);
        EXPECT_EQ(open_rec->code(), PRT_INTERNAL_ERROR);
        EXPECT_EQ(prtlink::S(0).slot_state, prtlink::kSlotClosed);
        EXPECT_EQ(prtlink::S(0).open_count, 0);
        // The port was given back: the next open takes it and sets it up.
        rig.fail(Fault{});
        ASSERT_EQ(PrtOpenDeviceX(&rig.h, 1, 0), 0) << rig.env.trace_text(1);
        EXPECT_EQ(prtlink::S(0).slot_state, prtlink::kSlotOpen);
        EXPECT_EQ(rig.lines_out(), TIOCM_DTR | (c.cts_line == 2 ? TIOCM_RTS : 0));
    }
}

// A port call that fails inside a poll: the poll gives 1292 at once, with the call's trace
// and no recovery; a failed modem check after a lost answer counts as a printer that is off.
TEST_F(PortFailure, CallsInsideAPoll) {
    struct Case {
        const char* name;
        int cts_line;
        uint8_t level;  // print unit's interface level
        Fault fault;
        int lines_in;
        bool answering;
        uint16_t result;
        std::vector<const char*> tags;
    };
    const int ready = TIOCM_CTS | TIOCM_DSR;
    // An acknowledgement is 9 bytes: RTS goes on and off for each on a byte-paced
    // interface, then on and off once more to give the line back.
    const Case cases[] = {
        {.name = "ModemStatusWaitingForDsr",
         .cts_line = 1,
         .level = 0x30,
         .fault = {TIOCMGET, 0, 0},
         .lines_in = ready,
         .answering = true,
         .result = PRT_INTERNAL_ERROR,
         .tags = {"GetCommModemStat"}},
        {.name = "ErrorFlagsAfterDsrStayedOff",
         .cts_line = 1,
         .level = 0x30,
         .fault = {TIOCGICOUNT, 0, 0},
         .lines_in = TIOCM_CTS,
         .answering = true,
         .result = PRT_INTERNAL_ERROR,
         .tags = {"GetCommMask"}},
        {.name = "RtsForABlockRead",
         .cts_line = 1,
         .level = 0x42,
         .fault = {TIOCMBIS, TIOCM_RTS, 0},
         .lines_in = ready,
         .answering = true,
         .result = PRT_INTERNAL_ERROR,
         .tags = {"EscapeCommFunc 1"}},
        {.name = "RtsBeforeAByte",
         .cts_line = 1,
         .level = 0x30,
         .fault = {TIOCMBIS, TIOCM_RTS, 0},
         .lines_in = ready,
         .answering = true,
         .result = PRT_INTERNAL_ERROR,
         .tags = {"EscapeCommFunc 3"}},
        {.name = "RtsAfterAByte",
         .cts_line = 1,
         .level = 0x30,
         .fault = {TIOCMBIC, TIOCM_RTS, 0},
         .lines_in = ready,
         .answering = true,
         .result = PRT_INTERNAL_ERROR,
         .tags = {"EscapeCommFunc 2"}},
        {.name = "RtsToGiveTheLineBack",
         .cts_line = 1,
         .level = 0x30,
         .fault = {TIOCMBIS, TIOCM_RTS, 9},
         .lines_in = ready,
         .answering = true,
         .result = PRT_INTERNAL_ERROR,
         .tags = {"EscapeCommFunc 4"}},
        {.name = "ModemStatusWaitingForDsrOff",
         .cts_line = 1,
         .level = 0x30,
         .fault = {TIOCMGET, 0, 1},
         .lines_in = ready,
         .answering = true,
         .result = PRT_INTERNAL_ERROR,
         .tags = {"GetCommModemStat"}},
        // DSR stays on (the fake's printer never drops it): 3018 first.
        {.name = "RtsOffAtTheEnd",
         .cts_line = 1,
         .level = 0x30,
         .fault = {TIOCMBIC, TIOCM_RTS, 9},
         .lines_in = ready,
         .answering = true,
         .result = PRT_INTERNAL_ERROR,
         .tags = {"wait dsr off", "EscapeCommFunc 5"}},
        {.name = "PurgeBeforeThePoll",
         .cts_line = 2,
         .level = 0x30,
         .fault = {kTcflush, 0, 0},
         .lines_in = ready,
         .answering = true,
         .result = PRT_INTERNAL_ERROR,
         .tags = {"PurgeComm"}},
        {.name = "ModemStatusAfterALostAnswer",
         .cts_line = 2,
         .level = 0x30,
         .fault = {TIOCMGET, 0, 0},
         .lines_in = ready,
         .answering = false,
         .result = PRT_COMM_ERROR,
         .tags = {"ReadFile  1", "GetCommModemStat", "CTS OFF"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TtyRig rig(c.cts_line);
        ASSERT_TRUE(rig.open());
        prtlink::S(0).unit_level[0] = c.level;
        rig.set_lines_in(c.lines_in);
        rig.pty.answering = c.answering;
        rig.env.create_trace(1);
        rig.fail(c.fault);
        EXPECT_EQ(prtlink::Poll_Unit(rig.h, 0, prtlink::kUnitPrint), c.result);
        EXPECT_EQ(rig.failed(), 1);
        const auto recs = rig.env.trace(1);
        std::vector<std::string> got;
        for (const auto& r : recs) {
            const bool traced_call = std::string(r.tag).rfind("POLL ACK", 0) != 0;
            if (traced_call) got.emplace_back(r.tag);
        }
        std::vector<std::string> want(c.tags.begin(), c.tags.end());
        EXPECT_EQ(got, want) << rig.env.trace_text(1);
        for (const auto& r : recs) {
            if (r.tag == "GetCommModemStat" || r.tag.rfind("EscapeCommFunc", 0) == 0 ||
                r.tag == "GetCommMask" || r.tag == "PurgeComm") {
                EXPECT_EQ(r.code(), 0) << r.tag;
            }
        }
        rig.fail(Fault{});
    }
}

// The break of a resynchronisation: a failing step gives 1292, and the link reset that
// was asked for is not made.
TEST_F(PortFailure, ResyncSteps) {
    struct Case {
        const char* name;
        int cts_line;
        Fault fault;
        const char* tag;
    };
    const Case cases[] = {
        {"RtsOffFirst", 1, {TIOCMBIC, TIOCM_RTS, 0}, "EscapeCommFunc 6"},
        {"BreakOn", 2, {TIOCSBRK, 0, 0}, "SetCommBreak"},
        {"BreakOff", 1, {TIOCCBRK, 0, 0}, "ClearCommBreak"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TtyRig rig(c.cts_line);
        ASSERT_TRUE(rig.open());
        rig.env.create_trace(1);
        rig.fail(c.fault);
        EXPECT_EQ(prtlink::Resync_Link(rig.h, 0, prtlink::kUnitPrint, 0xFF), PRT_INTERNAL_ERROR);
        EXPECT_EQ(rig.failed(), 1);
        const auto rec = rig.env.find_tag(1, c.tag);
        ASSERT_TRUE(rec) << rig.env.trace_text(1);
        EXPECT_EQ(rec->code(), 0);
        EXPECT_EQ(rig.env.count_tag(1, "Link Reset"), 0u);
        EXPECT_EQ(prtlink::S(0).unit_counters[0][2] + prtlink::S(0).unit_counters[0][3], 0)
            << "a resync that did not happen is not counted";
        EXPECT_EQ(prtlink::Guard_Value(prtlink::S(0).resync_active, 0), 0u);
        rig.fail(Fault{});
    }
}

}  // namespace
