// The clerk of the emulated printer seen through the driver: a sheet arrives some time after
// the printer is left without one, and a form feed ejects it with the write that held it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "platform/clock.h"
#include "prtlink.h"
#include "prtlink/state/shared.h"
#include "tests/emulator/render_caches.h"
#include "tests/support/driver_env.h"

namespace {

using prt::test::DriverEnv;
using Bytes = std::vector<uint8_t>;
constexpr uint32_t kClerkMs = 300;

class ClerkTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (h_ != PRT_INVALID_HANDLE_VALUE) PrtCloseDeviceX(h_);
        prtlink::Process_Detach();
        if (emu_) emu_->stop();
    }
    void start() {
        emu_ = std::make_unique<prt::emu::Emulator>();
        ASSERT_TRUE(emu_->start("127.0.0.1", 0)) << emu_->error();
        env_.configure_printer(1, emu_->url(), 2);
        env_.create_trace(1);
        ASSERT_TRUE(prtlink::Process_Attach());
        ASSERT_EQ(PrtOpenDeviceX(&h_, 1, 0), 0);
        ASSERT_EQ(PrtBeginTransX(h_, 0), PRT_POR_WITHOUT_STATUS);
        ASSERT_EQ(next_exception(0), 0x0080) << "the power-on reset";
    }
    uint16_t write(const Bytes& data) {
        uint16_t len = static_cast<uint16_t>(data.size());
        return PrtWriteDeviceX(h_, 1, data.data(), &len);
    }
    // The next print-unit status within `ms`: its exception word, or -1 without one.
    int next_exception(uint32_t ms) {
        uint16_t rec[3] = {};
        uint16_t len = 6;
        const uint16_t rc = PrtDeviceStatusX(h_, 1, ms, rec, &len);
        return rc == 0 ? rec[0] : -1;
    }

    DriverEnv env_;
    std::unique_ptr<prt::emu::Emulator> emu_;
    uint32_t h_ = PRT_INVALID_HANDLE_VALUE;
};

TEST_F(ClerkTest, FormFeedEjectsTheSheetAndTheClerkBringsTheNext) {
    start();
    char dir[] = "/tmp/prt-clerk-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    emu_->write_pages_to(dir);
    uint64_t t = prt::plat::monotonic_ms();
    emu_->set_clerk(kClerkMs);
    ASSERT_EQ(next_exception(5000), 0x0008) << "the clerk's first sheet";
    EXPECT_GE(prt::plat::monotonic_ms() - t, kClerkMs);

    const struct {
        const char* what;
        Bytes data;
        bool ejects;
    } cases[] = {
        {"a line", Bytes{'a', 'b', '\r', '\n'}, false},
        {"0C inside a bit image", Bytes{0x1B, 'K', 0x02, 0x00, 0x0C, 0x0C, '\r', '\n'}, false},
        {"form feed", Bytes{'P', 'a', 'g', 'e', '\r', '\n', 0x0C}, true},
        {"form feed amid text", Bytes{'x', 0x0C, 'y'}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        t = prt::plat::monotonic_ms();  // the sheet leaves after this
        const uint16_t rc = write(c.data);
        if (!c.ejects) {
            EXPECT_EQ(rc, 0);
            continue;
        }
        ASSERT_EQ(rc, PRT_STATUS_AVAILABLE);
        const int ex = next_exception(0);
        EXPECT_EQ(ex >> 8, 0x40) << "no document";
        ASSERT_EQ(next_exception(5000), 0x0008) << "the next sheet";
        EXPECT_GE(prt::plat::monotonic_ms() - t, kClerkMs);
    }
    EXPECT_EQ(emu_->pending_statuses(), 0u);

    // Each ejection ended a page; so does a removal.
    EXPECT_EQ(emu_->pages().size(), 2u);
    emu_->remove_document();
    const auto pages = emu_->pages();
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].chars.size(), 6u);  // "ab", "Page"
    EXPECT_EQ(pages[0].dots.size(), 4u);
    EXPECT_EQ(pages[1].chars.size(), 1u);  // "x"
    ASSERT_EQ(pages[2].chars.size(), 1u);  // "y"
    EXPECT_EQ(pages[2].chars[0].c, U'y');
    emu_->flush_pages();
    const auto files = emu_->pages_written();
    ASSERT_EQ(files.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const std::string want = std::string(dir) + "/page-00" + std::to_string(i + 1) + ".png";
        EXPECT_EQ(files[i], want);
        EXPECT_EQ(access(want.c_str(), R_OK), 0) << want;
        unlink(want.c_str());
    }
    rmdir(dir);
}

// A job of many short pages with pictures on: one data frame ends a score of pages, and the
// answers must not wait for their pictures. The first picture goes to a FIFO that nobody
// reads until the job is done, so its writing takes as long as the job: drawn on the link
// path, it would hold every answer back until the driver gives up.
TEST_F(ClerkTest, ManyShortPagesWithPicturesDoNotHoldTheLink) {
    start();
    emu_->insert_document();
    ASSERT_EQ(next_exception(5000), 0x0008);
    char dir[] = "/tmp/prt-pages-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string first = std::string(dir) + "/page-001.png";
    ASSERT_EQ(mkfifo(first.c_str(), 0600), 0);
    ASSERT_TRUE(emu_->write_pages_to(dir));

    constexpr size_t kPages = 40;  // two data frames
    Bytes job;
    for (size_t i = 0; i < kPages; ++i) {
        job.insert(job.end(), {'p', 'a', 'g', 'e', ' ', 't', 'e', 'x', 't', '\f'});
    }
    EXPECT_EQ(write(job), 0);

    // Reading the FIFO lets the first picture through (its open waits for a reader).
    std::string png;
    const int fd = open(first.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) png.append(buf, static_cast<size_t>(n));
    close(fd);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(emu_->pages_ended(), kPages);

    emu_->flush_pages();
    const auto files = emu_->pages_written();
    EXPECT_EQ(files.size(), kPages);
    for (const std::string& f : files) {
        if (f != first) {
            EXPECT_EQ(access(f.c_str(), R_OK), 0) << f;
        }
        unlink(f.c_str());
    }
    rmdir(dir);
}

// Without the clerk a form feed leaves the sheet where it is.
TEST_F(ClerkTest, WithoutTheClerkAFormFeedEjectsNothing) {
    start();
    emu_->insert_document();
    ASSERT_EQ(next_exception(5000), 0x0008);
    EXPECT_EQ(write(Bytes{'x', 0x0C}), 0);
    EXPECT_EQ(emu_->pending_statuses(), 0u);
}

}  // namespace
