// Transactions and the link's recovery against the emulated printer, in each handshake of
// the read side, and against a scripted peer where the printer's answers must be exact.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "emulator/emulator.h"
#include "platform/clock.h"
#include "prtlink.h"
#include "prtlink/link/link.h"
#include "prtlink/state/shared.h"
#include "tests/support/bad_handle.h"
#include "tests/support/driver_env.h"
#include "tests/support/emulator_fixture.h"
#include "tests/support/peer_fixture.h"

namespace {

using prt::test::DriverChild;
using prt::test::DriverEnv;
using prt::test::ScriptedPeer;

// One handshake under test: cts_line is handed to the fixture's open as the printer's CTS mode,
// and level becomes the emulated printer's level. The level is also checked against the slot's
// unit_level[0] and decides whether fonts are reloaded after a reset.
struct Mode {
    const char* name;
    int cts_line;
    uint8_t level;
};

class TransTest : public prt::test::EmulatorTest, public ::testing::WithParamInterface<Mode> {
  protected:
    // The fixture's constructor takes 0.4, as DriverOnPty's does, and every test here runs under
    // it unless it sets its own time scale.
    TransTest() : EmulatorTest(0.4) {}
    // Starts the printer and opens it as printer 1.
    void start(bool long_on) {
        // long_on picks between a printer that queues its power-on status for the first poll
        // (false) and one that must be made to report it by a link reset (true).
        prt::emu::Config cfg;
        cfg.level = GetParam().level;
        cfg.long_on = long_on;
        ASSERT_TRUE(open(cfg, GetParam().cts_line));
    }
    // A printer that has been identified in an earlier transaction.
    void start_identified() {
        // A just-switched-on printer reports its own power-on, so this setup leaves emu_'s
        // link_resets at 0. Later checks such as link_resets == 1 therefore count only the resets
        // made by the test itself.
        start(false);
        ASSERT_EQ(PrtBeginTransX(h_, 0), PRT_POR_WITHOUT_STATUS);
        ASSERT_EQ(PrtEndTransX(h_), 0);
        env_.create_trace(1);  // each test looks at its own records only
    }
};

// The marks read 0xDD only while the power-on is being reported inside the transaction.
// PrtEndTransX clears prt_por_mark to 0 and returns the slot from kSlotInTrans to kSlotOpen.
TEST_P(TransTest, LongOnPrinterIsResetOnceAtTheFirstTransaction) {
    start(true);
    ASSERT_EQ(PrtBeginTransX(h_, 0), PRT_POR_WITHOUT_STATUS) << trace();
    EXPECT_EQ(emu_->counters().link_resets, 1u);
    EXPECT_EQ(slot().prt_por_mark, 0xDD);
    EXPECT_EQ(slot().rems_por_mark, 0xDD);
    EXPECT_EQ(slot().prt_model, 0x1C);
    EXPECT_EQ(slot().unit_level[0], GetParam().level);
    EXPECT_EQ(slot().slot_state, prtlink::kSlotInTrans);
    EXPECT_EQ(env_.count_tag(1, "Link Reset"), 1u);
    ASSERT_EQ(PrtEndTransX(h_), 0);
    EXPECT_EQ(slot().prt_por_mark, 0);
    EXPECT_EQ(slot().slot_state, prtlink::kSlotOpen);
    // Nothing changed since: a plain start, no further link reset.
    EXPECT_EQ(PrtBeginTransX(h_, 1), 0) << trace();
    EXPECT_EQ(emu_->counters().link_resets, 1u);
    EXPECT_EQ(PrtEndTransX(h_), 0);
}

// prt_por_count goes up by one for each power-on the driver sees (1, then 2 after the cycle).
// rems_commands grows by one each time, because the REMS attributes are sent again. No link reset
// is needed either time, since the printer reports its power-on unasked.
TEST_P(TransTest, PrinterSwitchedOnReportsItsPowerOnAtTheStart) {
    start(false);
    ASSERT_EQ(PrtBeginTransX(h_, 0), PRT_POR_WITHOUT_STATUS) << trace();
    EXPECT_EQ(emu_->counters().link_resets, 0u);
    EXPECT_EQ(slot().prt_por_count, 1);
    // The REMS unit's reset was seen: its attributes went out again at the start.
    EXPECT_EQ(slot().rems_por_flag, 0);
    EXPECT_EQ(emu_->rems_commands().size(), 1u);
    EXPECT_EQ(slot().prt_por_mark, 0xDD);
    EXPECT_EQ(slot().rems_por_mark, 0xDD);
    ASSERT_EQ(PrtEndTransX(h_), 0);
    // Power-cycled between two transactions: the same handling again.
    emu_->power_off();
    emu_->power_on();
    EXPECT_EQ(PrtBeginTransX(h_, 0), PRT_POR_WITHOUT_STATUS) << trace();
    EXPECT_EQ(slot().prt_por_count, 2);
    EXPECT_EQ(emu_->rems_commands().size(), 2u);
    EXPECT_EQ(emu_->counters().link_resets, 0u);
    EXPECT_EQ(PrtEndTransX(h_), 0);
}

// One lost answer is repeated once, recorded as "RETRY OCCURED 1" and never as "RETRY FAILED 1".
// The link is not reset.
TEST_P(TransTest, OneLostAnswerCostsOneRepeat) {
    start_identified();
    emu_->fault_lose_answer(1);
    EXPECT_EQ(PrtBeginTransX(h_, 0), 0) << trace();
    EXPECT_EQ(env_.count_tag(1, "RETRY OCCURED 1"), 1u) << trace();
    EXPECT_EQ(env_.count_tag(1, "RETRY FAILED 1"), 0u);
    // Waiting for DSR notices the loss first; without the handshake the read times out.
    const char* read_tag = GetParam().cts_line == 1 ? "wait dsr on" : "ReadFile  1";
    EXPECT_EQ(env_.count_tag(1, read_tag), 1u) << trace();
    EXPECT_EQ(emu_->counters().link_resets, 0u);
    EXPECT_EQ(PrtEndTransX(h_), 0);
}

TEST_P(TransTest, TwoLostAnswersEndInALinkResetAndACommunicationError) {
    // Poll_Unit is called directly so that the failure is not folded into a transaction start. It
    // returns PRT_COMM_ERROR after one failed repeat and exactly one link reset.
    start_identified();
    emu_->fault_lose_answer(2);
    EXPECT_EQ(prtlink::Poll_Unit(h_, 0, prtlink::kUnitPrint), PRT_COMM_ERROR) << trace();
    EXPECT_EQ(env_.count_tag(1, "RETRY FAILED 1"), 1u);
    EXPECT_EQ(emu_->counters().link_resets, 1u);
    EXPECT_EQ(slot().prt_model, 0x1C) << "the link reset brought the POR status";
    // A printer whose fonts are reloaded after a reset (level below 0x3C) finds no font file
    // here, so its code page was not selected again: the start's select is refused while
    // the power-on status waits to be collected. A block-transfer printer (level 0x42) has
    // no fonts to reload; its restore selected the code page already.
    const bool reloads_fonts = GetParam().level < 0x3C;
    // For example, the byte_paced and rts_held modes use level 0x30, which is below 0x3C, so they
    // expect PRT_STATUS_PENDING. The block mode at 0x42 expects 0.
    EXPECT_EQ(PrtBeginTransX(h_, 0), reloads_fonts ? PRT_STATUS_PENDING : 0) << trace();
    // rec holds three 16-bit words, so len starts at 6 bytes. Reading the status collects the
    // waiting power-on record, and bit 0x0080 of its first word is set.
    uint16_t rec[3], len = 6;
    EXPECT_EQ(PrtDeviceStatusX(h_, 1, 0, rec, &len), 0);
    EXPECT_EQ(rec[0] & 0x0080, 0x0080);
    EXPECT_EQ(PrtEndTransX(h_), 0);
}

TEST_P(TransTest, ALinkFailureAtTheStartDoesNotKeepTheTransaction) {
    start_identified();
    // Two lost answers, and the link reset's first poll as well: nothing is seen.
    emu_->power_off();
    EXPECT_EQ(PrtBeginTransX(h_, 0), PRT_COMM_ERROR) << trace();
    // Released, yet the state still names this caller, so a new start succeeds at once.
    EXPECT_EQ(slot().slot_state, prtlink::kSlotInTrans);
    EXPECT_EQ(slot().owner_handle, h_);
    // Once the printer is back, the same handle's new start sees the power cycle and reports it as
    // a reset printer.
    emu_->power_on();
    EXPECT_EQ(PrtBeginTransX(h_, 0), PRT_POR_WITHOUT_STATUS) << trace();
    EXPECT_EQ(PrtEndTransX(h_), 0);
}

TEST_P(TransTest, ResetSeenInsideTheFirstPollIsReportedAsPowerOn) {
    start_identified();
    // The second lost answer makes the poll reset the link; the POR it brings makes the
    // start report a reset printer.
    emu_->fault_lose_answer(2);
    EXPECT_EQ(PrtBeginTransX(h_, 0), PRT_POR_WITHOUT_STATUS) << trace();
    EXPECT_EQ(emu_->counters().link_resets, 1u);
    EXPECT_EQ(PrtEndTransX(h_), 0);
}

TEST_P(TransTest, PrinterOffIsReportedWithoutFurtherPolls) {
    start_identified();
    emu_->power_off();
    // polls[1] is read before the start. An unchanged count afterwards proves that the "CTS OFF"
    // check, recorded with code 3024, ended the start before any poll went out or was repeated.
    const uint32_t polls = emu_->counters().polls[1];
    EXPECT_EQ(PrtBeginTransX(h_, 0), PRT_COMM_ERROR) << trace();
    const auto cts = env_.find_tag(1, "CTS OFF");
    ASSERT_TRUE(cts) << trace();
    EXPECT_EQ(cts->code(), 3024);
    EXPECT_TRUE(env_.find_tag(1, "printer off"));
    EXPECT_EQ(env_.count_tag(1, "RETRY OCCURED 1"), 0u);
    EXPECT_EQ(emu_->counters().polls[1], polls) << "a printer that is off answers nothing";
}

TEST_P(TransTest, TagMismatchIsRepeatedOnceThenTheLinkIsReset) {
    start_identified();
    // A single sequence-tag mismatch is repeated and the start still succeeds. It leaves one "TAG
    // UNMATCH" record and raises unit_counters[0][2] to 1.
    emu_->fault_wrong_seq(1);
    EXPECT_EQ(PrtBeginTransX(h_, 0), 0) << trace();
    EXPECT_EQ(env_.count_tag(1, "TAG UNMATCH"), 1u);
    EXPECT_EQ(slot().unit_counters[0][2], 1);
    ASSERT_EQ(PrtEndTransX(h_), 0);
    // Two mismatches in a row make the poll fail: a "resyncORtag" record with code 2 and exactly
    // one link reset.
    emu_->fault_wrong_seq(2);
    EXPECT_EQ(prtlink::Poll_Unit(h_, 0, prtlink::kUnitPrint), PRT_COMM_ERROR) << trace();
    const auto rec = env_.find_tag(1, "resyncORtag");
    ASSERT_TRUE(rec) << trace();
    EXPECT_EQ(rec->code(), 2);
    EXPECT_EQ(emu_->counters().link_resets, 1u);
}

TEST_P(TransTest, TagMismatchWithADataFrameOutstandingAsksForTheResend) {
    start_identified();
    const uint32_t breaks = emu_->counters().breaks_received;
    // 0xCC here makes the slot look as if a data frame is outstanding. The mismatch then turns the
    // mark to 0xFF and returns kLinkTagMismatch, with no break sent.
    slot().retransmit_mark = 0xCC;
    emu_->fault_wrong_seq(1);
    EXPECT_EQ(prtlink::Poll_Unit(h_, 0, prtlink::kUnitPrint), prtlink::kLinkTagMismatch);
    EXPECT_EQ(slot().retransmit_mark, 0xFF);
    EXPECT_EQ(emu_->counters().breaks_received, breaks) << "no resync";
    // The mark is cleared so the slot is not left marked when the fixture later closes the handle.
    slot().retransmit_mark = 0;
}

TEST_P(TransTest, ASecondStatusToTheAcknowledgingPollIsALinkFailure) {
    start_identified();
    // The inserted document makes the first unit status carry 0x08 in its first byte. The injected
    // second status to the acknowledging poll is then recorded as "doublestatus" and fails the
    // start. It is handled with a resync, not a link reset.
    emu_->insert_document();
    emu_->fault_double_status(1);
    EXPECT_EQ(PrtBeginTransX(h_, 0), PRT_COMM_ERROR) << trace();
    EXPECT_TRUE(env_.find_tag(1, "doublestatus")) << trace();
    const auto statuses = env_.trace(1);
    std::vector<uint8_t> d0;
    for (const auto& r : statuses) {
        if (r.tag == "PRT_UNIT STATUS") d0.push_back(r.b[0]);
    }
    ASSERT_EQ(d0.size(), 2u) << trace();
    EXPECT_EQ(d0[0], 0x08) << "document inserted, then the second status";
    EXPECT_EQ(emu_->counters().link_resets, 0u) << "a plain resync only";
}

TEST_P(TransTest, ABreakFromThePrinterIsAnsweredAndThePollRepeated) {
    // Only CTS mode 1 waits for DSR, and that wait is where the printer's break is noticed, so the
    // other modes are skipped.
    if (GetParam().cts_line != 1) GTEST_SKIP() << "breaks are seen while waiting for DSR";
    // The break must arrive within the DSR wait: give it the real 224 ms on a busy machine.
    prt::plat::set_time_scale(1.0);
    start_identified();
    const uint32_t breaks = emu_->counters().breaks_received;
    emu_->fault_break_answer(1);
    EXPECT_EQ(PrtBeginTransX(h_, 0), 0) << trace();
    EXPECT_EQ(env_.count_tag(1, "RESYNC DETECT"), 1u) << trace();
    // breaks_received rising by exactly one shows the driver answered the printer's break with one
    // of its own before repeating the poll.
    EXPECT_EQ(emu_->counters().breaks_received, breaks + 1);
    EXPECT_EQ(PrtEndTransX(h_), 0);
}

// byte_paced and block share CTS mode 1 and differ only in level, which separates the font-reload
// path from the block-transfer path. rts_held uses mode 2 with the same level as byte_paced.
INSTANTIATE_TEST_SUITE_P(Handshakes, TransTest,
                         ::testing::Values(Mode{.name = "byte_paced", .cts_line = 1, .level = 0x30},
                                           Mode{.name = "block", .cts_line = 1, .level = 0x42},
                                           Mode{.name = "rts_held", .cts_line = 2, .level = 0x30}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ownership rules need no particular handshake.
class OwnershipTest : public ::testing::Test {
  protected:
    void SetUp() override {
        prt::plat::set_time_scale(0.2);
        prt::emu::Config cfg;
        cfg.long_on = true;
        emu_ = std::make_unique<prt::emu::Emulator>(cfg);
        emu2_ = std::make_unique<prt::emu::Emulator>(cfg);
        ASSERT_TRUE(emu_->start("127.0.0.1", 0));
        ASSERT_TRUE(emu2_->start("127.0.0.1", 0));
        // COM1 and COM2 lead to separate emulators, so a second process can open printer 2 while
        // this one holds printer 1.
        env_.write_registry(
            "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]\n\"COM1\"=\"" + emu_->url() +
            "\"\n\"COM2\"=\"" + emu2_->url() + "\"\n");
        env_.create_trace(1);
        ASSERT_TRUE(prtlink::Process_Attach());
        // Both printers are long on, so the first start on h_ in a test resets the link and
        // reports PRT_POR_WITHOUT_STATUS.
        ASSERT_EQ(PrtOpenDeviceX(&h_, 1, 0), 0);
    }
    void TearDown() override {
        // The result is ignored. In ClosingTheHoldersHandleEndsTheTransaction, h_ has been
        // reopened by this point, so a handle is still open here.
        PrtCloseDeviceX(h_);
        prtlink::Process_Detach();
        prt::plat::set_time_scale(1.0);
    }
    DriverEnv env_;
    std::unique_ptr<prt::emu::Emulator> emu_, emu2_;
    uint32_t h_ = kBad;
};

TEST_F(OwnershipTest, OnlyTheHolderEndsItsTransaction) {
    // A second argument of 2 is refused before any handle check. Any handle shifted by 100 from an
    // open one is refused as unknown.
    EXPECT_EQ(PrtBeginTransX(h_, 2), PRT_INVALID_PARAMETERS);
    EXPECT_EQ(PrtBeginTransX(h_ + 100, 0), PRT_INVALID_HANDLE);
    EXPECT_EQ(PrtEndTransX(h_ + 100), PRT_INVALID_HANDLE);
    ASSERT_EQ(PrtBeginTransX(h_, 0), PRT_POR_WITHOUT_STATUS);
    EXPECT_EQ(PrtBeginTransX(h_, 0), PRT_ACCESS_DENIED) << "taken already, even by the holder";
    EXPECT_EQ(prtlink::S(0).owner_handle, h_) << "the first transaction stays";
    {
        // The child is scoped so that its lifetime ends before this process ends its own
        // transaction. Its replies have the form "<code> <handle>".
        DriverChild child;
        const std::string reply = child.call("open 2 0");
        ASSERT_EQ(reply.substr(0, 2), "0 ") << reply;
        // The child ends a transaction on a handle that holds none and gets 1294. Ending this
        // process's h_ from another process gets 1284.
        EXPECT_EQ(child.call("end " + reply.substr(2)), "1294 " + reply.substr(2));
        EXPECT_EQ(child.call("end " + std::to_string(h_)), "1284 " + std::to_string(h_));
    }
    EXPECT_EQ(PrtEndTransX(h_), 0);
    EXPECT_EQ(PrtEndTransX(h_), PRT_ACCESS_DENIED) << "ended already";
}

TEST_F(OwnershipTest, ClosingTheHoldersHandleEndsTheTransaction) {
    ASSERT_EQ(PrtBeginTransX(h_, 0), PRT_POR_WITHOUT_STATUS);
    ASSERT_EQ(PrtCloseDeviceX(h_), 0);
    ASSERT_EQ(PrtOpenDeviceX(&h_, 1, 0), 0);
    // The printer was identified by the first start and nothing changed, so the start after
    // reopening is plain and reports no power-on.
    EXPECT_EQ(PrtBeginTransX(h_, 0), 0);
    EXPECT_EQ(PrtEndTransX(h_), 0);
}

using prt::test::PeerTest;

TEST_F(PeerTest, LinkResetAnsweredOnlyByAcknowledgementsGivesNoPorStatus) {
    EXPECT_EQ(PrtBeginTransX(h_, 0), PRT_NO_POR_STATUS) << env_.trace_text(1);
    const auto rec = env_.find_tag(1, "POR PRT response");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->code(), 3007);
    // The count is one poll, then kPorPrintPolls polls waiting for the power-on status, then one
    // more. After that the start gives up with a "POR PRT response" record of code 3007.
    EXPECT_EQ(peer_.polls(), 1 + prtlink::kPorPrintPolls + 1);
    EXPECT_EQ(PrtEndTransX(h_), 0) << "the caller holds the transaction";
}

TEST_F(PeerTest, LinkResetAnsweredByAnotherStatusReturnsItsClassification) {
    peer_.push(ScriptedPeer::status_frame(1, {0x00, 0x00, 0x00, 0x00, 0x00}));
    // The reply is a status frame whose five data bytes are all zero. The resync classifies it as
    // kStatusClean, counts it in unit_counters[0][3] and clears its resync_active guard when it
    // returns.
    EXPECT_EQ(prtlink::Resync_Link(h_, 0, 1, 0xFF), prtlink::kStatusClean);
    EXPECT_EQ(prtlink::S(0).unit_counters[0][3], 1);
    EXPECT_EQ(prtlink::S(0).resync_active.value, 0u);
}

TEST_F(PeerTest, ResyncDuringAResyncIsRefused) {
    // Setting the guard by hand stands in for a resync already running. The refusal records
    // "double resync" with code 255, the same value as the guard, and sends no link reset.
    prtlink::Guard_Set(prtlink::S(0).resync_active, 0xFF);
    EXPECT_EQ(prtlink::Resync_Link(h_, 0, 1, 0xFF), PRT_COMM_ERROR);
    const auto rec = env_.find_tag(1, "double resync");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->code(), 255);
    EXPECT_EQ(prtlink::S(0).resync_active.value, 0xFFu) << "the running resync keeps its guard";
    EXPECT_EQ(env_.count_tag(1, "Link Reset"), 0u);
    prtlink::Guard_Clear(prtlink::S(0).resync_active);
}

TEST_F(PeerTest, AnAnswerLongerThanTheReceiveBufferIsRejectedUnread) {
    // A status frame with 200 data bytes does not fit the receive buffer. It is rejected as a bad
    // frame ("headerORcrc", code 3003) and the poll is repeated once.
    std::vector<uint8_t> big = ScriptedPeer::status_frame(1, std::vector<uint8_t>(200, 0x55));
    peer_.push(big);
    EXPECT_EQ(prtlink::Poll_Unit(h_, 0, 1), 0) << env_.trace_text(1);
    const auto rec = env_.find_tag(1, "headerORcrc");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->code(), 3003);
    EXPECT_EQ(env_.count_tag(1, "RETRY OCCURED 1"), 1u);
}

