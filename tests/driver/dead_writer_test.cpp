// A writer killed in the middle of a write, at each point of it where the printer is left
// with something of that write: waiting for room, a frame without its check value on the
// line, the whole block out and not acknowledged, waiting for the completion, the
// completion read and not acknowledged, a background print that has the link, and a poll
// of the REMS unit whose status was read and not taken. This
// process keeps the driver's shared block alive throughout. The next process must print:
// its start and its write succeed, and the printer prints its data once, after whatever
// of the killed write it had taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "platform/clock.h"
#include "prtlink.h"
#include "prtlink/state/shared.h"
#include "tests/support/driver_env.h"

namespace {

using prt::test::DriverChild;
using prt::test::reply_code;
using prt::test::reply_handle;

struct KillPoint {
    const char* name;
    std::vector<std::string> calls;  // after "open 1 0" and "begin H <mode>"; "H": the handle
    int mode;                        // the killed writer's transaction mode
    uint32_t print_rate;             // 0: the printer completes a write as soon as it has it
    bool busy;                       // the printer reports no room once the writer began
    size_t taken;                    // bytes of the killed write the printer has
    bool rems_status = false;        // a REMS status waits for the killed process's poll
};

void PrintTo(const KillPoint& p, std::ostream* os) { *os << p.name; }

class DeadWriterTest : public ::testing::TestWithParam<KillPoint> {
  protected:
    void SetUp() override { ::setenv("PRT_TEST_TIME_SCALE", "0.2", 1); }
    void TearDown() override {
        prtlink::Process_Detach();
        ::unsetenv("PRT_TEST_TIME_SCALE");
    }
};

TEST_P(DeadWriterTest, TheNextProcessPrints) {
    const KillPoint& p = GetParam();
    prt::test::DriverEnv env;
    prt::emu::Config cfg;
    cfg.long_on = true;
    cfg.print_rate = p.print_rate;
    prt::emu::Emulator emu(cfg);
    ASSERT_TRUE(emu.start("127.0.0.1", 0)) << emu.error();
    env.configure_printer(1, emu.url(), 2);
    env.create_trace(1);
    ASSERT_TRUE(prtlink::Process_Attach());  // keeps the shared block while the others come and go

    {
        DriverChild writer(p.name);
        const std::string opened = writer.call("open 1 0");
        ASSERT_EQ(reply_code(opened), 0) << opened;
        const std::string handle = reply_handle(opened);
        const int b = reply_code(writer.call("begin " + handle + " " + std::to_string(p.mode)));
        ASSERT_EQ(b, static_cast<int>(PRT_POR_WITHOUT_STATUS)) << env.trace_text(1);
        if (p.busy) emu.fault_busy(1000000);
        if (p.rems_status) emu.rems_error();
        std::string last;
        for (std::string call : p.calls) {
            const size_t at = call.find('H');
            if (at != std::string::npos) call.replace(at, 1, handle);
            last = writer.call(call);
            if (last == "stopped") break;
        }
        ASSERT_EQ(last, "stopped") << "never reached " << p.name << "\n" << env.trace_text(1);
        writer.kill_hard();
    }
    emu.clear_faults();
    // The printer finishes printing what it has before the next process starts, so that
    // the completion it owes the dead writer is its answer to the next poll.
    ASSERT_TRUE(emu.wait_for([&] { return emu.print_backlog() == 0; }, 10000));

    DriverChild next;
    const std::string opened = next.call("open 1 3000");
    ASSERT_EQ(reply_code(opened), 0) << opened << "\n" << env.trace_text(1);
    const std::string handle = reply_handle(opened);
    const int b = reply_code(next.call("begin " + handle + " 0"));
    EXPECT_TRUE(b == 0 || b == static_cast<int>(PRT_POR_WITHOUT_STATUS)) << b << "\n"
                                                                           << env.trace_text(1);
    EXPECT_EQ(reply_code(next.call("write " + handle + " 300 y")), 0) << env.trace_text(1);
    // Nothing the dead process left is taken for the answer of this process's REMS exchange.
    EXPECT_EQ(reply_code(next.call("read " + handle + " 2")), 0) << env.trace_text(1);
    EXPECT_EQ(reply_code(next.call("end " + handle)), 0);
    EXPECT_EQ(reply_code(next.call("close " + handle)), 0);

    // What the printer printed, code-page commands of the starts aside: the part of the
    // killed write it had, then the next process's block, once.
    std::string printed;
    for (const uint8_t c : emu.print_log()) {
        if (c == 'x' || c == 'y') printed += static_cast<char>(c);
    }
    EXPECT_EQ(printed, std::string(p.taken, 'x') + std::string(300, 'y'));
}

INSTANTIATE_TEST_SUITE_P(
    Points, DeadWriterTest,
    ::testing::Values(
        // The first frame was taken; the printer then had no room for the second.
        KillPoint{"buffer-wait", {"write H 600"}, 0, 0, true, 256},
        KillPoint{"data-frame", {"write H 600"}, 0, 0, false, 0},
        // The printer has the whole block and completes it: the completion is the next
        // process's first answer.
        KillPoint{"last-frame", {"write H 100"}, 0, 0, false, 100},
        KillPoint{"completion-wait", {"write H 600"}, 0, 1500, false, 600},
        KillPoint{"completion-ack", {"write H 100"}, 0, 0, false, 100},
        // The end waits for the print thread, stopped there with the link.
        KillPoint{"print-thread", {"write H 600", "end H"}, 1, 0, false, 0},
        // Killed while polling the REMS unit (the first status call delivers what the start
        // left), with its status read and not taken: the
        // printer repeats that status to the REMS unit's next poll.
        KillPoint{"rems-status", {"status H 2 0", "status H 2 1000"}, 0, 0, false, 0, true}),
    [](const ::testing::TestParamInfo<KillPoint>& p) {
        std::string n = p.param.name;
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    });

}  // namespace
