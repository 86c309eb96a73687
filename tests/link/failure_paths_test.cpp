// The failure paths of the exchanges, each driven through the port fault layer
// (fake_tty.h) on a scripted printer: a write that breaks off, a frame refused twice, a
// completion that never comes, a link lock that is held elsewhere or whose wait fails, a
// thread or a copy that cannot be had. Each case checks the code, the records that name
// the failure, and what is left behind: the lock free, the sender idle, the transaction
// held, the printer's view of the line.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "emulator/frame.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "prtlink.h"
#include "prtlink/link/background.h"
#include "prtlink/link/link.h"
#include "prtlink/link/send.h"
#include "prtlink/state/shared.h"
#include "tests/link/fake_tty.h"

namespace {

using prt::test::ScriptedLine;
using prt::test::TraceRec;
using prt::test::TtyRig;
using prt::test::WriteFault;
namespace plat = prt::plat;

constexpr int kWaitError = EDEADLK;  // the error of a wait made to fail
constexpr uint32_t kFailed = plat::kWaitFailed;
constexpr uint32_t kTimedOut = plat::kWaitTimeout;

prtlink::SlotShared& slot() {
    return prtlink::S(0);
}

// Printer 1 on the pty, identified as a model 0x1C (a REMS unit on the line), in a
// transaction, nothing waiting to be collected, the last answer reporting room for a
// frame. The next frame carries sequence bit 0, which the printer's plain acknowledgements
// carry too.
class Rig : public TtyRig {
  public:
    Rig() : TtyRig(2) {}
    ::testing::AssertionResult begin(bool background) {
        auto r = open();
        if (!r) return r;
        pty.line.push(ScriptedLine::status_frame(1, {0x80, 0x01, 0x1C, 0x00, 0x30}));
        if (prtlink::Poll_Unit(h, 0, prtlink::kUnitPrint) != PRT_DEVICE_EXCEPTION) {
            return ::testing::AssertionFailure() << "no power-on status: " << env.trace_text(1);
        }
        slot().prt_por_mark = 0;  // the power-on status counts as collected
        slot().cp_state = 1;      // and code page 0 as selected: the start sends nothing
        const uint16_t b = PrtBeginTransX(h, background ? 1 : 0);
        if (b != 0) return ::testing::AssertionFailure() << "begin gave " << b;
        slot().prt_por_mark = 0;
        slot().rems_por_mark = 0;
        slot().rems_por_flag = 0;
        slot().data_tag = 0x20;
        if ((slot().buffer_ready & 0x40) == 0) return ::testing::AssertionFailure() << "no room";
        frames_before = pty.line.data_frames().size();
        resets_before = pty.line.link_resets();
        env.create_trace(1);
        return ::testing::AssertionSuccess();
    }
    // The answers a link reset waits for: the power-on statuses of both units.
    void answer_link_reset() {
        pty.line.push(ScriptedLine::status_frame(1, {0x80, 0x00, 0x1C, 0x00, 0x30}));
        pty.line.push(ScriptedLine::status_frame(2, {0, 0, 0x80, 0, 0, 0, 0x30, 0}));
    }
    // An acknowledgement of unit 1 with the sequence bit the data frame does not carry.
    void refuse_frame() { pty.line.push(ScriptedLine::status_frame(1, {}, 0xE0)); }
    std::vector<std::vector<uint8_t>> frames_sent() const {
        auto all = pty.line.data_frames();
        return {all.begin() + static_cast<long>(frames_before), all.end()};
    }

