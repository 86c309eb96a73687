// Whole documents through the four exports against the emulated printer, through the real
// chain (KVR8260 -> libprtapi.so -> libprtlink.so -> loopback RFC 2217 -> emulator): pages
// with the paper wait, deferred printing, a printer that cannot be opened, failures and the
// end of the document that follows them, and the settings file.
//
// The driver attaches to its shared state when libprtlink.so is loaded, before any code of
// the test runs; so the test process starts itself once more with a namespace and
// directories of its own already set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "kvr8260.h"
#include "prtapi.h"
#include "tests/kvr8260/kvrmon_process.h"
#include "tests/kvr8260/own_environment.h"
#include "tests/kvr8260/test_bytes.h"

namespace {

using namespace kvrtest;

class DocumentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(g_own_environment);
        std::filesystem::remove(config_dir() + "/KVR73x5.INI");
        emu_ = std::make_unique<prt::emu::Emulator>();
        ASSERT_TRUE(emu_->start("127.0.0.1", 0)) << emu_->error();
        configure_printer(emu_->url());
        KVR8260SetPromptHandler(&DocumentTest::handle, this);
        KVR8260Init();
    }
    void TearDown() override {
        KVR8260SetPromptHandler(nullptr, nullptr);
        emu_->stop();
    }
    // Records the prompt; the paper prompt is answered by inserting a sheet and OK when
    // `insert_on_paper_prompt`, else by Cancel.
    static int handle(const char* caption, const char* text, int buttons, int icon, void* user) {
        auto* self = static_cast<DocumentTest*>(user);
        self->prompts_.push_back({caption, text, buttons, icon});
        if (buttons != KVR8260_BUTTONS_OK_CANCEL) return KVR8260_ANSWER_OK;
        // A wait that never sees the sheet ends the document rather than the test run.
        if (self->insert_on_paper_prompt_ && self->prompts_.size() < 20) {
            self->emu_->insert_document();
            return KVR8260_ANSWER_OK;
        }
        return KVR8260_ANSWER_CANCEL;
    }
    // A printer just switched on, with no sheet, and no prompts recorded yet.
    void fresh_printer() {
        emu_->stop();
        emu_ = std::make_unique<prt::emu::Emulator>();
        ASSERT_TRUE(emu_->start("127.0.0.1", 0));
        configure_printer(emu_->url());
        prompts_.clear();
    }
    void* start(const std::u16string& name = u"Passbook 0421") {
        return KVR8260StartDoc(reinterpret_cast<const uint16_t*>(name.c_str()));
    }
    int32_t print(void* doc, const Bytes& block) {
        return KVR8260Print(doc, block.data(), static_cast<int32_t>(block.size()));
    }
    std::vector<PromptRecord> errors() const {
        std::vector<PromptRecord> out;
        for (const auto& p : prompts_) {
            if (p.caption == "Application Error") out.push_back(p);
        }
        return out;
    }
    static bool ends_with(const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    }
    // The printer is free again: this process can open it, and does not keep it.
    static bool printer_free() {
        uint32_t h = PRT_INVALID_HANDLE_VALUE;
        if (PrtOpenDevice(&h, 1, 0) != 0) return false;
        PrtCloseDevice(h);
        return true;
    }

    std::unique_ptr<prt::emu::Emulator> emu_;
    std::vector<PromptRecord> prompts_;
    bool insert_on_paper_prompt_ = true;
};

