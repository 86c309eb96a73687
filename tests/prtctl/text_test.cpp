// prtctl print --text: text in the user's character set, printed in the printer's code
// page; a character the page lacks, or bytes that are no text, send nothing.
#include "tests/prtctl/prtctl_fixture.h"

namespace {

using namespace prt::ctltest;
using nlohmann::json;

class PrtctlTextTest : public PrtctlTest {
  protected:
    void SetUp() override {
        PrtctlTest::SetUp();
        ::setenv("LC_ALL", "C.UTF-8", 1);  // the user's locale: UTF-8 text
        for (const auto& e : fs::directory_iterator(PRT_DATA_DIR)) {
            // Code pages, and fonts: a printer's reset restores its code page only after
            // its fonts.
            if (e.path().extension() == ".DCP" || e.path().extension() == ".PCH")
                fs::copy(e.path(), dir_ + "/cfg/" + e.path().filename().string());
        }
    }
    void TearDown() override {
        ::unsetenv("LC_ALL");
        PrtctlTest::TearDown();
    }
};

const std::string kText = "Grüße aus Zürich: Øre, ½ Ç\nzweite Zeile\n";
// The same in code page 850, lines ended by CR LF.
const std::string kCp850 =
    "Gr\x81\xe1"
    "e aus Z\x81rich: \x9dre, \xab \x80\r\nzweite Zeile\r\n";

TEST_F(PrtctlTextTest, Utf8TextPrintsInCodePage850) {
    const std::string file = write_file("text.txt", kText);
    start({});
    const Outcome r = prtctl({"--json", "print", "--text", "--code-page", "850", file});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(emu_->codepage().page, 850);
    // After the page's definition, downloaded from the code-page file: the text.
    const std::string log = text(emu_->print_log());
    ASSERT_GE(log.size(), kCp850.size());
    EXPECT_EQ(log.substr(log.size() - kCp850.size()), kCp850);
    EXPECT_NE(emu_->page_text().find("Grüße aus Zürich: Øre, ½ Ç"), std::string::npos)
        << emu_->page_text();
    const json j = r.parsed();
    EXPECT_EQ(j["text"]["code_page"], 850);
    EXPECT_EQ(j["text"]["encoding"], "UTF-8");

    // Without --code-page, the page in force: the configured one,
    start_with({},
               "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1]\r\n"
               "\"ComPort\"=dword:00000001\r\n\"CodePage\"=dword:00000352\r\n\r\n");
    const Outcome f = prtctl({"print", "--text", file});
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(emu_->codepage().page, 850);
    EXPECT_NE(emu_->page_text().find("Grüße aus Zürich: Øre, ½ Ç"), std::string::npos)
        << emu_->page_text();
    // or, with none configured, the printer's own, 437.
    start({});
    const Outcome d = prtctl({"print", "--text",
                              write_file("437.txt",
                                         "Gr\xc3\xbc\xc3\x9f"
                                         "e\n")});
    EXPECT_EQ(d.status, 0) << d.err;
    const std::string own = text(emu_->print_log());  // the fonts first, then the text
    EXPECT_EQ(own.substr(own.size() - 7),
              "Gr\x81\xe1"
              "e\r\n");
    EXPECT_NE(emu_->page_text().find("Grüße"), std::string::npos) << emu_->page_text();

    // Another character set, named.
    start({});
    const Outcome l = prtctl({"print", "--text", "--encoding", "ISO-8859-1", "--code-page", "850",
                              write_file("latin1.txt", "M\xfcller\n")});
    EXPECT_EQ(l.status, 0) << l.err;
    const std::string latin = text(emu_->print_log());
    EXPECT_EQ(latin.substr(latin.size() - 8), "M\x81ller\r\n");

    // UTF-8 as Windows editors save it, with a byte-order mark at its head: the mark is
    // not a character that the page lacks, and does not print.
    start({});
    const Outcome b = prtctl({"--json", "print", "--text", "--code-page", "850",
                              write_file("bom.txt", "\xEF\xBB\xBFM\xC3\xBCller\n")});
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.parsed()["text"]["bytes"], 8) << b.out;
    const std::string marked = text(emu_->print_log());
    EXPECT_EQ(marked.substr(marked.size() - 8), "M\x81ller\r\n");
}

