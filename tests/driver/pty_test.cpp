// The driver on a pseudo-terminal: the local tty backend from open to close, with the
// emulated printer on the pty's other end. A pty has no modem lines, so the printer is
// configured for CTS mode 2 (RTS held on, no DSR handshake), and the driver's breaks vanish:
// its link reset frame is what resets the printer.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "emulator/pty_line.h"
#include "platform/clock.h"
#include "platform/port.h"
#include "prtlink.h"
#include "prtlink/state/shared.h"
#include "tests/support/emulator_fixture.h"

namespace {

struct PrinterCase {
    const char* name;
    bool long_on;          // switched on long ago: no power-on status queued
    uint32_t link_resets;  // what the driver's first start needs to see a power-on
};

void PrintTo(const PrinterCase& c, std::ostream* os) {
    *os << c.name;
}

// The emulated printer here is the pty's (pty_), not the fixture's loopback one.
class DriverOnPty : public prt::test::EmulatorTest,
                    public ::testing::WithParamInterface<PrinterCase> {
  protected:
    DriverOnPty() : EmulatorTest(0.4) {}
    void TearDown() override {
        EmulatorTest::TearDown();
        if (pty_) pty_->stop();
    }

    std::unique_ptr<prt::emu::PtyEmulator> pty_;
};

TEST_P(DriverOnPty, OpenTransactionsAndClose) {
    prt::emu::Config cfg;
    cfg.long_on = GetParam().long_on;
    pty_ = std::make_unique<prt::emu::PtyEmulator>(cfg);
    ASSERT_TRUE(pty_->start()) << pty_->error();
    ASSERT_TRUE(open_on(pty_->path(), /*cts_line=*/2)) << trace();
    EXPECT_FALSE(prt::plat::port_has_modem_lines(h_));
    EXPECT_EQ(env_.count_tag(1, "No modem lines"), 1u) << trace();

    // The driver has never seen this printer's power-on. A printer just switched on reports
    // it at the first poll; one switched on long ago is made to by a link reset. Either way
    // the first start reports the printer's reset.
    EXPECT_EQ(PrtBeginTransX(h_, 0), PRT_POR_WITHOUT_STATUS) << trace();
    EXPECT_EQ(pty_->counters().link_resets, GetParam().link_resets);
    EXPECT_EQ(env_.count_tag(1, "Link Reset"), GetParam().link_resets);
    EXPECT_EQ(pty_->pending_statuses(), 0u) << "both units' power-on statuses were taken";
    ASSERT_EQ(PrtEndTransX(h_), 0);

    // Nothing changed since: a plain start.
    EXPECT_EQ(PrtBeginTransX(h_, 0), 0) << trace();
    EXPECT_EQ(PrtEndTransX(h_), 0);
    EXPECT_EQ(pty_->counters().link_resets, GetParam().link_resets);
    EXPECT_EQ(pty_->counters().bad_frames, 0u);

    ASSERT_EQ(close(), 0);
    EXPECT_TRUE(pty_->wait_for([&] { return !pty_->connected(); }, 5000)) << "the slave was closed";
}

INSTANTIATE_TEST_SUITE_P(
    Printer, DriverOnPty,
    ::testing::Values(PrinterCase{.name = "LongOn", .long_on = true, .link_resets = 1},
                      PrinterCase{.name = "JustOn", .long_on = false, .link_resets = 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