// Pages with a page start each, in blocks of several sizes; the paper wait is satisfied by a
// sheet inserted when the prompt asks for it, or inserted before the document.
TEST_F(DocumentTest, MultiPageDocumentPrintsEveryPage) {
    Bytes stream = Esc("@");
    for (int page = 1; page <= 3; ++page) {
        stream = stream + Esc("C") + B("Page " + std::to_string(page) + " of the passbook\r\n");
        stream = stream + Bytes(9000, 'x') + B("\r\nend of page\f");
    }
    const struct {
        const char* what;
        bool insert_before;
        size_t block;
    } cases[] = {
        {"sheet inserted at the prompt", false, 4000},
        {"sheet inserted before", true, 16384},
        {"one byte at a time", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(fresh_printer());
        if (c.insert_before) emu_->insert_document();
        void* doc = start();
        ASSERT_NE(doc, nullptr);
        for (size_t off = 0; off < stream.size(); off += c.block) {
            const size_t n = std::min(c.block, stream.size() - off);
            ASSERT_EQ(KVR8260Print(doc, stream.data() + off, static_cast<int32_t>(n)), -1);
        }
        KVR8260EndDoc(doc);
        EXPECT_TRUE(errors().empty()) << errors().front().text;
        const std::string page = emu_->page_text();
        size_t at = 0;
        for (int p = 1; p <= 3; ++p) {
            const size_t found = page.find("Page " + std::to_string(p) + " of the passbook", at);
            ASSERT_NE(found, std::string::npos) << p;
            at = found;
        }
        EXPECT_EQ(std::count(page.begin(), page.end(), '\f'), 3);
        EXPECT_EQ(std::count(page.begin(), page.end(), 'x'), 3 * 9000);
        size_t paper_prompts = 0;
        for (const auto& p : prompts_) {
            if (p.buttons == KVR8260_BUTTONS_OK_CANCEL) {
                ++paper_prompts;
                EXPECT_TRUE(ends_with(p.text, "Printing page #1")) << p.text;
            }
        }
        EXPECT_EQ(paper_prompts, c.insert_before ? 0u : 1u);
        EXPECT_TRUE(printer_free());
    }
}

// A stream that fits the window is printed by KVR8260EndDoc, not before.
TEST_F(DocumentTest, StreamThatFitsIsPrintedAtEndDoc) {
    emu_->insert_document();
    const Bytes stream = Esc("@") + B("Balance 12.40\r\n") + Bytes(5000, 'y') + B("\f") +
                         Bytes(3000, 'z');
    void* doc = start();
    ASSERT_NE(doc, nullptr);
    ASSERT_EQ(print(doc, stream), -1);
    EXPECT_TRUE(emu_->print_log().empty());
    KVR8260EndDoc(doc);
    const Bytes expected(stream.begin() + 2, stream.end());
    EXPECT_EQ(emu_->print_log(), expected);
    EXPECT_TRUE(errors().empty());
}

// A printer that this process holds already cannot be opened: no document, and the error
// box names the call and the driver's text.
TEST_F(DocumentTest, StartDocFailsWhenThePrinterIsHeld) {
    uint32_t held = PRT_INVALID_HANDLE_VALUE;
    ASSERT_EQ(PrtOpenDevice(&held, 1, 0), 0);
    EXPECT_EQ(start(), nullptr);
    PrtCloseDevice(held);
    const auto e = errors();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_TRUE(ends_with(e[0].text, "PrtOpenDevice error: Printer already open. Another handle owns it."))
        << e[0].text;
    EXPECT_EQ(e[0].icon & 0xF0, KVR8260_ICON_ERROR);
    EXPECT_TRUE(printer_free());
}

// After a failure the printer is closed; KVR8260EndDoc still ends and closes, whether the
// failure came in KVR8260Print or while draining the window.
TEST_F(DocumentTest, FailuresEndTheDocumentAndFreeThePrinter) {
    const std::string denied =
        "PrtWriteDevice error: Access to the printer is denied. Another process owns it.";
    const struct {
        const char* what;
        std::vector<Bytes> blocks;
        std::vector<int32_t> results;
        size_t errors;  // error boxes in all
    } cases[] = {
        // Window pressure makes the second block write text outside a transaction.
        {"Print fails, EndDoc fails again", {Bytes(16384, 'a'), Bytes(300, 'b')}, {-1, 0}, 2},
        {"EndDoc fails while draining", {B("no transaction\f")}, {-1}, 1},
        {"Print goes on failing after the first", {Bytes(16384, 'a'), Bytes(300, 'b'), Bytes(300, 'c')},
         {-1, 0, 0}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        prompts_.clear();
        void* doc = start();
        ASSERT_NE(doc, nullptr);
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            EXPECT_EQ(print(doc, c.blocks[i]), c.results[i]) << i;
        }
        KVR8260EndDoc(doc);
        const auto e = errors();
        ASSERT_EQ(e.size(), c.errors);
        EXPECT_NE(e[0].text.find(denied), std::string::npos) << e[0].text;
        EXPECT_TRUE(printer_free());
    }
}

// A document that failed in KVR8260Print has closed its handle. The next document may get
// the same handle number; the failed one's later calls must neither print into it nor end
// its transaction or close it.
TEST_F(DocumentTest, AFailedDocumentLeavesTheNextOneAlone) {
    emu_->insert_document();
    void* failed = start(u"Failed");
    ASSERT_NE(failed, nullptr);
    ASSERT_EQ(print(failed, Bytes(16384, 'a')), -1);
    ASSERT_EQ(print(failed, Bytes(300, 'b')), 0);  // the window writes outside a transaction

    void* next = start(u"Next");
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(print(next, Esc("@") + B("second document\r\n")), -1);
    EXPECT_EQ(print(failed, Bytes(16384, 'c')), 0);  // needs room: writes, on no handle
    KVR8260EndDoc(failed);
    const size_t errors_before = errors().size();
    ASSERT_EQ(print(next, B("still ours\f")), -1);
    KVR8260EndDoc(next);
    EXPECT_EQ(errors().size(), errors_before) << errors().back().text;

    const std::string page = emu_->page_text();
    EXPECT_NE(page.find("second document\nstill ours"), std::string::npos) << page;
    for (const char c : {'a', 'b', 'c'}) {
        EXPECT_EQ(page.find(std::string(20, c)), std::string::npos) << c << ": " << page;
    }
    EXPECT_TRUE(printer_free());
}

// Arguments that are no block: length 0 is accepted without work, a negative length or a
// missing block fails the document without reading memory; a null context, a context that
// has ended and a pointer that never was one are refused without being read.
TEST_F(DocumentTest, OddArguments) {
    EXPECT_EQ(KVR8260Print(nullptr, reinterpret_cast<const uint8_t*>("x"), 1), 0);
    KVR8260EndDoc(nullptr);
    {
        void* ended = start();
        ASSERT_NE(ended, nullptr);
        KVR8260EndDoc(ended);
        EXPECT_EQ(print(ended, B("after the end")), 0);
        KVR8260EndDoc(ended);
        uint64_t foreign[8] = {};
        EXPECT_EQ(print(foreign, B("x")), 0);
        KVR8260EndDoc(foreign);
        EXPECT_TRUE(errors().empty());
        EXPECT_TRUE(printer_free());
    }
    const struct {
        const uint8_t* block;
        int32_t length;
        int32_t result;
    } cases[] = {
        {reinterpret_cast<const uint8_t*>(16), 0, -1},
        {nullptr, 0, -1},
        {reinterpret_cast<const uint8_t*>(16), -1, 0},
        {reinterpret_cast<const uint8_t*>(16), INT32_MIN, 0},
        {nullptr, 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        prompts_.clear();
        void* doc = start();
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(KVR8260Print(doc, c.block, c.length), c.result);
        EXPECT_EQ(errors().size(), c.result == 0 ? 1u : 0u);
        KVR8260EndDoc(doc);
        EXPECT_TRUE(printer_free());
    }
}

// The file holds `text` (so far).
bool file_has(const std::string& path, const std::string& text) {
    std::stringstream all;
    all << std::ifstream(path).rdbuf();
    return all.str().find(text) != std::string::npos;
}

// The paper wait with kvrmon running: the monitor answers each wait after its re-check
// interval, the library asks the printer again, and printing goes on once the sheet is in,
// with no box. A monitor that dies during the wait leaves the asking to the library's prompt,
// and the document still prints.
TEST_F(DocumentTest, PaperWaitWithTheMonitor) {
    const struct {
        const char* what;
        bool kill_monitor;
    } cases[] = {
        {"the sheet goes in while kvrmon re-checks", false},
        {"kvrmon dies during the wait", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(fresh_printer());
        const std::string log = std::string(std::getenv("KVR_TEST_DIR")) + "/kvrmon.log";
        std::filesystem::remove(log);
        int ready = 0;
        const pid_t mon = start_kvrmon({"--recheck-ms", "50"}, log, ready);
        KillOnExit guard{mon, true};
        ASSERT_EQ(ready, 1);

        void* doc = start(u"Monitored");
        ASSERT_NE(doc, nullptr);
        ASSERT_EQ(print(doc, Esc("@") + Esc("C") + B("Page one\r\n\f")), -1);
        std::thread clerk([&] {
            // The clerk acts once kvrmon has the page's paper wait (10 s at most).
            for (int i = 0; i < 1000 && !file_has(log, "paper wait in \"Monitored\", page 1");
                 ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (c.kill_monitor) {
                ::kill(mon, SIGKILL);
            } else {
                emu_->insert_document();
            }
        });
        KVR8260EndDoc(doc);  // the window is interpreted here, the wait included
        clerk.join();
        EXPECT_NE(emu_->page_text().find("Page one"), std::string::npos) << emu_->page_text();
        EXPECT_TRUE(errors().empty());

        if (c.kill_monitor) {
            EXPECT_EQ(wait_exit(mon), 1000 + SIGKILL);
            guard.pid = -1;
            ASSERT_EQ(prompts_.size(), 1u);
            EXPECT_EQ(prompts_[0].buttons, KVR8260_BUTTONS_OK_CANCEL);
            EXPECT_TRUE(ends_with(prompts_[0].text, "Printing page #1")) << prompts_[0].text;
        } else {
            EXPECT_TRUE(prompts_.empty()) << prompts_.front().text;
            ::kill(mon, SIGTERM);
            EXPECT_EQ(wait_exit(mon), 0);
            guard.pid = -1;
            std::stringstream text;
            text << std::ifstream(log).rdbuf();
            for (const char* line : {"start of document \"Monitored\"",
                                     "paper wait in \"Monitored\", page 1",
                                     "end of document \"Monitored\""}) {
                EXPECT_NE(text.str().find(line), std::string::npos) << line << "\n" << text.str();
            }
        }
    }
}

// A counter at work: kvrmon runs, the clerk at the printer takes each printed sheet out at its
// form feed and puts the next one in a moment later. Every page start after the first waits
// for the sheet through kvrmon; nobody is asked, and every page prints on a sheet of its own.
TEST_F(DocumentTest, KvrmonAndTheClerkServeEveryPage) {
    emu_->set_clerk(150);
    const std::string log = std::string(std::getenv("KVR_TEST_DIR")) + "/kvrmon-clerk.log";
    int ready = 0;
    const pid_t mon = start_kvrmon({"--recheck-ms", "50"}, log, ready);
    KillOnExit guard{mon, true};
    ASSERT_EQ(ready, 1);

    Bytes stream = Esc("@");
    for (int page = 1; page <= 3; ++page) {
        stream = stream + Esc("C") + B("Sheet " + std::to_string(page) + "\r\n") +
                 Bytes(500, 'x') + B("\r\n\f");
    }
    void* doc = start(u"Three sheets");
    ASSERT_NE(doc, nullptr);
    ASSERT_EQ(print(doc, stream), -1);
    KVR8260EndDoc(doc);
    EXPECT_TRUE(prompts_.empty()) << prompts_.front().caption << ": " << prompts_.front().text;

    const auto pages = emu_->pages();
    ASSERT_EQ(pages.size(), 3u);
    const std::string text = emu_->page_text();
    for (int page = 1; page <= 3; ++page) {
        EXPECT_NE(text.find("Sheet " + std::to_string(page)), std::string::npos) << text;
    }
    ::kill(mon, SIGTERM);
    EXPECT_EQ(wait_exit(mon), 0);
    guard.pid = -1;
    std::stringstream monitor;
    monitor << std::ifstream(log).rdbuf();
    EXPECT_NE(monitor.str().find("paper wait in \"Three sheets\""), std::string::npos)
        << monitor.str();
}

// Document names of any form start a document (the name only goes to the monitor).
TEST_F(DocumentTest, AnyNameStartsADocument) {
    const std::u16string names[] = {
        u"", u"Passbook", std::u16string(300, u'n'), u"Spar\u00fcbersicht \U0001F4B6",
        std::u16string(1, char16_t(0xD800)) + u"x", std::u16string(254, u'a') + u"\u00e9",
    };
    for (const auto& n : names) {
        void* doc = start(n);
        ASSERT_NE(doc, nullptr);
        KVR8260EndDoc(doc);
    }
    void* doc = KVR8260StartDoc(nullptr);
    ASSERT_NE(doc, nullptr);
    KVR8260EndDoc(doc);
    EXPECT_TRUE(errors().empty());
    EXPECT_TRUE(printer_free());
}

// The settings file sets the pending-output limit and the bit-image buffering.
TEST_F(DocumentTest, SettingsFileShapesTheWrites) {
    const Bytes dots(40, 'd');
    const Bytes stream = Esc("@") + Bytes(250, 't') + Esc("K40M") + dots + Bytes(10, 'u');
    const struct {
        const char* ini;
        std::vector<size_t> writes;
    } cases[] = {
        {"", {294, 10}},
        {"[Buffer]\r\nLength=100\r\n", {100, 100, 100, 4}},
        {"[Buffer]\r\nUseBuffer=0\r\n", {250, 44, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        std::ofstream(config_dir() + "/KVR73x5.INI") << c.ini;
        emu_->insert_document();
        void* doc = start();
        ASSERT_NE(doc, nullptr);
        const size_t before = emu_->frames().size();
        ASSERT_EQ(print(doc, stream), -1);
        KVR8260EndDoc(doc);
        std::vector<size_t> sizes;
        size_t cur = 0;
        const auto frames = emu_->frames();
        for (size_t i = before; i < frames.size(); ++i) {
            const auto& f = frames[i].bytes;
            if (frames[i].out || f.size() <= 9 || f[5] != 1) continue;
            const uint8_t kind = f[6] & 3;
            if (kind != 2 && kind != 3) continue;
            cur += f.size() - 9;
            if (kind == 2) {
                sizes.push_back(cur);
                cur = 0;
            }
        }
        // The driver's own writes at the transaction's start come first.
        ASSERT_GE(sizes.size(), c.writes.size());
        sizes.erase(sizes.begin(), sizes.end() - long(c.writes.size()));
        EXPECT_EQ(sizes, c.writes);
    }
}

}  // namespace