    size_t frames_before = 0;
    int resets_before = 0;
};

uint16_t print(Rig& rig, size_t n) {
    const std::vector<uint8_t> data(n, 'A');
    uint16_t len = static_cast<uint16_t>(n);
    return PrtWriteDeviceX(rig.h, 1, data.data(), &len);
}

// A raw command of 4 bytes for the REMS unit: one frame of 11 bytes before its CRC.
uint16_t rems_command(Rig& rig) {
    const uint8_t cmd[4] = {0x1B, 0x5B, 0x63, 0x00};
    uint16_t len = sizeof cmd;
    return PrtWriteDeviceX(rig.h, 9, cmd, &len);
}

// One expected record: its tag (as the trace fixture shows it), kind and code or value.
struct Rec {
    const char* tag;
    char kind;  // 'E' event, 'V' value
    uint32_t value;
};

// Whether `want` appears in `recs` in this order (other records between them allowed,
// none when `exact`).
::testing::AssertionResult has_records(const std::vector<TraceRec>& recs,
                                       const std::vector<Rec>& want, bool exact) {
    size_t at = 0;
    for (const Rec& w : want) {
        while (at < recs.size() && recs[at].tag != w.tag && !exact) ++at;
        if (at == recs.size() || recs[at].tag != w.tag) {
            return ::testing::AssertionFailure() << "no " << w.tag << " where expected";
        }
        const TraceRec& r = recs[at++];
        bool zero = true;
        for (int i = 0; i < (w.kind == 'E' ? 5 : 4); ++i) zero = zero && r.b[i] == 0;
        const uint32_t got = w.kind == 'E' ? r.code() : r.value();
        if (!zero || got != w.value) {
            return ::testing::AssertionFailure()
                   << w.tag << " carries " << got << (zero ? "" : " (not of its kind)") << ", not "
                   << w.value;
        }
    }
    if (exact && at != recs.size()) return ::testing::AssertionFailure() << "records after";
    return ::testing::AssertionSuccess();
}

struct Case {
    const char* name;
    bool background;
    std::function<void(Rig&)> arm;  // the fault, and the printer's script
    std::function<uint16_t(Rig&)> call;
    uint16_t code;
    std::vector<Rec> records;  // in this order among the call's records
    bool exact;                // ... and no others
    int link_resets;           // link resets the printer saw
    int frames;                // data frames that reached the printer whole
    bool lock_held = false;    // the test holds the link lock through the call
    // A status poll that failed leaves 4 until a status call succeeds; every sender leaves 1.
    uint16_t request_state = 1;
};

// The link lock held by another exchange of the process for longer than any wait for it.
// The waits are the design's 34560 ms: the clock runs fast meanwhile.
void hold_lock(Rig&) {
    ASSERT_EQ(prtlink::L(0).link_sem.wait(0), plat::kWaitObject0);
    plat::set_time_scale(0.002);
}
void fail_lock(Rig&) {
    prtlink::L(0).link_sem.fail_next_wait(kWaitError);
}

uint16_t print_norm_2(Rig& rig) {
    // Components 2 and 9 with send mode 3 or 4 take the lock in Print_Norm itself.
    const uint8_t cmd[4] = {0x1B, 0x5B, 0x63, 0x00};
    uint16_t len = sizeof cmd;
    return prtlink::Print_Norm(rig.h, 0, 9, cmd, &len, prtlink::kSendCodePage);
}
uint16_t background_print(Rig& rig) {
    const uint16_t r = print(rig, 10);
    // The print thread's outcome: what the next call would report.
    prtlink::L(0).thread_idle_event.wait(plat::kInfinite);
    return r != 0 ? r : slot().pending_result;
}
uint16_t device_status(Rig& rig) {
    uint16_t rec[3] = {};
    uint16_t len = 6;
    const uint16_t r = PrtDeviceStatusX(rig.h, 1, 2000, rec, &len);
    return len == 0 ? r : 0xFFFF;
}
uint16_t stripe_read(Rig& rig) {
    uint8_t buf[16];
    uint16_t len = sizeof buf;
    const uint16_t r = PrtReadDeviceX(rig.h, 2, buf, &len);
    return len == 0 ? r : 0xFFFF;
}
uint16_t micr_read(Rig& rig) {
    uint8_t buf[16];
    uint16_t len = sizeof buf;
    const uint16_t r = PrtReqMicrDeviceX(rig.h, 0, buf, &len);
    return len == 0 ? r : 0xFFFF;
}
uint16_t set_attributes(Rig& rig) {
    slot().rems_attr = 0x10;
    uint16_t attr = 0x21;
    const uint16_t r = PrtSetEnvVarsX(rig.h, &attr, 48);
    return slot().rems_attr == 0x10 ? r : 0xFFFF;  // the word stays as it was
}

// The lock rows of one routine: the lock held until the wait times out, and a failed
// wait. Both send nothing. `end` is the record that follows (the export's, with its code),
// none when null.
struct End {
    const char* tag;
    uint32_t held;
    uint32_t failed;
};
void lock_cases(std::vector<Case>* out, bool background, std::function<uint16_t(Rig&)> call,
                uint16_t timeout_code, const char* tag, const char* failed_tag,
                const char* error_tag, End end) {
    std::vector<Rec> held{{tag, 'V', kTimedOut}};
    std::vector<Rec> failed{{failed_tag, 'V', kFailed}, {error_tag, 'V', kWaitError}};
    if (end.tag != nullptr) {
        held.push_back({end.tag, 'E', end.held});
        failed.push_back({end.tag, 'E', end.failed});
    }
    // A background print's records and its thread's may interleave: only theirs are in order.
    const bool exact = !background;
    // A status call marks its poll (4) only once it holds the line: one that never got the
    // line leaves the state as it was, since a write of another thread may own it.
    const uint16_t state = 1;
    out->push_back(
        {tag, background, hold_lock, call, timeout_code, held, exact, 0, 0, true, state});
    out->push_back({failed_tag, background, fail_lock, call, PRT_INTERNAL_ERROR, failed, exact, 0,
                    0, false, state});
}

std::vector<Case> cases() {
    std::vector<Case> c = {
        // Frame and CRC writes that break off: 1286 and a link reset.
        {"WriteFile 2: a full segment's frame",
         false,
         [](Rig& r) {
             r.fail_write({263, 0, 100});
             r.answer_link_reset();
         },
         [](Rig& r) { return print(r, 300); },
         PRT_COMM_ERROR,
         {{"WriteFile 2", 'E', 3010}, {"Link Reset", 'E', 0}, {"PrtWriteDevice", 'E', 1286}},
         false,
         1,
         0},
        {"WriteFile 1: a full segment's CRC",
         false,
         [](Rig& r) {
             r.fail_write({2, 0, 0});
             r.answer_link_reset();
         },
         [](Rig& r) { return print(r, 300); },
         PRT_COMM_ERROR,
         {{"WriteFile 1", 'E', 3010}, {"Link Reset", 'E', 0}, {"PrtWriteDevice", 'E', 1286}},
         false,
         1,
         0},
        {"WriteFile 4: the last segment's frame",
         false,
         [](Rig& r) {
             r.fail_write({17, 0, 5});
             r.answer_link_reset();
         },
         [](Rig& r) { return print(r, 10); },
         PRT_COMM_ERROR,
         {{"WriteFile 4", 'E', 3012}, {"Link Reset", 'E', 0}, {"PrtWriteDevice", 'E', 1286}},
         false,
         1,
         0},
        {"WriteFile 3: the last segment's CRC",
         false,
         [](Rig& r) {
             r.fail_write({2, 0, 0});
             r.answer_link_reset();
         },
         [](Rig& r) { return print(r, 10); },
         PRT_COMM_ERROR,
         {{"WriteFile 3", 'E', 3011}, {"Link Reset", 'E', 0}, {"PrtWriteDevice", 'E', 1286}},
         false,
         1,
         0},
        // A REMS frame's failed write is traced with the write call's result, 0, however
        // many bytes went out before it failed.
        {"WriteFile 6: a REMS frame",
         false,
         [](Rig& r) {
             r.fail_write({11, 0, 5});
             r.answer_link_reset();
         },
         rems_command,
         PRT_COMM_ERROR,
         {{"WriteFile 6", 'V', 0}, {"Link Reset", 'E', 0}, {"PrtWriteDevice", 'E', 1286}},
         false,
         1,
         0},
        {"WriteFile 5: a REMS frame's CRC",
         false,
         [](Rig& r) {
             r.fail_write({2, 0, 1});
             r.answer_link_reset();
         },
         rems_command,
         PRT_COMM_ERROR,
         {{"WriteFile 5", 'V', 0}, {"Link Reset", 'E', 0}, {"PrtWriteDevice", 'E', 1286}},
         false,
         1,
         0},
        // The frame refused after its re-send: no third time, a link reset.
        {"re transmit 1",
         false,
         [](Rig& r) {
             r.refuse_frame();
             r.refuse_frame();
             r.answer_link_reset();
         },
         [](Rig& r) { return print(r, 10); },
         PRT_COMM_ERROR,
         {{"re transmit 1", 'E', 3010}, {"Link Reset", 'E', 0}, {"PrtWriteDevice", 'E', 1286}},
         false,
         1,
         2},
        // The re-send's frame write fails: its CRC is written all the same, no resync.
        {"re transmit 2",
         false,
         [](Rig& r) {
             r.refuse_frame();
             r.fail_write({17, 1, 0});
         },
         [](Rig& r) { return print(r, 10); },
         PRT_COMM_ERROR,
         {{"re transmit 2", 'E', 3010}, {"PrtWriteDevice", 'E', 1286}},
         false,
         0,
         1},
        // The REMS unit takes its frame and never completes it.
        {"comp wait 3",
         false,
         [](Rig& r) {
             prtlink::g_send_limits.rems_polls = 12;
             for (int i = 0; i < 13; ++i) r.pty.line.push(ScriptedLine::ack_frame(2));
             r.answer_link_reset();
         },
         rems_command,
         PRT_COMM_ERROR,
         {{"WaitComp", 'E', 4},
          {"comp wait 3", 'E', 3013},
          {"Link Reset", 'E', 0},
          {"PrtWriteDevice", 'E', 1286}},
         false,
         1,
         1},
        // No thread for a background print, no copy of its data.
        {"CreateThread",
         true,
         [](Rig&) { plat::fail_thread_starts(1); },
         [](Rig& r) { return print(r, 10); },
         PRT_INTERNAL_ERROR,
         {{"Try GlobalAlloc", 'E', 1},
          {"Try ResetEvent", 'E', 2},
          {"Try CreateThread", 'E', 3},
          {"CreateThread", 'E', 0},
          {"PrtWriteDevice", 'E', 1292}},
         true,
         0,
         0},
        {"copy of a background print",
         true,
         [](Rig&) { prtlink::g_copy_alloc = [](size_t) -> void* { return nullptr; }; },
         [](Rig& r) { return print(r, 10); },
         PRT_INTERNAL_ERROR,
         {{"Try GlobalAlloc", 'E', 1}, {"PrtWriteDevice", 'E', 1292}},
         true,
         0,
         0},
    };
    // The waits for the link lock: each routine's records and nothing else.
    const uint16_t kErr = PRT_INTERNAL_ERROR;
    const auto print10 = [](Rig& r) { return print(r, 10); };
    lock_cases(&c, false, print10, kErr, "Print_Norm 1", "Print_Norm_F 1", "GetLastError",
               {"PrtWriteDevice", kErr, kErr});
    lock_cases(&c, false, print_norm_2, kErr, "Print_Norm 2", "Print_Norm_F 2", "GetLastError",
               {nullptr, 0, 0});
    lock_cases(&c, true, background_print, kErr, "Print_Norm 3", "Print_Norm_F 3", "GetLastError",
               {"EXIT THREAD", 6, 6});
    lock_cases(&c, false, rems_command, kErr, "Encode_Data", "Encode_Data_F", "GetLastError",
               {"PrtWriteDevice", kErr, kErr});
    lock_cases(&c, false, device_status, PRT_COMM_ERROR, "Wait Ack Status", "Wait Ack Stat_F",
               "GetLastError", {"PrtDeviceStatus", PRT_COMM_ERROR, kErr});
    lock_cases(&c, false, stripe_read, kErr, "Read_Data", "Read_Data_F", "GetLastError",
               {"PrtReadDevice", kErr, kErr});
    lock_cases(&c, false, micr_read, kErr, "Read_Micr_Data", "Read_Micr_Data_F", "Micr GetLastErro",
               {"PrtReqMicrDevice", kErr, kErr});
    lock_cases(&c, false, set_attributes, kErr, "Load_Parm", "Load_Parm_F", "GetLastError",
               {"PrtSetEnvVars", kErr, kErr});
    return c;
}

class FailurePaths : public ::testing::Test {
  protected:
    void TearDown() override {
        plat::set_time_scale(1.0);
        plat::fail_thread_starts(0);
        prtlink::g_send_limits = prtlink::SendLimits{};
        prtlink::g_copy_alloc = std::malloc;
    }
};

TEST_F(FailurePaths, CodeTraceAndWhatIsLeft) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // The start at the real clock (a loaded machine answers within the real time-outs);
        // the failure itself on a fast one, so that its waits pass quickly.
        plat::set_time_scale(1.0);
        Rig rig;
        ASSERT_TRUE(rig.begin(c.background));
        plat::set_time_scale(0.05);
        ASSERT_NO_FATAL_FAILURE(c.arm(rig));
        const uint16_t r = c.call(rig);
        // A lock held by the test is given back once the call has gone by it.
        if (c.lock_held) {
            plat::set_time_scale(0.05);
            prtlink::L(0).link_sem.release();
        }
        EXPECT_EQ(r, c.code) << rig.env.trace_text(1);
        EXPECT_TRUE(has_records(rig.env.trace(1), c.records, c.exact)) << rig.env.trace_text(1);

