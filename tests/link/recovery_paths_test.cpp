// Recovery paths of the link that the transaction and link tests do not reach: the
// transaction start after a power-on reset, the link reset's wait for the REMS unit, a lost
// answer to the acknowledging poll, the release of the line after an answer in CTS mode 1,
// and the kind of every trace record a recovery run writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "platform/clock.h"
#include "prtlink.h"
#include "prtlink/link/link.h"
#include "prtlink/state/shared.h"
#include "tests/support/bad_handle.h"
#include "tests/support/driver_env.h"
#include "tests/support/emulator_fixture.h"
#include "tests/support/side_by_side.h"

namespace {

using prt::test::DriverEnv;
using prt::test::ScriptedPeer;
using prt::test::TraceRec;
using Frame = std::vector<uint8_t>;

// Status answers as a printer gives them.
Frame print_status(std::vector<uint8_t> d) {
    return ScriptedPeer::status_frame(1, d);
}
Frame print_por(uint8_t model, uint8_t d1 = 0) {
    return print_status({0x80, d1, model, 0x00, 0x30});
}
// REMS unit: data bytes q2..q6; bytes 0, 1 and 7 are 0.
Frame rems_status(uint8_t q2, uint8_t q3 = 0, uint8_t q4 = 0) {
    return ScriptedPeer::status_frame(2, {0, 0, q2, q3, q4, 0, 0x30, 0});
}
Frame rems_por() {
    return rems_status(0x80);
}
const Frame kSilence;  // no answer to that poll

// Index of the first record with `tag` at or after `from`, or -1.
int index_of(const std::vector<TraceRec>& recs, const std::string& tag, int from = 0) {
    for (int i = from; i < static_cast<int>(recs.size()); ++i) {
        if (recs[i].tag == tag) return i;
    }
    return -1;
}

// One driver instance (a namespace of its own) on a scripted peer, printer 1 open in CTS
// mode 2. Each case of a table gets a fresh one: the CTS mode and the POR count live as
// long as the shared state.
class PeerRig {
  public:
    ~PeerRig() {
        if (h != kBad) PrtCloseDeviceX(h);
        if (attached_) prtlink::Process_Detach();
    }
    ::testing::AssertionResult open() {
        env.configure_printer(1, peer.url(), 2);
        env.create_trace(1);
        if (!prtlink::Process_Attach()) return ::testing::AssertionFailure() << "attach";
        attached_ = true;
        const uint16_t r = PrtOpenDeviceX(&h, 1, 0);
        if (r != 0) return ::testing::AssertionFailure() << "open gave " << r;
        return ::testing::AssertionSuccess();
    }
    void script(const std::vector<Frame>& frames) {
        for (const Frame& f : frames) f.empty() ? peer.push_silence() : peer.push(f);
    }
    prtlink::SlotShared& slot() { return prtlink::S(0); }

    DriverEnv env;
    ScriptedPeer peer;
    uint32_t h = kBad;

