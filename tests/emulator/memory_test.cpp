// A long run keeps the emulated printer's records within their bounds: the frame log and
// the print log keep their newest part, and the pages waiting for pictures stop the host
// (no room for print data) before they pile up; past the hard limit a page gets no picture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/printer.h"
#include "printer_rig.h"
#include "tests/emulator/render_caches.h"

namespace prt::emu {
namespace {

using test::Bytes;

// Keeps the last answer the printer sent.
class LastAnswer : public Line {
  public:
    void send(std::span<const uint8_t> bytes) override {
        std::lock_guard<std::mutex> lk(mu_);
        last_.assign(bytes.begin(), bytes.end());
    }
    void set_modem(bool, bool) override {}
    void send_break() override {}
    Bytes last() {
        std::lock_guard<std::mutex> lk(mu_);
        return last_;
    }

  private:
    std::mutex mu_;
    Bytes last_;
};

Config long_on() {
    Config cfg;
    cfg.long_on = true;  // no power-on statuses: every poll gets a plain acknowledgement
    return cfg;
}

const Bytes kPoll = build_frame(1, 0xCD, {});

// What a frame record costs as the bound counts it.
size_t cost(const FrameRecord& r) {
    return sizeof(FrameRecord) + r.bytes.size() + r.text.size();
}

TEST(EmuMemory, FrameLogKeepsTheNewestRecordsWithinItsBound) {
    test::Bench b(long_on());
    const auto recorded = [&] { return b.printer.frames_dropped() + b.printer.frames().size(); };
    const uint64_t before = recorded();
    // Two records a poll (the poll and its answer), until the oldest have gone for a while.
    uint64_t polls = 0;
    while (b.printer.frames_dropped() == 0 && polls < 1'000'000) {
        for (int i = 0; i < 1000; ++i) b.printer.on_data(kPoll);
        polls += 1000;
    }
    for (int i = 0; i < 5000; ++i) b.printer.on_data(kPoll);
    polls += 5000;
    ASSERT_GT(b.printer.frames_dropped(), 0u) << "the bound was reached";

    const std::vector<FrameRecord> frames = b.printer.frames();
    EXPECT_EQ(b.printer.frames_dropped() + frames.size(), before + 2 * polls)
        << "every record counted, kept or dropped";
    size_t kept = 0;
    for (const FrameRecord& r : frames) kept += cost(r);
    EXPECT_LE(kept, kKeptFrameBytes);
    EXPECT_GT(kept + cost(frames.front()), kKeptFrameBytes) << "no more dropped than needed";
    EXPECT_TRUE(frames.back().out) << "the newest record, the last answer, is kept";
    EXPECT_EQ(b.printer.counters().polls[1], polls);
}

TEST(EmuMemory, PrintLogKeepsTheLastBytes) {
    test::Bench b(long_on());
    Bytes all;
    const std::string line = "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n";
    Bytes block;
    while (block.size() < 60000) block.insert(block.end(), line.begin(), line.end());
    for (size_t n = 0; all.size() < kKeptPrintBytes * 3 / 2; ++n) {
        // Each block a little different, so that a misplaced tail shows.
        block[0] = static_cast<uint8_t>('A' + n % 26);
        b.print(block);
        all.insert(all.end(), block.begin(), block.end());
    }
    EXPECT_EQ(b.printer.counters().printed, all.size());
    const Bytes log = b.printer.print_log();
    ASSERT_EQ(log.size(), kKeptPrintBytes);
    EXPECT_TRUE(std::equal(log.begin(), log.end(), all.end() - static_cast<ptrdiff_t>(log.size())))
        << "the last bytes taken, in order";
}

// The first picture goes to a FIFO that nobody reads until the end: the writer is held on
// page 1, and the other pages wait.
TEST(EmuMemory, PagesWaitingForPicturesAreBounded) {
    LastAnswer line;
    Printer printer(long_on(), line);
    printer.on_rts(true);  // answers go out at once
    // The host's side of the link: the sequence bit of its data frames, the answer bit of
    // its polls, both taken over from every status as the driver does.
    uint8_t tag = 0, echo = 0;
    const auto print_pages = [&](size_t n) {
        Bytes job;
        for (size_t i = 0; i < n; ++i) job.insert(job.end(), {'p', '\f'});
        for (size_t at = 0; at < job.size(); at += kMaxHostData) {
            const size_t len = std::min(kMaxHostData, job.size() - at);
            tag ^= kCtlSeq;
            const bool last = at + len == job.size();
            printer.on_data(build_frame(1, static_cast<uint8_t>((last ? 0xCE : 0xCF) | tag | echo),
                                        std::span<const uint8_t>(job).subspan(at, len)));
        }
    };
    // Polls (acknowledging a status) until a plain acknowledgement tells the room.
    const auto room = [&] {
        for (int i = 0; i < 4; ++i) {
            printer.on_data(build_frame(1, static_cast<uint8_t>(0xCD | echo), {}));
            const Bytes a = line.last();
            if (a.size() < 9) return false;
            echo = a[6] & kCtlAnswer;
            if ((a[3] | a[4] << 8) <= 4) return (a[6] & kCtlRoom) != 0;
            tag = a[6] & kCtlSeq;
        }
        return false;
    };
    const auto count = [&](const std::string& prefix) {
        size_t n = 0;
        for (const FrameRecord& r : printer.frames()) n += r.text.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    };

    char dir[] = "/tmp/prt-memory-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string first = std::string(dir) + "/page-001.png";
    ASSERT_EQ(mkfifo(first.c_str(), 0600), 0);
    ASSERT_TRUE(printer.write_pages_to(dir));
    EXPECT_TRUE(room());

    // Page 1 holds the writer; pages 2 to 66 make at least 65 wait.
    print_pages(kPicturesWaitingFull + 2);
    EXPECT_FALSE(room()) << "pictures waiting fill the printer";
    // A host that sends all the same: past the hard limit pages get no picture.
    constexpr size_t kPages = kMaxPicturesWaiting + 44;
    print_pages(kPages - (kPicturesWaitingFull + 2));
    EXPECT_EQ(printer.pages_ended(), kPages);
    const size_t dropped = count("page picture dropped: ");
    // Page 1 is drawn or still waits; at most kMaxPicturesWaiting others wait.
    EXPECT_GE(dropped, kPages - 1 - kMaxPicturesWaiting);
    EXPECT_LE(dropped, kPages - kMaxPicturesWaiting);

    // The writer goes on once the FIFO has a reader. The directory goes too, so that the
    // pictures that waited fail at once rather than take seconds to draw.
    const int fd = open(first.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
    for (int i = 0; i < 100 && rmdir(dir) != 0; ++i) {
        for (int k = 1; k <= 3; ++k) {
            char name[32];
            std::snprintf(name, sizeof name, "/page-%03d.png", k);
            unlink((std::string(dir) + name).c_str());
        }
    }
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
    printer.flush_pages();
    const size_t failed = count("page picture not written: ");
    EXPECT_EQ(printer.pages_written().size() + failed + dropped, kPages)
        << "every page that waited had its turn";
    EXPECT_TRUE(room()) << "room again once the pictures are done";
}

// The manual says the bounds the printer keeps (prtsim --help prints them from the
// constants themselves).
TEST(EmuMemory, ManualStatesTheBounds) {
    std::ifstream in(PRT_SOURCE_DIR "/doc/man/prtsim.1");
    ASSERT_TRUE(in) << "doc/man/prtsim.1";
    std::string man((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Line breaks of the source are blanks to a reader.
    std::replace(man.begin(), man.end(), '\n', ' ');
    const auto mib = [](size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; };
    for (const std::string& said : {
             "the last " + mib(kKeptFrameBytes) + " of frame records",
             "the last " + mib(kKeptPrintBytes) + " of print data",
             "the last " + std::to_string(kKeptEvents) + " REMS commands",
             "At most " + std::to_string(kPicturesWaitingFull) + " pages wait",
             "while " + std::to_string(kMaxPicturesWaiting) + " wait",
         }) {
        EXPECT_NE(man.find(said), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace prt::emu
