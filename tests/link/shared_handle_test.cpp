// Two threads of one process on one printer handle, as an application with a writer thread
// and a status thread has them: every status the printer reports reaches the application
// once, whichever thread's call collects it, and every power-on reset of the REMS unit is
// followed by its attributes. Run under ThreadSanitizer as well (scripts/test.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "prtlink.h"
#include "prtlink/state/shared.h"
#include "tests/support/emulator_fixture.h"

namespace {

class SharedHandleTest : public prt::test::EmulatorTest {
  protected:
    // In real time: on a scaled clock the answer time-out is short enough for a loaded
    // machine to miss, and an exchange that fails so leaves a status stored that no call of
    // the test collects any more.
    SharedHandleTest() : EmulatorTest(1.0) {}
    void TearDown() override {
        done_ = true;
        for (std::thread& t : threads_) t.join();
        EmulatorTest::TearDown();
    }
    void start() {
        ASSERT_TRUE(open());
        ASSERT_TRUE(begin_after_power_on());
    }
    // Runs `body` on a thread of its own until the test says it is done.
    template <typename F>
    void run(F body) {
        threads_.emplace_back([this, body] {
            while (!done_) body();
        });
    }
    void stop() {
        done_ = true;
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }
    uint16_t status(uint32_t component, uint32_t time_out, uint16_t rec[3]) {
        uint16_t len = 6;
        return PrtDeviceStatusX(h_, component, time_out, rec, &len);
    }
    size_t attribute_loads() {
        const auto all = emu_->rems_commands();
        return static_cast<size_t>(std::count_if(
            all.begin(), all.end(),
            [](const prt::emu::RemsCommand& c) { return c.device == 0x01 && c.function == 0x02; }));
    }

    std::atomic<bool> done_{false};
    std::vector<std::thread> threads_;
};

// A writer thread that collects the status its write reports, and a status thread that
// collects whatever the printer reports. Each error status carries its number in the
// detail word; every number reaches the application once, with writes that wait for the
// printer and with writes that print in the background.
class SharedHandleModeTest : public SharedHandleTest,
                             public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SharedHandleModeTest, EveryStatusReachesTheApplicationOnce) {
    start();
    if (GetParam() != 0) {
        ASSERT_EQ(PrtEndTransX(h_), 0);
        ASSERT_EQ(PrtBeginTransX(h_, GetParam()), 0) << env_.trace_text(1);
    }
    std::mutex mu;
    std::vector<uint16_t> got;
    auto keep = [&](const uint16_t rec[3]) {
        if (rec[1] == 0) return;  // completions and the like: no error
        std::lock_guard<std::mutex> lk(mu);
        got.push_back(rec[2]);
    };
    run([&] {
        // Blocks of four frames: the writer holds the link for a while.
        static const std::vector<uint8_t> data(1000, 'w');
        uint16_t len = static_cast<uint16_t>(data.size());
        const uint16_t r = PrtWriteDeviceX(h_, 1, data.data(), &len);
        if (r == PRT_DEVICE_ERROR || r == PRT_DEVICE_EXCEPTION || r == PRT_STATUS_AVAILABLE ||
            r == PRT_STATUS_PENDING || r == PRT_COMM_ERROR) {
            uint16_t rec[3];
            if (status(1, 0, rec) == 0) keep(rec);
        }
    });
    run([&] {
        uint16_t rec[3];
        if (status(1, 20, rec) == 0) keep(rec);
    });

    constexpr uint16_t kStatuses = 150;
    for (uint16_t i = 1; i <= kStatuses; ++i) {
        emu_->queue_print_status(
            {0, 0x02, 0, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
        if (!emu_->wait_for([&] { return emu_->pending_statuses() == 0; }, 10000)) {
            ADD_FAILURE() << "status " << i << " never taken";
            break;
        }
    }
    stop();
    uint16_t rec[3];
    if (status(1, 0, rec) == 0) keep(rec);  // one stored and not yet collected

    EXPECT_EQ(got.size(), kStatuses) << "statuses collected";
    std::sort(got.begin(), got.end());
    std::vector<uint16_t> want(kStatuses);
    for (uint16_t i = 0; i < kStatuses; ++i) want[i] = static_cast<uint16_t>(i + 1);
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(SharedHandleTest, SharedHandleModeTest, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& p) {
                             return p.param == 0 ? std::string("Waiting")
                                                 : std::string("Background");
                         });

// Two threads collecting the REMS unit's statuses while the REMS unit resets again and
// again: each reset is collected once, and each is followed by its attributes, whichever
// thread's call met it and whichever sent them.
TEST_F(SharedHandleTest, EveryRemsResetIsFollowedByItsAttributes) {
    start();
    uint16_t rec[3];
    ASSERT_EQ(status(2, 0, rec), 0);  // the power-on status of the start's link reset
    ASSERT_EQ(rec[0] & 0x0080, 0x0080);
    std::atomic<int> resets{0};
    for (int n = 0; n < 2; ++n) {
        run([&] {
            uint16_t rec[3];
            if (status(2, 20, rec) == 0 && (rec[0] & 0x0080) != 0) ++resets;
        });
    }
    constexpr int kResets = 40;
    const size_t loads = attribute_loads();
    for (int i = 1; i <= kResets; ++i) {
        emu_->queue_rems_status({0x80, 0, 0, 0, 0x30});
        if (!emu_->wait_for(
                [&] { return attribute_loads() == loads + i && emu_->pending_statuses() == 0; },
                10000)) {
            ADD_FAILURE() << "reset " << i << " not followed by its attributes";
            break;
        }
    }
    stop();
    EXPECT_EQ(resets.load(), kResets);
    EXPECT_EQ(attribute_loads(), loads + kResets);
    EXPECT_EQ(prtlink::S(0).rems_por_flag, 0);
}

}  // namespace
