// The port set-up of an open, as it reaches the printer's end of the line: baud rate and
// stop bits from the configuration, 8 data bits without parity, DTR raised, then RTS by
// the CTS mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "platform/clock.h"
#include "prtlink.h"
#include "prtlink/state/shared.h"
#include "tests/support/driver_env.h"

namespace {

using prt::test::DriverEnv;

// The driver attached in this process; printer 1's handle closed and the driver detached
// when it goes.
struct Attached {
    ~Attached() {
        if (h != PRT_INVALID_HANDLE_VALUE) PrtCloseDeviceX(h);
        if (attached) prtlink::Process_Detach();
    }
    uint32_t h = PRT_INVALID_HANDLE_VALUE;
    bool attached = false;
};

// Position of the first event that starts with `prefix`, or the end.
size_t first_event(const std::vector<std::string>& events, const std::string& prefix) {
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].rfind(prefix, 0) == 0) return i;
    }
    return events.size();
}

class LineSetup : public ::testing::Test {
  protected:
    void SetUp() override { prt::plat::set_time_scale(0.2); }
    void TearDown() override { prt::plat::set_time_scale(1.0); }
};

TEST_F(LineSetup, OpenSetsTheLineByTheConfiguration) {
    struct Case {
        const char* name;
        int cts_line;
        uint32_t baud;       // registry
        uint32_t stop_bits;  // registry
        bool by_parameters;  // PrtOpenDeviceParmsX with the values below instead
        uint32_t param_baud;
        uint32_t param_stop_bits;
    };
    // Every case differs from the line's starting 9600 baud and 1 stop bit somewhere, so
    // each has a setting to show.
    const Case cases[] = {
        {.name = "Mode1TwoStopBits",
         .cts_line = 1,
         .baud = 9600,
         .stop_bits = 2,
         .by_parameters = false,
         .param_baud = 0,
         .param_stop_bits = 0},
        {.name = "Mode2OneStopBit",
         .cts_line = 2,
         .baud = 19200,
         .stop_bits = 1,
         .by_parameters = false,
         .param_baud = 0,
         .param_stop_bits = 0},
        {.name = "Mode1Slow",
         .cts_line = 1,
         .baud = 1200,
         .stop_bits = 1,
         .by_parameters = false,
         .param_baud = 0,
         .param_stop_bits = 0},
        {.name = "Mode2",
         .cts_line = 2,
         .baud = 4800,
         .stop_bits = 2,
         .by_parameters = false,
         .param_baud = 0,
         .param_stop_bits = 0},
        {.name = "ParametersOverTheRegistry",
         .cts_line = 1,
         .baud = 9600,
         .stop_bits = 2,
         .by_parameters = true,
         .param_baud = 2400,
         .param_stop_bits = 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverEnv env;
        prt::emu::Config cfg;
        cfg.long_on = true;
        prt::emu::Emulator emu(cfg);
        ASSERT_TRUE(emu.start("127.0.0.1", 0)) << emu.error();
        env.configure_printer(1, emu.url(), c.cts_line, static_cast<int>(c.baud),
                              static_cast<int>(c.stop_bits));
        env.create_trace(1);
        Attached driver;
        driver.attached = prtlink::Process_Attach();
        ASSERT_TRUE(driver.attached);
        if (c.by_parameters) {
            ASSERT_EQ(PrtOpenDeviceParmsX(&driver.h, 1, 0, 1, c.param_baud, c.param_stop_bits, 0),
                      0);
        } else {
            ASSERT_EQ(PrtOpenDeviceX(&driver.h, 1, 0), 0);
        }
        const uint32_t baud = c.by_parameters ? c.param_baud : c.baud;
        const uint32_t stop_bits = c.by_parameters ? c.param_stop_bits : c.stop_bits;
        const bool rts = c.cts_line == 2;
        // The line commands travel behind the open's return; wait for both lines' commands.
        ASSERT_TRUE(emu.wait_for(
            [&] {
                const prt::emu::HostLine l = emu.host_line();
                return l.dtr_commands >= 1 && l.rts_commands >= 1;
            },
            5000));
        const prt::emu::HostLine line = emu.host_line();
        EXPECT_EQ(line.baud, baud);
        EXPECT_EQ(line.stop_bits, stop_bits);
        EXPECT_EQ(line.data_bits, 8);
        EXPECT_EQ(line.parity, 1) << "none";
        EXPECT_GE(line.settings_changes, 1u);
        EXPECT_TRUE(line.dtr);
        EXPECT_EQ(line.rts, rts);
        EXPECT_EQ(line.dtr_commands, 1u);
        EXPECT_EQ(line.rts_commands, 1u) << "RTS is driven even where it is already off";
        // Order: line settings, then DTR on, then RTS.
        const auto& ev = line.events;
        const size_t dtr = first_event(ev, "dtr");
        const size_t rts_at = first_event(ev, "rts");
        ASSERT_LT(rts_at, ev.size());
        EXPECT_EQ(ev[dtr], "dtr on");
        EXPECT_EQ(ev[rts_at], rts ? "rts on" : "rts off");
        EXPECT_LT(dtr, rts_at) << "DTR first";
        // The settings that differ from the line's start show as changes, before the lines.
        if (baud != 9600) {
            EXPECT_LT(first_event(ev, "baud " + std::to_string(baud)), dtr);
        }
        if (stop_bits != 1) {
            EXPECT_LT(first_event(ev, "stop 2"), dtr);
        }
        // The printer's own view of it, as prtsim reports it.
        const std::string summary = emu.command("line");
        const std::string want = "baud=" + std::to_string(baud) +
                                 " data=8 parity=none stop=" + std::to_string(stop_bits) +
                                 " dtr=on rts=" + (rts ? "on" : "off");
        EXPECT_EQ(summary.rfind(want, 0), 0u) << summary;
    }
}

}  // namespace
