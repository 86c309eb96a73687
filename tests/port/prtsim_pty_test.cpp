// prtsim --pty: the emulated printer on a pseudo-terminal, reached through the local tty
// backend by the port calls, as the driver reaches a printer on a serial device.
#include <string>
#include <vector>

#include "emulator/frame.h"
#include "platform/port.h"
#include "port_test_util.h"

namespace prt::plat {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads one answer frame: lead-in, length, then as many bytes as the length says.
Bytes read_frame(uint32_t h) {
    Bytes f(5);
    uint32_t got = 0;
    if (!port_read(h, f.data(), 5, &got) || got < 5) return {};
    const size_t length = f[3] | (f[4] << 8);
    f.resize(5 + length);
    got = 0;
    if (!port_read(h, f.data() + 5, static_cast<uint32_t>(length), &got) || got < length) return {};
    return f;
}

TEST(PrtsimPty, ServesThePrinterOnAPseudoTerminal) {
    prt::test::Child sim;
    ASSERT_TRUE(sim.start({PRTSIM_PATH, "--pty", "--long-on"}, {}, /*with_input=*/true));
    std::string line;
    ASSERT_TRUE(sim.read_line(&line));
    ASSERT_EQ(line.rfind("pty /dev/", 0), 0u) << line;
    const std::string path = line.substr(4);

    uint32_t h = kInvalidHandle;
    ASSERT_TRUE(port_open(path, &h)) << path << ": " << last_error();
    EXPECT_FALSE(port_has_modem_lines(h));
    ASSERT_TRUE(port_configure(h, LineSettings{9600, 8, 2}));
    ASSERT_TRUE(port_purge(h));
    ASSERT_TRUE(port_set_dtr(h, true));
    ASSERT_TRUE(port_set_rts(h, true));

    // A link reset makes the printer queue its power-on status; the next poll gets it.
    Bytes out = emu::build_frame(0, 0xCC, {});
    const Bytes poll = emu::build_frame(1, 0xCD, {});
    out.insert(out.end(), poll.begin(), poll.end());
    uint32_t written = 0;
    ASSERT_TRUE(port_write(h, out.data(), static_cast<uint32_t>(out.size()), &written));
    const Bytes answer = read_frame(h);
    ASSERT_GE(answer.size(), 10u) << "no answer on " << path;
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 3), Bytes(emu::kLeadIn, emu::kLeadIn + 3));
    const uint16_t crc = emu::crc16_x25(std::span<const uint8_t>(answer).first(answer.size() - 2));
    EXPECT_EQ(answer[answer.size() - 2] | (answer[answer.size() - 1] << 8), crc);
    EXPECT_EQ(answer[5], 1) << "print unit";
    EXPECT_EQ(answer[7] & 0x80, 0x80) << "power-on status";

    ASSERT_TRUE(sim.write_line("stats"));
    ASSERT_TRUE(sim.read_line(&line));
    EXPECT_NE(line.find("unit1=1 "), std::string::npos) << line;
    EXPECT_NE(line.find("link-resets=1 "), std::string::npos) << line;
    EXPECT_TRUE(port_close(h));
}

TEST(PrtsimPty, RefusesToListenAsWell) {
    prt::test::Child sim;
    ASSERT_TRUE(sim.start({PRTSIM_PATH, "--pty", "--listen", "127.0.0.1:0"}, {}, true));
    EXPECT_EQ(sim.wait_exit(), 2);
}

}  // namespace
}  // namespace prt::plat
