// A process killed at each point of the driver where it holds something that others need:
// inside the resync (guard set), holding the open lock, in the port set-up, between the end's
// clearing and its release, inside the close, between a data frame and its CRC, and in a
// background print. Each time, the next process opens and
// transacts, while this process keeps the shared block alive throughout.
#include <gtest/gtest.h>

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

struct Point {
    const char* name;
    std::vector<std::string> calls;  // "H" stands for the handle of the child's open
};

class CrashTest : public ::testing::TestWithParam<Point> {
  protected:
    void SetUp() override { ::setenv("PRT_TEST_TIME_SCALE", "0.2", 1); }
    void TearDown() override {
        prtlink::Process_Detach();
        ::unsetenv("PRT_TEST_TIME_SCALE");
    }
};

TEST_P(CrashTest, TheNextProcessOpensAndTransacts) {
    prt::test::DriverEnv env;
    prt::emu::Config cfg;
    cfg.long_on = true;  // the first start resets the link
    prt::emu::Emulator emu(cfg);
    ASSERT_TRUE(emu.start("127.0.0.1", 0)) << emu.error();
    env.configure_printer(1, emu.url(), 2);
    env.create_trace(1);
    ASSERT_TRUE(prtlink::Process_Attach());
    {
        DriverChild victim(GetParam().name);
        std::string handle;
        std::string last;
        for (std::string call : GetParam().calls) {
            const size_t at = call.find('H');
            if (at != std::string::npos) call.replace(at, 1, handle);
            last = victim.call(call);
            if (last == "stopped") break;
            if (handle.empty()) handle = reply_handle(last);
        }
        ASSERT_EQ(last, "stopped") << "never reached " << GetParam().name;
        victim.kill_hard();
    }
    // A fresh process, then this one: each opens, begins, ends and closes.
    {
        DriverChild next;
        const std::string opened = next.call("open 1 3000");
        ASSERT_EQ(reply_code(opened), 0) << opened << "\n" << env.trace_text(1);
        const int b = reply_code(next.call("begin " + reply_handle(opened) + " 0"));
        EXPECT_TRUE(b == 0 || b == static_cast<int>(PRT_POR_WITHOUT_STATUS) ||
                    b == static_cast<int>(PRT_DEVICE_EXCEPTION))
            << b << "\n"
            << env.trace_text(1);
        EXPECT_EQ(reply_code(next.call("end " + reply_handle(opened))), 0);
        EXPECT_EQ(reply_code(next.call("close " + reply_handle(opened))), 0);
    }
    uint32_t h = PRT_INVALID_HANDLE_VALUE;
    ASSERT_EQ(PrtOpenDeviceX(&h, 1, 3000), 0);
    EXPECT_EQ(PrtBeginTransX(h, 0), 0) << env.trace_text(1);
    EXPECT_EQ(PrtEndTransX(h), 0);
    EXPECT_EQ(PrtCloseDeviceX(h), 0);
    EXPECT_EQ(prtlink::S(0).slot_state, prtlink::kSlotClosed);
    EXPECT_EQ(prtlink::S(0).resync_active.value, 0u);
}

INSTANTIATE_TEST_SUITE_P(Points, CrashTest,
                         ::testing::Values(Point{"global-lock", {"open 1 0"}},
                                           Point{"port-setup", {"open 1 0"}},
                                           Point{"link-reset", {"open 1 0", "begin H 0"}},
                                           Point{"end-release", {"open 1 0", "begin H 0", "end H"}},
                                           Point{"close", {"open 1 0", "begin H 0", "close H"}},
                                           Point{"data-frame", {"open 1 0", "begin H 0", "write H 600"}},
                                           // The end waits for the print thread, stopped there.
                                           Point{"print-thread",
                                                 {"open 1 0", "begin H 1", "write H 600", "end H"}}),
                         [](const ::testing::TestParamInfo<Point>& p) {
                             std::string n = p.param.name;
                             for (char& c : n) {
                                 if (c == '-') c = '_';
                             }
                             return n;
                         });

}  // namespace
