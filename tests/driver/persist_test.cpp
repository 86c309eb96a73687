// The driver's state outlives its processes: a process that comes after others have gone
// finds the printer as they left it, so its first transaction needs no break, no link reset
// and no downloads; what a process that died left behind is repaired, and a printer it had
// open is met afresh; the trace keeps the records of every run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "platform/names.h"
#include "prtlink.h"
#include "prtlink/state/shared.h"
#include "tests/support/driver_env.h"

namespace {

using prt::test::DriverChild;
using prt::test::reply_code;
using prt::test::reply_handle;

class PersistTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("PRT_TEST_TIME_SCALE", "0.2", 1);
        cfg.long_on = true;  // on long before the driver first meets it
        emu = std::make_unique<prt::emu::Emulator>(cfg);
        ASSERT_TRUE(emu->start("127.0.0.1", 0)) << emu->error();
        env.configure_printer(1, emu->url(), 2);
        env.create_trace(1);
        // The code-page and font files, where the driver finds them.
        namespace fs = std::filesystem;
        for (const auto& f : fs::directory_iterator(PRT_DATA_DIR)) {
            fs::copy_file(f.path(), fs::path(env.dir()) / "cfg" / f.path().filename());
        }
    }
    void TearDown() override { ::unsetenv("PRT_TEST_TIME_SCALE"); }

    // One run of a fresh process: open, begin, a write, end, close. The begin's code.
    int one_shot() {
        DriverChild child;
        const std::string opened = child.call("open 1 3000");
        EXPECT_EQ(reply_code(opened), 0) << opened << "\n" << env.trace_text(1);
        const std::string h = reply_handle(opened);
        const int begin = reply_code(child.call("begin " + h + " 0"));
        EXPECT_EQ(reply_code(child.call("write " + h + " 20")), 0) << env.trace_text(1);
        EXPECT_EQ(reply_code(child.call("end " + h)), 0);
        EXPECT_EQ(reply_code(child.call("close " + h)), 0);
        return begin;
    }

    prt::test::DriverEnv env;
    prt::emu::Config cfg;
    std::unique_ptr<prt::emu::Emulator> emu;
};

struct Between {
    const char* name;
    // What happens after a first run has met the printer, before the process under test.
    std::function<void(PersistTest&, prt::emu::Emulator&)> act;
    int begin;     // the next process's first transaction start
    bool reset;    // it resets the link (a break and a link-reset frame)
    bool restore;  // it sends the printer its fonts and the REMS attributes again
};

void PrintTo(const Between& b, std::ostream* os) { *os << b.name; }

class BetweenRuns : public PersistTest, public ::testing::WithParamInterface<Between> {};

// A process killed at a stopping point of the driver, holding the printer open.
void killed_at(PersistTest&, const char* point, std::vector<std::string> calls) {
    DriverChild victim(point);
    std::string handle, last;
    for (std::string call : calls) {
        const size_t at = call.find('H');
        if (at != std::string::npos) call.replace(at, 1, handle);
        last = victim.call(call);
        if (last == "stopped") break;
        if (handle.empty()) handle = reply_handle(last);
    }
    ASSERT_EQ(last, "stopped") << "never reached " << point;
    victim.kill_hard();
}

