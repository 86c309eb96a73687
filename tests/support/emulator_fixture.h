// The link tests' common start: the emulated printer on a loopback port, the registry
// naming it as printer 1, a fresh trace section, the driver attached and printer 1 open;
// and, for most tests, the transaction that the printer's first power-on reset answers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "emulator/emulator.h"
#include "platform/clock.h"
#include "prtlink.h"
#include "prtlink/state/shared.h"
#include "tests/support/driver_env.h"

namespace prt::test {

// One driver instance (a namespace of its own, made with the object) on the emulated
// printer. A table of cases makes one per case; EmulatorTest holds one for a whole test.
// open() may follow close() within the same namespace: the shared state lives on.
class EmulatedPrinter {
  public:
    EmulatedPrinter() = default;
    EmulatedPrinter(const EmulatedPrinter&) = delete;
    EmulatedPrinter& operator=(const EmulatedPrinter&) = delete;
    ~EmulatedPrinter() { close(); }

    // Starts a printer of `cfg`, names it printer 1 in CTS mode `cts_line`, attaches the
    // driver and opens printer 1 into h_.
    ::testing::AssertionResult open(prt::emu::Config cfg = {}, int cts_line = 2) {
        emu_ = std::make_unique<prt::emu::Emulator>(std::move(cfg));
        if (!emu_->start("127.0.0.1", 0)) return ::testing::AssertionFailure() << emu_->error();
        return open_on(emu_->url(), cts_line);
    }

    // The same on a port of the test's own (a pty, a scripted peer) instead of the
    // emulated printer: names `port` printer 1's, attaches and opens printer 1 into h_.
    ::testing::AssertionResult open_on(const std::string& port, int cts_line = 2) {
        env_.configure_printer(1, port, cts_line, 9600, 2, code_page_);
        env_.create_trace(1);
        if (!prtlink::Process_Attach()) return ::testing::AssertionFailure() << "attach";
        attached_ = true;
        const uint16_t r = PrtOpenDeviceX(&h_, 1, 0);
        if (r != 0) return ::testing::AssertionFailure() << "open gave " << r;
        return ::testing::AssertionSuccess();
    }

    // The first transaction of a printer just switched on: its start reports the power-on
    // reset without a device status (1299).
    ::testing::AssertionResult begin_after_power_on(uint32_t mode = 0) {
        const uint16_t r = PrtBeginTransX(h_, mode);
        if (r != PRT_POR_WITHOUT_STATUS) {
            return ::testing::AssertionFailure()
                   << "transaction start gave " << r << ": " << trace();
        }
        return ::testing::AssertionSuccess();
    }

    // Closes printer 1 (its code, 0 when it was not open), detaches the driver and stops
    // the printer; its records stay readable.
    uint16_t close() {
        uint16_t r = 0;
        if (h_ != PRT_INVALID_HANDLE_VALUE) r = PrtCloseDeviceX(h_);
        h_ = PRT_INVALID_HANDLE_VALUE;
        if (attached_) prtlink::Process_Detach();
        attached_ = false;
        if (emu_) emu_->stop();
        return r;
    }

    // The tags of printer 1's records, for failure messages.
    std::string trace() const { return env_.trace_text(1); }
    prtlink::SlotShared& slot() const { return prtlink::S(0); }

    DriverEnv env_;
    std::unique_ptr<prt::emu::Emulator> emu_;
    uint32_t h_ = PRT_INVALID_HANDLE_VALUE;
    int code_page_ = 0;  // printer 1's configured code page (none when 0), set before open()

  private:
    bool attached_ = false;
};

// A test on one emulated printer, run on a clock scaled by `time_scale`: the printer's
// waits pass in a fraction of their time. Tests start it with open() (and, as a rule,
// begin_after_power_on()); the end closes what was opened.
class EmulatorTest : public ::testing::Test, public EmulatedPrinter {
  protected:
    explicit EmulatorTest(double time_scale) : time_scale_(time_scale) {}
    void SetUp() override { prt::plat::set_time_scale(time_scale_); }
    void TearDown() override {
        close();
        prt::plat::set_time_scale(1.0);
    }

  private:
    double time_scale_;
};

}  // namespace prt::test
