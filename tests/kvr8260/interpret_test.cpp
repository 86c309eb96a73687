// The print stream interpreter against the emulated printer, through the real chain
// (interpreter -> libprtapi.so -> libprtlink.so -> loopback RFC 2217 -> emulator): the
// batching of text, every kind of escape sequence, bit images and their counts, code pages,
// transactions, and input that arrives cut at any point, in blocks of any size.
//
// The driver attaches to its shared state when libprtlink.so is loaded, before any code of
// the test runs; so the test process starts itself once more with a namespace and
// directories of its own already set.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "kvr8260.h"
#include "kvr8260/internal.h"
#include "prtapi.h"
#include "tests/kvr8260/own_environment.h"
#include "tests/kvr8260/test_bytes.h"

namespace {

using namespace kvrtest;

// ---- PrtGetEnvVars failing on request --------------------------------------------------

bool g_fail_env_vars = false;

}  // namespace

// Takes the place of libprtapi.so's entry for the library linked into this test, so that a
// test can make the call fail.
extern "C" uint16_t PrtGetEnvVars(uint32_t handle, uint32_t component, uint16_t* output,
                                  uint32_t variable) {
    if (g_fail_env_vars) {
        if (output != nullptr) *output = 0xFFFF;  // what a failed call may leave behind
        return PRT_INVALID_HANDLE;
    }
    using Fn = uint16_t (*)(uint32_t, uint32_t, uint16_t*, uint32_t);
    static const auto next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "PrtGetEnvVars"));
    return next(handle, component, output, variable);
}

namespace {

// ---- stream building -------------------------------------------------------------------

Bytes text(size_t n, uint8_t seed = 0) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>('a' + (i + seed) % 26);
    return v;
}

Bytes slice(const Bytes& v, size_t from) {
    return Bytes(v.begin() + long(from), v.end());
}

// A bit image as the stream gives it and as the printer must get it.
Bytes image_in(char letter, const std::string& count, const Bytes& data) {
    return Esc(std::string(1, letter) + count + "M") + data;
}
Bytes image_out(char letter, uint32_t count, const Bytes& data) {
    return Bytes{27, static_cast<uint8_t>(letter), static_cast<uint8_t>(count & 0xFF),
                 static_cast<uint8_t>((count >> 8) & 0xFF)} +
           data;
}

// ---- the prompt handler -----------------------------------------------------------------

struct Prompts {
    std::vector<PromptRecord> seen;
    int answer = KVR8260_ANSWER_OK;
    static int handle(const char* caption, const char* text, int buttons, int icon, void* user) {
        auto* self = static_cast<Prompts*>(user);
        self->seen.push_back({caption, text, buttons, icon});
        return self->answer;
    }
};

class InterpretTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(g_own_environment);
        emu_ = std::make_unique<prt::emu::Emulator>();
        ASSERT_TRUE(emu_->start("127.0.0.1", 0)) << emu_->error();
        configure_printer(emu_->url());
        KVR8260SetPromptHandler(&Prompts::handle, &prompts_);
        kvr::g_switches = kvr::Switches{};
        g_fail_env_vars = false;
        open();
    }
    void TearDown() override {
        close();
        KVR8260SetPromptHandler(nullptr, nullptr);
        g_fail_env_vars = false;
        emu_->stop();
    }
    void open(int32_t out_limit = 256) {
        ctx_ = std::make_unique<kvr::TKVR8260Data>();
        ctx_->OutLimit = out_limit;
        ASSERT_EQ(PrtOpenDevice(&ctx_->Handle, 1, 0), 0);
    }
    void close() {
        if (!ctx_) return;
        PrtEndTrans(ctx_->Handle);
        PrtCloseDevice(ctx_->Handle);
        ctx_.reset();
    }
    // The stream in blocks of `block` bytes. The error that ended it, or empty.
    std::string feed(const Bytes& stream, size_t block) {
        try {
            for (size_t off = 0; off < stream.size(); off += block) {
                kvr::AppendInput(ctx_.get(), stream.data() + off,
                                 std::min(block, stream.size() - off));
            }
        } catch (const kvr::EKvr8260Except& e) {
            return e.what();
        }
        return "";
    }
    // What the end of the document does with the window and the pending output.
    std::string finish() {
        try {
            do {
                kvr::InterpretItem(ctx_.get());
            } while (ctx_->InCount > 0);
            if (!ctx_->OutText.empty()) {
                kvr::WriteText(ctx_.get(), ctx_->OutText);
                ctx_->OutText.clear();
            }
        } catch (const kvr::EKvr8260Except& e) {
            return e.what();
        }
        return "";
    }
    std::string print(const Bytes& stream, size_t block = kvr::kInBufSize) {
        std::string err = feed(stream, block);
        return err.empty() ? finish() : err;
    }
    // The writes the print unit took, whole, from the `skip`th on.
    std::vector<Bytes> writes(size_t skip = 0) const {
        std::vector<Bytes> out;
        Bytes cur;
        for (const auto& f : emu_->frames()) {
            if (f.out || f.bytes.size() <= 9 || f.bytes[5] != 1) continue;
            const uint8_t kind = f.bytes[6] & 3;
            if (kind != 2 && kind != 3) continue;
            cur.insert(cur.end(), f.bytes.begin() + 7, f.bytes.end() - 2);
            if (kind == 2) {
                // A transaction start selects the code page by itself (ESC I n): not the
                // document's output.
                const bool select = cur.size() == 3 && cur[0] == 27 && cur[1] == 'I';
                if (!select) out.push_back(cur);
                cur.clear();
            }
        }
        out.erase(out.begin(), out.begin() + static_cast<long>(std::min(skip, out.size())));
        return out;
    }
    // ESC @; the driver's own writes at the transaction's start are not counted after it.
    size_t begin() {
        EXPECT_EQ(print(Esc("@")), "");
        return writes().size();
    }
    static std::vector<size_t> sizes(const std::vector<Bytes>& w) {
        std::vector<size_t> s;
        for (const auto& x : w) s.push_back(x.size());
        return s;
    }

    Prompts prompts_;
    std::unique_ptr<prt::emu::Emulator> emu_;
    std::unique_ptr<kvr::TKVR8260Data> ctx_;
};