        // Left behind: the lock free, the sender idle (or the status poll's mark) with no
        // frame awaiting its acknowledgement, no background print running, the transaction
        // still held.
        EXPECT_EQ(prtlink::L(0).link_sem.wait(0), plat::kWaitObject0) << "the link lock is free";
        prtlink::L(0).link_sem.release();
        EXPECT_EQ(slot().request_state, c.request_state);
        EXPECT_NE(slot().retransmit_mark, 0xCC);
        EXPECT_TRUE(prtlink::L(0).thread_idle_event.is_set());
        EXPECT_EQ(slot().slot_state, prtlink::kSlotInTrans);
        EXPECT_EQ(slot().owner_handle, rig.h);
        rig.settle();
        EXPECT_EQ(rig.pty.line.link_resets() - rig.resets_before, c.link_resets);
        EXPECT_EQ(static_cast<int>(rig.frames_sent().size()), c.frames);
        prtlink::g_send_limits = prtlink::SendLimits{};
        prtlink::g_copy_alloc = std::malloc;
    }
}

// The frame refused once is sent again byte for byte; after the second refusal nothing
// more goes out. A re-send whose frame write failed still sent its CRC.
TEST_F(FailurePaths, ResentFramesAreTheFirstOnesBytes) {
    {
        Rig rig;
        ASSERT_TRUE(rig.begin(false));
        rig.refuse_frame();
        rig.refuse_frame();
        rig.answer_link_reset();
        EXPECT_EQ(print(rig, 10), PRT_COMM_ERROR);
        const auto frames = rig.frames_sent();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0], frames[1]);
    }
    {
        Rig rig;
        ASSERT_TRUE(rig.begin(false));
        rig.refuse_frame();
        rig.fail_write({17, 1, 0});
        EXPECT_EQ(print(rig, 10), PRT_COMM_ERROR);
        EXPECT_EQ(rig.writes_after_fault(), std::vector<size_t>{2}) << "the CRC of the re-send";
    }
}

