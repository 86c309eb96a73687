// prtctl's command line read into its options, without running the tool: where options may
// stand, their values and the reason a usage error gives.
#include "tools/prtctl/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using prt::ctl::Answer;
using prt::ctl::Options;
using prt::ctl::UsageError;

// Prepends "prtctl" as argv[0], so the words given are exactly the arguments after the program
// name. argv points into `words`, which outlives the call, and ends with nullptr like a C argv;
// argc leaves that terminator out, so {"info"} gives argc 2.
Options parse(std::vector<std::string> words) {
    words.insert(words.begin(), "prtctl");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return prt::ctl::parse_options(static_cast<int>(words.size()), argv.data());
}

// The reason of the usage error, or "(accepted)".
std::string refusal(const std::vector<std::string>& words) {
    // Only UsageError is caught, so any other exception escapes and fails the test instead of
    // being read as a reason.
    try {
        parse(words);
    } catch (const UsageError& e) {
        return e.what();
    }
    return "(accepted)";
}

// Each reason is compared exactly with what(), so any change of wording in the parser must be
// matched here.
TEST(PrtctlOptions, UsageErrorsSayWhy) {
    const struct {
        std::vector<std::string> words;
        const char* reason;
    } cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"help", "frobnicate"}, "unknown command 'frobnicate'"},
        {{"--", "--json"}, "unknown command '--json'"},
        {{"info", "--frobnicate"}, "unknown option '--frobnicate'"},
        {{"info", "-x"}, "unknown option '-x'"},
        {{"stripe", "write", "-x"}, "unknown option '-x'"},
        {{"-p"}, "option -p needs a value"},
        {{"info", "--timeout"}, "option --timeout needs a value"},
        {{"--json=yes", "info"}, "option --json takes no value"},
        {{"info", "--help=1"}, "option --help takes no value"},
        {{"--printer=9", "info"}, "--printer must be 1, 2, 3 or 4, not '9'"},
        {{"-p", "x", "info"}, "--printer must be 1, 2, 3 or 4, not 'x'"},
        {{"--timeout", "-2", "status"},
         "--timeout must be milliseconds (0 or more, or -1), not '-2'"},
        {{"-p", "1", "info", "--printer", "2"}, "--printer conflicts with -p given before"},
        {{"-t", "5", "-t", "6", "status"}, "-t conflicts with -t given before"},
        {{"document", "--yes", "--answer", "no", "-"},
         "--answer no conflicts with --yes given before"},
        {{"document", "--no", "-y", "-"}, "-y conflicts with --no given before"},
        {{"micr", "--option", "1", "--option", "2"},
         "--option conflicts with --option given before"},
        {{"micr", "--option", "65536"}, "--option must be a number 0..65535, not '65536'"},
        {{"document", "--answer", "maybe", "-"}, "--answer must be 'yes' or 'no', not 'maybe'"},
        {{"document", "--paper-wait", "-1", "-"}, "--paper-wait must be milliseconds, not '-1'"},
        {{"print", "--text", "--encoding", "", "f"},
         "--encoding needs a character set, e.g. UTF-8"},
        {{"print", "--encoding", "UTF-8", "f"}, "--encoding belongs to 'print --text'"},
        {{"print", "--code-page", "850", "f"}, "--code-page belongs to 'print --text'"},
        {{"print", "--text", "--code-page", "0", "f"},
         "--code-page must be a code page number, not '0'"},
        {{"stripe", "read", "--hex"}, "--hex belongs to 'stripe write'"},
        {{"info", "--paper-wait", "5"}, "--paper-wait belongs to the document command"},
        {{"status", "--text"}, "--text belongs to the print command"},
        {{"info", "--no"}, "--no belongs to the document command"},
        {{"-p", "2", "document", "-"}, "document: the document library always prints on printer 1"},
        {{"print"}, "print: missing operand"},
        {{"print", "a", "b"}, "print: unexpected operand 'b'"},
        {{"stripe"}, "stripe: say 'read' or 'write DATA'"},
        {{"stripe", "erase"}, "stripe: unknown action 'erase' (read or write)"},
        {{"codepage", "437", "x"}, "codepage: MODE must be a number 0..65535"},
    };
    for (const auto& c : cases) {
        std::string line;
        // Joins the words, each followed by a space, and prints them with a failed expectation so
        // the failing case can be found: {"-p", "x", "info"} prints "-p x info ".
        for (const std::string& w : c.words) line += w + " ";
        EXPECT_EQ(refusal(c.words), c.reason) << line;
    }
}

