// Runs the prtctl binary as a child process against the emulated printer on a loopback
// port, in a namespace, runtime and configuration directory of the test's own, and checks
// what it printed, its exit status, and what the printer received.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "tests/prtctl/prtctl_fixture.h"

namespace {

using namespace prt::ctltest;
using nlohmann::json;
namespace fs = std::filesystem;

TEST_F(PrtctlTest, HelpListsCommandsOptionsAndExitStatuses) {
    const Outcome r = prtctl({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* word :
         {"info", "status", "print FILE|-", "document FILE|-", "stripe read", "stripe write DATA",
          "micr", "counters", "codepage", "reset", "--printer N", "--timeout MS", "--json",
          "Exit status", "4  communication failure", "6  the driver refused the call"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    // Each command's own text, asked either way.
    const struct {
        std::vector<std::string> args;
        const char* expect;
    } cases[] = {
        {{"print", "--help"}, "Usage: prtctl [OPTIONS] print [--text [--encoding CHARSET]"},
        {{"help", "micr"}, "Usage: prtctl [OPTIONS] micr [--option N]"},
        {{"document", "--help"}, "--paper-wait"},
        {{"stripe", "-h"}, "stripe write [--hex] DATA"},
    };
    for (const auto& c : cases) {
        const Outcome h = prtctl(c.args);
        EXPECT_EQ(h.status, 0) << c.args[0];
        EXPECT_NE(h.out.find(c.expect), std::string::npos) << h.out;
    }
}

TEST_F(PrtctlTest, UsageErrorsExitWithTwoAndSayWhy) {
    const struct {
        std::vector<std::string> args;
        const char* expect;
    } cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"--printer", "5", "info"}, "--printer must be 1, 2, 3 or 4"},
        {{"--timeout", "soon", "status"}, "--timeout must be milliseconds"},
        {{"print"}, "print: missing operand"},
        {{"info", "extra"}, "unexpected operand 'extra'"},
        {{"stripe", "erase"}, "unknown action 'erase'"},
        {{"codepage", "cyrillic"}, "PAGE must be a number"},
        {{"status", "--option", "1"}, "--option belongs to the micr command"},
        {{"--printer", "2", "document", "-"}, "always prints on printer 1"},
        {{"stripe", "write", "--hex", "4G"}, "not hexadecimal"},
        {{"document", "--yes", "--no", "-"}, "--no conflicts with --yes"},
        {{"-p", "1", "info", "--printer", "2"}, "--printer conflicts with -p"},
    };
    for (const auto& c : cases) {
        const Outcome r = prtctl(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
    }
    // The printer was never addressed.
    EXPECT_EQ(emu_->counters().polls[1], 0u);
    // With --json the reason comes as JSON on standard output, with the fields every
    // result has; a word that is not UTF-8 does not break the JSON. metrics, whose output
    // is the Prometheus text, refuses --json in JSON as well.
    const std::vector<std::vector<std::string>> json_cases = {
        {"--json", "frobnicate"}, {"--json", "\xff\xfe"}, {"--json", "metrics"}, {"metrics", "-j"}};
    for (const auto& args : json_cases) {
        const Outcome r = prtctl(args);
        EXPECT_EQ(r.status, 2) << r.err;
        const json j = json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out;
        EXPECT_EQ(j["exit_status"], 2);
        EXPECT_EQ(j["error"]["class"], "usage");
        EXPECT_TRUE(j["command"].is_null() && j["printer"].is_null()) << j;
        EXPECT_EQ(j["steps"], json::array());
    }
    // The same option twice with the same value is no conflict.
    EXPECT_EQ(prtctl({"-p", "1", "--printer", "1", "--help"}).status, 0);
}

// What the printer reported at its power-on reset, as info shows it, for printers with and
// without a REMS unit; the model by its code and its name.
TEST_F(PrtctlTest, InfoShowsWhatThePrinterReported) {
    const struct {
        uint8_t model, level, features;
        bool rems;
        const char* shown;  // the model as the text output shows it
        json name;
    } cases[] = {
        {0x1C, 0x31, 0x05, true, "model          0x1C (7325-3)\n", "7325-3"},
        {0xD0, 0x45, 0x80, false, "model          0xD0 (7395)\n", "7395"},
        {0x40, 0x30, 0x00, true, "model          0x40 (no name known)\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        prt::emu::Config cfg;
        cfg.model = c.model;
        cfg.level = c.level;
        cfg.features = c.features;
        cfg.rems = c.rems;
        cfg.rems_level = 0x33;
        start(cfg);
        const Outcome r = prtctl({"--json", "info"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const json j = r.parsed();
        EXPECT_EQ(j["ok"], true);
        EXPECT_EQ(j["model"], c.model);
        EXPECT_EQ(j["print_unit"]["level"], c.level);
        EXPECT_EQ(j["print_unit"]["features"], c.features);
        EXPECT_EQ(j["rems"]["present"], c.rems);
        if (c.rems) {
            EXPECT_EQ(j["rems"]["level"], 0x33);
            EXPECT_EQ(j["rems"]["attributes"], 6);
        }
        EXPECT_TRUE(j["code_page"]["page"].is_number());
        // Every call is listed with its code, name and message.
        for (const json& s : j["steps"]) {
            EXPECT_TRUE(s["code"].is_number() && s["name"].is_string() && s["message"].is_string())
                << s;
        }

        const Outcome h = prtctl({"info"});
        ASSERT_EQ(h.status, 0);
        EXPECT_NE(h.out.find(c.shown), std::string::npos) << h.out;
        ASSERT_TRUE(j.contains("model_name")) << j;
        EXPECT_EQ(j["model_name"], c.name);
        EXPECT_NE(h.out.find(c.rems ? "REMS unit      level 0x33" : "REMS unit      not fitted"),
                  std::string::npos)
            << h.out;
    }
}

TEST_F(PrtctlTest, StatusDecodesEventsOfBothUnits) {
    emu_->insert_document();
    const Outcome r = prtctl({"--json", "status"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json j = r.parsed();
    ASSERT_EQ(j["units"].size(), 2u);
    const json& print = j["units"][0];
    EXPECT_EQ(print["unit"], "print");
    ASSERT_FALSE(print["record"].is_null()) << print;
    std::vector<std::string> names;
    for (const json& e : print["record"]["events"]) names.push_back(e["name"]);
    EXPECT_NE(std::find(names.begin(), names.end(), "document-inserted"), names.end()) << print;
    EXPECT_EQ(print["record"]["exception_word"].get<int>() & 0x0008, 0x0008);
    EXPECT_EQ(j["units"][1]["unit"], "rems");
    EXPECT_EQ(j["units"][1]["result"]["name"], "PRT_OK");

    // The printer reports an event once; the driver knows it from the run before, so this
    // run meets it without a reset, and the event must come again.
    emu_->insert_document();
    const Outcome h = prtctl({"status"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("print unit status:"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("document-inserted"), std::string::npos) << h.out;

    // A printer without a REMS unit: that unit is reported as not fitted, not as a failure.
    prt::emu::Config cfg;
    cfg.model = 0x1A;
    cfg.rems = false;
    start(cfg);
    const Outcome n = prtctl({"--json", "status"});
    EXPECT_EQ(n.status, 0) << n.out;
    EXPECT_EQ(n.parsed()["units"][1]["state"], "not fitted");
}

// While another process keeps the driver loaded, its state (the printer's power-on reset
// already seen, the event counters) lasts from one run of prtctl to the next, so a status
// the printer reports later reaches `status`, and `counters` counts it.
TEST_F(PrtctlTest, StatusAndCountersWhileTheDriverStaysLoaded) {
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string bin = DRVCHILD_BIN;
    char* argv[] = {bin.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // Any request is answered once the child has attached to the driver's state.
    ASSERT_EQ(::write(in[1], "ping\n", 5), 5);
    char reply[64];
    ASSERT_GT(::read(out[0], reply, sizeof reply), 0);

    Outcome r = prtctl({"status"});  // the power-on reset, seen once
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("por-complete"), std::string::npos) << r.out;

    const struct {
        const char* what;
        std::function<void()> event;
        const char* name;
        bool error;
    } cases[] = {
        {"Start 1 key", [&] { emu_->key(prt::emu::Key::Start1); }, "start1-key", false},
        {"end of document", [&] { emu_->end_of_document(); }, "end-of-document", false},
        {"print error", [&] { emu_->print_error(0x02); }, "error-bit-1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.event();
        r = prtctl({"--json", "status"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const json rec = r.parsed()["units"][0]["record"];
        ASSERT_FALSE(rec.is_null());
        EXPECT_EQ(rec["exception_word"].get<int>() & 0x80, 0) << "no power-on reset again";
        std::vector<std::string> names;
        for (const json& e : rec[c.error ? "errors" : "events"]) names.push_back(e["name"]);
        EXPECT_NE(std::find(names.begin(), names.end(), c.name), names.end()) << rec;
    }

    // The error status was counted; reading the counters clears them.
    json j = prtctl({"--json", "counters"}).parsed();
    EXPECT_EQ(j["units"][0]["counters"]["error_statuses"], 1) << j;
    j = prtctl({"--json", "counters"}).parsed();
    EXPECT_EQ(j["units"][0]["counters"]["error_statuses"], 0) << j;

    ::close(in[1]);  // drvchild ends at the end of its input
    ::close(out[0]);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
}

TEST_F(PrtctlTest, PrintSendsTheBytesInOneTransaction) {
    const std::string page = "Account 0421-778812-03\r\nBalance 4,917.35\r\n\f";
    const std::string file = write_file("page.txt", page);
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {"file", {"print", file}, "/dev/null"},
        {"standard input", {"--json", "print", "-"}, file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start({});
        const Outcome r = prtctl(c.args, c.input);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(emu_->page_text().find("Balance 4,917.35"), std::string::npos)
            << emu_->page_text();
        EXPECT_EQ(text(emu_->print_log()).find(page) != std::string::npos, true);
        if (c.args[0] == "--json") {
            EXPECT_EQ(r.parsed()["bytes_sent"], page.size());
        } else {
            // Standard output holds the result only: no driver calls, no codes (the
            // transaction's start reports the printer's reset, 1299, every time).
            EXPECT_EQ(r.out, std::to_string(page.size()) + " bytes sent, detail word 0x0000\n");
            EXPECT_EQ(r.err, "");
        }
    }
    // --verbose shows every driver call with its code, on standard error.
    start({});
    const Outcome v = prtctl({"--verbose", "print", file});
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out, std::to_string(page.size()) + " bytes sent, detail word 0x0000\n");
    for (const char* call :
         {"prtctl: PrtOpenDevice: 0 PRT_OK", "prtctl: PrtBeginTrans: 1299 PRT_POR_WITHOUT_STATUS",
          "prtctl: PrtWriteDevice(print unit): 0 PRT_OK", "prtctl: PrtEndTrans: 0",
          "prtctl: PrtCloseDevice: 0"}) {
        EXPECT_NE(v.err.find(call), std::string::npos) << call << "\n" << v.err;
    }
}

// A file name that is not UTF-8 reaches the JSON output with U+FFFD in place of the bad
// byte: the output stays valid JSON and the print succeeds.
TEST_F(PrtctlTest, JsonOutputWithANameThatIsNotUtf8) {
    const std::string file = write_file("slip\xff.prn", "hello\r\n");
    for (const char* command : {"print", "document"}) {
        SCOPED_TRACE(command);
        start({});
        std::vector<std::string> args = {"--json", command, file};
        if (std::string(command) == "document") args.insert(args.begin() + 2, "--yes");
        const Outcome r = prtctl(args);
        const json j = json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out << r.err;
        EXPECT_NE(j["input"]["name"].get<std::string>().find("slip\xef\xbf\xbd.prn"),
                  std::string::npos)
            << j["input"];
        if (std::string(command) == "print") {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        } else {
            EXPECT_EQ(r.status, 7) << r.out;  // no ESC @, but a JSON answer that says so
        }
    }
}

// Output that cannot be written is a failure: a message on standard error and exit 1.
TEST_F(PrtctlTest, OutputThatCannotBeWrittenFails) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    // A command that failed already keeps its own exit status.
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"info"}, 1},
        {{"--json", "info"}, 1},
        {{"--help"}, 1},
        {{"--json", "bogus"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const Outcome r = prtctl(c.args, "/dev/null", false, "/dev/full");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find("cannot write the output"), std::string::npos) << r.err;
    }
}

// Input beyond 16 MiB is refused before the printer is addressed: a sparse file is
// refused by its size, an endless stream when it passes the limit.
TEST_F(PrtctlTest, InputLargerThanTheLimitIsRefused) {
    const std::string big = dir_ + "/big.prn";
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 17 << 20), 0);
    ::close(fd);
    const struct {
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {{"print", big}, "/dev/null"},
        {{"document", "--yes", big}, "/dev/null"},
        {{"print", "-"}, "/dev/zero"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.input);
        const Outcome r = prtctl(c.args, c.input);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("is larger than 16 MiB"), std::string::npos) << r.err;
    }
    EXPECT_EQ(emu_->counters().polls[1], 0u);
}

// A write the printer completes with an error: the code, its class, and the record that
// explains it.
TEST_F(PrtctlTest, PrintReportsThePrinterError) {
    emu_->complete_with({0x00, 0x02, 0x00, 0x00, 0x00});
    const Outcome r = prtctl({"--json", "print", write_file("p.txt", "text\r\n")});
    EXPECT_EQ(r.status, 5) << r.out;
    const json j = r.parsed();
    EXPECT_EQ(j["error"]["class"], "device");
    EXPECT_EQ(j["error"]["code"]["name"], "PRT_DEVICE_ERROR");
    EXPECT_EQ(j["error"]["code"]["code"], 1287);
    ASSERT_TRUE(j.contains("status")) << j;
    EXPECT_EQ(j["status"]["record"]["error_word"], 0x0002);
    EXPECT_EQ(j["status"]["record"]["errors"][0]["bit"], 1);
}

TEST_F(PrtctlTest, DocumentPrintsThroughTheDocumentLibrary) {
    const std::string doc = write_file("doc.prn",
                                       "\x1b@\x1b"
                                       "CPassbook page one\r\n\f");
    emu_->insert_document();
    const Outcome r = prtctl({"--json", "document", "--yes", doc});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json j = r.parsed();
    EXPECT_EQ(j["document"]["completed"], true);
    EXPECT_NE(emu_->page_text().find("Passbook page one"), std::string::npos) << emu_->page_text();

    // No sheet and --no: the paper question is answered Cancel and the document ends.
    start({});
    const Outcome n = prtctl({"--json", "document", "--no", doc});
    EXPECT_EQ(n.status, 7) << n.out;
    const json k = n.parsed();
    ASSERT_FALSE(k["document"]["prompts"].empty());
    EXPECT_EQ(k["document"]["prompts"][0]["answer"], "Cancel");
    EXPECT_EQ(k["document"]["prompts"][0]["how"], "--no");
    EXPECT_FALSE(k["error"].contains("hint")) << "the stream starts with ESC @";
    EXPECT_NE(k["document"]["prompts"][0]["text"].get<std::string>().find("Printing page #1"),
              std::string::npos);
    EXPECT_EQ(emu_->page_text().find("Passbook"), std::string::npos);

    // Without a terminal and without an answer option, the answer that stops is chosen and
    // said on standard error.
    start({});
    const Outcome h = prtctl({"document", doc});
    EXPECT_EQ(h.status, 7);
    EXPECT_NE(h.err.find("-> Cancel (no terminal"), std::string::npos) << h.err;

    // With --paper-wait the paper wait is given that long first: the sheet that comes
    // within it prints, and without one the answer that stops comes after it.
    start({});
    bool clerk_saw_the_wait = false;
    std::thread clerk([&] {
        clerk_saw_the_wait = wait_until_asked_again();  // the paper wait has begun
        emu_->insert_document();
    });
    const Outcome w = prtctl({"document", "--paper-wait", "20000", doc});
    clerk.join();
    EXPECT_TRUE(clerk_saw_the_wait);
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_NE(emu_->page_text().find("Passbook page one"), std::string::npos) << emu_->page_text();
    start({});
    const json late = prtctl({"--json", "document", "--paper-wait", "600", doc}).parsed();
    EXPECT_EQ(late["exit_status"], 7) << late;
    const json& prompt = late["document"]["prompts"].back();
    EXPECT_EQ(prompt["answer"], "Cancel") << late;
    EXPECT_EQ(prompt["how"], "no terminal, no paper within --paper-wait") << late;
    EXPECT_GT(prompt.value("times", 1), 1) << "the printer was asked again: " << late;
}

// The driver refuses print data outside a transaction, so a stream without ESC @ fails:
// the hint says what is missing. Empty input is not a document.
TEST_F(PrtctlTest, DocumentInputThatCannotPrint) {
    const struct {
        const char* what;
        std::string stream;
        int status;
        const char* expect;
    } cases[] = {
        {"plain text", "hello\r\n\f", 7, "a print stream starts its transaction with ESC @"},
        {"text before ESC @", "hello\f\x1b@more\f", 7, "does not begin with ESC @"},
        {"empty", "", 1, "the input is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start({});
        emu_->insert_document();
        const Outcome r = prtctl({"document", "--yes", write_file("d.prn", c.stream)});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
        EXPECT_EQ(emu_->page_text().find("hello"), std::string::npos) << emu_->page_text();
    }
}

// On a terminal the question is asked there, and the answer typed is the one taken.
TEST_F(PrtctlTest, DocumentAsksOnTheTerminal) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    // Typed ahead: the terminal keeps the line until prtctl reads its answer.
    ASSERT_EQ(::write(master, "c\n", 2), 2);
    const std::string doc = write_file("doc.prn",
                                       "\x1b@\x1b"
                                       "Cpage\r\n\f");
    const Outcome r = prtctl({"--json", "document", doc}, slave, true);
    std::string shown;
    char buf[4096];
    for (pollfd p{master, POLLIN, 0}; ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        shown.append(buf, static_cast<size_t>(n));
    }
    ::close(master);
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    const json j = r.parsed();
    ASSERT_FALSE(j["document"]["prompts"].empty()) << j;
    EXPECT_EQ(j["document"]["prompts"][0]["how"], "terminal");
    EXPECT_EQ(j["document"]["prompts"][0]["answer"], "Cancel");
    EXPECT_NE(shown.find("OK or Cancel?"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Printing page #1"), std::string::npos) << shown;
}

TEST_F(PrtctlTest, StripeAndMicrReadAndWrite) {
    emu_->set_stripe({'A', 'C', 'C', 'T', '1', '2', '3'});
    Outcome r = prtctl({"--json", "stripe", "read"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.parsed()["data"]["text"], "ACCT123");
    EXPECT_EQ(r.parsed()["data"]["hex"], "41 43 43 54 31 32 33");

    const struct {
        std::vector<std::string> args;
        std::string stripe;
    } writes[] = {
        {{"stripe", "write", "NEW-DATA"}, "NEW-DATA"},
        {{"stripe", "write", "--hex", "41:42 7A"}, "ABz"},
    };
    for (const auto& w : writes) {
        r = prtctl(w.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(text(emu_->stripe()), w.stripe);
    }
    EXPECT_NE(r.out.find("3 bytes sent"), std::string::npos) << r.out;

    emu_->add_micr_line("<0421<778812<");
    r = prtctl({"micr", "--option", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("<0421<778812<"), std::string::npos) << r.out;
    const auto cmds = emu_->rems_commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back().device, 0x03);
    ASSERT_FALSE(cmds.back().params.empty());
    EXPECT_EQ(cmds.back().params.back(), 2);
}

TEST_F(PrtctlTest, CountersOfBothUnits) {
    const Outcome r = prtctl({"--json", "counters"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json j = r.parsed();
    ASSERT_EQ(j["units"].size(), 2u);
    for (const json& u : j["units"]) {
        for (const char* k : {"error_statuses", "por_error_statuses", "resyncs", "link_resets"})
            EXPECT_TRUE(u["counters"][k].is_number()) << k;
    }
    const Outcome h = prtctl({"counters"});
    EXPECT_NE(h.out.find("REMS unit: "), std::string::npos) << h.out;
}

TEST_F(PrtctlTest, CodepageSelectsThePage) {
    for (const auto& e : fs::directory_iterator(PRT_DATA_DIR)) {
        if (e.path().extension() == ".DCP")
            fs::copy(e.path(), dir_ + "/cfg/" + e.path().filename().string());
    }
    const Outcome r = prtctl({"codepage", "850", "2"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("code page 850, print mode 2"), std::string::npos) << r.out;
    EXPECT_EQ(emu_->codepage().page, 850);
    EXPECT_EQ(emu_->codepage().mode, 2);
}

// Without the code-page files the driver refuses with 2; prtctl says where it looked.
TEST_F(PrtctlTest, CodepageWithoutItsFilesSaysWhereTheDriverLooks) {
    const Outcome r = prtctl({"codepage", "850", "2"});
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_NE(r.err.find("2 PRT_CP_FILE_NOT_FOUND"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("prtctl: hint: the driver looks for its code-page definition (FIOPRT.DCP, "
                         "8260.DCP or 7395S.DCP, by the printer's model) and its font files in "
                         "the program's directory, the current directory, " +
                         dir_ + "/cfg, "),
              std::string::npos)
        << r.err;
}

// A printer without its key in the registry runs on the design's defaults (printer n on
// COMn), as the driver opens it: prtctl does not refuse it, and says so only when the open
// fails.
TEST_F(PrtctlTest, PrinterWithoutItsKey) {
    // Printer 3 has no key; its COM3 leads to the emulated printer.
    start_with({}, "");
    add_ports("\"COM3\"=\"" + emu_->url() + "\"\r\n");
    Outcome r = prtctl({"--json", "-p", "3", "info"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.parsed()["model"], 0x1C);
    EXPECT_GT(emu_->counters().polls[1], 0u);

    // The document library prints on printer 1, which has no key either: COM1.
    emu_->insert_document();
    r = prtctl({"document", "--yes",
                write_file("d.prn",
                           "\x1b@\x1b"
                           "Cno key\r\n\f")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(emu_->page_text().find("no key"), std::string::npos) << emu_->page_text();

    // Printer 2 without a key, on a COM2 where nothing listens: the cause, and that the
    // defaults were taken.
    start_with({}, "", "\"COM2\"=\"rfc2217://127.0.0.1:1\"\r\n");
    r = prtctl({"-p", "2", "info"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("prtctl: printer 2: cannot open its port COM2 (rfc2217://127.0.0.1:1): "
                         "connection refused by 127.0.0.1:1 [1281 PRT_ALREADY_OPEN]\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("prtctl: hint: printer 2 has no key "
                         "HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_2 in " +
                         dir_ + "/cfg/registry.reg: the defaults apply (COM2"),
              std::string::npos)
        << r.err;

    // Printer 3 without a key, on a COM3 that opens but where no printer answers: the
    // communication failure says that the defaults were taken, and which port they chose.
    start_with({}, "");
    add_ports("\"COM3\"=\"" + emu_->url() + "\"\r\n");
    emu_->power_off();
    r = prtctl({"-p", "3", "info"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("prtctl: hint: printer 3 has no key "
                         "HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_3 in " +
                         dir_ + "/cfg/registry.reg: the defaults apply (COM3 = " + emu_->url() +
                         ", 9600 baud)"),
              std::string::npos)
        << r.err;

    // A registry that is no file is not read: said as such, whether the default port
    // (/dev/ttyS1 here) then fails to open or does not answer.
    fs::remove(dir_ + "/cfg/registry.reg");
    fs::create_directories(dir_ + "/cfg/registry.reg");
    r = prtctl({"-p", "2", "--json", "info"});
    EXPECT_TRUE(r.status == 3 || r.status == 4) << r.out;
    EXPECT_NE(r.parsed()["error"]["hint"].get<std::string>().find(
                  "printer 2 has no configuration: " + dir_ +
                  "/cfg/registry.reg is not a regular file: the defaults apply (COM2 = "
                  "/dev/ttyS1, 9600 baud)"),
              std::string::npos)
        << r.out;
}

// Driver state that someone else could have planted: the driver refuses it, and prtctl
// says which object is wrong and how, and the driver's code.
TEST_F(PrtctlTest, ARefusedStateIsNamed) {
    const std::string state = dir_ + "/state";
    const std::string port = emu_->url().substr(emu_->url().rfind(':') + 1);
    const std::string lock = state + "/" + ns_ + ".port.127.0.0.1_" + port + ".lock";
    const struct {
        const char* what;
        std::function<void()> plant;
        std::string said;
    } cases[] = {
        {"the state directory is writable by others",
         [&] { ASSERT_EQ(::chmod(state.c_str(), 02777), 0); },
         state + " is writable by others (mode 2777): 1292 PRT_INTERNAL_ERROR"},
        {"the port's lock is a symbolic link",
         [&] { ASSERT_EQ(::symlink((dir_ + "/target").c_str(), lock.c_str()), 0); },
         lock + " is a symbolic link: 1281 PRT_ALREADY_OPEN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(state);
        fs::create_directories(state);
        ASSERT_EQ(::chmod(state.c_str(), 02770), 0);
        c.plant();
        const Outcome r = prtctl({"status"});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("prtctl: printer 1: the printer could not be opened: the driver's "
                             "state was refused: " +
                             c.said),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("\nprtctl: hint: only root and the printing group (dialout)"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(emu_->counters().polls[1], 0u);
    }
}

// A user outside the group that the state directory is open to is told how to join it.
TEST_F(PrtctlTest, AUserOutsideThePrintingGroupIsToldHowToJoinIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run prtctl as another user";
    const group* g = ::getgrnam("dialout");
    if (g == nullptr) GTEST_SKIP() << "no group dialout on this system";
    const std::string state = dir_ + "/state";
    fs::create_directories(state);
    ASSERT_EQ(::chown(state.c_str(), 0, g->gr_gid), 0);
    ASSERT_EQ(::chmod(state.c_str(), 02770), 0);
    // nobody reaches the configuration and a runtime directory of its own.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir_ + "/cfg").c_str(), 0755), 0);
    for (const auto& e : fs::directory_iterator(dir_ + "/cfg")) ::chmod(e.path().c_str(), 0644);
    fs::create_directories(dir_ + "/nobody-run");
    ASSERT_EQ(::chown((dir_ + "/nobody-run").c_str(), 65534, 65534), 0);
    ::setenv("PRT_RUNTIME_DIR", (dir_ + "/nobody-run").c_str(), 1);
    const std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups " +
                            std::string(PRTCTL_BIN) + " status 2>&1";
    std::string said;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) said += buf;
        ::pclose(p);
    }
    const passwd* pw = ::getpwuid(65534);
    const std::string user = pw != nullptr ? pw->pw_name : "nobody";
    EXPECT_NE(said.find("you are not in that group"), std::string::npos) << said;
    EXPECT_NE(said.find("hint: printing is for the members of the group dialout: an administrator "
                        "adds you with 'sudo adduser " + user + " dialout'; it takes effect at "
                        "your next login"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("remove what is wrong"), std::string::npos) << said;
}

// Calls the driver refuses, and a printer that cannot be reached or opened: each gives the
// exit status of its class and names the code.
TEST_F(PrtctlTest, FailuresGiveTheirExitStatus) {
    const struct {
        const char* what;
        std::vector<std::string> args;
        bool power_off;
        int status;
        const char* code;
    } cases[] = {
        {"MICR option out of range",
         {"micr", "--option", "4"},
         false,
         6,
         "1282 PRT_INVALID_PARAMETERS (Invalid parameters)"},
        {"code page mode out of range",
         {"codepage", "437", "9"},
         false,
         6,
         "1282 PRT_INVALID_PARAMETERS (Invalid parameters)"},
        {"reset not asked for", {"reset"}, false, 6, "1294 PRT_ACCESS_DENIED"},
        {"printer switched off",
         {"print", "-"},
         true,
         4,
         "1286 PRT_COMM_ERROR (Communication error)"},
        {"printer switched off", {"status"}, true, 4, "1286 PRT_COMM_ERROR"},
        {"port that does not exist", {"--printer", "3", "info"}, false, 3, "no such device"},
        {"document on a printer switched off",
         {"document", "--yes", "-"},
         true,
         7,
         "1286 PRT_COMM_ERROR (Communication error)"},
    };
    // A print stream that starts a transaction, so that the document reaches the printer.
    const std::string input = write_file("in.txt", "\x1b@some text\r\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_with({}, printer_key(1) + printer_key(3),
                   "\"COM3\"=\"" + dir_ + "/no-such-tty\"\r\n");
        if (c.power_off) emu_->power_off();
        const Outcome r = prtctl(c.args, input);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.code), std::string::npos) << r.err;
        // The code is said once, in the error line; standard output has no codes.
        if (std::string(c.code).rfind("1", 0) == 0) {
            const size_t at = r.err.find(std::string(c.code).substr(0, 4));
            EXPECT_EQ(r.err.find(std::string(c.code).substr(0, 4), at + 1), std::string::npos)
                << r.err;
        }
        EXPECT_EQ(r.out.find("PRT_"), std::string::npos) << r.out;
        if (c.power_off) {
            EXPECT_TRUE(emu_->print_log().empty());
        }
    }
    // The same in JSON: the class and the code of the failure.
    start({});
    emu_->power_off();
    const json j = prtctl({"--json", "info"}).parsed();
    EXPECT_EQ(j["exit_status"], 4);
    EXPECT_EQ(j["error"]["class"], "communication");
    EXPECT_EQ(j["error"]["code"]["name"], "PRT_COMM_ERROR");
}

}  // namespace