TEST_F(PeerTest, MultiPartAnswerIsCollected) {
    // The first frame's third data byte is 0x01, which makes the poll go on collecting the parts
    // that follow. The next frame's first byte, 14, is the announced count.
    identify(0xD0);
    peer_.push(ScriptedPeer::status_frame(1, {0x00, 0x00, 0x01, 0x00, 0x00}));
    peer_.push(ScriptedPeer::status_frame(1, {14, 0x81, 'a', 'b', 'c'}));
    peer_.push(ScriptedPeer::status_frame(1, {'d', 'e', 'f', 'g', 'h'}));
    peer_.push(ScriptedPeer::status_frame(1, {'i', 'j', 'k', 'l', 'm'}));
    EXPECT_EQ(prtlink::Poll_Unit(h_, 0, 1), prtlink::kStatusClean);
    const uint8_t* buf = prtlink::S(0).collect_buf;
    EXPECT_EQ(buf[0], 14);
    // The literal is split so that the hex escape ends after 01 and does not take in the letters a
    // to f. The 14 bytes are the second byte, which arrives as 0x81 and is stored as 0x01,
    // followed by the 13 letters a to m.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf + 1), 14),
              "\x01"
              "abcdefghijklm");
    EXPECT_EQ(prtlink::S(0).collect_active.value, 0u);
}