// ---- batching -----------------------------------------------------------------------------

// Where the document's output starts in the print log after `before`: past the code-page
// select (ESC I n) that a transaction start may send by itself.
size_t past_select(const Bytes& log, size_t before) {
    if (log.size() >= before + 3 && log[before] == 27 && log[before + 1] == 'I') return before + 3;
    return before;
}

// Text and sequences pass into the pending output and are written whenever it reaches
// OutLimit, and at the end; OutLimit 0 or below writes every item at once.
TEST_F(InterpretTest, PendingOutputIsWrittenAtOutLimit) {
    const struct {
        const char* what;
        int32_t limit;
        Bytes stream;
        std::vector<size_t> pieces;
    } cases[] = {
        {"plain text", 256, text(600), {256, 256, 88}},
        {"exactly the limit", 256, text(512), {256, 256}},
        {"a sequence crossing the limit", 256, text(255) + Esc("-1") + text(10), {258, 10}},
        {"a two-byte sequence", 100, text(99) + Esc("E") + text(3), {101, 3}},
        {"limit 0", 0, B("ab") + Esc("E") + Esc("W") + B("\x01"), {1, 1, 2, 3}},
        {"negative limit", -5, B("a\t\v"), {1, 1, 1}},
        {"tab and vertical tab as text", 256, B("a\tb\vc\r\n"), {7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        close();
        open(c.limit);
        const size_t before = begin();
        ASSERT_EQ(print(c.stream), "");
        const auto w = writes(before);
        EXPECT_EQ(sizes(w), c.pieces);
        Bytes all;
        for (const auto& x : w) all = all + x;
        EXPECT_EQ(all, c.stream);
    }
}

// Each sequence becomes what the printer is to get; the pending output is written before
// the items that need it written.
TEST_F(InterpretTest, SequencesTranslate) {
    const Bytes dots = text(120, 3);
    const struct {
        const char* what;
        Bytes stream;
        std::vector<Bytes> writes;  // with OutLimit 256
    } cases[] = {
        {"three-byte sequences pass unchanged",
         Esc("-\x01") + Esc("3\x18") + Esc("I\x02") + Esc("Q\x05") + Esc("U\x01") + Esc("W\x01") +
             Bytes{27, '_', 0},
         {Esc("-\x01") + Esc("3\x18") + Esc("I\x02") + Esc("Q\x05") + Esc("U\x01") +
          Esc("W\x01") + Bytes{27, '_', 0}}},
        {"two-byte sequences pass unchanged", Esc(":") + Esc("E") + Esc("F") + Esc("G") + Esc("H"),
         {Esc(":") + Esc("E") + Esc("F") + Esc("G") + Esc("H")}},
        {"an unknown sequence is dropped", B("ab") + Esc("A") + Esc("\x1b") + B("c"), {B("abc")}},
        {"a form feed writes at once", B("ab\f") + B("cd"), {B("ab\f"), B("cd")}},
        {"ESC N writes the pending output", B("ab") + Esc("N") + B("cd"), {B("ab"), B("cd")}},
        {"bit image K with count 0", B("x") + image_in('K', "0", {}) + B("y"),
         {B("x") + image_out('K', 0, {}) + B("y")}},
        {"bit image K with 120 dots", image_in('K', "120", dots), {image_out('K', 120, dots)}},
        {"bit image Z, hexadecimal count", image_in('Z', "$78", dots), {image_out('Z', 120, dots)}},
        {"bit image L, blanks and sign", image_in('L', "  +120", dots), {image_out('L', 120, dots)}},
        {"count modulo 65536", image_in('K', "65537", {0x41}) + B("z"),
         {image_out('K', 65537, {0x41}) + B("z")}},
        {"a bit image joins the pending output", B("ab") + image_in('K', "120", dots) + text(200),
         {B("ab") + image_out('K', 120, dots) + text(130), slice(text(200), 130)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        close();
        open();
        const size_t before = begin();
        ASSERT_EQ(print(c.stream), "");
        EXPECT_EQ(writes(before), c.writes);
    }
}

// With UseBuffer off a bit image is written by itself, after the pending text.
TEST_F(InterpretTest, BitImageWithoutBufferIsOneWriteAfterPendingText) {
    kvr::g_switches.UseBuffer = false;
    const Bytes dots = text(300, 7);
    ASSERT_EQ(print(Esc("@") + B("abc") + image_in('L', "300", dots) + B("de")), "");
    const auto w = writes();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], B("abc"));
    EXPECT_EQ(w[1].size(), 304u);
    EXPECT_EQ(w[1], image_out('L', 300, dots));
    EXPECT_EQ(w[1][2], 44);
    EXPECT_EQ(w[1][3], 1);
    EXPECT_EQ(w[2], B("de"));
}

// Count texts: what they count, and those that are no number end the document with the
// conversion error.
TEST_F(InterpretTest, BitImageCounts) {
    const struct {
        std::string count;
        int64_t value;  // -1: not a valid count
    } cases[] = {
        {"7", 7},        {"  7", 7},       {"+7", 7},          {"-0", 0},
        {"$a", 10},      {"$0000000A", 10}, {"0012", 12},      {"-$0", 0},
        {"", -1},        {"abc", -1},      {"-5", -1},         {"12a", -1},
        {" 1 2", -1},    {"7 ", -1},       {"$", -1},          {"$G", -1},
        {"+", -1},       {"99999999999", -1}, {"2147483648", -1}, {"$80000000", -1},
        {"$FFFFFFFF", -1}, {"$100000000", -1},
        // The sign negates the 32-bit value: the smallest one stays negative, and the
        // largest unsigned pattern comes back as 1.
        {"-$80000000", -1}, {"-2147483648", -1}, {"-$1", -1}, {"-$FFFFFFFF", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.count + "'");
        close();
        open();
        const size_t before = begin();
        const Bytes dots = text(static_cast<size_t>(c.value < 0 ? 3 : c.value));
        const std::string err = print(image_in('K', c.count, dots));
        if (c.value < 0) {
            EXPECT_EQ(err, "'" + c.count + "' is not a valid integer value");
            EXPECT_TRUE(writes(before).empty());
        } else {
            EXPECT_EQ(err, "");
            EXPECT_EQ(writes(before),
                      std::vector<Bytes>{image_out('K', static_cast<uint32_t>(c.value), dots)});
        }
    }
}

// A bad count text is shown as it came, but for bytes that are no printable ASCII: they
// reach terminals, the syslog and program arguments, so they show as \xNN.
TEST_F(InterpretTest, BadCountTextIsShownSafely) {
    const struct {
        std::string count;
        std::string shown;
    } cases[] = {
        {"\x1b]0;owned\x07", "\\x1B]0;owned\\x07"},
        {std::string("1\0" "2", 3), "1\\x002"},
        {"\xc3\xa9\\", "\\xC3\\xA9\\x5C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        close();
        open();
        begin();
        EXPECT_EQ(print(image_in('K', c.count, text(3))),
                  "'" + c.shown + "' is not a valid integer value");
    }
}

// ---- driver calls -----------------------------------------------------------------------

// ESC O p: the pending text goes first; the page of p is asked for; a page that cannot be
// had (no code-page file here) is no error; a p outside the table makes no call.
TEST_F(InterpretTest, CodePageSelection) {
    const struct {
        uint8_t p;
        uint16_t page;  // 0: no call
    } cases[] = {{0, 437}, {4, 850}, {1, 855}, {2, 876}, {5, 0}, {255, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.p});
        close();
        open();
        const size_t before = begin();
        ASSERT_EQ(print(B("cd") + Bytes{27, 'O', c.p} + B("ef")), "");
        EXPECT_EQ(writes(before), (std::vector<Bytes>{B("cd"), B("ef")}));
        ctx_->LastCode = 4242;  // what an earlier call left
        ASSERT_EQ(print(Bytes{27, 'O', c.p}), "");
        if (c.page == 0) {
            EXPECT_EQ(ctx_->LastCode, 4242);
        } else {
            // No code-page file here: a code the document goes on after.
            EXPECT_EQ(ctx_->LastCode, PRT_CP_FILE_NOT_FOUND);
        }
        EXPECT_TRUE(prompts_.seen.empty());
    }
}

// Writes need the transaction: before ESC @, and after ESC M M has ended it, the driver
// refuses them and the document ends with the driver's text.
TEST_F(InterpretTest, WritesOutsideTheTransactionEndTheDocument) {
    const std::string denied =
        "PrtWriteDevice error: Access to the printer is denied. Another process owns it.";
    const struct {
        const char* what;
        Bytes stream;
        std::vector<Bytes> printed;
    } cases[] = {
        {"a form feed before ESC @", B("ab\f"), {}},
        {"OutLimit bytes before ESC @", text(256) + Esc("@"), {}},
        {"ESC M M ends it; the M is text", Esc("@") + B("ab\f") + Esc("M") + B("M\f"), {B("ab\f")}},
        {"ESC N M ends it as well", Esc("@") + B("a\f") + Esc("N") + B("M"), {B("a\f")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        close();
        open();
        const size_t before = writes().size();
        EXPECT_EQ(print(c.stream), denied);
        EXPECT_EQ(ctx_->LastCode, PRT_ACCESS_DENIED);
        EXPECT_EQ(writes(before), c.printed);
    }
}

// ESC @ after the printer's power-on reset: PaperIn from the power-on status word, and false
// when that word cannot be read.
TEST_F(InterpretTest, TransactionStartSetsPaperIn) {
    const struct {
        const char* what;
        bool insert;
        bool fail_env_vars;
        bool paper_in;
    } cases[] = {
        {"no document", false, false, false},
        {"document inserted", true, false, true},
        {"status word not readable", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        close();
        emu_->stop();
        emu_ = std::make_unique<prt::emu::Emulator>();
        ASSERT_TRUE(emu_->start("127.0.0.1", 0));
        configure_printer(emu_->url());
        if (c.insert) {
            // The power-on status then reports the sheet.
            emu_->insert_document();
            emu_->power_off();
            emu_->power_on();
        }
        open();
        ctx_->PaperIn = !c.paper_in;
        g_fail_env_vars = c.fail_env_vars;
        ASSERT_EQ(print(Esc("@")), "");
        g_fail_env_vars = false;
        EXPECT_EQ(ctx_->LastCode, PRT_POR_WITHOUT_STATUS);
        EXPECT_EQ(ctx_->PaperIn, c.paper_in);
    }
}

// ESC C counts the page and waits for paper: with none in and the prompt canceled, the
// document ends; the page number is in the prompt.
TEST_F(InterpretTest, PageStartWaitsForPaper) {
    prompts_.answer = KVR8260_ANSWER_CANCEL;
    ASSERT_EQ(feed(Esc("@") + B("a") + Esc("C") + B("b"), 100), "");
    EXPECT_EQ(finish(), "Printing canceled by user!");
    EXPECT_EQ(ctx_->PageNo, 1);
    ASSERT_FALSE(prompts_.seen.empty());
    const std::string& t = prompts_.seen.back().text;
    EXPECT_EQ(t.substr(t.size() - 2), "#1");
    EXPECT_EQ(prompts_.seen.back().buttons, KVR8260_BUTTONS_OK_CANCEL);
}

// ---- input at the window's edges ----------------------------------------------------------

// The same stream in blocks of every kind of size, longer than the window included, prints
// the same bytes: no item is read beyond the input that has arrived, and items cut by a
// block's end wait for the next block.
TEST_F(InterpretTest, BlocksOfAnySizePrintTheSame) {
    const Bytes dots = text(120, 5);
    const Bytes long_dots = text(20000, 9);
    const Bytes stream = Esc("@") + text(16380) + image_in('K', "120", dots) + Esc("-\x01") +
                         B("xy") + Esc("E") + Esc("N") + B("z") + text(16383, 1) + Esc("A") +
                         image_in('L', "20000", long_dots) + text(5, 2) + Esc("O\x09") +
                         image_in('Z', "$10", text(16, 4)) + B("\f") + text(3);
    const Bytes expected = text(16380) + image_out('K', 120, dots) + Esc("-\x01") + B("xy") +
                           Esc("E") + B("z") + text(16383, 1) + image_out('L', 20000, long_dots) +
                           text(5, 2) + image_out('Z', 16, text(16, 4)) + B("\f") + text(3);
    const size_t blocks[] = {1, 2, 3, 5, 251, 4096, 16383, 16384, 16385, 40000, stream.size()};
    for (const bool use_buffer : {true, false}) {
        for (const size_t block : blocks) {
            SCOPED_TRACE(std::to_string(block) + (use_buffer ? " buffered" : " unbuffered"));
            close();
            open();
            kvr::g_switches.UseBuffer = use_buffer;
            const size_t before = emu_->print_log().size();
            ASSERT_EQ(print(stream, block), "");
            const auto log = emu_->print_log();
            const size_t from = past_select(log, before);
            ASSERT_EQ(log.size() - from, expected.size());
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), log.begin() + long(from)));
        }
    }
}

// Input is interpreted only when the window needs room: a stream that fits waits whole.
TEST_F(InterpretTest, InputWaitsUntilRoomIsNeeded) {
    ASSERT_EQ(feed(Esc("@") + text(16000) + B("\f"), 16384), "");
    EXPECT_EQ(ctx_->InCount, 16003);
    EXPECT_TRUE(writes().empty());
    ASSERT_EQ(feed(text(500), 500), "");  // 119 bytes of room needed: 2 + 117 items
    EXPECT_EQ(ctx_->InCount, 16384);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(ctx_->OutText.size(), 117u);
}

// A bit image longer than the window prints whole, in writes of its pieces as they arrive.
TEST_F(InterpretTest, BitImageLongerThanTheWindowPrintsWhole) {
    const Bytes dots = text(60000, 11);
    for (const size_t block : {size_t{16384}, size_t{1000}, size_t{60010}}) {
        SCOPED_TRACE(block);
        close();
        open();
        const size_t before = emu_->print_log().size();
        ASSERT_EQ(print(Esc("@") + B("ab") + image_in('K', "60000", dots) + B("cd"), block), "");
        const Bytes expected = B("ab") + image_out('K', 60000, dots) + B("cd");
        const auto log = emu_->print_log();
        const size_t from = past_select(log, before);
        ASSERT_EQ(log.size() - from, expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), log.begin() + long(from)));
        EXPECT_EQ(ctx_->InCount, 0);
    }
}