TEST_P(BetweenRuns, TheNextProcessFindsThePrinterAsLeft) {
    ASSERT_EQ(one_shot(), PRT_POR_WITHOUT_STATUS) << "first contact since boot\n"
                                                  << env.trace_text(1);
    const size_t fonts = emu->fonts(1).size();
    ASSERT_GT(fonts, 0u) << "the first contact loads the fonts";
    GetParam().act(*this, *emu);
    const prt::emu::Counters before = emu->counters();

    EXPECT_EQ(one_shot(), GetParam().begin) << env.trace_text(1);
    const prt::emu::Counters after = emu->counters();
    EXPECT_EQ(after.link_resets > before.link_resets, GetParam().reset) << env.trace_text(1);
    EXPECT_EQ(after.breaks_received > before.breaks_received, GetParam().reset);
    const uint32_t data = after.data_taken - before.data_taken;
    EXPECT_EQ(emu->fonts(1).size(), fonts) << "the fonts are in place";
    EXPECT_EQ(env.count_tag(1, "Link in doubt"), GetParam().reset ? 1u : 0u) << env.trace_text(1);

    // Whatever the previous one left, the state is sound again for the one after, and its
    // run is the measure of a run that restores nothing.
    const prt::emu::Counters settled = emu->counters();
    EXPECT_EQ(one_shot(), 0) << env.trace_text(1);
    EXPECT_EQ(emu->counters().link_resets, settled.link_resets);
    const uint32_t plain = emu->counters().data_taken - settled.data_taken;
    if (GetParam().restore) {
        EXPECT_GT(data, plain + 1) << env.trace_text(1);
    } else {
        EXPECT_EQ(data, plain) << env.trace_text(1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BetweenRuns,
    ::testing::Values(
        Between{"nothing", [](PersistTest&, prt::emu::Emulator&) {}, 0, false, false},
        // A process that ends without closing leaves its handles as its closes would have.
        Between{"exit_without_close",
                [](PersistTest&, prt::emu::Emulator&) {
                    DriverChild child;
                    const std::string h = reply_handle(child.call("open 1 3000"));
                    EXPECT_EQ(reply_code(child.call("begin " + h + " 0")), 0);
                },
                0, false, false},
        // Switched off and on while no process ran: its power-on status at the next poll.
        Between{"power_cycle",
                [](PersistTest&, prt::emu::Emulator& e) {
                    e.power_off();
                    e.power_on();
                },
                PRT_POR_WITHOUT_STATUS, false, true},
        // Killed between a data frame and its check value: the sequence bit is unknown.
        Between{"killed_mid_frame",
                [](PersistTest& t, prt::emu::Emulator&) {
                    killed_at(t, "data-frame", {"open 1 0", "begin H 0", "write H 600"});
                },
                PRT_POR_WITHOUT_STATUS, true, true},
        // Killed holding the transaction, between two exchanges.
        Between{"killed_in_transaction",
                [](PersistTest&, prt::emu::Emulator&) {
                    DriverChild child;
                    const std::string h = reply_handle(child.call("open 1 3000"));
                    EXPECT_EQ(reply_code(child.call("begin " + h + " 0")), 0);
                    child.kill_hard();
                },
                PRT_POR_WITHOUT_STATUS, true, true}),
    [](const ::testing::TestParamInfo<Between>& p) { return std::string(p.param.name); });

// The printer's port now leads to another printer (the registry changed between runs): what
// the slot knew of the first one's link is not trusted for the second.
TEST_F(PersistTest, APortThatLeadsElsewhereIsMetAfresh) {
    ASSERT_EQ(one_shot(), PRT_POR_WITHOUT_STATUS);
    prt::emu::Emulator other(cfg);
    ASSERT_TRUE(other.start("127.0.0.1", 0)) << other.error();
    env.configure_printer(1, other.url(), 2);
    EXPECT_EQ(one_shot(), PRT_POR_WITHOUT_STATUS) << env.trace_text(1);
    EXPECT_EQ(other.counters().link_resets, 1u);
    const auto doubt = env.find_tag(1, "Link in doubt");
    ASSERT_TRUE(doubt) << env.trace_text(1);
    EXPECT_EQ(doubt->value(), 0u);
    EXPECT_EQ(one_shot(), 0) << env.trace_text(1);
}

// The records of three one-shot runs stay in the trace, oldest first.
TEST_F(PersistTest, TheTraceKeepsTheRecordsOfEveryRun) {
    for (int i = 0; i < 3; ++i) one_shot();
    EXPECT_EQ(env.count_tag(1, "PrtOpenDevice"), 3u) << env.trace_text(1);
    EXPECT_EQ(env.count_tag(1, "PrtCloseDevice"), 3u);
    // The viewer's create starts the log afresh.
    env.create_trace(1);
    one_shot();
    EXPECT_EQ(env.count_tag(1, "PrtOpenDevice"), 1u) << env.trace_text(1);
}

// The block left by processes that have gone is judged before it is taken over: one of
// another boot or with values no operation leaves is made afresh.
struct Judged {
    const char* name;
    std::function<void(int fd)> spoil;
    bool kept;
};

void PrintTo(const Judged& j, std::ostream* os) { *os << j.name; }

class LeftBlock : public ::testing::TestWithParam<Judged> {};

TEST_P(LeftBlock, IsTakenOverOnlyWhenSound) {
    prt::test::DriverEnv env;
    ASSERT_TRUE(prtlink::Process_Attach());
    prtlink::S(2).prt_por_count = 7;
    prtlink::S(2).cur_code_page = 850;
    prtlink::Process_Detach();
    const int fd = ::open(prt::plat::state_path("prtlink").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    GetParam().spoil(fd);
    ::close(fd);
    ASSERT_TRUE(prtlink::Process_Attach());
    EXPECT_EQ(prtlink::S(2).prt_por_count, GetParam().kept ? 7 : 0);
    EXPECT_EQ(prtlink::S(2).cur_code_page, GetParam().kept ? 850 : 0);
    EXPECT_EQ(prtlink::S(2).slot_state, prtlink::kSlotClosed);
    prtlink::Process_Detach();
}

template <typename T>
void put_at(int fd, size_t offset, T v) {
    ASSERT_EQ(::pwrite(fd, &v, sizeof v, static_cast<off_t>(offset)),
              static_cast<ssize_t>(sizeof v));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftBlock,
    ::testing::Values(
        Judged{"as_left", [](int) {}, true},
        Judged{"another_boot",
               [](int fd) { put_at(fd, offsetof(prtlink::SharedData, boot_id), 'X'); }, false},
        Judged{"open_count_beyond_the_row",
               [](int fd) {
                   put_at(fd,
                          offsetof(prtlink::SharedData, slot) + sizeof(prtlink::SlotShared) +
                              offsetof(prtlink::SlotShared, open_count),
                          uint16_t{40});
               },
               false},
        Judged{"unknown_slot_state",
               [](int fd) {
                   put_at(fd,
                          offsetof(prtlink::SharedData, slot) +
                              offsetof(prtlink::SlotShared, slot_state),
                          uint16_t{9});
               },
               false},
        Judged{"another_layout",
               [](int fd) { put_at(fd, offsetof(prt::plat::SharedHeader, version), 99u); }, false},
        // A process that died with printer 3 open: its entry goes, and so does what the
        // slot knew of the printer's link.
        Judged{"left_open_by_a_dead_process",
               [](int fd) {
                   const size_t s3 = offsetof(prtlink::SharedData, slot) +
                                     2 * sizeof(prtlink::SlotShared);
                   put_at(fd, s3 + offsetof(prtlink::SlotShared, open_table),
                          prtlink::OpenEntry{999999, 5, 1});
                   put_at(fd, s3 + offsetof(prtlink::SlotShared, open_count), uint16_t{1});
                   put_at(fd, s3 + offsetof(prtlink::SlotShared, slot_state), prtlink::kSlotOpen);
               },
               false}),
    [](const ::testing::TestParamInfo<Judged>& p) { return std::string(p.param.name); });

}  // namespace
