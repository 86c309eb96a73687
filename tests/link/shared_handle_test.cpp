// Two threads of one process on one printer handle, as an application with a writer thread
// and a status thread has them: every status the printer reports reaches the application
// once, whichever thread's call collects it, also when an exchange fails because the answer
// to its acknowledging poll was lost while the next status was on its way; and every
// power-on reset of the REMS unit is followed by its attributes. Run under ThreadSanitizer
// as well (scripts/test.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "platform/clock.h"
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

// An error status of the print unit whose detail word numbers it.
std::array<uint8_t, 5> numbered_error(uint16_t n) {
    return {0, 0x02, 0, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
}

// A writer thread that collects the status its write reports, and a status thread that
// collects whatever the printer reports. Each error status carries its number in the
// detail word; every number reaches the application once, with writes that wait for the
// printer and with writes that print in the background.
class SharedHandleModeTest : public SharedHandleTest,
                             public ::testing::WithParamInterface<uint32_t> {
  protected:
    // Starts the transaction in the test's mode, runs the two threads, and has the printer
    // report `rounds` rounds of `per_round` numbered statuses (1 up), each round once the
    // one before has been sent and acknowledged. With `lose_ack`, the answer to the first
    // acknowledging poll of each round is lost: the read of it times out while the round's
    // next status is on its way. Checks that each number was collected once.
    void every_status_once(uint16_t rounds, uint16_t per_round, bool lose_ack) {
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

        uint16_t n = 0;
        for (uint16_t round = 0; round < rounds; ++round) {
            for (uint16_t i = 0; i < per_round; ++i) emu_->queue_print_status(numbered_error(++n));
            if (lose_ack) emu_->fault_lose_ack(1);
            if (!emu_->wait_for([&] { return emu_->pending_statuses() == 0; }, 10000)) {
                ADD_FAILURE() << "round " << round << " never taken";
                break;
            }
        }
        stop();
        uint16_t rec[3];
        // Those stored and not yet collected: one, and one waiting behind it.
        for (int i = 0; i < 2 && status(1, 0, rec) == 0; ++i) keep(rec);

        EXPECT_EQ(got.size(), n) << "statuses collected";
        std::sort(got.begin(), got.end());
        std::vector<uint16_t> want(n);
        for (uint16_t i = 0; i < n; ++i) want[i] = static_cast<uint16_t>(i + 1);
        EXPECT_EQ(got, want);
    }
};

TEST_P(SharedHandleModeTest, EveryStatusReachesTheApplicationOnce) {
    every_status_once(150, 1, false);
}

// The same with the answer to an acknowledging poll lost in every round, while the round's
// second status is on its way: the repeated poll meets that status, whichever thread's
// exchange it was, and neither status of the round is lost or collected twice.
TEST_P(SharedHandleModeTest, EveryStatusReachesTheApplicationOnceWhenAnAcknowledgementIsLost) {
    every_status_once(10, 2, true);
    EXPECT_GT(env_.count_tag(1, "doublestatus"), 0u) << "no status answered a repeated poll";
}

// The answer to the poll that acknowledges a status is lost: the driver's read of it times
// out, and the repeated poll meets the printer's next status, already on its way, instead of
// the plain acknowledgement. The call that polled ends with 1286; both statuses reach the
// application, the first first, whether the poll was a status call's or a write's.
TEST_F(SharedHandleTest, StatusesAroundALostAcknowledgementAreBothDelivered) {
    start();
    uint16_t rec[3];
    // What the start left stored (a power-on status, a settled mark) is fetched first.
    while (status(1, 0, rec) == 0) {
    }
    const struct {
        const char* what;
        bool write;
    } cases[] = {{"a status call's poll", false},
                 {"the acknowledging poll of a write's last frame", true}};
    uint16_t n = 0x100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env_.create_trace(1);
        const uint16_t first = ++n, second = ++n;
        emu_->queue_print_status(numbered_error(first));
        emu_->queue_print_status(numbered_error(second));
        emu_->fault_lose_ack(1);
        if (c.write) {
            const uint32_t completions = emu_->counters().completions;
            static const uint8_t data[] = {'w', 'w', 'w'};
            uint16_t len = sizeof data;
            EXPECT_EQ(PrtWriteDeviceX(h_, 1, data, &len), PRT_COMM_ERROR) << trace();
            // The write's own completion, clean, comes behind them.
            EXPECT_TRUE(
                emu_->wait_for([&] { return emu_->counters().completions > completions; }, 5000));
        } else {
            EXPECT_EQ(status(1, 20, rec), PRT_COMM_ERROR) << trace();
        }
        ASSERT_TRUE(env_.find_tag(1, "doublestatus")) << trace();
        // Every error status the printer has reported, until it has nothing more to say.
        std::vector<uint16_t> got;
        for (int i = 0; i < 8; ++i) {
            const uint16_t r = status(1, 0, rec);
            if (r == 0 && rec[1] != 0) got.push_back(rec[2]);
            if (r != 0 && emu_->pending_statuses() == 0) break;
        }
        EXPECT_EQ(emu_->pending_statuses(), 0u);
        EXPECT_EQ(got, (std::vector<uint16_t>{first, second})) << trace();
    }
}

