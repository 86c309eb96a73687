// The print unit's reading of the printer language into the page text and the page model,
// and the pictures of the pages.
#include <cairo.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "emulator/page_png.h"
#include "emulator/print_stream.h"
#include "tests/emulator/printer_rig.h"
#include "tests/emulator/render_caches.h"

namespace prt::emu {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t ESC = 0x1B;

Page page_of(const Bytes& data) {
    PrintStream s;
    s.feed(data);
    s.end_page();
    return s.pages().empty() ? Page{} : s.pages().front();
}

// What each item reads as, and what it does to the last character printed after it.
TEST(EmuPrinterLanguage, ItemsReadAsMarksAndAttributes) {
    struct Want {
        int x = 0, y = 0, width = kPitch;
        bool bold = false, underline = false, double_width = false, condensed = false;
    };
    const struct {
        const char* what;
        std::vector<Bytes> feeds;
        std::string text;
        size_t dots;
        Want last;  // of the character 'x' printed last
    } cases[] = {
        {"plain", {{'x'}}, "x", 0, Want{}},
        {"ESC K whole", {{ESC, 'K', 2, 0, 0xFF, 0x81, 'x'}}, "[IMG 2]x", 10, Want{.x = 8}},
        {"ESC K split across feeds",
         {{ESC, 'K', 3}, {0, 0x0C}, {0x0C, 0x01, 'x'}},
         "[IMG 3]x",
         5,
         Want{.x = 12}},
        {"ESC L, 120 dpi", {{ESC, 'L', 3, 0, 1, 1, 1, 'x'}}, "[IMG 3]x", 3, Want{.x = 6}},
        {"ESC Z, 240 dpi", {{ESC, 'Z', 3, 0, 1, 1, 1}, {'x'}}, "[IMG 3]x", 3, Want{.x = 3}},
        {"ESC - 1", {{ESC, '-', 1, 'x'}}, "[ESC - 01]x", 0, Want{.underline = true}},
        {"ESC - '1'", {{ESC, '-', '1', 'x'}}, "[ESC - 1]x", 0, Want{.underline = true}},
        {"ESC - '1' then '0'",
         {{ESC, '-', '1', ESC, '-', '0', 'x'}},
         "[ESC - 1][ESC - 0]x",
         0,
         Want{}},
        {"ESC - 2 changes nothing",
         {{ESC, '-', '1', ESC, '-', 2, 'x'}},
         "[ESC - 1][ESC - 02]x",
         0,
         Want{.underline = true}},
        {"ESC - split", {{ESC, '-'}, {1, 'x'}}, "[ESC - 01]x", 0, Want{.underline = true}},
        {"ESC E bold", {{ESC, 'E', 'x'}}, "[ESC E]x", 0, Want{.bold = true}},
        {"ESC E, ESC F", {{ESC, 'E', ESC, 'F', 'x'}}, "[ESC E][ESC F]x", 0, Want{}},
        {"ESC G double-strike", {{ESC, 'G', 'x'}}, "[ESC G]x", 0, Want{.bold = true}},
        {"ESC G, ESC H", {{ESC, 'G', ESC, 'H', 'x'}}, "[ESC G][ESC H]x", 0, Want{}},
        {"ESC W 1",
         {{ESC, 'W', 1, 'a', 'x'}},
         "[ESC W 01]ax",
         0,
         Want{.x = 48, .width = 48, .double_width = true}},
        {"ESC W '1' then '0'",
         {{ESC, 'W', '1', 'a', ESC, 'W', '0', 'x'}},
         "[ESC W 1]a[ESC W 0]x",
         0,
         Want{.x = 48}},
        {"SO", {{0x0E, 'a', 'x'}}, "[0E]ax", 0, Want{.x = 48, .width = 48, .double_width = true}},
        {"SO, DC4", {{0x0E, 'a', 0x14, 'x'}}, "[0E]a[14]x", 0, Want{.x = 48}},
        {"SO ends with the line", {{0x0E, 'a', '\r', '\n', 'x'}}, "[0E]a\nx", 0, Want{.y = 36}},
        {"SI condensed",
         {{0x0F, 'a', 'x'}},
         "[0F]ax",
         0,
         Want{.x = 14, .width = 14, .condensed = true}},
        {"SI, DC2", {{0x0F, 'a', 0x12, 'x'}}, "[0F]a[12]x", 0, Want{.x = 14}},
        {"ESC 3 line spacing",
         {{ESC, '3', 24, '\n', '\n', 'x'}},
         "[ESC 3 18]\n\nx",
         0,
         Want{.y = 48}},
        {"ESC Q, ESC U, ESC _ take their parameter",
         {{ESC, 'Q', 5, ESC, 'U', '1', ESC, '_', 0, 'x'}},
         "[ESC Q 05][ESC U 1][ESC _ 00]x",
         0,
         Want{}},
        {"ESC :", {{ESC, ':', 'x'}}, "[ESC :]x", 0, Want{}},
        {"ESC I p keeps its meaning", {{ESC, 'I', 2, 'x'}}, "x", 0, Want{}},
        {"BS", {{'a', 'b', 0x08, 'x'}}, "ab[08]x", 0, Want{.x = 24}},
        {"BS at the left edge", {{0x08, 'x'}}, "[08]x", 0, Want{}},
        {"HT", {{'a', '\t', 'x'}}, "a\tx", 0, Want{.x = 8 * kPitch}},
        {"HT condensed",
         {{0x0F, 'a', '\t', 'x'}},
         "[0F]a\tx",
         0,
         Want{.x = 8 * kCondensedPitch, .width = kCondensedPitch, .condensed = true}},
        {"CR", {{'a', 'b', '\r', 'x'}}, "abx", 0, Want{}},
        {"LF", {{'a', '\n', 'b', 'x'}}, "a\nbx", 0, Want{.x = 24, .y = 36}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PrintStream s;
        for (const Bytes& f : c.feeds) s.feed(f);
        EXPECT_EQ(s.text(), c.text);
        const Page& p = s.current_page();
        EXPECT_EQ(p.dots.size(), c.dots);
        EXPECT_EQ(s.form_feeds(), 0u);
        ASSERT_FALSE(p.chars.empty());
        const PrintedChar& ch = p.chars.back();
        EXPECT_EQ(ch.c, U'x');
        EXPECT_EQ(ch.x, c.last.x);
        EXPECT_EQ(ch.y, c.last.y);
        EXPECT_EQ(ch.width, c.last.width);
        EXPECT_EQ(ch.bold, c.last.bold);
        EXPECT_EQ(ch.underline, c.last.underline);
        EXPECT_EQ(ch.double_width, c.last.double_width);
        EXPECT_EQ(ch.condensed, c.last.condensed);
    }
}

// While a bit image waits for its data, the text shows it cut; the data is never text.
TEST(EmuPrinterLanguage, BitImageWaitsForItsColumns) {
    PrintStream s;
    s.feed(Bytes{'a', ESC, 'K', 0x00, 0x01});  // 256 columns
    EXPECT_EQ(s.text(), "a[ESC K cut]");
    s.feed(Bytes(255, 0x0C));
    EXPECT_EQ(s.text(), "a[ESC K cut]");
    s.feed(Bytes{0x0C, 'b'});
    EXPECT_EQ(s.text(), "a[IMG 256]b");
    EXPECT_EQ(s.form_feeds(), 0u);
    EXPECT_EQ(s.current_page().dots.size(), 512u);
    EXPECT_EQ(s.current_page().chars.back().x, 24 + 256 * 4);
}

TEST(EmuPageModel, DotsOfAColumnTopBitFirst) {
    const Page p = page_of({'\n', ESC, 'L', 2, 0, 0x80, 0x01});
    ASSERT_EQ(p.dots.size(), 2u);
    // One line down (36 units); columns 2 units apart at 120 dpi; dots 3 units apart.
    EXPECT_EQ(p.dots[0], (Dot{1, 36 + 1}));
    EXPECT_EQ(p.dots[1], (Dot{2 + 1, 36 + 7 * kDotStep + 1}));
}

TEST(EmuPageModel, PagesEndAtFormFeedAtRemovalAndWhenFull) {
    std::vector<size_t> seen;  // chars of each page as it ended
    PrintStream::Hooks hooks;
    hooks.page = [&](const Page& p) { seen.push_back(p.chars.size()); };
    PrintStream s(hooks);
    s.feed(Bytes{'a', 'b', '\f', '\f', 'c'});
    ASSERT_EQ(s.pages().size(), 1u) << "an empty page is no page";
    EXPECT_EQ(s.pages()[0].chars.size(), 2u);
    EXPECT_EQ(s.form_feeds(), 2u);
    // 'c' starts the next page at the top left.
    ASSERT_EQ(s.current_page().chars.size(), 1u);
    EXPECT_EQ(s.current_page().chars[0].x, 0);
    EXPECT_EQ(s.current_page().chars[0].y, 0);

    s.end_page();  // the sheet was removed
    s.end_page();  // nothing on the next one
    ASSERT_EQ(s.pages().size(), 2u);
    EXPECT_TRUE(s.current_page().empty());

    // 66 lines of 1/6 inch fill 11 inches: the 67th starts a page of its own.
    Bytes lines;
    for (int i = 0; i < 67; ++i) lines.insert(lines.end(), {'L', '\r', '\n'});
    s.feed(lines);
    ASSERT_EQ(s.pages().size(), 3u);
    EXPECT_EQ(s.pages()[2].chars.size(), 66u);
    EXPECT_EQ(s.pages()[2].chars.back().y, 65 * kCellHeight);
    EXPECT_EQ(s.current_page().chars.size(), 1u);
    EXPECT_EQ(seen, (std::vector<size_t>{2, 1, 66}));
}

// The head cannot print past the right edge: what lies beyond is not on the page, the page
// text keeps it, and the head waits at the edge.
TEST(EmuPageModel, TheRightEdgeClips) {
    auto times = [](size_t n, uint8_t b) { return Bytes(n, b); };
    const struct {
        const char* what;
        Bytes data;
        size_t chars;    // on the page
        int last_x;      // of the last character on it
        size_t dots;
    } cases[] = {
        {"85 columns fit, 90 printed", times(90, 'x'), 85, kPageWidth - kPitch, 0},
        {"double width: 42 fit", test::cat({{ESC, 'W', 1}, times(45, 'x')}), 42, 41 * 2 * kPitch, 0},
        {"condensed: 145 fit", test::cat({{0x0F}, times(150, 'x')}), 145, 144 * kCondensedPitch, 0},
        {"a back space at the edge returns onto the sheet",
         test::cat({times(90, 'x'), {0x08, 'y'}}),
         86,
         kPageWidth - kPitch,
         0},
        {"a tab past the edge", test::cat({times(80, 'x'), {'\t', 'y'}}), 80, 79 * kPitch, 0},
        {"bit image at 240 dpi: 2040 columns of dots fit",
         test::cat({{ESC, 'Z', 0x68, 0x08}, times(2152, 0x80)}),
         0,
         0,
         kPageWidth},
        {"bit image after text", test::cat({times(80, 'x'), {ESC, 'K', 40, 0}, times(40, 0x81)}), 80,
         79 * kPitch, 2 * 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PrintStream s;
        s.feed(c.data);
        const Page& p = s.current_page();
        ASSERT_EQ(p.chars.size(), c.chars);
        if (!p.chars.empty()) {
            EXPECT_EQ(p.chars.back().x, c.last_x);
        }
        for (const PrintedChar& ch : p.chars) EXPECT_LE(ch.x + ch.width, kPageWidth);
        EXPECT_EQ(p.dots.size(), c.dots);
        for (const Dot& d : p.dots) EXPECT_LT(d.x, kPageWidth);
        const std::string text = s.text();
        EXPECT_EQ(std::count(text.begin(), text.end(), 'x'),
                  std::count(c.data.begin(), c.data.end(), 'x'))
            << "the text keeps every character";
    }
}

// A long run keeps the last pages and the last text: lines of 4000 characters (85 on the
// page, all in the text), each a page of its own, "pN" at its start.
TEST(EmuPageModel, ALongRunKeepsTheLastPagesAndText) {
    PrintStream s;
    const size_t line = 4000, pages = kKeptText * 5 / 4 / line;
    std::string whole;  // the text as it would be if nothing were dropped
    for (size_t n = 0; n < pages; ++n) {
        std::string t(1, 'p');
        t += std::to_string(n);
        t.resize(line, 'x');
        whole += t + "\n\f\n";
        t += "\r\n\f";
        s.feed(std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
    }
    EXPECT_EQ(s.pages_ended(), pages);
    ASSERT_EQ(s.pages().size(), kKeptPages);
    auto head = [](const Page& p) {
        std::string h;
        for (size_t i = 0; i < 5 && i < p.chars.size(); ++i) h += static_cast<char>(p.chars[i].c);
        return h;
    };
    EXPECT_EQ(head(s.pages().back()), 'p' + std::to_string(pages - 1));
    EXPECT_EQ(head(s.pages().front()), 'p' + std::to_string(pages - kKeptPages));

    const std::string text = s.text();
    EXPECT_LE(text.size(), kKeptText);
    EXPECT_GE(text.size(), kKeptText / 2);
    ASSERT_EQ(text.rfind(kTextDropped, 0), 0u) << "the marker comes first, once";
    EXPECT_EQ(text.find(kTextDropped, 1), std::string::npos);
    const std::string rest = text.substr(std::string(kTextDropped).size());
    ASSERT_LT(rest.size(), whole.size());
    EXPECT_EQ(whole.substr(whole.size() - rest.size()), rest) << "the end of the text, whole";
    EXPECT_EQ(whole[whole.size() - rest.size() - 1], '\n') << "from the start of a line";
}

// Pictures are drawn by a thread of the printer: those queued when it goes are still
// written, and a picture that cannot be written tells why in the frame log.
TEST(EmuPagePicture, WrittenApartAndAllWrittenBeforeThePrinterGoes) {
    char dir[] = "/tmp/prt-page-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    {
        test::Bench b;
        std::string error;
        ASSERT_TRUE(b.printer.write_pages_to(d, &error)) << error;
        b.print(std::string("one\fone\f"));
        b.print(std::string("three"));
        b.printer.end_current_page();
        EXPECT_EQ(b.printer.pages_ended(), 3u);
    }
    for (const char* f : {"/page-001.png", "/page-002.png", "/page-003.png"}) {
        EXPECT_EQ(access((d + f).c_str(), R_OK), 0) << f;
        unlink((d + f).c_str());
    }

    test::Bench b;
    ASSERT_TRUE(b.printer.write_pages_to(d));
    ASSERT_EQ(rmdir(dir), 0);
    b.print(std::string("gone\fgone\f"));
    b.printer.flush_pages();
    EXPECT_TRUE(b.printer.pages_written().empty());
    size_t failures = 0;
    for (const FrameRecord& r : b.printer.frames()) {
        if (r.text.rfind("page picture not written: ", 0) != 0) continue;
        ++failures;
        EXPECT_NE(r.text.find(d + "/page-00"), std::string::npos) << r.text;
        EXPECT_NE(r.text.find("No such file or directory"), std::string::npos) << r.text;
    }
    EXPECT_EQ(failures, 2u);
}

// prtsim refuses a --pages it could never write pictures to, and says why.
TEST(EmuPagePicture, PrtsimRefusesABadPagesDirectory) {
    char dir[] = "/tmp/prt-page-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir, file = d + "/afile";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    const struct {
        std::string arg;
        int exit;
        const char* says;
    } cases[] = {
        {"''", 2, "--pages needs a directory"},
        {file, 1, "not a directory"},
        {d + "/no/such", 1, "No such file or directory"},
        {file + "/sub", 1, "Not a directory"},
        {d + "/made", 0, ""},  // made, and prtsim ends as its input, a pipe, is closed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        const std::string cmd =
            "true | " + std::string(PRTSIM_PATH) + " --listen 127.0.0.1:0 --pages " + c.arg + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        const int st = pclose(p);
        ASSERT_TRUE(WIFEXITED(st)) << out;
        EXPECT_EQ(WEXITSTATUS(st), c.exit) << out;
        if (c.exit != 0) {
            EXPECT_NE(out.find(c.says), std::string::npos) << out;
            EXPECT_EQ(out.find("listening on"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.rfind("listening on", 0), 0u) << out;
        }
    }
    struct stat st {};
    EXPECT_EQ(stat((d + "/made").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    rmdir((d + "/made").c_str());
    unlink(file.c_str());
    rmdir(dir);
}

// Dark pixels in [x0, x1) x [y0, y1).
int ink(const PageImage& img, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) n += img.at(x, y) < 128;
    }
    return n;
}

// Line 1: "H" bold, "H" plain; line 2: "u" underlined, "v" not; line 3: a bit image of
// 6 full columns at 60 dpi. At 100 dpi a column of 10 cpi is 10 pixels, a line 16.7.
TEST(EmuPagePicture, TextAttributesAndDotsWhereTheyWerePrinted) {
    const Page page = page_of({ESC, 'E', 'H', ESC, 'F',  'H',  '\r', '\n',              //
                               ESC, '-', '1', 'u', ESC,  '-',  '0',  'v',  '\r', '\n',  //
                               ESC, 'K', 6,   0,   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    const PageImage img = render_page(page);
    ASSERT_EQ(img.width, 850);
    ASSERT_EQ(img.height, 1100);

    const int bold = ink(img, 0, 0, 10, 16), plain = ink(img, 10, 0, 20, 16);
    EXPECT_GT(plain, 10);
    EXPECT_GT(bold, plain) << "bold takes more ink";
    // The underline runs under the whole cell of 'u', not under 'v'.
    const int under_y = 32;  // line 2 starts at 16.7 px; the line sits 0.9 of a line lower
    for (int x = 1; x < 9; ++x) EXPECT_LT(img.at(x, under_y), 128) << x;
    EXPECT_EQ(ink(img, 11, under_y - 1, 20, under_y + 2), 0);
    // The dots: 6 columns of 1/60 inch (10 px) by 8 dots of 1/72 inch (11 px), from 33 px.
    EXPECT_GT(ink(img, 0, 34, 10, 44), 70);
    EXPECT_EQ(ink(img, 12, 34, 40, 44), 0);
    // Nothing anywhere else.
    EXPECT_EQ(ink(img, 21, 0, 850, 33), 0);
    EXPECT_EQ(ink(img, 0, 46, 850, 1100), 0);

    // The PNG file holds the same picture.
    char dir[] = "/tmp/prt-page-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/p.png";
    std::string error;
    ASSERT_TRUE(write_page_png(page, path, &error)) << error;
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    ASSERT_EQ(cairo_image_surface_get_width(s), img.width);
    ASSERT_EQ(cairo_image_surface_get_height(s), img.height);
    const uint8_t* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    int differ = 0;
    for (int y = 0; y < img.height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
        for (int x = 0; x < img.width; ++x) {
            differ += ((row[x] >> 8 & 0xFF) < 128) != (img.at(x, y) < 128);
        }
    }
    EXPECT_EQ(differ, 0);
    cairo_surface_destroy(s);
    unlink(path.c_str());
    rmdir(dir);

    EXPECT_FALSE(write_page_png(page, "/nonexistent-dir/p.png", &error));
    EXPECT_NE(error.find("/nonexistent-dir/p.png"), std::string::npos);
}

}  // namespace
}  // namespace prt::emu
