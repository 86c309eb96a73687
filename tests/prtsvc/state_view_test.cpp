// The read-only view of the driver's state: a block or counters file of another layout reads
// as absent, a block of this layout is read as the driver left it, and nothing is changed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/names.h"
#include "prtlink/state/shared.h"
#include "prtsvc.h"

namespace {

// Each test gets its own empty state directory and a namespace named after the process id, set
// before any prtsvc call, so the block written here lands where prtsvc_read_printer_state looks
// for it.
class StateView : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/prtsvc-state-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::setenv("PRT_STATE_DIR", dir_.c_str(), 1);
        ::setenv("PRT_NAMESPACE", ("sv" + std::to_string(::getpid())).c_str(), 1);
    }
    void TearDown() override {
        // Only write_block puts a file in the directory, so removing it lets rmdir succeed.
        std::remove(prt::plat::state_path("prtlink").c_str());
        ::rmdir(dir_.c_str());
    }
    void write_block(const prtlink::SharedData& d) {
        const std::string path = prt::plat::state_path("prtlink");
        ASSERT_FALSE(path.empty());
        // The temporary stream is closed at the end of this statement, so the whole block is on
        // disk before the next read.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(&d), sizeof d);
    }
    std::string dir_;
};

TEST_F(StateView, ReadsTheBlockOfItsLayoutOnly) {
    prtsvc_printer_state v{};
    // Printer 0, printer 5 and a null output give -1; with no block file the answer is 0, not an
    // error.
    EXPECT_EQ(prtsvc_read_printer_state(0, &v), -1);
    EXPECT_EQ(prtsvc_read_printer_state(5, &v), -1);
    EXPECT_EQ(prtsvc_read_printer_state(1, nullptr), -1);
    EXPECT_EQ(prtsvc_read_printer_state(1, &v), 0);  // no block: no process has the driver

    // Value-initialised, so every field not set below reads as zero.
    auto d = std::make_unique<prtlink::SharedData>();
    d->header.magic = prtlink::kSharedMagic;
    d->header.version = prtlink::kSharedVersion;
    d->header.size = sizeof(prtlink::SharedData);
    // Slots count from zero: slot 1 is printer 2, which is read below.
    d->slot[1].prt_model = 0x1C;
    d->slot[1].unit_level[0] = 0x30;
    d->slot[1].status_record[0] = 0x0008;
    d->slot[1].prt_por_count = 3;
    write_block(*d);
    ASSERT_EQ(prtsvc_read_printer_state(2, &v), 1);
    EXPECT_EQ(v.model, 0x1C);
    EXPECT_EQ(v.level, 0x30);
    EXPECT_EQ(v.status[0], 0x0008);
    EXPECT_EQ(v.por_count, 3);
    // No field for another user was set, so it stays zero.
    EXPECT_EQ(v.other_user, 0);

    // Another version of the layout: not read at all.
    const struct {
        uint32_t magic, version, size;
    } others[] = {
        {prtlink::kSharedMagic, prtlink::kSharedVersion + 1, sizeof(prtlink::SharedData)},
        {prtlink::kSharedMagic + 1, prtlink::kSharedVersion, sizeof(prtlink::SharedData)},
        {prtlink::kSharedMagic, prtlink::kSharedVersion, sizeof(prtlink::SharedData) - 8},
    };
    for (const auto& o : others) {
        d->header.magic = o.magic;
        d->header.version = o.version;
        d->header.size = o.size;
        write_block(*d);
        // Cleared each time, so a zero model shows that nothing was copied out, rather than a
        // value left from an earlier read.
        v = prtsvc_printer_state{};
        EXPECT_EQ(prtsvc_read_printer_state(2, &v), 0) << o.version;
        EXPECT_EQ(v.model, 0);
    }
}

TEST_F(StateView, NoCountersReadAsNone) {
    prtsvc_printer_counters c{};
    c.por_count = 7;
    // With no counters file the call succeeds and zeroes the output: por_count goes from 7 to 0.
    EXPECT_EQ(prtsvc_read_printer_counters(1, &c), 0);
    EXPECT_EQ(c.por_count, 0u);
    EXPECT_EQ(prtsvc_read_printer_counters(9, &c), -1);
    // Class names exist for 0 to PRTSVC_COMPLETION_CLASSES - 1; one past the end gives null.
    for (int k = 0; k < PRTSVC_COMPLETION_CLASSES; ++k) EXPECT_NE(prtsvc_completion_class_name(k), nullptr);
    EXPECT_EQ(prtsvc_completion_class_name(PRTSVC_COMPLETION_CLASSES), nullptr);
}

}  // namespace