TEST_F(PeerTest, CollectingStopsWhenThePrinterFallsSilent) {
    identify(0xD0);
    peer_.push(ScriptedPeer::status_frame(1, {0x00, 0x00, 0x01, 0x00, 0x00}));
    peer_.push(ScriptedPeer::status_frame(1, {14, 0x00, 'a', 'b', 'c'}));
    peer_.push(ScriptedPeer::status_frame(1, {'d', 'e', 'f', 'g', 'h'}));
    // then only acknowledgements
    EXPECT_EQ(prtlink::Poll_Unit(h_, 0, 1), prtlink::kStatusClean);
    // 14 bytes are announced, but the part frames bring only 0x00, 'a', 'b', 'c' and then 'd' to
    // 'h', which is 9 bytes. That is the count recorded once the printer falls silent.
    EXPECT_EQ(prtlink::S(0).collect_buf[0], 9);
    // The bound allows the identifying and part polls, plus at most kCollectMaxPolls unanswered
    // polls of waiting before collecting stops.
    EXPECT_LE(peer_.polls(), 2 + 2 * 3 + prtlink::kCollectMaxPolls + 2);
}

TEST_F(PeerTest, AnAnnouncedCountBeyondTheBufferIsCutToFit) {
    identify(0xD0);
    peer_.push(ScriptedPeer::status_frame(1, {0x00, 0x00, 0x01, 0x00, 0x00}));
    // 60 bytes are announced, and the frames offer 0x00, 1, 2, 3 and then 4 to 63: 64 bytes in
    // all. The collect buffer keeps 32: buf[1] is 0x00 and buf[2] to buf[32] hold 1 to 31.
    peer_.push(ScriptedPeer::status_frame(1, {60, 0x00, 1, 2, 3}));
    for (uint8_t i = 0; i < 12; ++i) {
        const uint8_t b = static_cast<uint8_t>(4 + 5 * i);
        peer_.push(ScriptedPeer::status_frame(
            1, {b, static_cast<uint8_t>(b + 1), static_cast<uint8_t>(b + 2),
                static_cast<uint8_t>(b + 3), static_cast<uint8_t>(b + 4)}));
    }
    EXPECT_EQ(prtlink::Poll_Unit(h_, 0, 1), prtlink::kStatusClean);
    const uint8_t* buf = prtlink::S(0).collect_buf;
    EXPECT_EQ(buf[0], 32);
    for (int i = 1; i < 32; ++i) EXPECT_EQ(buf[1 + i], i) << i;
    // Every announced part was taken: the next poll is answered plainly.
    EXPECT_EQ(prtlink::Poll_Unit(h_, 0, 1), 0);
}

}  // namespace