// Output of more than 65535 bytes for one write goes out in several writes, all of it.
TEST_F(InterpretTest, OutputOver65535BytesIsWrittenInSeveralWrites) {
    close();
    open(70000);
    const Bytes stream = text(69999) + Esc("E") + text(10);
    ASSERT_EQ(print(Esc("@") + stream), "");
    const auto w = writes();
    ASSERT_GE(w.size(), 2u);
    Bytes all;
    for (const auto& x : w) {
        EXPECT_LE(x.size(), 65535u);
        all = all + x;
    }
    EXPECT_EQ(all, stream);
}

// A stream that ends inside an item ends the document with an error that says so.
TEST_F(InterpretTest, StreamEndingInsideAnItemIsAnError) {
    const std::string esc = "Print stream ends inside an escape sequence";
    const std::string img = "Print stream ends inside a bit image";
    const struct {
        const char* what;
        Bytes stream;
        std::string error;
    } cases[] = {
        {"ESC alone", B("ab") + Bytes{27}, esc},
        {"three-byte sequence without p", B("ab") + Esc("-"), esc},
        {"code page without p", Esc("O"), esc},
        {"count text without M", Esc("K12"), img},
        {"data missing", image_in('K', "30", text(20)), img},
        {"streamed image cut", image_in('L', "30000", text(20000)), img},
        {"ESC N at the very end is complete", B("ab") + Esc("N"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        close();
        open();
        EXPECT_EQ(print(Esc("@") + c.stream), c.error);
        EXPECT_EQ(ctx_->InCount, 0);
    }
}

// A count text that fills the window without its M is no number.
TEST_F(InterpretTest, CountTextLongerThanTheWindowIsAConversionError) {
    const Bytes stream = Esc("@") + Esc("K") + Bytes(20000, '1');
    const std::string err = print(stream);
    EXPECT_EQ(err.rfind("'111", 0), 0u) << err;
    EXPECT_NE(err.find("' is not a valid integer value"), std::string::npos) << err;
}

}  // namespace