INSTANTIATE_TEST_SUITE_P(SharedHandleTest, SharedHandleModeTest, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& p) {
                             return p.param == 0 ? std::string("Waiting")
                                                 : std::string("Background");
                         });

// A status that announces more parts (a model that has multi-part answers) is stored once
// its parts have been collected, which takes exchanges of their own. A status call that
// another thread makes meanwhile must not take the unit's record for that status before the
// record holds it: it would get an empty record, and the status, stored afterwards, would
// reach no one.
TEST_F(SharedHandleTest, AStatusBeingCollectedIsNotHandedOutBeforeItIsStored) {
    prt::emu::Config cfg;
    cfg.model = 0xD0;
    ASSERT_TRUE(open(cfg));
    ASSERT_TRUE(begin_after_power_on());
    uint16_t rec[3];
    while (status(1, 0, rec) == 0) {
    }
    // The parts never come (nor the write's completion, which would be taken for one): the
    // collection polls for them until it gives up, briefly on a faster clock.
    prt::plat::set_time_scale(0.2);
    emu_->fault_never_complete(1);
    constexpr uint16_t kNumber = 0x4711;
    const uint32_t sent = emu_->counters().statuses_sent;
    std::atomic<uint16_t> other_code{0xFFFF};
    uint16_t other_rec[3] = {};
    std::thread other([&] {
        // Once the status went out and the collection has polled for its parts.
        if (!emu_->wait_for([&] { return emu_->counters().statuses_sent > sent; }, 5000)) return;
        const uint32_t polls = emu_->counters().polls[1];
        if (!emu_->wait_for([&] { return emu_->counters().polls[1] >= polls + 3; }, 5000)) return;
        other_code = status(1, 0, other_rec);
    });
    emu_->queue_print_status({0, 0x02, 0x01, kNumber & 0xFF, kNumber >> 8});
    static const uint8_t data[] = {'w', 'w', 'w'};
    uint16_t len = sizeof data;
    const uint16_t written = PrtWriteDeviceX(h_, 1, data, &len);
    other.join();
    EXPECT_EQ(written, PRT_DEVICE_ERROR) << trace();
    ASSERT_NE(other_code.load(), 0xFFFF) << "the other thread's call was not made";

    int delivered = 0;
    if (other_code == 0) {
        EXPECT_EQ(other_rec[2], kNumber) << "a record that holds no status of the printer's";
        if (other_rec[2] == kNumber) ++delivered;
    }
    for (int i = 0; i < 4 && status(1, 0, rec) == 0; ++i) {
        if (rec[1] != 0 && rec[2] == kNumber) ++delivered;
    }
    EXPECT_EQ(delivered, 1) << trace();
}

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
