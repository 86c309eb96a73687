// The CUPS backend's and filter's parts: the cutting of a print stream into pieces, what
// the library's prompts and errors become for the scheduler, the text as a print stream,
// and the registry a job gets.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cups/backend_env.h"
#include "cups/reports.h"
#include "cups/stream_items.h"
#include "cups/text_layout.h"
#include "kvr8260.h"

namespace prt::cups {
namespace {


// The pieces as strings, with '|' after each incomplete one.
std::vector<std::string> pieces_of(const std::string& s, size_t max) {
    std::vector<std::string> out;
    for (const Piece& p : split_stream(s, max)) {
        // Each piece is a half-open range [begin, end) into `s`, and a piece marked incomplete
        // gets a '|' appended, so an expected list shows which piece split_stream left open; "ab"
        // ESC "K12" with max 100 comes out as the single string "ab\x1bK12|".
        out.push_back(s.substr(p.begin, p.end - p.begin) + (p.complete ? "" : "|"));
    }
    return out;
}

// Each case gives a stream, a maximum piece size and the expected pieces. The bit-image cases show
// an item longer than `max` is still kept whole: ESC K 4 M takes the four bytes after its M (ESC,
// C, form feed, '!') as data, so the piece is eight bytes with max 2.
TEST(SplitStream, CutsOnlyBetweenItems) {
    const std::string esc = "\x1b";
    struct Case {
        const char* what;
        std::string stream;
        size_t max;
        std::vector<std::string> pieces;
    };
    // In the hexadecimal case the count " +$2" is read as two, so the ESC C after M is image data,
    // not a page start. ESC M is kept with the item that follows it ("MM" becomes three bytes)
    // rather than closing a piece. A lone ESC or a short image ends the stream incomplete.
    const std::vector<Case> cases = {
        {"transaction, page start, form feed", esc + "@" + esc + "Ctext\f" + esc + "Cmore\f", 100,
         {esc + "@", esc + "C", "text\f", esc + "C", "more\f"}},
        {"a bit image whose data holds ESC C and a form feed is one item",
         esc + "K4M" + esc + "C\f!" + "ab", 2, {esc + "K4M" + esc + "C\f!", "ab"}},
        {"a hexadecimal count with blanks and a sign", esc + "L +$2M" + esc + "Cz", 1,
         {esc + "L +$2M" + esc + "C", "z"}},
        {"a count that is no number ends the item at its M", esc + "Kx1M" + esc + "C", 1,
         {esc + "Kx1M", esc + "C"}},
        {"ESC M is never the last item of a piece", "ab" + esc + "MMcd", 2,
         {"ab", esc + "MM", "cd"}},
        {"three-byte sequences stay whole", esc + "W\x01" + esc + "O\x04", 1,
         {esc + "W\x01", esc + "O\x04"}},
        {"a stream cut inside a sequence", "ab" + esc + "K12", 100, {"ab" + esc + "K12|"}},
        {"a bit image whose data has not all come", esc + "K5Mab", 100, {esc + "K5Mab|"}},
        {"a lone ESC at the end", "ab" + esc, 100, {"ab" + esc + "|"}},
    };
    // Streaming `c.what` names the failing case, since every case runs in one test.
    for (const auto& c : cases) {
        EXPECT_EQ(pieces_of(c.stream, c.max), c.pieces) << c.what;
    }
}

// Even with room for the whole stream in one piece, ESC @ stands alone, and ESC C shares its piece
// with the ESC O before it but not with the text after. Only the piece with text is marked as
// printing, and only the one holding ESC C as a page start.
TEST(SplitStream, TellsWhichPiecesPrintAndWhichStartAPage) {
    const std::string s = "\x1b@\x1bO\x04\x1b" "Chello\f";
    const auto pieces = split_stream(s, 100);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_FALSE(pieces[0].prints);  // ESC @
    EXPECT_FALSE(pieces[1].prints);  // ESC O 4, ESC C
    EXPECT_TRUE(pieces[1].page_start);
    EXPECT_TRUE(pieces[2].prints);
    EXPECT_FALSE(pieces[2].page_start);
}

// The reason the document library notes for a document's end.
prtsvc_document_end noted(int kind, const char* call = "", uint16_t code = 0, const char* event = "") {
    prtsvc_document_end e{};
    e.kind = kind;
    std::snprintf(e.call, sizeof e.call, "%s", call);
    e.code = code;
    std::snprintf(e.event, sizeof e.event, "%s", event);
    return e;
}

// The keyword and what the job's end means come from the noted reason; the texts are only
// shown. A reworded text changes nothing but the message.
TEST(ReadPrompt, EachPromptOfTheLibrary) {
    struct Case {
        const char* caption;
        std::string text;
        int buttons;
        prtsvc_document_end end;
        PromptKind kind;
        bool ends;
        std::string reason;
        std::string message;
    };
    // An all-zero reason: the paper prompt is shown before any end has been noted, and it ends
    // nothing.
    const prtsvc_document_end none{};
    // The message is built from the text. "#12" becomes "page 12", the "\n\r" pairs and runs of
    // blanks in the status text become single spaces, and for an "Application Error" the exception
    // line and the final period are dropped. A noted power-on-reset ends the job with an empty
    // keyword, while start-1-key does not end it at all.
    const std::vector<Case> cases = {
        {"KVR 73x5 Printer Driver",
         "Please insert paper and press OK to print or\n\rpress Cancel to abort printing\n\r\n\rPrinting page #12",
         KVR8260_BUTTONS_OK_CANCEL, none, PromptKind::Paper, false, "media-empty", "Waiting for a sheet for page 12"},
        {"KVR 73x5 Printer Driver", "The Stop key was pressed or the cover was opened!", KVR8260_BUTTONS_OK,
         noted(PRTSVC_END_PRINTER_EVENT, "PrtWriteDevice", 1288, "cover-open"), PromptKind::PrinterEvent, true,
         "cover-open", "The printer stopped the document: the Stop key was pressed or the cover was opened"},
        // Reworded, the cover is still the cover.
        {"KVR 73x5 Printer Driver", "Le capot est ouvert", KVR8260_BUTTONS_OK,
         noted(PRTSVC_END_PRINTER_EVENT, "PrtWriteDevice", 1288, "cover-open"), PromptKind::PrinterEvent, true,
         "cover-open", "The printer stopped the document: the Stop key was pressed or the cover was opened"},
        {"KVR 73x5 Printer Driver", "Start 1 key was pressed!\n\r\n\rContinue printing?", KVR8260_BUTTONS_YES_NO,
         noted(PRTSVC_END_PRINTER_EVENT, "PrtWriteDevice", 1288, "start-1-key"), PromptKind::PrinterEvent, false, "",
         "Start 1 key was pressed! Printing goes on"},
        {"KVR 73x5 Printer Driver", "POR Complete Exception!", KVR8260_BUTTONS_OK,
         noted(PRTSVC_END_PRINTER_EVENT, "PrtWriteDevice", 1288, "power-on-reset"), PromptKind::PrinterEvent, true,
         "", "The printer was reset (power-on reset) during the document"},
        {"KVR 73x5 Printer Driver", "Result code: 1287\n\rwith Exception word: 0\n\r     Error word    : 4",
         KVR8260_BUTTONS_OK, noted(PRTSVC_END_PRINTER_EVENT, "PrtWriteDevice", 1287, "unnamed"),
         PromptKind::PrinterEvent, true, "",
         "The printer reported a status: Result code: 1287 with Exception word: 0 Error word : 4"},
        {"Application Error",
         "Exception EKvr8260Except in module libKVR8260.so.1 at 0x1234.\nPrtWriteDevice error: Communication error.",
         KVR8260_BUTTONS_OK, noted(PRTSVC_END_CALL_FAILED, "PrtWriteDevice", 1286), PromptKind::Error, true,
         "offline-report", "PrtWriteDevice error: Communication error"},
        {"Application Error",
         "Exception EKvr8260Except in module libKVR8260.so.1 at 0x1.\nPrint stream ends inside a bit image.",
         KVR8260_BUTTONS_OK, noted(PRTSVC_END_STREAM), PromptKind::Error, true, "",
         "Print stream ends inside a bit image"},
    };
    // Each field is compared on its own and labelled with the prompt text, so one wrong keyword
    // does not hide a wrong message.
    for (const auto& c : cases) {
        const PromptReport r = read_prompt(c.caption, c.text, c.buttons, c.end);
        EXPECT_EQ(r.kind, c.kind) << c.text;
        EXPECT_EQ(r.ends, c.ends) << c.text;
        EXPECT_EQ(r.reason, c.reason) << c.text;
        EXPECT_EQ(r.message, c.message) << c.text;
    }
}

// The same code maps by the call that failed. 1294 from PrtBeginTrans is Busy, but from
// PrtWriteDevice it is BadJob, while 1286 is Offline from either call. A stream end is BadJob, and
// everything else, including an all-zero end, falls to Printer.
TEST(ClassifyEnd, WhatTheSchedulerIsToldToDo) {
    const struct {
        prtsvc_document_end end;
        Failure failure;
    } cases[] = {
        {noted(PRTSVC_END_CALL_FAILED, "PrtOpenDevice", 1281), Failure::Busy},
        {noted(PRTSVC_END_CALL_FAILED, "PrtBeginTrans", 1294), Failure::Busy},
        {noted(PRTSVC_END_CALL_FAILED, "PrtBeginTrans", 1286), Failure::Offline},
        {noted(PRTSVC_END_CALL_FAILED, "PrtWriteDevice", 1286), Failure::Offline},
        {noted(PRTSVC_END_CALL_FAILED, "PrtBeginTrans", 1293), Failure::Offline},
        {noted(PRTSVC_END_CALL_FAILED, "PrtWriteDevice", 1294), Failure::BadJob},
        {noted(PRTSVC_END_STREAM), Failure::BadJob},
        {noted(PRTSVC_END_CALL_FAILED, "PrtWriteDevice", 1282), Failure::Printer},
        {noted(PRTSVC_END_PRINTER_EVENT, "PrtWriteDevice", 1288, "cover-open"), Failure::Printer},
        {noted(PRTSVC_END_USER, "", 0, "paper-canceled"), Failure::Printer},
        {prtsvc_document_end{}, Failure::Printer},
    };
    for (const auto& c : cases) {
        // Kind, call and code are printed so that a failing row can be told apart from the others.
        EXPECT_EQ(classify_end(c.end), c.failure)
            << c.end.kind << " " << c.end.call << " " << c.end.code;
    }
}

// The stream is returned even when the conversion fails, so a failure shows both the library's
// error and a mismatched comparison.
std::string stream_of(const std::string& text, TextLayout layout) {
    std::string stream, error;
    EXPECT_TRUE(text_to_stream(text, layout, &stream, &error)) << error;
    return stream;
}

const std::string kHead = std::string("\x1b@\x1bO\x04\x1b" "3") + char(36);

// Seven lines at three per page give the pages 1-3, 4-6 and 7. Each page opens with ESC C and
// closes with a form feed, and each line ends with CR LF.
TEST(TextToStream, PagesOfTheGivenLengthEachWaitingForASheet) {
    TextLayout l;
    l.lines_per_page = 3;
    const std::string s = stream_of("1\n2\n3\n4\n5\n6\n7\n", l);
    EXPECT_EQ(s, kHead + "\x1b" "C1\r\n2\r\n3\r\n\f\x1b" "C4\r\n5\r\n6\r\n\f\x1b" "C7\r\n\f");
    // A form feed in the text ends the page early; an empty page is no page.
    EXPECT_EQ(stream_of("a\fb\n\f\f", l), kHead + "\x1b" "Ca\r\n\f\x1b" "Cb\r\n\f");
    // With two copies the head appears once and the one page appears twice.
    l.copies = 2;
    l.lines_per_inch = 8;
    EXPECT_EQ(stream_of("x", l), std::string("\x1b@\x1bO\x04\x1b" "3") + char(27) + "\x1b" "Cx\r\n\f\x1b" "Cx\r\n\f");
}

TEST(TextToStream, CharactersInTheCodePageAndNothingTakenAsACommand) {
    TextLayout l;
    struct Case {
        const char* what;
        std::string text;
        std::string charset;
        int code_page;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"UTF-8 to 850", "Gr\xc3\xbc\xc3\x9f" "e", "utf-8", 850, "Gr\x81\xe1" "e"},
        {"Latin-1 to 850", "Gr\xfc\xdf" "e", "iso-8859-1", 850, "Gr\x81\xe1" "e"},
        {"UTF-8 to 437, the euro by its name", "5 \xe2\x82\xac", "utf-8", 437, "5 EUR"},
        {"UTF-8 to 850, the ligature as its letters", "\xc5\x93il", "utf-8", 850, "oeil"},
        {"a character with no transliteration", "a\xe4\xb8\xad" "b", "utf-8", 850, "a?b"},
        {"Cyrillic to 855", "\xd0\x94\xd0\xb0", "utf-8", 855, "\xa7\xa0"},
        {"escape, bell and DEL are dropped", "a\x1b@b\x07" "c\x7f" "d", "utf-8", 850, "a@bcd"},
        {"a byte that is no UTF-8", "a\xff" "b", "utf-8", 850, "a?b"},
        {"a tab goes to the next column of eight", "ab\tc", "utf-8", 850, "ab      c"},
        {"CR LF and a lone CR end lines", "a\r\nb\rc", "utf-8", 850, "a\r\nb\r\nc"},
    };
    for (const auto& c : cases) {
        l.charset = c.charset;
        l.code_page = c.code_page;
        std::string head = kHead;
        // The code-page byte of the head follows the case's code page, so only the converted line
        // differs from case to case.
        head[4] = static_cast<char>(code_page_parameter(c.code_page));
        EXPECT_EQ(stream_of(c.text, l), head + "\x1b" "C" + c.line + "\r\n\f") << c.what;
    }
}

// With four columns, a ten-character line wraps into 4+4+2.
TEST(TextToStream, LongLinesWrapOrAreCut) {
    TextLayout l;
    l.columns = 4;
    EXPECT_EQ(stream_of("abcdefghij", l), kHead + "\x1b" "Cabcd\r\nefgh\r\nij\r\n\f");
    // Without wrapping, everything past the fourth column of a line is dropped, and the next line
    // starts afresh.
    l.wrap = false;
    EXPECT_EQ(stream_of("abcdefghij\nk", l), kHead + "\x1b" "Cabcd\r\nk\r\n\f");
}

// Each refusal names what it could not handle: the unknown charset in one case, the code page 1252
// in the other.
TEST(TextToStream, RefusesWhatItCannotConvert) {
    TextLayout l;
    std::string stream, error;
    l.charset = "no-such-charset";
    EXPECT_FALSE(text_to_stream("a", l, &stream, &error));
    EXPECT_NE(error.find("no-such-charset"), std::string::npos);
    l.charset = "utf-8";
    l.code_page = 1252;
    EXPECT_FALSE(text_to_stream("a", l, &stream, &error));
    EXPECT_NE(error.find("1252"), std::string::npos);
}

// Each test gets its own directory from mkdtemp, with PRT_CONFIG_DIR pointing at it. It holds a
// registry with a shared printer setting, PRINTER_1 with ComPort 3, and PRINTER_2 without a
// ComPort. It also holds a settings key with AutoExec and a COM2/COM3 port map.
class JobRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/cups_parts_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        ::setenv("PRT_CONFIG_DIR", dir_.c_str(), 1);
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before any test reads it.
        std::ofstream(dir_ + "/registry.reg")
            << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS]\r\n\"CTS_Line\"=dword:00000002\r\n\r\n"
               "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1]\r\n\"ComPort\"=dword:00000003\r\n\r\n"
               "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_2]\r\n\"BaudRate\"=dword:00004b00\r\n"
               "\"CodePage\"=dword:00000352\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\KVR8260\\Settings]\r\n\"AutoExec\"=\"kvrmon\"\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]\r\n\"COM2\"=\"rfc2217://127.0.0.1:4001\"\r\n"
               "\"COM3\"=\"/dev/ttyUSB0\"\r\n";
    }
    // The variable is unset before the directory goes, so no later test finds a path to a removed
    // directory.
    void TearDown() override {
        ::unsetenv("PRT_CONFIG_DIR");
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};