// A REMS frame or its CRC that broke off ends in a break and a link reset; the next REMS
// command then reaches the printer whole: lead-in, length, unit 2, a last-frame control
// byte, the command, and the frame's CRC, low byte first.
TEST_F(FailurePaths, RemsFrameAfterABrokenWriteGoesOutWhole) {
    const struct {
        const char* what;
        WriteFault fault;
    } cases[] = {
        {.what = "the frame broke off", .fault = {.size = 11, .skip = 0, .pass = 5}},
        {.what = "its CRC broke off", .fault = {.size = 2, .skip = 0, .pass = 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        ASSERT_TRUE(rig.begin(false));
        rig.fail_write(c.fault);
        rig.answer_link_reset();
        ASSERT_EQ(rems_command(rig), PRT_COMM_ERROR) << rig.env.trace_text(1);
        ASSERT_EQ(rig.pty.line.link_resets() - rig.resets_before, 1);
        // The power-on statuses of the reset count as collected.
        slot().prt_por_mark = 0;
        slot().rems_por_mark = 0;
        slot().rems_por_flag = 0;
        rig.pty.line.complete_data_frames(true);
        EXPECT_EQ(rems_command(rig), 0) << rig.env.trace_text(1);
        rig.pty.line.complete_data_frames(false);
        rig.settle();

        const auto frames = rig.frames_sent();
        ASSERT_EQ(frames.size(), 1u) << "only the second command's frame came whole";
        const std::vector<uint8_t>& f = frames[0];
        ASSERT_EQ(f.size(), 13u);
        EXPECT_EQ(f[6] & 0xCF, 0xCE) << "a last frame, whatever its sequence and echo bits";
        std::vector<uint8_t> want = {0x1B, 0x5B, 0x63, 0x08, 0x00, 0x02,
                                     f[6], 0x1B, 0x5B, 0x63, 0x00};
        const uint16_t crc = prt::emu::crc16_x25(want);
        want.push_back(static_cast<uint8_t>(crc & 0xFF));
        want.push_back(static_cast<uint8_t>(crc >> 8));
        EXPECT_EQ(f, want);
    }
}

}  // namespace