TEST(PrtctlOptions, OptionsAnywhereWithTheirValues) {
    // "0x2" is read as printer 2, so the value takes a base prefix. A timeout of -1 is accepted
    // here, while -2 is refused in the table of usage errors.
    Options o = parse({"-p", "0x2", "status", "-t", "-1", "-j", "-v"});
    EXPECT_EQ(o.printer, 2u);
    EXPECT_EQ(o.timeout_ms, -1);
    EXPECT_TRUE(o.json && o.verbose && !o.help);
    EXPECT_EQ(o.command, "status");
    EXPECT_TRUE(o.args.empty());

    o = parse({"--printer=3", "--timeout=250", "--json", "--verbose", "info"});
    EXPECT_EQ(o.printer, 3u);
    EXPECT_EQ(o.timeout_ms, 250);
    EXPECT_TRUE(o.json && o.verbose);

    // After "--" and "-", words are operands, whatever they look like.
    o = parse({"stripe", "write", "--", "-abc"});
    EXPECT_EQ(o.args, (std::vector<std::string>{"write", "-abc"}));
    // A lone "-" is kept as an operand, and the "--json" that follows it still sets json.
    o = parse({"print", "-", "--json"});
    EXPECT_EQ(o.args, std::vector<std::string>{"-"});
    EXPECT_TRUE(o.json);
    o = parse({"stripe", "--hex", "write", "4142"});
    EXPECT_TRUE(o.hex);
    EXPECT_EQ(o.args, (std::vector<std::string>{"write", "4142"}));

    // "0x10" gives 16 milliseconds. Because paper_wait_given is set, paper_wait() returns that
    // value.
    o = parse({"document", "--answer=yes", "--paper-wait=0x10", "-"});
    EXPECT_EQ(o.answer, Answer::Yes);
    EXPECT_EQ(o.paper_wait_ms, 16u);
    EXPECT_TRUE(o.paper_wait_given);
    EXPECT_EQ(o.paper_wait(), 16u);
    // "--no" and then "--answer no" agree, so they do not conflict. With the answer No,
    // paper_wait() returns 0 even though 500 was given.
    o = parse({"document", "--no", "--answer", "no", "--paper-wait", "500", "-"});
    EXPECT_EQ(o.answer, Answer::No);
    EXPECT_EQ(o.paper_wait(), 0u);
    // With the answer Yes and no --paper-wait, paper_wait() falls back to 10000.
    o = parse({"document", "-y", "-"});
    EXPECT_EQ(o.answer, Answer::Yes);
    EXPECT_EQ(o.paper_wait(), 10000u);

    o = parse({"print", "f", "--text", "--encoding", "latin1", "--code-page", "850"});
    EXPECT_TRUE(o.text);
    EXPECT_EQ(o.encoding, "latin1");
    EXPECT_EQ(o.code_page, 850);
    o = parse({"micr", "--option", "3"});
    EXPECT_EQ(o.micr_option, 3u);
    // The operands of codepage stay as strings in args, and code_page is not set from them.
    o = parse({"codepage", "850", "2"});
    EXPECT_EQ(o.args, (std::vector<std::string>{"850", "2"}));

    // The same value twice is no conflict.
    o = parse({"-p", "1", "--printer", "1", "info"});
    EXPECT_EQ(o.printer, 1u);
}

// command is "" for the tool's own help and otherwise the command named, whether through "help
// CMD" or CMD --help. The command name is never left in args.
TEST(PrtctlOptions, HelpOfTheToolOrOfACommand) {
    const struct {
        std::vector<std::string> words;
        const char* command;
    } cases[] = {
        {{"--help"}, ""},
        {{"-h"}, ""},
        {{"help"}, ""},
        {{"help", "micr"}, "micr"},
        {{"micr", "-h"}, "micr"},
        {{"document", "--help", "--option", "1"}, "document"},  // help before the checks
        {{"--printer", "2", "document", "--help"}, "document"},
    };
    for (const auto& c : cases) {
        const Options o = parse(c.words);
        // A failed expectation shows only the first word as context, so cases with the same first
        // word cannot be told apart.
        EXPECT_TRUE(o.help) << c.words[0];
        EXPECT_EQ(o.command, c.command) << c.words[0];
        EXPECT_TRUE(o.args.empty());
    }
}

}  // namespace
