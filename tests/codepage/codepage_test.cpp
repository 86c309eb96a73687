// Code pages and fonts against the emulated printer, with code-page (DCP) and font (PCH)
// files that each test writes into a configuration directory of its own: the select
// commands, the download from the file, the restore after a power-on reset with its font
// reload, and malformed files.
#include "prtlink/codepage/codepage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "prtlink.h"
#include "prtlink/codepage/font.h"
#include "prtlink/state/shared.h"
#include "tests/support/emulator_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, size_t at, uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// A DCP file: a 16-byte head, the first entry's offset, then the entries (next, page,
// length, data offset) and their data; the last entry of the chain is a sentinel.
Bytes dcp(const std::vector<std::pair<uint16_t, Bytes>>& pages) {
    Bytes f(18, 0);
    put16(f, 16, 18);
    const size_t entries = pages.size() + 1;
    size_t data_at = 18 + 8 * entries;
    for (size_t i = 0; i < entries; ++i) {
        const size_t e = 18 + 8 * i;
        const bool last = i == pages.size();
        put16(f, e, last ? 0 : static_cast<uint16_t>(e + 8));
        put16(f, e + 2, last ? 0xFFFF : pages[i].first);
        put16(f, e + 4, last ? 0 : static_cast<uint16_t>(pages[i].second.size()));
        put16(f, e + 6, last ? 0 : static_cast<uint16_t>(data_at));
        if (!last) data_at += pages[i].second.size();
    }
    for (const auto& p : pages) f.insert(f.end(), p.second.begin(), p.second.end());
    return f;
}

// Command data of a page for a short-select printer: ESC I n, then a body.
Bytes short_data(uint8_t marker, size_t body = 20) {
    Bytes d(3 + body, marker);
    d[0] = 0x1B;
    d[1] = 'I';
    d[2] = 0x04;
    return d;
}
// For a long-select printer: the 18-byte long select, then a body of 40 more bytes.
Bytes long_data(uint16_t page, uint8_t marker) {
    const std::array<uint8_t, 18> select{0x1B,
                                         '6',
                                         0x1B,
                                         'I',
                                         0x00,
                                         0x1B,
                                         '[',
                                         'I',
                                         0x08,
                                         0x00,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         static_cast<uint8_t>(page >> 8),
                                         static_cast<uint8_t>(page)};
    Bytes d(58, marker);
    std::copy(select.begin(), select.end(), d.begin());
    return d;
}