TEST_F(JobRegistryTest, ThePrinterOfTheJobBecomesPrinterOne) {
    const std::string two = job_registry(2);
    // Printer 2 has no ComPort: as printer 1 it keeps its own COM2.
    EXPECT_NE(two.find("[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1]\r\n"
                       "\"ComPort\"=dword:00000002\r\n\"BaudRate\"=dword:00004b00\r\n"
                       "\"CodePage\"=dword:00000352\r\n"),
              std::string::npos)
        << two;
    // The shared CTS_Line value and the port map are copied unchanged into the job's registry.
    EXPECT_NE(two.find("\"CTS_Line\"=dword:00000002"), std::string::npos);
    EXPECT_NE(two.find("\"COM2\"=\"rfc2217://127.0.0.1:4001\""), std::string::npos);
    EXPECT_NE(two.find("\"COM3\"=\"/dev/ttyUSB0\""), std::string::npos);
    // No section named after the job's own printer number remains once it has been renamed.
    EXPECT_EQ(two.find("PRINTER_2"), std::string::npos);
    // No monitor is started for a queue.
    EXPECT_EQ(two.find("AutoExec"), std::string::npos);

    // Printer 1 keeps its own ComPort 3. A printer with no section yields an empty registry
    // instead of an error.
    EXPECT_NE(job_registry(1).find("\"ComPort\"=dword:00000003"), std::string::npos);
    EXPECT_EQ(job_registry(3), "");
}

// Both message flags are set in the job's settings, so every prompt and exception reaches
// read_prompt.
TEST_F(JobRegistryTest, SettingsHearEveryMessage) {
    const std::string ini = job_settings();
    EXPECT_NE(ini.find("ShowMessages=1"), std::string::npos);
    EXPECT_NE(ini.find("ShowExceptionMessages=1"), std::string::npos);
}

}  // namespace
}  // namespace prt::cups
