// A process stopped while it holds the open lock (SIGSTOP, as a debugger or Ctrl-Z stops
// it) holds up no other process for longer than the link lock's bound: every call that
// looks a handle up, the close, and an open that tries once end then, with 1292 (1281 for
// the opens) and a "WPRAM1 time-out" record. An open that asked to wait without limit (-1)
// still waits, and opens once the holder is gone. The handle whose calls timed out is
// unchanged and closes normally afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "platform/clock.h"
#include "prtlink.h"
#include "prtlink/state/shared.h"
#include "tests/support/bad_handle.h"
#include "tests/support/driver_env.h"

namespace {

using prt::test::DriverChild;
using prt::test::DriverEnv;
// Far beyond the scaled bound; only there so that a call that waits for ever fails the
// test instead of hanging it.
constexpr auto kLimit = std::chrono::seconds(20);

class StoppedHolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        prt::plat::set_time_scale(0.2);
        ASSERT_TRUE(emu1_.start("127.0.0.1", 0)) << emu1_.error();
        ASSERT_TRUE(emu2_.start("127.0.0.1", 0)) << emu2_.error();
        env_.write_registry(
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS]\n"
            "\"CTS_Line\"=dword:00000002\n\n"
            "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1]\n"
            "\"ComPort\"=dword:00000001\n\n"
            "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_2]\n"
            "\"ComPort\"=dword:00000002\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]\n"
            "\"COM1\"=\"" +
            emu1_.url() + "\"\n\"COM2\"=\"" + emu2_.url() + "\"\n");
        env_.create_trace(1);
        env_.create_trace(2);
        ASSERT_TRUE(prtlink::Process_Attach());
    }
    void TearDown() override {
        prtlink::Process_Detach();
        emu1_.stop();
        emu2_.stop();
        prt::plat::set_time_scale(1.0);
    }

    DriverEnv env_;
    prt::emu::Emulator emu1_;
    prt::emu::Emulator emu2_;
};

TEST_F(StoppedHolderTest, LookUpsAndClosesEndAfterTheBoundAndAnOpenWithoutLimitWaits) {
    uint32_t h = kBad;
    ASSERT_EQ(PrtOpenDeviceX(&h, 1, 0), 0) << env_.trace_text(1);
    const uint16_t begun = PrtBeginTransX(h, 0);
    ASSERT_TRUE(begun == 0 || begun == PRT_POR_WITHOUT_STATUS) << begun << env_.trace_text(1);

    DriverChild holder("global-lock");
    ASSERT_EQ(holder.call("open 2 0"), "stopped");
    prt::plat::set_time_scale(0.002);  // the bound: 69 ms

    uint8_t data[4] = {'a', 'b', 'c', 'd'};
    uint8_t buf[64];
    uint16_t words[4] = {};
    uint16_t len = 0;
    uint32_t other = kBad;
    struct Case {
        const char* call;
        std::function<uint16_t()> run;
        uint16_t code;
    } const cases[] = {
        {"PrtGetCPX", [&] { return PrtGetCPX(h, words); }, PRT_INTERNAL_ERROR},
        {"PrtSetCPX", [&] { return PrtSetCPX(h, 850, 1); }, PRT_INTERNAL_ERROR},
        {"PrtGetEnvVarsX", [&] { return PrtGetEnvVarsX(h, 1, words, 3); }, PRT_INTERNAL_ERROR},
        {"PrtSetEnvVarsX", [&] { return PrtSetEnvVarsX(h, words, 1); }, PRT_INTERNAL_ERROR},
        {"PrtDeviceStatusX", [&] { return PrtDeviceStatusX(h, 1, 0, words, &(len = 6)); },
         PRT_INTERNAL_ERROR},
        {"PrtWriteDeviceX", [&] { return PrtWriteDeviceX(h, 1, data, &(len = 4)); },
         PRT_INTERNAL_ERROR},
        {"PrtReadDeviceX", [&] { return PrtReadDeviceX(h, 1, buf, &(len = 64)); },
         PRT_INTERNAL_ERROR},
        {"PrtReqMicrDeviceX", [&] { return PrtReqMicrDeviceX(h, 0, buf, &(len = 64)); },
         PRT_INTERNAL_ERROR},
        {"PrtResetDriverX", [&] { return PrtResetDriverX(h); }, PRT_INTERNAL_ERROR},
        {"PrtBeginTransX", [&] { return PrtBeginTransX(h, 0); }, PRT_INTERNAL_ERROR},
        {"PrtEndTransX", [&] { return PrtEndTransX(h); }, PRT_INTERNAL_ERROR},
        {"PrtCloseDeviceX", [&] { return PrtCloseDeviceX(h); }, PRT_INTERNAL_ERROR},
        {"PrtSetCTSLineX", [&] { return PrtSetCTSLineX(0); }, PRT_INTERNAL_ERROR},
        {"PrtOpenDeviceX time-out 0", [&] { return PrtOpenDeviceX(&other, 1, 0); },
         PRT_ALREADY_OPEN},
        {"PrtOpenDeviceParmsX time-out 0",
         [&] { return PrtOpenDeviceParmsX(&other, 1, 0, 1, 9600, 2, 0); }, PRT_ALREADY_OPEN},
    };
    std::vector<std::future<uint16_t>> hanging;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        const size_t before = env_.count_tag(1, "WPRAM1 time-out");
        auto call = std::async(std::launch::async, c.run);
        if (call.wait_for(kLimit) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting behind the stopped holder";
            hanging.push_back(std::move(call));  // ends once the holder is gone
            break;
        }
        EXPECT_EQ(call.get(), c.code) << env_.trace_text(1);
        EXPECT_EQ(env_.count_tag(1, "WPRAM1 time-out"), before + 1) << env_.trace_text(1);
    }
    EXPECT_EQ(other, kBad);

    // Without limit, as asked: still waiting well after the bound, open once the holder is
    // gone.
    uint32_t waited = kBad;
    auto patient = std::async(std::launch::async, [&] { return PrtOpenDeviceX(&waited, 2, -1); });
    EXPECT_EQ(patient.wait_for(std::chrono::milliseconds(4 * prt::plat::scaled_ms(34560))),
              std::future_status::timeout);
    holder.kill_hard();
    ASSERT_EQ(patient.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(patient.get(), 0) << env_.trace_text(2);
    EXPECT_EQ(PrtCloseDeviceX(waited), 0);

    // The handle whose calls gave up is as it was: still in its transaction, and open.
    prt::plat::set_time_scale(0.2);
    EXPECT_EQ(PrtEndTransX(h), 0) << env_.trace_text(1);
    EXPECT_EQ(PrtCloseDeviceX(h), 0) << env_.trace_text(1);
    EXPECT_EQ(prtlink::S(0).slot_state, prtlink::kSlotClosed);
}

}  // namespace