// A character the page lacks prints as its transliteration, as the CUPS filter prints it.
TEST_F(PrtctlTextTest, WhatThePageLacksPrintsAsItsTransliteration) {
    start({});
    const Outcome r = prtctl({"print", "--text", "--code-page", "850",
                              write_file("oe.txt", "\xc5\x92uvre: 5 \xe2\x82\xac, \xc5\x93il\n")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = text(emu_->print_log());
    const std::string want = "OEuvre: 5 EUR, oeil\r\n";
    ASSERT_GE(log.size(), want.size());
    EXPECT_EQ(log.substr(log.size() - want.size()), want);
}

// Without a locale (su -, a service) the character set is ASCII: UTF-8 text is read as
// UTF-8, and --verbose says so; other bytes beyond ASCII are still refused.
TEST_F(PrtctlTextTest, Utf8TextWhereTheLocaleIsAscii) {
    ::setenv("LC_ALL", "C", 1);
    start({});
    const std::string file = write_file("u8.txt", "M\xc3\xbcller\n");
    const Outcome r = prtctl({"--json", "print", "--text", "--code-page", "850", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.parsed()["text"]["encoding"], "UTF-8");
    const std::string log = text(emu_->print_log());
    EXPECT_EQ(log.substr(log.size() - 8), "M\x81ller\r\n");

    start({});
    const Outcome v = prtctl({"--verbose", "print", "--text", file});
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_NE(v.err.find("the locale's character set is ASCII (ANSI_X3.4-1968) and the input is "
                         "UTF-8 text: read as UTF-8"),
              std::string::npos)
        << v.err;
    EXPECT_EQ(v.err.find("read as UTF-8", v.err.find("read as UTF-8") + 1), std::string::npos)
        << "said twice: " << v.err;

    start({});
    const Outcome l = prtctl({"print", "--text", "--code-page", "850",
                              write_file("latin1.txt", "M\xfcller\n")});
    EXPECT_EQ(l.status, 1) << l.err;
    EXPECT_NE(l.err.find("the input is not ANSI_X3.4-1968 text at line 1, column 2 (byte 0xFC)"),
              std::string::npos)
        << l.err;
    EXPECT_TRUE(emu_->print_log().empty());
}

TEST_F(PrtctlTextTest, WhatThePageLacksSendsNothing) {
    const struct {
        const char* what;
        std::string input;
        std::vector<std::string> more;
        const char* said;
    } cases[] = {
        {"a character code page 850 lacks, with no transliteration",
         "Preis\nnur 5 \xe4\xb8\xad heute\n",
         {},
         "prtctl: line 2, column 7: '\xe4\xb8\xad' (U+4E2D) is not in code page 850"},
        {"bytes that are not UTF-8",
         "ab\xff"
         "cd\n",
         {},
         "prtctl: the input is not UTF-8 text at line 1, column 3 (byte 0xFF)"},
        {"a character set unknown",
         "x\n",
         {"--encoding", "NO-SUCH-SET"},
         "the character set 'NO-SUCH-SET' is not known"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start({});
        std::vector<std::string> args = {"print", "--text", "--code-page", "850"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        args.push_back(write_file("t.txt", c.input));
        const Outcome r = prtctl(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_TRUE(emu_->print_log().empty());
        EXPECT_EQ(emu_->counters().polls[1], 0u) << "the printer was addressed";
    }
    // --encoding and --code-page belong to --text.
    EXPECT_EQ(prtctl({"print", "--code-page", "850", "-"}).status, 2);
}

}  // namespace
