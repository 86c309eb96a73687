// A sheet already in the printer when the program starts: the printer reports the sheet
// right after its power-on status. The transaction starts, the stripe is read and a line
// printed, on the emulated printer and on a peer scripted from the protocol alone. Every
// status is acknowledged by a poll before anything else goes to the printer, also when the
// power-on status calls for the code page and fonts to be sent again.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "emulator/emulator.h"
#include "platform/clock.h"
#include "prtlink.h"
#include "prtlink/state/shared.h"
#include "tests/support/driver_env.h"
#include "tests/support/emulator_fixture.h"
#include "tests/support/peer_fixture.h"

namespace {

std::string frames_text(const prt::emu::Emulator& emu) {
    std::string out;
    for (const auto& f : emu.frames()) out += (f.out ? " <- " : " -> ") + f.text + "\n";
    return out;
}

// The code-page and font files of the installation beside the registry.
void copy_data_files(const prt::test::DriverEnv& env) {
    for (const char* name : {"FIOPRT.DCP", "P7325-3.PCH", "R7325-3.PCH"}) {
        std::ifstream in(std::string(PRT_SOURCE_DIR) + "/data/" + name, std::ios::binary);
        std::ofstream out(env.dir() + "/cfg/" + name, std::ios::binary);
        out << in.rdbuf();
    }
}

// Fetches what the start's code says is stored: the print unit's record (its exception
// word), and the REMS unit's.
uint16_t collect(uint32_t h) {
    uint16_t rec[3] = {};
    uint16_t len = 6;
    EXPECT_EQ(PrtDeviceStatusX(h, 1, 0, rec, &len), 0);
    const uint16_t exception = rec[0];
    len = 6;
    EXPECT_EQ(PrtDeviceStatusX(h, 2, 0, rec, &len), 0);
    return exception;
}

// Sheet in, open, begin, read the stripe, print: on a printer switched off and on with the
// sheet inserted before the program's first call, with and without a code page that the
// power-on reset makes the driver send again (with its fonts).
class SheetInTest : public ::testing::Test {
  protected:
    void SetUp() override { prt::plat::set_time_scale(0.2); }
    void TearDown() override { prt::plat::set_time_scale(1.0); }
};

TEST_F(SheetInTest, EmulatedPrinterStartsReadsAndPrints) {
    for (int cp : {0, 850}) {
        SCOPED_TRACE("code page " + std::to_string(cp));
        prt::test::EmulatedPrinter printer;
        printer.code_page_ = cp;
        copy_data_files(printer.env_);
        ASSERT_TRUE(printer.open());
        prt::emu::Emulator& emu = *printer.emu_;
        const prt::test::DriverEnv& env = printer.env_;
        uint32_t& h = printer.h_;
        emu.set_stripe({'4', '7', '1', '1'});
        ASSERT_TRUE(printer.begin_after_power_on());
        collect(h);
        ASSERT_EQ(PrtEndTransX(h), 0);
        ASSERT_EQ(PrtCloseDeviceX(std::exchange(h, PRT_INVALID_HANDLE_VALUE)), 0);

        emu.power_off();
        emu.power_on();
        emu.insert_document();  // queued behind the power-on statuses
        printer.env_.create_trace(1);
        const size_t seen = emu.frames().size();
        ASSERT_EQ(PrtOpenDeviceX(&h, 1, 0), 0);
        const uint16_t begin = PrtBeginTransX(h, 0);
        EXPECT_TRUE(begin == PRT_DEVICE_EXCEPTION || begin == PRT_POR_WITHOUT_STATUS)
            << begin << "\n"
            << env.trace_text(1) << frames_text(emu);
        EXPECT_EQ(collect(h) & 0x0080, 0x0080) << "the power-on reset";
        uint8_t buf[64] = {};
        uint16_t len = sizeof buf;
        EXPECT_EQ(PrtReadDeviceX(h, 2, buf, &len), 0) << env.trace_text(1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "4711");
        const uint8_t text[] = "passbook line\r\n";
        len = sizeof text - 1;
        EXPECT_EQ(PrtWriteDeviceX(h, 1, text, &len), 0) << env.trace_text(1);
        EXPECT_EQ(PrtEndTransX(h), 0);
        EXPECT_EQ(PrtCloseDeviceX(std::exchange(h, PRT_INVALID_HANDLE_VALUE)), 0);
        EXPECT_EQ(env.count_tag(1, "doublestatus"), 0u) << env.trace_text(1);

        // On the wire: a status answer is followed by the host's poll, never by a frame of
        // data that would acknowledge it first.
        const auto frames = emu.frames();
        for (size_t i = seen; i + 1 < frames.size(); ++i) {
            if (!frames[i].out || frames[i].text.rfind("status", 0) != 0) continue;
            size_t next = i + 1;
            while (next < frames.size() && (frames[next].out || frames[next].bytes.empty())) ++next;
            if (next == frames.size()) break;
            EXPECT_EQ(frames[next].text.rfind("poll", 0), 0u) << "after " << frames[i].text << ":\n"
                                                              << frames_text(emu);
        }
    }
}

using prt::test::ScriptedPeer;
using SheetInPeerTest = prt::test::PeerTest;

// The same road on a peer that knows only the protocol: the power-on status of each unit,
// then the sheet, one status a poll, each acknowledged by the next poll.
TEST_F(SheetInPeerTest, ScriptedPeerStartsReadsAndPrints) {
    identify(0x1C);
    prtlink::S(0).prt_por_mark = 0;
    peer_.complete_data_frames(true);
    // Switched off and on with the sheet in.
    peer_.push(ScriptedPeer::status_frame(1, {0x80, 0x00, 0x1C, 0x00, 0x30}));
    peer_.push(ScriptedPeer::status_frame(2, {0, 0, 0x80, 0, 0, 0, 0x30, 0}));
    peer_.push(ScriptedPeer::status_frame(1, {0x08, 0, 0, 0, 0}));
    EXPECT_EQ(PrtBeginTransX(h_, 0), PRT_DEVICE_EXCEPTION) << env_.trace_text(1);
    EXPECT_EQ(collect(h_), 0x0088);
    uint8_t buf[64] = {};
    uint16_t len = sizeof buf;
    EXPECT_EQ(PrtReadDeviceX(h_, 2, buf, &len), 0) << env_.trace_text(1);
    const uint8_t text[] = "passbook line\r\n";
    len = sizeof text - 1;
    EXPECT_EQ(PrtWriteDeviceX(h_, 1, text, &len), 0) << env_.trace_text(1);
    EXPECT_EQ(PrtEndTransX(h_), 0);
    EXPECT_EQ(env_.count_tag(1, "doublestatus"), 0u);
}

}  // namespace