// A font record: 3 lead bytes, the length, then data whose byte 2 is the level.
Bytes font_record(uint8_t level, uint8_t marker, size_t length = 8) {
    Bytes r{0x1B, '[', 'F', static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    for (size_t i = 0; i < length; ++i) r.push_back(i == 2 ? level : marker);
    return r;
}

// In real time: these exchanges wait for nothing, and on a scaled clock the answer
// time-out is short enough for a loaded machine to miss, which resets the link.
class CodePageTest : public prt::test::EmulatorTest {
  protected:
    CodePageTest() : EmulatorTest(1.0) {}
    void file(const std::string& name, const Bytes& bytes) {
        std::ofstream(env_.dir() + "/cfg/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    }
    // The printer on loopback, printer 1 open and in a transaction; the print log and trace
    // start empty after the start.
    void start(uint8_t model, uint8_t level) {
        prt::emu::Config cfg;
        cfg.model = model;
        cfg.level = level;
        cfg.rems = model == 0x1C || model == 0xD0;
        ASSERT_TRUE(open(cfg));
        const uint16_t begin = PrtBeginTransX(h_, 0);
        ASSERT_TRUE(begin == PRT_POR_WITHOUT_STATUS || begin == 0) << begin << " " << trace();
        printed_ = emu_->print_log().size();
        env_.create_trace(1);
    }
    // What the print unit took since the last call.
    Bytes taken() {
        const Bytes log = emu_->print_log();
        Bytes out(log.begin() + static_cast<long>(printed_), log.end());
        printed_ = log.size();
        return out;
    }
    std::pair<uint16_t, uint16_t> current() {
        uint16_t cp[2] = {0xEEEE, 0xEEEE};
        EXPECT_EQ(PrtGetCPX(h_, cp), 0);
        return {cp[0], cp[1]};
    }
    // Hands out what the driver has stored of both units, so that the next status call
    // polls the printer.
    void collect() {
        uint16_t rec[3], len = 6;
        while (slot().prt_por_mark != 0) ASSERT_EQ(PrtDeviceStatusX(h_, 1, 0, rec, &(len = 6)), 0);
        while (slot().rems_por_mark != 0) ASSERT_EQ(PrtDeviceStatusX(h_, 2, 0, rec, &(len = 6)), 0);
    }
    size_t printed_ = 0;
};

// Changing only the mode of the selected page: a select command, or nothing at all.
TEST_F(CodePageTest, ModeChangesUseTheSelectCommands) {
    const struct {
        const char* what;
        uint8_t model, level;
        uint16_t page, mode_before;  // selected before
        uint16_t page_arg, mode_arg;
        uint16_t code;
        Bytes sent;
        uint16_t mode_after;
    } cases[] = {
        {.what = "same page and mode",
         .model = 0x1C,
         .level = 0x30,
         .page = 437,
         .mode_before = 1,
         .page_arg = 437,
         .mode_arg = 1,
         .code = 0,
         .sent = {},
         .mode_after = 1},
        {.what = "short select, mode 2",
         .model = 0x1C,
         .level = 0x30,
         .page = 437,
         .mode_before = 1,
         .page_arg = 437,
         .mode_arg = 2,
         .code = 0,
         .sent = {0x1B, 'I', 0x06},
         .mode_after = 2},
        {.what = "short select, mode 1",
         .model = 0x1C,
         .level = 0x30,
         .page = 437,
         .mode_before = 2,
         .page_arg = 437,
         .mode_arg = 1,
         .code = 0,
         .sent = {0x1B, 'I', 0x04},
         .mode_after = 1},
        {.what = "short select of the default",
         .model = 0x1C,
         .level = 0x30,
         .page = 0,
         .mode_before = 2,
         .page_arg = 0,
         .mode_arg = 0,
         .code = 0,
         .sent = {0x1B, 'I', 0x00},
         .mode_after = 1},
        {.what = "short, level B, resident",
         .model = 0x1C,
         .level = 0x3D,
         .page = 850,
         .mode_before = 1,
         .page_arg = 850,
         .mode_arg = 2,
         .code = 0,
         .sent = {0x1B, 'I', 0x02},
         .mode_after = 2},
        {.what = "long select",
         .model = 0xD0,
         .level = 0x30,
         .page = 850,
         .mode_before = 2,
         .page_arg = 850,
         .mode_arg = 1,
         .code = 0,
         .sent = {0x1B, '6', 0x1B, 'I', 0x00, 0x1B, '[', 'I', 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0x03,
                  0x52},
         .mode_after = 1},
        {.what = "long select, mode 5",
         .model = 0xD0,
         .level = 0x30,
         .page = 850,
         .mode_before = 1,
         .page_arg = 850,
         .mode_arg = 5,
         .code = 0,
         .sent = {0x1B, '6', 0x1B, 'I', 12, 0x1B, '[', 'I', 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0x03,
                  0x52},
         .mode_after = 5},
        {.what = "long select of the default",
         .model = 0xD0,
         .level = 0x30,
         .page = 0,
         .mode_before = 2,
         .page_arg = 0,
         .mode_arg = 1,
         .code = 0,
         .sent = {0x1B, 'I', 0x00, 0x1B, '[', 'I', 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0x01, 0xB5},
         .mode_after = 1},
        {.what = "mode 0 with a page",
         .model = 0x1C,
         .level = 0x30,
         .page = 437,
         .mode_before = 1,
         .page_arg = 437,
         .mode_arg = 0,
         .code = PRT_INVALID_PARAMETERS,
         .sent = {},
         .mode_after = 1},
        {.what = "mode 3 on a short-select printer",
         .model = 0x1C,
         .level = 0x30,
         .page = 437,
         .mode_before = 1,
         .page_arg = 437,
         .mode_arg = 3,
         .code = PRT_INVALID_PARAMETERS,
         .sent = {},
         .mode_after = 1},
        {.what = "mode 9",
         .model = 0xD0,
         .level = 0x30,
         .page = 850,
         .mode_before = 1,
         .page_arg = 850,
         .mode_arg = 9,
         .code = PRT_INVALID_PARAMETERS,
         .sent = {},
         .mode_after = 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.model, c.level);
        slot().cur_code_page = c.page;
        slot().cp_state = c.mode_before;
        EXPECT_EQ(PrtSetCPX(h_, c.page_arg, c.mode_arg), c.code) << trace();
        EXPECT_EQ(taken(), c.sent);
        EXPECT_EQ(current(), std::make_pair(c.page, c.mode_after));
        EXPECT_EQ(env_.count_tag(1, "PrtSetCP"), 1u);
        close();
    }
}

// A new page comes from the printer's DCP file, its command data sent with the mode in it.
TEST_F(CodePageTest, NewPagesAreDownloadedFromTheFile) {
    file("fioprt.dcp", dcp({{850, short_data(0x50)}, {1250, short_data(0x12)}}));
    file(
        "7395S.DCP",
        dcp({{0, long_data(0, 0x30)}, {850, long_data(850, 0x50)}, {1250, long_data(1250, 0x12)}}));
    start(0x1C, 0x30);  // a short-select printer: FIOPRT.DCP, found whatever its case

    ASSERT_EQ(PrtSetCPX(h_, 1250, 2), 0) << trace();
    Bytes want = short_data(0x12);
    want[2] = 0x06;  // the mode bit set
    EXPECT_EQ(taken(), want);
    EXPECT_EQ(current(), std::make_pair(uint16_t{1250}, uint16_t{2}));
    ASSERT_EQ(PrtSetCPX(h_, 850, 1), 0) << trace();
    want = short_data(0x50);
    EXPECT_EQ(taken(), want);
    EXPECT_EQ(slot().cp_check, 0);
    // A page that is only in the chain's last entry, or not at all: 476, nothing sent.
    EXPECT_EQ(PrtSetCPX(h_, 0xFFFF, 1), PRT_CP_NOT_SUPPORTED);
    EXPECT_EQ(PrtSetCPX(h_, 852, 1), PRT_CP_NOT_SUPPORTED);
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(current(), std::make_pair(uint16_t{850}, uint16_t{1}));
    close();

    // A long-select printer: a resident page sends only the 18-byte select of its entry; a
    // page it lacks its whole definition; the default page its whole entry, with the mode
    // code in byte 4 and, for an even mode, 6 in byte 40.
    start(0xD0, 0x30);
    ASSERT_EQ(PrtSetCPX(h_, 850, 1), 0) << trace();
    want = long_data(850, 0x50);
    want.resize(18);
    EXPECT_EQ(taken(), want);
    EXPECT_EQ(PrtSetCPX(h_, 1250, 4), PRT_INVALID_PARAMETERS) << "a page it lacks: modes 1 and 2";
    ASSERT_EQ(PrtSetCPX(h_, 1250, 2), 0) << trace();
    EXPECT_EQ(taken(), long_data(1250, 0x12));
    ASSERT_EQ(PrtSetCPX(h_, 0, 4), 0) << trace();
    want = long_data(0, 0x30);
    want[4] = 10;
    want[40] = 6;
    EXPECT_EQ(taken(), want);
    EXPECT_EQ(current(), std::make_pair(uint16_t{0}, uint16_t{4}));
}

// A code page set while a background print runs waits for it: the line carries one
// exchange at a time.
TEST_F(CodePageTest, CodePageWaitsForARunningBackgroundPrint) {
    file("FIOPRT.DCP", dcp({{850, short_data(0x50)}}));
    start(0x1C, 0x30);
    ASSERT_EQ(PrtEndTransX(h_), 0);
    ASSERT_EQ(PrtBeginTransX(h_, 1), 0) << trace();
    taken();
    const uint32_t resets = emu_->counters().link_resets;
    const Bytes text(1500, 't');
    for (uint16_t mode : {1, 2}) {
        uint16_t len = static_cast<uint16_t>(text.size());
        ASSERT_EQ(PrtWriteDeviceX(h_, 1, text.data(), &len), 0);
        EXPECT_EQ(PrtSetCPX(h_, 850, mode), 0) << trace();
        ASSERT_EQ(prtlink::L(0).thread_idle_event.wait(prt::plat::kInfinite),
                  prt::plat::kWaitObject0);
        // Whichever got the line first, each went out whole.
        const Bytes cp = mode == 1 ? short_data(0x50) : Bytes{0x1B, 'I', 0x06};
        Bytes text_first = text, cp_first = cp;
        text_first.insert(text_first.end(), cp.begin(), cp.end());
        cp_first.insert(cp_first.end(), text.begin(), text.end());
        const Bytes got = taken();
        EXPECT_TRUE(got == text_first || got == cp_first) << got.size();
    }
    EXPECT_EQ(emu_->counters().link_resets, resets);
    EXPECT_EQ(env_.count_tag(1, "RE-WRITE DATA"), 0u);
}

TEST_F(CodePageTest, MissingFileGivesTwoAndChangesNothing) {
    start(0x1C, 0x30);
    EXPECT_EQ(PrtSetCPX(h_, 850, 1), PRT_CP_FILE_NOT_FOUND);
    EXPECT_EQ(env_.count_tag(1, "SearchPath Error"), 1u);
    EXPECT_EQ(env_.count_tag(1, "No DCP file"), 1u);
    EXPECT_TRUE(taken().empty());
    file("FIOPRT.DCP", {});
    EXPECT_EQ(PrtSetCPX(h_, 850, 1), PRT_INTERNAL_ERROR);
    EXPECT_EQ(env_.count_tag(1, "DCP file empty"), 1u);
    EXPECT_TRUE(taken().empty());
    // Any reader of the file may lock it: the driver reads it all the same.
    file("FIOPRT.DCP", dcp({{850, short_data(0x50)}}));
    {
        const int fd = ::open((env_.dir() + "/cfg/FIOPRT.DCP").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        EXPECT_EQ(PrtSetCPX(h_, 850, 1), 0) << trace();
        EXPECT_EQ(env_.count_tag(1, "CreateFile Error"), 0u);
        ::close(fd);
    }
    EXPECT_EQ(taken(), short_data(0x50));
    uint16_t cp[2];
    EXPECT_EQ(PrtGetCPX(PRT_INVALID_HANDLE_VALUE, cp), PRT_ACCESS_DENIED);
    ASSERT_EQ(PrtEndTransX(h_), 0);
    EXPECT_EQ(PrtSetCPX(h_, 850, 1), PRT_ACCESS_DENIED);
}

// Code-page and font files shape what is printed: one that someone else could have put in
// the current directory (searched before the configuration directory), writable by others
// or of an owner who is neither the caller nor root, or reached through a symbolic link of
// another user's (whatever the file it points at), is passed over with a record, and the
// configuration's own file is used. A link of the caller's own leads to its file.
TEST_F(CodePageTest, UntrustedFilesArePassedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a file another owner";
    start(0x1C, 0x30);
    file("FIOPRT.DCP", dcp({{850, short_data(0x50)}, {852, short_data(0x52)}}));
    const std::string here = env_.dir() + "/cwd";
    ASSERT_EQ(::mkdir(here.c_str(), 0755), 0);
    const std::string was = std::filesystem::current_path();
    ASSERT_EQ(::chdir(here.c_str()), 0);
    constexpr int kNoLink = -1;
    struct Case {
        const char* what;
        uint16_t page;
        mode_t mode;
        uid_t owner;
        int link_owner;  // the owner of a link in the current directory to the file
        uint32_t fault;  // 0: the planted file is used
    } const cases[] = {
        {"writable by others", 850, 0666, 0, kNoLink, 4},
        {"of another owner", 852, 0644, 65534, kNoLink, 3},
        {"root's, through another user's link", 850, 0644, 0, 65534, 3},
        {"root's, through root's own link", 852, 0644, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = here + "/fioprt.dcp";
        const std::string planted = c.link_owner == kNoLink ? name : env_.dir() + "/elsewhere.dcp";
        const Bytes other = dcp({{850, short_data(0x70)}, {852, short_data(0x72)}});
        std::ofstream(planted, std::ios::binary)
            .write(reinterpret_cast<const char*>(other.data()), static_cast<long>(other.size()));
        ASSERT_EQ(::chown(planted.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(planted.c_str(), c.mode), 0);
        if (c.link_owner != kNoLink) {
            ASSERT_EQ(::symlink(planted.c_str(), name.c_str()), 0);
            const auto who = static_cast<uid_t>(c.link_owner);
            ASSERT_EQ(::lchown(name.c_str(), who, who), 0);
        }
        env_.create_trace(1);
        EXPECT_EQ(PrtSetCPX(h_, c.page, 1), 0) << trace();
        const auto rec = env_.find_tag(1, "DataFile refused");
        if (c.fault == 0) {
            EXPECT_EQ(taken(), short_data(c.page == 850 ? 0x70 : 0x72));
            EXPECT_FALSE(rec) << trace();
        } else {
            EXPECT_EQ(taken(), short_data(c.page == 850 ? 0x50 : 0x52));
            ASSERT_TRUE(rec) << trace();
            EXPECT_EQ(rec->value(), c.fault);
        }
        ::unlink(name.c_str());
        ::unlink(planted.c_str());
    }
    ASSERT_EQ(::chdir(was.c_str()), 0);
}

// Malformed code-page files are walked without reading outside them or going round a loop:
// the page counts as not found, with a record that names the cause.
TEST_F(CodePageTest, MalformedFilesGivePageNotFound) {
    start(0x1C, 0x30);
    const Bytes good = dcp({{850, short_data(0x50)}});
    auto with = [&](size_t at, uint16_t v) {
        Bytes f = good;
        put16(f, at, v);
        return f;
    };
    const struct {
        const char* what;
        Bytes file;
        const char* tag;
    } cases[] = {
        {"shorter than its head", Bytes(17, 0), "DCP too short"},
        {"first entry beyond the end", with(16, 0xFFF0), "DCP bad entry"},
        {"entry that ends past the end", with(16, static_cast<uint16_t>(good.size() - 4)),
         "DCP bad entry"},
        {"chain that loops", with(18 + 2, 437), "DCP chain loops"},  // its entry is not 850
        {"data past the end", with(18 + 6, 0xFF00), "DCP bad data"},
        {"length past the end", with(18 + 4, 0x7FFF), "DCP bad data"},
        {"no data", with(18 + 4, 0), "DCP bad data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes f = c.file;
        if (std::string(c.what) == "chain that loops") put16(f, 18, 18);  // next: itself
        file("FIOPRT.DCP", f);
        env_.create_trace(1);
        EXPECT_EQ(PrtSetCPX(h_, 850, 1), PRT_CP_NOT_SUPPORTED);
        EXPECT_EQ(env_.count_tag(1, c.tag), 1u) << trace();
        EXPECT_TRUE(taken().empty());
    }
    // A file of 64 KiB and more is read, not taken for an empty one.
    Bytes big = good;
    big.resize(70000, 0xAA);
    file("FIOPRT.DCP", big);
    EXPECT_EQ(PrtSetCPX(h_, 850, 1), 0) << trace();
    EXPECT_EQ(taken(), short_data(0x50));
}

// After a power-on reset the print unit's fonts (the records at or above its level) and
// its code page go out again, inside the poll that met the reset.
TEST_F(CodePageTest, PowerOnResetReloadsFontsAndCodePage) {
    file("FIOPRT.DCP", dcp({{1250, short_data(0x12)}}));
    file("P7325-3.PCH", [] {
        Bytes f;
        for (const Bytes& r :
             {font_record(0x20, 1), font_record(0x30, 2), font_record(0x45, 3, 300)}) {
            f.insert(f.end(), r.begin(), r.end());
        }
        return f;
    }());
    start(0x1C, 0x30);
    ASSERT_EQ(PrtSetCPX(h_, 1250, 1), 0) << trace();
    taken();
    collect();
    // Another reader of the files holds them locked: the reload reads them all the same.
    std::vector<int> held;
    for (const char* name : {"FIOPRT.DCP", "P7325-3.PCH"}) {
        held.push_back(::open((env_.dir() + "/cfg/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(held.back(), 0) << name;
        ASSERT_EQ(::flock(held.back(), LOCK_EX), 0) << name;
    }
    emu_->power_off();
    emu_->power_on();
    uint16_t rec[3], len = 6;
    EXPECT_EQ(PrtDeviceStatusX(h_, 1, 2000, rec, &len), 0) << trace();
    for (const int fd : held) ::close(fd);
    EXPECT_EQ(rec[0] & 0x0080, 0x0080) << "the reset is reported";
    Bytes want = font_record(0x30, 2);
    const Bytes high = font_record(0x45, 3, 300);
    want.insert(want.end(), high.begin(), high.end());
    Bytes cp = short_data(0x12);
    want.insert(want.end(), cp.begin(), cp.end());
    EXPECT_EQ(taken(), want);
    EXPECT_EQ(current(), std::make_pair(uint16_t{1250}, uint16_t{1}));
    EXPECT_EQ(slot().por_required, 0);
}

// Fonts that cannot be reloaded: no file for the model (the restore gives 1296, the code
// page is not reloaded), or no record reaching the level (the next poll resets the link).
TEST_F(CodePageTest, FontsThatCannotBeReloaded) {
    start(0x40, 0x20);
    collect();
    emu_->power_off();
    emu_->power_on();
    uint16_t rec[3], len = 6;
    EXPECT_EQ(PrtDeviceStatusX(h_, 1, 2000, rec, &len), 0) << trace();
    EXPECT_EQ(env_.count_tag(1, "Comp not in tbl"), 1u) << trace();
    EXPECT_TRUE(taken().empty());
    close();

    start(0x1C, 0x30);
    file("P7325-3.PCH", font_record(0x20, 1));  // nothing at the printer's level 0x30
    const uint32_t resets = emu_->counters().link_resets;
    collect();
    emu_->power_off();
    emu_->power_on();
    // The poll that meets the reset sends no font and asks for a link reset, which it makes
    // at once; the power-on status that reset brings is the one this call delivers.
    len = 6;
    EXPECT_EQ(PrtDeviceStatusX(h_, 1, 2000, rec, &len), 0) << trace();
    EXPECT_EQ(rec[0] & 0x0080, 0x0080);
    EXPECT_TRUE(taken().empty());
    EXPECT_GE(env_.count_tag(1, "POR_Required"), 1u) << trace();
    EXPECT_GT(emu_->counters().link_resets, resets);
    close();

    // Kept records of 64 KiB or more cannot be sent as one block: none is sent.
    std::remove((env_.dir() + "/cfg/P7325-3.PCH").c_str());
    start(0x1C, 0x30);
    Bytes big;
    for (int i = 0; i < 70; ++i) {
        const Bytes r = font_record(0x30, static_cast<uint8_t>(i), 1000);
        big.insert(big.end(), r.begin(), r.end());
    }
    file("P7325-3.PCH", big);
    collect();
    emu_->power_off();
    emu_->power_on();
    len = 6;
    PrtDeviceStatusX(h_, 1, 500, rec, &len);
    EXPECT_TRUE(taken().empty());
    EXPECT_GE(env_.count_tag(1, "POR_Required"), 1u) << trace();
}

// The records of a font file that are kept: whole ones at or above the level, in order; a
// record cut off by the end of the file, and bytes after the last whole record, are not.
TEST(FontRecords, KeptRecords) {
    const Bytes low = font_record(0x20, 1), mid = font_record(0x30, 2), high = font_record(0x40, 3);
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes f;
        for (const Bytes& p : parts) f.insert(f.end(), p.begin(), p.end());
        return f;
    };
    Bytes cut = high;
    cut.resize(cut.size() - 1);
    const Bytes no_level{0x1B, '[', 'F', 2, 0, 0x40, 0x40};
    const struct {
        const char* what;
        Bytes file;
        Bytes kept;
    } cases[] = {
        {"levels filtered", cat({low, mid, high}), cat({mid, high})},
        {"record cut off at the end", cat({mid, cut}), mid},
        {"trailing bytes", cat({high, Bytes{0x1B, '['}}), high},
        {"length beyond the file", cat({Bytes{0x1B, '[', 'F', 0xFF, 0xFF, 0x40, 0x40, 0x40}}), {}},
        {"record too short for a level", cat({no_level, mid}), mid},
        {"empty file", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prtlink::Read_Font_Records(c.file, 0x30), c.kept) << c.what;
    }
}

// A print-unit answer that arrived while a power-on status was pending is merged into it.
TEST(MergePorStatus, Rules) {
    const struct {
        const char* what;
        Bytes fresh, saved, want;
    } cases[] = {
        {"a fresh power-on replaces",
         {0x80, 0x10, 0x1C, 0, 0x30},
         {0x80, 0, 0x1C, 0, 0x30},
         {0x80, 0x10, 0x1C, 0, 0x30}},
        {"into a power-on status: bits added",
         {0x08, 0x02, 0, 0, 0},
         {0x80, 0, 0x1C, 0, 0x30},
         {0x88, 0x02, 0x1C, 0, 0x30}},
        {"the stop key clears document inserted",
         {0x01, 0, 0, 5, 6},
         {0x08, 0, 0, 1, 2},
         {0x01, 0, 0, 5, 6}},
        {"other bits are added", {0x40, 0, 0, 5, 6}, {0x08, 0, 0, 1, 2}, {0x48, 0, 0, 5, 6}},
        {"error bit of byte 1 cleared",
         {0x01, 0x80, 0, 0, 0},
         {0x00, 0x80, 0, 0, 0},
         {0x01, 0x00, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        Bytes saved = c.saved;
        prtlink::Merge_Por_Status(c.fresh.data(), saved.data());
        EXPECT_EQ(saved, c.want) << c.what;
    }
}

}  // namespace