  private:
    bool attached_ = false;
};

class RecoveryPaths : public ::testing::Test {
  protected:
    void SetUp() override { prt::plat::set_time_scale(0.2); }
    void TearDown() override { prt::plat::set_time_scale(1.0); }
};

// The first poll of a transaction start brings the print unit's power-on status: the start
// polls the REMS unit where there is one, then the print unit once more, and reports by
// what these answer.
TEST_F(RecoveryPaths, TransactionStartAfterAPowerOnReset) {
    struct Case {
        const char* name;
        Frame por;                  // the print unit's POR status, the first answer
        std::vector<Frame> script;  // the answers after it (an empty frame: none)
        uint16_t result;
        uint16_t word0;  // print unit's record after the start
        uint16_t word1;
        bool held;
        int print_polls;
        int rems_polls;
    };
    const Frame por_1c = print_por(0x1C);
    const Case cases[] = {
        {.name = "PrintUnitAcknowledges",
         .por = por_1c,
         .script = {rems_por()},
         .result = PRT_POR_WITHOUT_STATUS,
         .word0 = 0x0080,
         .word1 = 0,
         .held = true,
         .print_polls = 3,
         .rems_polls = 2},
        {.name = "PrintUnitHasStatusAvailable",
         .por = por_1c,
         .script = {rems_por(), print_status({0x08, 0, 0, 0, 0})},
         .result = PRT_DEVICE_EXCEPTION,
         .word0 = 0x0088,
         .word1 = 0,
         .held = true,
         .print_polls = 4,
         .rems_polls = 2},
        {.name = "PrintUnitHasACleanStatus",
         .por = por_1c,
         .script = {rems_por(), print_status({0, 0, 0, 0, 0})},
         .result = PRT_DEVICE_EXCEPTION,
         .word0 = 0x0080,
         .word1 = 0,
         .held = true,
         .print_polls = 4,
         .rems_polls = 2},
        {.name = "PrintUnitReportsAnError",
         .por = por_1c,
         .script = {rems_por(), print_status({0, 0x02, 0, 0, 0})},
         .result = PRT_DEVICE_ERROR,
         .word0 = 0x0000,
         .word1 = 0x0002,
         .held = true,
         .print_polls = 4,
         .rems_polls = 2},
        // An exception is passed on as it is: no POR bit added to the record.
        {.name = "PrintUnitReportsAnException",
         .por = por_1c,
         .script = {rems_por(), print_status({0x01, 0, 0, 0, 0})},
         .result = PRT_DEVICE_EXCEPTION,
         .word0 = 0x0001,
         .word1 = 0,
         .held = true,
         .print_polls = 4,
         .rems_polls = 2},
        // The REMS poll's own code is the result; the print unit is not polled again.
        {.name = "RemsPowerOnWithItsErrorBit",
         .por = por_1c,
         .script = {rems_status(0x80, 0x10)},
         .result = PRT_DEVICE_ERROR,
         .word0 = 0x0080,
         .word1 = 0,
         .held = true,
         .print_polls = 2,
         .rems_polls = 2},
        {.name = "RemsReportsAnError",
         .por = por_1c,
         .script = {rems_status(0, 0, 0x01)},
         .result = PRT_DEVICE_ERROR,
         .word0 = 0x0080,
         .word1 = 0,
         .held = true,
         .print_polls = 2,
         .rems_polls = 2},
        // A status available lets the start select its code page, which is refused while
        // that status waits to be collected.
        {.name = "RemsHasStatusAvailable",
         .por = por_1c,
         .script = {rems_status(0x01)},
         .result = PRT_STATUS_PENDING,
         .word0 = 0x0080,
         .word1 = 0,
         .held = true,
         .print_polls = 2,
         .rems_polls = 2},
        // Two lost REMS answers: the poll resets the link (answered here by a status that is
        // no POR) and fails; the transaction is not kept.
        {.name = "RemsSilent",
         .por = por_1c,
         .script = {kSilence, kSilence, print_status({0, 0, 0, 0, 0})},
         .result = PRT_COMM_ERROR,
         .word0 = 0x0000,
         .word1 = 0,
         .held = false,
         .print_polls = 4,
         .rems_polls = 2},
        // Printers without a REMS unit go straight to the second print-unit poll.
        {.name = "NoRemsUnitOnModel19",
         .por = print_por(0x19),
         .script = {print_status({0x08, 0, 0, 0, 0})},
         .result = PRT_DEVICE_EXCEPTION,
         .word0 = 0x0088,
         .word1 = 0,
         .held = true,
         .print_polls = 4,
         .rems_polls = 0},
        // The no-REMS bit is bit 0 of data byte 1, which the record takes as an error bit.
        {.name = "NoRemsUnitOnModelD0WithItsBit",
         .por = print_por(0xD0, 0x01),
         .script = {},
         .result = PRT_POR_WITHOUT_STATUS,
         .word0 = 0x0080,
         .word1 = 0x0001,
         .held = true,
         .print_polls = 3,
         .rems_polls = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerRig rig;
        ASSERT_TRUE(rig.open());
        rig.peer.complete_data_frames(true);
        rig.peer.push(c.por);
        rig.script(c.script);
        EXPECT_EQ(PrtBeginTransX(rig.h, 0), c.result) << rig.env.trace_text(1);
        EXPECT_EQ(rig.slot().prt_por_count, 1);
        EXPECT_EQ(rig.slot().status_record[0], c.word0);
        EXPECT_EQ(rig.slot().status_record[1], c.word1);
        EXPECT_EQ(rig.peer.polls(1), c.print_polls);
        // A kept start after the REMS unit's power-on status sends its attributes again:
        // one frame, its acknowledgement, the completion and the completion's acknowledgement.
        const bool resend =
            c.held && std::find(c.script.begin(), c.script.end(), rems_por()) != c.script.end();
        EXPECT_EQ(rig.peer.data_frames().size(), resend ? 1u : 0u);
        EXPECT_EQ(rig.peer.polls(2), c.rems_polls + (resend ? 3 : 0));
        EXPECT_EQ(rig.slot().rems_por_flag, 0);
        if (c.result == PRT_POR_WITHOUT_STATUS) {
            EXPECT_EQ(rig.slot().prt_por_mark, 0xDD);
            EXPECT_EQ(rig.slot().rems_por_mark, c.rems_polls ? 0xDD : 0);
        }
        if (c.held) {
            EXPECT_EQ(PrtBeginTransX(rig.h, 0), PRT_ACCESS_DENIED) << "the caller holds it";
            EXPECT_EQ(PrtEndTransX(rig.h), 0);
        } else {
            // Released: a new start takes it at once. Its code-page select waits for the
            // statuses the failed start left uncollected.
            EXPECT_EQ(PrtBeginTransX(rig.h, 0), PRT_STATUS_PENDING)
                << "released: a new start takes it at once";
            EXPECT_EQ(PrtEndTransX(rig.h), 0);
        }
    }
}

// The same on the emulated printer: switched off and on, then a document inserted before
// the start.
TEST_F(RecoveryPaths, PowerCycledPrinterWithADocumentReportsAnException) {
    prt::plat::set_time_scale(0.4);
    prt::test::EmulatedPrinter rig;
    ASSERT_TRUE(rig.open({}, 1));
    auto& emu = *rig.emu_;
    auto& env = rig.env_;
    const uint32_t h = rig.h_;
    ASSERT_EQ(PrtBeginTransX(h, 0), PRT_POR_WITHOUT_STATUS) << env.trace_text(1);
    ASSERT_EQ(PrtEndTransX(h), 0);
    emu.power_off();
    emu.power_on();
    emu.insert_document();
    EXPECT_EQ(PrtBeginTransX(h, 0), PRT_DEVICE_EXCEPTION) << env.trace_text(1);
    EXPECT_EQ(prtlink::S(0).status_record[0], 0x0088) << "document inserted, and the POR bit";
    EXPECT_EQ(prtlink::S(0).prt_por_count, 2);
    EXPECT_EQ(prtlink::S(0).rems_por_mark, 0xDD);
    EXPECT_EQ(emu.counters().link_resets, 0u);
    EXPECT_EQ(PrtEndTransX(h), 0);
}

// After the print unit's POR a link reset polls the REMS unit until it answers, at most
// 210 times; printers without a REMS unit are not waited for.
TEST_F(RecoveryPaths, LinkResetWaitsForTheRemsUnit) {
    constexpr int kNever = 0;
    struct Case {
        const char* name;
        Frame por;
        int rems_answers_at;  // the REMS poll that gets its POR status, kNever for none
        uint16_t result;
        int rems_polls;  // the acknowledging poll of a REMS status included
    };
    const int limit = prtlink::kPorRemsPolls;
    const Case cases[] = {
        {.name = "AnswerAtTheFirstPoll",
         .por = print_por(0x1C),
         .rems_answers_at = 1,
         .result = 0,
         .rems_polls = 2},
        {.name = "AnswerAtTheLastPoll",
         .por = print_por(0x1C),
         .rems_answers_at = limit,
         .result = 0,
         .rems_polls = limit + 1},
        {.name = "AnswerOnePollTooLate",
         .por = print_por(0x1C),
         .rems_answers_at = limit + 1,
         .result = PRT_COMM_ERROR,
         .rems_polls = limit + 2},
        {.name = "Silent",
         .por = print_por(0x1C),
         .rems_answers_at = kNever,
         .result = PRT_COMM_ERROR,
         .rems_polls = limit + 1},
        // Which printers have a REMS unit to wait for.
        {.name = "Model40HasRems",
         .por = print_por(0x40),
         .rems_answers_at = 1,
         .result = 0,
         .rems_polls = 2},
        {.name = "ModelD0HasRems",
         .por = print_por(0xD0),
         .rems_answers_at = 1,
         .result = 0,
         .rems_polls = 2},
        {.name = "ModelD0WithoutRems",
         .por = print_por(0xD0, 0x01),
         .rems_answers_at = kNever,
         .result = 0,
         .rems_polls = 0},
        {.name = "Model19WithoutRems",
         .por = print_por(0x19),
         .rems_answers_at = kNever,
         .result = 0,
         .rems_polls = 0},
    };
    // Each case polls up to 212 times: they run side by side, a process each.
    auto run_case = [&](size_t n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.name);
        PeerRig rig;
        ASSERT_TRUE(rig.open());
        rig.peer.push(c.por);
        for (int i = 1; i < c.rems_answers_at; ++i) rig.peer.push(ScriptedPeer::ack_frame(2));
        if (c.rems_answers_at != kNever) rig.peer.push(rems_por());
        EXPECT_EQ(prtlink::Resync_Link(rig.h, 0, prtlink::kUnitPrint, 0xFF), c.result);
        EXPECT_EQ(rig.peer.link_resets(), 1);
        EXPECT_EQ(rig.peer.polls(1), 2) << "the POR status and its acknowledgement";
        EXPECT_EQ(rig.peer.polls(2), c.rems_polls);
        EXPECT_EQ(rig.slot().unit_counters[0][3], 1);
        EXPECT_EQ(prtlink::Guard_Value(rig.slot().resync_active, 0), 0u);
        const auto timeout = rig.env.find_tag(1, "POR REMS respons");
        if (c.result == PRT_COMM_ERROR) {
            ASSERT_TRUE(timeout);
            EXPECT_EQ(timeout->code(), 3007);
        } else {
            EXPECT_FALSE(timeout);
        }
        if (c.rems_answers_at != kNever) {
            EXPECT_EQ(rig.slot().rems_por_flag, 0xFF);
        }
    };
    prt::test::run_side_by_side(std::size(cases), run_case,
                                [&](size_t n) { return std::string(cases[n].name); });
}

// The poll that acknowledges a status gets no answer: it is repeated once; when the
// repeat is lost too the link is reset and the poll fails.
TEST_F(RecoveryPaths, LostAnswerToTheAcknowledgingPoll) {
    struct Case {
        const char* name;
        int lost;
        uint16_t result;
        size_t failed;
        int link_resets;
    };
    const Case cases[] = {
        {.name = "OneLost",
         .lost = 1,
         .result = PRT_STATUS_AVAILABLE,
         .failed = 0,
         .link_resets = 0},
        {.name = "TwoLost", .lost = 2, .result = PRT_COMM_ERROR, .failed = 1, .link_resets = 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerRig rig;
        ASSERT_TRUE(rig.open());
        rig.peer.push(print_status({0x08, 0, 0, 0, 0}));
        rig.peer.lose_acknowledgements(c.lost);
        // What the link reset gets.
        rig.peer.push(print_por(0x1C));
        rig.peer.push(rems_por());
        EXPECT_EQ(prtlink::Poll_Unit(rig.h, 0, prtlink::kUnitPrint), c.result);
        const auto recs = rig.env.trace(1);
        const int occurred = index_of(recs, "RETRY OCCURED 2");
        ASSERT_GE(occurred, 0) << rig.env.trace_text(1);
        EXPECT_EQ(recs[occurred].code(), 3020);
        EXPECT_EQ(index_of(recs, "RETRY OCCURED 2", occurred + 1), -1) << "repeated once only";
        EXPECT_EQ(rig.env.count_tag(1, "RETRY FAILED 2"), c.failed);
        EXPECT_EQ(rig.peer.link_resets(), c.link_resets);
        EXPECT_EQ(rig.slot().unit_counters[0][3], c.link_resets);
        EXPECT_EQ(rig.env.count_tag(1, "RETRY OCCURED 1"), 0u) << "the status itself arrived";
        if (c.failed == 0) {
            EXPECT_EQ(rig.slot().status_record[0], 0x0008);
            EXPECT_EQ(rig.peer.polls(1), 3) << "status, lost acknowledgement, its repeat";
            continue;
        }
        const int failed = index_of(recs, "RETRY FAILED 2");
        EXPECT_EQ(recs[failed].code(), 3020);
        EXPECT_GT(failed, occurred);
        EXPECT_GT(index_of(recs, "Link Reset", failed), failed) << "the link reset follows";
        EXPECT_EQ(rig.slot().prt_model, 0x1C) << "and brought the printer's POR status";
    }
}

// The same lost acknowledgements on the emulated printer, in each read handshake.
struct Mode {
    const char* name;
    int cts_line;
    uint8_t level;
};
void PrintTo(const Mode& m, std::ostream* os) {
    *os << m.name;
}

class EmulatedRecovery : public prt::test::EmulatorTest,
                         public ::testing::WithParamInterface<Mode> {
  protected:
    EmulatedRecovery() : EmulatorTest(0.4) {}
    // Printer 1 on the emulator, identified by a first transaction; the trace starts after.
    void start_identified(const Mode& m) {
        prt::emu::Config cfg;
        cfg.level = m.level;
        ASSERT_TRUE(open(cfg, m.cts_line));
        ASSERT_TRUE(begin_after_power_on());
        ASSERT_EQ(PrtEndTransX(h_), 0);
        env_.create_trace(1);
    }
};

TEST_P(EmulatedRecovery, LostAcknowledgementIsRepeatedThenTheLinkIsReset) {
    ASSERT_NO_FATAL_FAILURE(start_identified(GetParam()));
    emu_->insert_document();
    emu_->fault_lose_ack(1);
    // The document's status (1290) lets the start select its code page, refused (1295)
    // while that status waits to be collected; a block-transfer printer (level 0x42, no
    // fonts to reload) had its code page selected again at its reset already.
    const bool selects = GetParam().level < 0x3C;
    EXPECT_EQ(PrtBeginTransX(h_, 0), selects ? PRT_STATUS_PENDING : PRT_STATUS_AVAILABLE)
        << trace();
    EXPECT_EQ(env_.count_tag(1, "RETRY OCCURED 2"), 1u) << trace();
    EXPECT_EQ(env_.count_tag(1, "RETRY FAILED 2"), 0u);
    EXPECT_EQ(prtlink::S(0).status_record[0], 0x0008);
    EXPECT_EQ(emu_->counters().link_resets, 0u);
    ASSERT_EQ(PrtEndTransX(h_), 0);

    env_.create_trace(1);
    emu_->remove_document();
    emu_->fault_lose_ack(2);
    EXPECT_EQ(prtlink::Poll_Unit(h_, 0, prtlink::kUnitPrint), PRT_COMM_ERROR) << trace();
    EXPECT_EQ(env_.count_tag(1, "RETRY OCCURED 2"), 1u) << trace();
    EXPECT_EQ(env_.count_tag(1, "RETRY FAILED 2"), 1u);
    EXPECT_EQ(emu_->counters().link_resets, 1u);
    EXPECT_EQ(prtlink::S(0).prt_model, 0x1C) << "the link reset brought the POR status";
}

INSTANTIATE_TEST_SUITE_P(Handshakes, EmulatedRecovery,
                         ::testing::Values(Mode{"byte_paced", 1, 0x30}, Mode{"block", 1, 0x42},
                                           Mode{"rts_held", 2, 0x30}),
                         [](const auto& info) { return std::string(info.param.name); });

// After an answer in CTS mode 1 the driver gives the line back: on a byte-paced interface
// it raises RTS once more, waits for the printer to drop DSR (noting 3018 when DSR stays
// on) and drops RTS; on a block interface it only drops RTS. In CTS mode 2 RTS stays on.
TEST_F(RecoveryPaths, LineIsReleasedAfterEachAnswer) {
    prt::plat::set_time_scale(0.4);
    struct Case {
        const char* name;
        int cts_line;
        uint8_t level;
        bool hold_dsr;
        uint32_t rts_rises;  // during one poll answered by an acknowledgement (9 bytes)
        bool rts_after;
        size_t dsr_off_waits;  // "wait dsr off" records
        std::optional<bool> dsr_after;
    };
    const Case cases[] = {
        // 7 header bytes and 2 CRC bytes one rising edge each, then one to release.
        {.name = "BytePaced",
         .cts_line = 1,
         .level = 0x30,
         .hold_dsr = false,
         .rts_rises = 10,
         .rts_after = false,
         .dsr_off_waits = 0,
         .dsr_after = false},
        {.name = "BytePacedDsrStaysOn",
         .cts_line = 1,
         .level = 0x30,
         .hold_dsr = true,
         .rts_rises = 10,
         .rts_after = false,
         .dsr_off_waits = 1,
         .dsr_after = true},
        {.name = "Block",
         .cts_line = 1,
         .level = 0x42,
         .hold_dsr = false,
         .rts_rises = 1,
         .rts_after = false,
         .dsr_off_waits = 0,
         .dsr_after = false},
        {.name = "BlockDsrStaysOn",
         .cts_line = 1,
         .level = 0x42,
         .hold_dsr = true,
         .rts_rises = 1,
         .rts_after = false,
         .dsr_off_waits = 0,
         .dsr_after = true},
        {.name = "RtsHeld",
         .cts_line = 2,
         .level = 0x30,
         .hold_dsr = false,
         .rts_rises = 0,
         .rts_after = true,
         .dsr_off_waits = 0,
         .dsr_after = std::nullopt},
        {.name = "RtsHeldDsrStaysOn",
         .cts_line = 2,
         .level = 0x30,
         .hold_dsr = true,
         .rts_rises = 0,
         .rts_after = true,
         .dsr_off_waits = 0,
         .dsr_after = std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prt::emu::Config cfg;
        cfg.level = c.level;
        cfg.long_on = true;
        prt::test::EmulatedPrinter rig;
        ASSERT_TRUE(rig.open(cfg, c.cts_line));
        auto& emu = *rig.emu_;
        auto& env = rig.env_;
        const uint32_t h = rig.h_;
        ASSERT_EQ(PrtBeginTransX(h, 0), PRT_POR_WITHOUT_STATUS) << env.trace_text(1);
        ASSERT_EQ(PrtEndTransX(h), 0);
        // Every command of the start has reached the printer once RTS is where it rests.
        ASSERT_TRUE(emu.wait_for([&] { return emu.host_line().rts == c.rts_after; }, 5000));
        env.create_trace(1);
        const uint32_t rises = emu.host_line().rts_rises;

        if (c.hold_dsr) emu.fault_hold_dsr(1);
        EXPECT_EQ(prtlink::Poll_Unit(h, 0, prtlink::kUnitPrint), 0) << env.trace_text(1);
        // The last command of the exchange is the RTS off; wait until it has arrived.
        emu.wait_for(
            [&] {
                const prt::emu::HostLine l = emu.host_line();
                return l.rts == c.rts_after && l.rts_rises >= rises + c.rts_rises;
            },
            5000);
        const prt::emu::HostLine line = emu.host_line();
        EXPECT_EQ(line.rts_rises - rises, c.rts_rises);
        EXPECT_EQ(line.rts, c.rts_after);
        EXPECT_TRUE(line.dtr);
        if (c.dsr_after) {
            EXPECT_EQ(emu.dsr(), *c.dsr_after);
        }
        EXPECT_EQ(env.count_tag(1, "wait dsr off"), c.dsr_off_waits) << env.trace_text(1);
        const auto dsr_off = env.find_tag(1, "wait dsr off");
        if (dsr_off) {
            EXPECT_EQ(dsr_off->code(), 3018);
        }
        // A printer that kept DSR on still answers the next poll.
        EXPECT_EQ(prtlink::Poll_Unit(h, 0, prtlink::kUnitPrint), 0) << env.trace_text(1);
        EXPECT_EQ(env.count_tag(1, "wait dsr off"), c.dsr_off_waits);
    }
}

// Every record of a run through the recovery ladder has the kind its tag stands for: an
// event carries a 16-bit code in bytes 5..7 behind five zero bytes, a value a 32-bit number
// in bytes 4..7 behind four zero bytes, a data record eight bytes of its own. (Codes and
// values below 4096 are written alike, so the table pins the codes where they are fixed.)
TEST_F(RecoveryPaths, TraceRecordsHaveTheKindOfTheirTag) {
    prt::plat::set_time_scale(0.5);
    enum class Kind { Event, Value, Data };
    struct Expect {
        const char* tag;
        Kind kind;
        std::optional<uint32_t> code;  // code of an event, value of a value record
        bool timing = false;           // written only when a loaded machine makes a read time out
    };
    const Expect table[] = {
        {"PrtOpenDeviceLst", Kind::Data, {}},
        {"PrtOpenDevice", Kind::Event, 0},
        {"PRT_UNIT STATUS", Kind::Data, {}},
        {"REMS_UNIT STATUS", Kind::Data, {}},
        {"POLL ACK PRINTER", Kind::Event, 1},
        {"POLL ACK REMS", Kind::Event, 2},
        {"PrtBeginTrans", Kind::Event, PRT_POR_WITHOUT_STATUS},
        {"REMS DATA LAST", Kind::Data, {}},    // the REMS attributes sent after its reset
        {"SearchPath Error", Kind::Value, 0},  // no font file to reload after a reset
        {"WaitComp", Kind::Event, 4, true},
        {"PrtEndTrans", Kind::Event, 0},
        {"wait dsr on", Kind::Value, {}},
        {"RETRY OCCURED 1", Kind::Event, 3019},
        {"RETRY FAILED 1", Kind::Event, 3019},
        {"Link Reset", Kind::Event, 0},
        {"headerORcrc", Kind::Event, 3003},
        {"TAG UNMATCH", Kind::Event, {}},
        {"resyncORtag", Kind::Event, prtlink::kLinkTagMismatch},
        {"doublestatus", Kind::Event, prtlink::kStatusClean},
        // The status to the acknowledging poll waits behind the unfetched one before it.
        {"status waits", Kind::Event, prtlink::kUnitPrint},
        {"RETRY OCCURED 2", Kind::Event, 3020},
        {"RETRY FAILED 2", Kind::Event, 3020},
        {"wait dsr off", Kind::Event, 3018},
        {"printer off", Kind::Value, 0},
        {"CTS OFF", Kind::Event, 3024},
        {"PrtCloseDevice", Kind::Event, 0},
        {"ReadFile  1", Kind::Value, {}, true},
        {"ReadFile  2", Kind::Value, {}, true},
    };

    prt::test::EmulatedPrinter rig;  // model 0x1C, byte-paced, switched on with the driver loaded
    ASSERT_TRUE(rig.open({}, 1));
    auto& emu = *rig.emu_;
    auto& env = rig.env_;
    const uint32_t h = rig.h_;
    ASSERT_EQ(PrtBeginTransX(h, 0), PRT_POR_WITHOUT_STATUS) << env.trace_text(1);
    ASSERT_EQ(PrtEndTransX(h), 0);
    const auto poll = [&] { return prtlink::Poll_Unit(h, 0, prtlink::kUnitPrint); };
    emu.fault_lose_answer(1);
    EXPECT_EQ(poll(), 0);
    emu.fault_lose_answer(2);
    EXPECT_EQ(poll(), PRT_COMM_ERROR);
    emu.fault_bad_crc(1);
    EXPECT_EQ(poll(), 0);
    emu.fault_wrong_seq(2);
    EXPECT_EQ(poll(), PRT_COMM_ERROR);
    emu.insert_document();
    emu.fault_double_status(1);
    EXPECT_EQ(poll(), PRT_COMM_ERROR);
    emu.remove_document();
    emu.fault_lose_ack(1);
    EXPECT_EQ(poll(), PRT_STATUS_AVAILABLE);
    emu.insert_document();
    EXPECT_EQ(emu.command("fault lose-ack 2"), "ok");
    EXPECT_EQ(poll(), PRT_COMM_ERROR);
    EXPECT_EQ(emu.command("fault hold-dsr"), "ok");
    EXPECT_EQ(poll(), 0);
    emu.power_off();
    EXPECT_EQ(poll(), PRT_COMM_ERROR);
    emu.power_on();
    EXPECT_EQ(PrtBeginTransX(h, 0), PRT_POR_WITHOUT_STATUS) << env.trace_text(1);
    EXPECT_EQ(PrtEndTransX(h), 0);
    EXPECT_EQ(rig.close(), 0);

    const std::vector<TraceRec> recs = env.trace(1);
    bool all_written = true;
    for (const Expect& e : table) {
        if (e.timing) continue;
        const bool written = index_of(recs, e.tag) != -1;
        EXPECT_TRUE(written) << "the run writes " << e.tag;
        all_written = all_written && written;
    }
    ASSERT_TRUE(all_written) << env.trace_text(1);
    const auto zero = [](const TraceRec& r, int n) {
        return std::all_of(r.b, r.b + n, [](uint8_t x) { return x == 0; });
    };
    for (size_t i = 0; i < recs.size(); ++i) {
        const TraceRec& r = recs[i];
        SCOPED_TRACE("record " + std::to_string(i) + " " + r.tag);
        const Expect* e = nullptr;
        for (const Expect& t : table) {
            if (r.tag == t.tag) e = &t;
        }
        ASSERT_NE(e, nullptr) << "a tag the table does not know";
        switch (e->kind) {
            case Kind::Event:
                EXPECT_TRUE(zero(r, 5) && r.b[5] <= 0x0F && r.b[6] <= 0x0F);
                if (e->code) {
                    EXPECT_EQ(r.code(), *e->code);
                }
                break;
            case Kind::Value:
                EXPECT_TRUE(zero(r, 4));
                if (e->code) {
                    EXPECT_EQ(r.value(), *e->code);
                }
                break;
            case Kind::Data:
                break;
        }
    }
    // Data records carry what they name.
    const uint8_t open_args[8] = {0, 1, 0, 0, 0, 0, 0, 0};  // printer 1, time-out 0
    const uint8_t prt_por[8] = {0x80, 0, 0x1C, 0, 0x30, 0, 0, 0};
    const uint8_t rems_por[8] = {0, 0, 0x80, 0, 0, 0, 0x30, 0};
    EXPECT_EQ(std::memcmp(recs[index_of(recs, "PrtOpenDeviceLst")].b, open_args, 8), 0);
    EXPECT_EQ(std::memcmp(recs[index_of(recs, "PRT_UNIT STATUS")].b, prt_por, 8), 0);
    EXPECT_EQ(std::memcmp(recs[index_of(recs, "REMS_UNIT STATUS")].b, rems_por, 8), 0);
    // The two statuses before "doublestatus": the inserted document, then the second status.
    std::vector<int> statuses;
    for (int i = 0; i < index_of(recs, "doublestatus"); ++i) {
        if (recs[i].tag == "PRT_UNIT STATUS") statuses.push_back(i);
    }
    ASSERT_GE(statuses.size(), 2u);
    const uint8_t inserted[8] = {0x08, 0, 0, 0, 0, 0, 0, 0};
    const uint8_t clean[8] = {};
    EXPECT_EQ(std::memcmp(recs[statuses[statuses.size() - 2]].b, inserted, 8), 0);
    EXPECT_EQ(std::memcmp(recs[statuses.back()].b, clean, 8), 0);
}

}  // namespace
