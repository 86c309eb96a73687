// The driver on a pseudo-terminal: the local tty backend from open to close, with the
// emulated printer on the pty's other end. A pty has no modem lines, so the printer is
// configured for CTS mode 2 (RTS held on, no DSR handshake), and the driver's breaks vanish:
// its link reset frame is what resets the printer.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "emulator/pty_line.h"
#include "platform/clock.h"
#include "platform/port.h"
#include "prtlink.h"
#include "prtlink/state/shared.h"
#include "tests/support/driver_env.h"

namespace {

using prt::test::DriverEnv;
constexpr uint32_t kBad = PRT_INVALID_HANDLE_VALUE;

struct PrinterCase {
    const char* name;
    bool long_on;          // switched on long ago: no power-on status queued
    uint32_t link_resets;  // what the driver's first start needs to see a power-on
};

void PrintTo(const PrinterCase& c, std::ostream* os) {
    *os << c.name;
}

class DriverOnPty : public ::testing::TestWithParam<PrinterCase> {
  protected:
    void SetUp() override { prt::plat::set_time_scale(0.4); }
    void TearDown() override {
        if (h_ != kBad) PrtCloseDeviceX(h_);
        prtlink::Process_Detach();
        if (emu_) emu_->stop();
        prt::plat::set_time_scale(1.0);
    }

    DriverEnv env_;
    std::unique_ptr<prt::emu::PtyEmulator> emu_;
    uint32_t h_ = kBad;
};

TEST_P(DriverOnPty, OpenTransactionsAndClose) {
    prt::emu::Config cfg;
    cfg.long_on = GetParam().long_on;
    emu_ = std::make_unique<prt::emu::PtyEmulator>(cfg);
    ASSERT_TRUE(emu_->start()) << emu_->error();
    env_.configure_printer(1, emu_->path(), /*cts_line=*/2);
    env_.create_trace(1);
    ASSERT_TRUE(prtlink::Process_Attach());

    ASSERT_EQ(PrtOpenDeviceX(&h_, 1, 0), 0) << env_.trace_text(1);
    EXPECT_FALSE(prt::plat::port_has_modem_lines(h_));
    EXPECT_EQ(env_.count_tag(1, "No modem lines"), 1u) << env_.trace_text(1);

    // The driver has never seen this printer's power-on. A printer just switched on reports
    // it at the first poll; one switched on long ago is made to by a link reset. Either way
    // the first start reports the printer's reset.
    EXPECT_EQ(PrtBeginTransX(h_, 0), PRT_POR_WITHOUT_STATUS) << env_.trace_text(1);
    EXPECT_EQ(emu_->counters().link_resets, GetParam().link_resets);
    EXPECT_EQ(env_.count_tag(1, "Link Reset"), GetParam().link_resets);
    EXPECT_EQ(emu_->pending_statuses(), 0u) << "both units' power-on statuses were taken";
    ASSERT_EQ(PrtEndTransX(h_), 0);

    // Nothing changed since: a plain start.
    EXPECT_EQ(PrtBeginTransX(h_, 0), 0) << env_.trace_text(1);
    EXPECT_EQ(PrtEndTransX(h_), 0);
    EXPECT_EQ(emu_->counters().link_resets, GetParam().link_resets);
    EXPECT_EQ(emu_->counters().bad_frames, 0u);

    ASSERT_EQ(PrtCloseDeviceX(h_), 0);
    h_ = kBad;
    EXPECT_TRUE(emu_->wait_for([&] { return !emu_->connected(); }, 5000)) << "the slave was closed";
}

INSTANTIATE_TEST_SUITE_P(Printer, DriverOnPty,
                         ::testing::Values(PrinterCase{"LongOn", true, 1},
                                           PrinterCase{"JustOn", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
