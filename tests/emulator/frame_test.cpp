// Frames, CRC, the stream parser, the page rendition and the command language, in-process.
#include "emulator/frame.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "emulator/page_text.h"
#include "emulator/printer.h"

namespace prt::emu {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(EmuCrc, KnownAnswers) {
    const std::string digits = "123456789";
    EXPECT_EQ(crc16_x25(Bytes(digits.begin(), digits.end())), 0x906E);
    EXPECT_EQ(crc16_x25({}), 0x0000);
}

// Each golden frame is ESC [ c, then a little-endian length of 4 (unit, control and the two CRC
// bytes), then unit, control, and the CRC with its low byte first.
TEST(EmuFrame, GoldenHostFrames) {
    struct Case {
        uint8_t unit, control;
        Bytes golden;
    };
    const Case cases[] = {
        {1, 0xCD, {0x1B, 0x5B, 0x63, 0x04, 0x00, 0x01, 0xCD, 0xDD, 0xE8}},
        {2, 0xCD, {0x1B, 0x5B, 0x63, 0x04, 0x00, 0x02, 0xCD, 0xB5, 0xC2}},
        {1, 0xC5, {0x1B, 0x5B, 0x63, 0x04, 0x00, 0x01, 0xC5, 0x95, 0x64}},
        {0, 0xCC, {0x1B, 0x5B, 0x63, 0x04, 0x00, 0x00, 0xCC, 0x8C, 0xE0}},
    };
    // With empty data, build_frame must match the golden bytes exactly, so any change to the
    // lead-in, the length or the CRC byte order fails here.
    for (const Case& c : cases) EXPECT_EQ(build_frame(c.unit, c.control, {}), c.golden);
}

// The length counts the data plus unit, control and CRC: 256 + 4 = 260 = 0x0104, stored low byte
// first; the whole frame adds 5 bytes of lead-in and length, 265 in all.
TEST(EmuFrame, LengthFieldCountsDataAndCrc) {
    const Bytes f = build_frame(1, 0xCE, Bytes(256, 0x41));
    ASSERT_EQ(f.size(), 256u + 9u);
    EXPECT_EQ(f[3], 0x04);
    EXPECT_EQ(f[4], 0x01);
}

// The same 24-byte stream (3 noise bytes, a 9-byte poll, a 12-byte data frame) must give the same
// frames and skip count however feed calls split it, so the parser has to carry partial headers
// across calls.
TEST(EmuParser, CutsFramesFromAnyChunking) {
    const Bytes poll = build_frame(1, 0xCD, {});
    const Bytes data = build_frame(1, 0xEE, Bytes{1, 2, 3});
    // 0x1B 0x42 begins like a lead-in but its second byte is not '[', so both bytes count as
    // skipped.
    Bytes stream = {0x00, 0x1B, 0x42};  // noise, including a false start
    stream.insert(stream.end(), poll.begin(), poll.end());
    stream.insert(stream.end(), data.begin(), data.end());
    // A chunk of 1 splits every field, and 100 takes the whole stream in one call.
    for (size_t chunk : {1u, 2u, 5u, 100u}) {
        SCOPED_TRACE(chunk);
        FrameParser p;
        std::vector<Frame> out;
        size_t skipped = 0;
        for (size_t i = 0; i < stream.size(); i += chunk) {
            // The last chunk may be short: with a chunk of 5 on 24 bytes, the fifth call gets 4.
            const size_t n = std::min(chunk, stream.size() - i);
            skipped += p.feed(std::span<const uint8_t>(stream).subspan(i, n), out);
        }
        // feed returns the bytes it dropped, summed over calls; a false start cut between two
        // chunks must still count once.
        EXPECT_EQ(skipped, 3u);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].kind(), FrameKind::Poll);
        EXPECT_TRUE(out[0].crc_ok);
        EXPECT_EQ(out[1].kind(), FrameKind::LastData);
        EXPECT_EQ(out[1].data, (Bytes{1, 2, 3}));
        // raw holds the frame as it was received, lead-in and CRC included, while data holds only
        // the payload.
        EXPECT_EQ(out[1].raw, data);
        // After the last complete frame, no partial frame may stay buffered.
        EXPECT_FALSE(p.partial());
    }
}

TEST(EmuParser, BadCrcAndBadLength) {
    Bytes bad = build_frame(2, 0xCD, {});
    // For an empty frame, byte 7 is the CRC's low byte; flipping one bit breaks the check but
    // leaves unit and control readable.
    bad[7] ^= 1;
    // A length of 3 is no frame: the lead-in is skipped and the search goes on.
    Bytes stream = {0x1B, 0x5B, 0x63, 0x03, 0x00};
    stream.insert(stream.end(), bad.begin(), bad.end());
    FrameParser p;
    std::vector<Frame> out;
    // The 5-byte lead-in with length 3 is passed over, and the bad-CRC frame after it is still
    // delivered, marked crc_ok false.
    p.feed(stream, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].crc_ok);
    EXPECT_EQ(out[0].unit, 2);
    // A partial frame is kept until reset.
    p.feed(Bytes{0x1B, 0x5B, 0x63, 0x05}, out);
    EXPECT_TRUE(p.partial());
    p.reset();
    EXPECT_FALSE(p.partial());
}

TEST(EmuPageText, TextFeedsAndMarks) {
    // CR LF renders as one newline, ESC C as a mark, FF as \f plus a newline, the ESC * sequence
    // as [IMG 3] with its three image bytes eaten, ESC [ c of length 2 as [CMD 2], and the
    // unprintable 0x07 as [07].
    const Bytes printed = {'H',  'i',  '\r', '\n', 0x1B, 'I',  0x02, 'a',  0x1B, 'C',
                           0x0C, 0x1B, '*',  0x00, 0x03, 0x00, 1,    2,    3,    'b',
                           0x1B, '[',  'c',  0x02, 0x00, 0x11, 0x22, 0x07, 0xE9, 'z'};
    // ESC I 02 selects print mode 2 and prints nothing; 0xE9 is 437's capital theta.
    EXPECT_EQ(render_page_text(printed), "Hi\na[ESC C]\f\n[IMG 3]b[CMD 2][07]Θz");
}

// A Line whose send, modem and break calls do nothing, so that a Printer can be driven through its
// command language alone, with no port behind it.
class NullLine : public Line {
  public:
    void send(std::span<const uint8_t>) override {}
    void set_modem(bool, bool) override {}
    void send_break() override {}
};

// Only the start of each reply is checked: rfind with position 0 returns 0 only when the reply
// begins with the prefix.
TEST(EmuCommands, RepliesAndErrors) {
    NullLine line;
    Printer p(Config{}, line);
    struct Case {
        const char* line;
        const char* reply_prefix;
    };
    const Case cases[] = {
        {"insert", "ok"},
        {"key start1", "ok"},
        {"key nosuch", "error:"},
        {"status prt", "error:"},
        {"status prt 1 2 3 4 5 6", "error:"},
        {"status lpt 01", "error:"},
        {"error rems 1C", "ok"},
        {"fault busy", "error:"},
        {"fault lose-answer 2", "ok"},
        {"fault random 1 20", "ok"},
        {"fault clear", "ok"},
        {"fault sideways", "error:"},
        {"rate x", "error:"},
        {"power sideways", "error:"},
        {"frobnicate", "error: unknown command"},
        {"stats", "polls unit1=0"},
        {"completion hold 08", "ok"},
        {"completion hold", "error:"},
        {"completion status 00 02 00 00 00", "ok"},
        {"completion status 1 2 3 4 5 6", "error:"},
        {"completion status 0x2", "error:"},
        {"completion detail 34 12", "ok"},
        {"completion detail 34", "error:"},
        {"completion clear", "ok"},
        {"completion sideways 01", "error:"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(p.command(c.line).rfind(c.reply_prefix, 0), 0u) << c.line;
    }
    // Two POR statuses, then the two scripted ones and the REMS error.
    EXPECT_EQ(p.pending_statuses(), 5u);
    // The help text must name each command and multi-word sub-command listed here.
    const std::string help = p.command("help");
    for (const char* word : {"power", "insert", "key", "fault lose-answer", "fault random", "break",
                             "stripe", "micr", "frames", "completion hold", "completion status",
                             "completion detail", "completion clear"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
}

// Every word of the command language, its sub-words and its argument checks, on a printer of
// its own (these change its statuses and power).
TEST(EmuCommands, EachCommandAndSubcommand) {
    NullLine line;
    Printer p(Config{}, line);
    struct Case {
        const char* line;
        const char* reply;  // the whole reply, or its start when `prefix`
        bool prefix;
    };
    // The cases run in order on one printer, so a reply may depend on earlier cases; for example,
    // stats must still show zero polls after the power commands.
    const Case cases[] = {
        {"", "", false},
        {"   ", "", false},
        {"power off", "ok", false},
        {"power on", "ok", false},
        {"power cycle", "ok", false},
        {"power", "error: bad arguments to 'power'", false},
        {"remove", "ok", false},
        {"eod", "ok", false},
        {"nodoc", "ok", false},
        {"key stop", "ok", false},
        {"key cover", "ok", false},
        {"key start2", "ok", false},
        {"key mf", "ok", false},
        {"key mf1", "ok", false},
        {"key mf2", "ok", false},
        {"key mf3", "ok", false},
        {"key", "error: bad arguments to 'key'", false},
        {"status rems 01 02 03 04 05", "ok", false},
        {"status prt zz", "error: bad arguments to 'status'", false},
        {"error prt", "ok", false},
        {"error prt 01 02", "error: bad arguments to 'error'", false},
        {"exception prt", "ok", false},
        {"exception rems", "ok", false},
        {"exception", "error: bad arguments to 'exception'", false},
        {"available prt", "ok", false},
        {"available rems 01 02 03 04 05 06", "error: bad arguments to 'available'", false},
        {"stripe hello world", "ok", false},
        {"stripe-hex 41 42", "ok", false},
        {"stripe-hex 414", "error: bad arguments to 'stripe-hex'", false},
        {"prtdata 01 02", "ok", false},
        {"prtdata x", "error: bad arguments to 'prtdata'", false},
        {"micr 123 456", "ok", false},
        {"fault bad-crc", "ok", false},
        {"fault wrong-seq 3", "ok", false},
        {"fault break", "ok", false},
        {"fault double-status", "ok", false},
        {"fault lose-ack 2", "ok", false},
        {"fault hold-dsr", "ok", false},
        {"fault busy 4", "ok", false},
        {"fault never-complete", "ok", false},
        {"fault drop-data 1", "ok", false},
        {"fault lose-answer 0", "error: bad arguments to 'fault'", false},
        {"fault lose-answer 1234567890", "error: bad arguments to 'fault'", false},
        {"fault random", "ok", false},
        {"fault random 1 x", "error: bad arguments to 'fault'", false},
        {"fault", "error: bad arguments to 'fault'", false},
        {"break", "ok", false},
        {"rate 0", "ok", false},
        {"rate", "error: bad arguments to 'rate'", false},
        {"delay 5", "ok", false},
        {"delay -5", "error: bad arguments to 'delay'", false},
        {"clerk 0", "ok", false},
        {"clerk", "error: bad arguments to 'clerk'", false},
        {"stats", "polls unit1=0 unit2=0 link-resets=", true},
        {"line", "baud=", true},
        {"rems", "", false},
        {"fonts", "no fonts", false},
        {"pages", "no pages written", false},
        {"page", "", false},
        {"printlog", "", false},
        {"codepage", "page=0 mode=1 alternate=no prints-as=437 (resident) downloaded=none",
         false},
        {"codepage events", "power-on reset", true},
        {"codepage sideways", "error: bad arguments to 'codepage'", false},
        {"frames 0", "", false},
        {"frames x", "error: bad arguments to 'frames'", false},
        {"Insert", "error: unknown command 'Insert' (try help)", false},
    };
    for (const Case& c : cases) {
        const std::string reply = p.command(c.line);
        if (c.prefix) {
            // Prefix matching covers replies that carry counters or line settings, which the test
            // does not pin down.
            EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.line << ": " << reply;
        } else {
            EXPECT_EQ(reply, c.reply) << c.line;
        }
    }
    // The stripe holds the bytes of the last accepted stripe-hex, not the earlier "stripe hello
    // world"; the rejected "414" (an odd digit count) left it as it was.
    EXPECT_EQ(p.stripe(), (std::vector<uint8_t>{0x41, 0x42}));
}

// Each command word that the help lists is one the printer knows.
TEST(EmuCommands, HelpListsOnlyKnownCommands) {
    NullLine line;
    Printer p(Config{}, line);
    std::istringstream help(p.command("help"));
    std::string text;
    int words = 0;
    // Reading stops at the first empty line; a command line starts with exactly two spaces, and
    // lines indented further are skipped as continuations.
    while (std::getline(help, text) && !text.empty()) {
        // "  name args   description": the names are left of the description column, and
        // several share a line as "a ARGS | b ARGS".
        if (text.rfind("  ", 0) != 0 || text.size() < 3 || text[2] == ' ') continue;
        // The syntax runs from column 2 to the first triple space; if there is none, find gives
        // npos and substr takes the rest of the line.
        const std::string syntax = text.substr(2, text.find("   ", 2) - 2);
        size_t from = 0;
        while (from < syntax.size()) {
            // Alternatives on one line are split on " | ", and the first word of each is taken as
            // a command name.
            const size_t bar = syntax.find(" | ", from);
            std::istringstream alt(syntax.substr(from, bar - from));
            std::string word;
            alt >> word;
            // A reply of argument errors still counts as known; only "error: unknown command" at
            // the start fails the name.
            EXPECT_EQ(p.command(word).rfind("error: unknown command", 0), std::string::npos)
                << word;
            ++words;
            if (bar == std::string::npos) break;
            from = bar + 3;
        }
    }
    // Requiring at least 30 names makes a change to the help layout that hides its lines from this
    // parser fail, rather than pass with nothing checked.
    EXPECT_GE(words, 30);
}

}  // namespace
}  // namespace prt::emu
