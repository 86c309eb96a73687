/*
 * Turns prtctl's argument words into an Options record and holds the tool's help texts.
 * parse_options runs getopt_long over a copy of argv. The first operand becomes the command and
 * later ones its args, while each option goes through take_option, which checks numeric values
 * against kNumberOptions and records every value in a Given so that a repeat with another value
 * fails. After the loop it rewrites 'help', checks the command name and returns early for help.
 * Otherwise it checks that command-specific options match the command and that check_operands
 * accepts the operands. Every failure is a UsageError with a one-line message.
 */
#include "tools/prtctl/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <utility>

namespace prt::ctl {

namespace {

// Appended to tool_help's text; command_help refers to it instead of repeating it.
constexpr const char* kExitTable =
    "Exit status:\n"
    "  0  success\n"
    "  1  input/output: the input file (or standard input) could not be read, is empty\n"
    "     or larger than 16 MiB; or the output could not be written\n"
    "  2  usage error: unknown command or option, bad or missing operand\n"
    "  3  the printer cannot be opened (1281, with the cause in words: no such\n"
    "     device, permission denied, connection refused, in use...), invalid printer ID\n"
    "     (1298)\n"
    "  4  communication failure: printer switched off or not answering (1286, 1293),\n"
    "     or its line lost (the port server closed the connection, the tty hung up)\n"
    "  5  the printer reported a status, error or exception (1287, 1288, 1290, 1291,\n"
    "     1295, 1297, 1299, 1300)\n"
    "  6  the driver refused the call: invalid parameters, component or buffer, access\n"
    "     denied, code page missing or not supported (2, 476, 1282, 1283, 1285, 1289, 1294),\n"
    "     a bad handle or printer ID after the open (1284, 1298)\n"
    "  7  document: the document library ended the document\n"
    "  8  internal failure in the driver (1292) or a code without a meaning\n";

// Built once on first call and shared after that. The keys are the commands that parse_options
// accepts, so a command without an entry here is rejected as unknown.
const std::map<std::string, std::string>& command_texts() {
    static const std::map<std::string, std::string> texts = {
        {"info",
         "Usage: prtctl [OPTIONS] info\n"
         "Starts a transaction and shows what the driver knows of the printer: model code\n"
         "and name, print unit level, features and power-on status word, whether a REMS unit\n"
         "is fitted (with its level, features, power-on status word and attribute word) and\n"
         "the code page with its print mode.\n"},
        {"status",
         "Usage: prtctl [OPTIONS] status\n"
         "Fetches the device status record of the print unit and, when fitted, of the REMS\n"
         "unit, and decodes the exception and error words into named events and errors.\n"
         "A stored status is delivered at once; otherwise the unit is polled for --timeout\n"
         "milliseconds (0: a single poll). No status within that time is not an error.\n"},
        {"print",
         "Usage: prtctl [OPTIONS] print [--text [--encoding CHARSET] [--code-page PAGE]]\n"
         "                     FILE|-\n"
         "Sends the bytes of FILE (or standard input) unchanged to the print unit in one\n"
         "transaction, in writes of 4096 bytes that each wait for the printer's completion,\n"
         "and shows the unit's detail word. When the printer reports a status, its record\n"
         "is fetched and decoded. When a write fails, the bytes the printer acknowledged\n"
         "and those that may have printed in part are said.\n"
         "With --text the input is text in the locale's character set (or CHARSET), and\n"
         "is converted to the code page in force, or to PAGE, which is selected first:\n"
         "a character the page lacks is an error that names it, and nothing is sent.\n"
         "Line feeds become carriage return and line feed.\n"},
        {"document",
         "Usage: prtctl [OPTIONS] document [--yes|--no|--answer yes|no] [--paper-wait MS]\n"
         "                        FILE|-\n"
         "Prints a print stream (text, control bytes, escape sequences) through the document\n"
         "library, which always uses printer 1. Its questions (status events, the paper wait)\n"
         "are asked on the terminal when standard input is one; otherwise they are answered:\n"
         "  --yes, --answer yes   go on: Yes and OK; a paper wait is answered OK (retry)\n"
         "                        until --paper-wait milliseconds (default 10000) have\n"
         "                        passed, then Cancel\n"
         "  --no, --answer no     stop: No and Cancel end the document at the first question\n"
         "Without a terminal and without these options the answer is the one that stops;\n"
         "a paper wait is first answered OK until --paper-wait milliseconds (default 0)\n"
         "have passed, then Cancel.\n"
         "When the monitor (kvrmon) serves the paper waits, it ends them at the same time.\n"
         "Every question and the answer chosen are reported on standard error (with --json,\n"
         "in the output).\n"
         "The stream starts its transaction with ESC @: the driver refuses to print outside\n"
         "one. ESC C starts a page (and waits for paper); see prtctl(1) for the others.\n"},
        {"stripe",
         "Usage: prtctl [OPTIONS] stripe read\n"
         "       prtctl [OPTIONS] stripe write [--hex] DATA\n"
         "Reads the magnetic stripe of the document in the REMS unit, or writes DATA to it\n"
         "(text as given, or with --hex pairs of hexadecimal digits).\n"},
        {"micr",
         "Usage: prtctl [OPTIONS] micr [--option N]\n"
         "Reads the line the MICR reader read. N (default 0) is passed to the reader; the\n"
         "driver accepts 0 to 3.\n"},
        {"counters",
         "Usage: prtctl [OPTIONS] counters\n"
         "Shows and clears the driver's event counters of both units: error statuses without\n"
         "and with power-on reset, resync events, resyncs with link reset. The counters live\n"
         "in the driver's shared state, which lasts while a process has the driver loaded.\n"},
        {"codepage",
         "Usage: prtctl [OPTIONS] codepage [PAGE [MODE]]\n"
         "Selects code page PAGE with print mode MODE (default 1; 0 only with page 0) in a\n"
         "transaction, downloading it from the printer's code-page file when it is not\n"
         "resident; then shows the code page and mode in force. Without PAGE, only shows\n"
         "them.\n"},
        {"reset",
         "Usage: prtctl [OPTIONS] reset\n"
         "Asks the driver for a break and link reset (PrtResetDriver). The driver allows it\n"
         "only for a printer of model 0xD0 that offers and asked for it, and refuses\n"
         "otherwise (1294); prtctl says which condition failed.\n"},
    };
    return texts;
}

// Short options use their own letter as id, so getopt_long returns the same value for -p and
// --printer. Long-only options start at 256, above any char value, so they cannot collide with a
// short letter.
enum OptionId : int {
    kPrinter = 'p',
    kTimeout = 't',
    kJson = 'j',
    kVerbose = 'v',
    kHelp = 'h',
    kYes = 'y',
    kOption = 256,
    kHex,
    kNo,
    kAnswer,
    kPaperWait,
    kText,
    kEncoding,
    kCodePage,
};

// The short forms; '-': words that are no option come back in order (as 1), whatever
// POSIXLY_CORRECT says; ':': a missing value is told from an unknown option.
constexpr char kShortOptions[] = "-:p:t:jvhy";

// Every entry has a null flag, so getopt_long returns val and sets the index to the entry's
// position, which parse_options uses to name the long form. The empty entry ends the table.
constexpr option kLongOptions[] = {
    {"printer", required_argument, nullptr, kPrinter},
    {"timeout", required_argument, nullptr, kTimeout},
    {"json", no_argument, nullptr, kJson},
    {"verbose", no_argument, nullptr, kVerbose},
    {"help", no_argument, nullptr, kHelp},
    {"option", required_argument, nullptr, kOption},
    {"hex", no_argument, nullptr, kHex},
    {"yes", no_argument, nullptr, kYes},
    {"no", no_argument, nullptr, kNo},
    {"answer", required_argument, nullptr, kAnswer},
    {"paper-wait", required_argument, nullptr, kPaperWait},
    {"text", no_argument, nullptr, kText},
    {"encoding", required_argument, nullptr, kEncoding},
    {"code-page", required_argument, nullptr, kCodePage},
    {},
};

// The options of single commands and the command each belongs to.
constexpr std::pair<OptionId, const char*> kCommandOptions[] = {
    {kOption, "micr"}, {kHex, "stripe"},      {kYes, "document"},
    {kNo, "document"}, {kAnswer, "document"}, {kPaperWait, "document"},
    {kText, "print"},  {kEncoding, "print"},  {kCodePage, "print"},
};

// Linear search of kCommandOptions. Null means a global option, which parse_options lets through
// for any command.
const char* owner_of(int id) {
    for (const auto& [opt, command] : kCommandOptions) {
        if (opt == id) return command;
    }
    return nullptr;
}

// True for any id in kLongOptions, short letters included since they share values; the terminator
// is skipped by its null name. Used after '?' to tell 'takes no value' from 'unknown'.
bool is_option(int id) {
    for (const option& o : kLongOptions) {
        if (o.name != nullptr && o.val == id) return true;
    }
    return false;
}

// The option as written (an option's value "--name=value" without its value).
std::string written(const char* word) {
    const std::string w = word;
    // Example: '--printer=2' gives '--printer' and '--json' stays whole. A short word such as
    // '-p2' comes back unchanged, since only words starting with '--' are cut at '='.
    return w.rfind("--", 0) == 0 ? w.substr(0, w.find('=')) : w;
}

// Options whose value is a number: its bounds, and what it must be (said when it is not).
struct NumberOption {
    OptionId id;
    const char* key;  // the option, however written, in a conflict
    // Inclusive bounds handed to parse_number.
    long long lo, hi;
    const char* must_be;
};
// take_option looks an option up here first; one not found is a flag or a text option. Example:
// '-t -1' passes as the lowest value, while '-p 5' fails with the must_be text.
constexpr NumberOption kNumberOptions[] = {
    {kPrinter, "printer", 1, 4, "--printer must be 1, 2, 3 or 4"},
    {kTimeout, "timeout", -1, 0x7FFFFFFF, "--timeout must be milliseconds (0 or more, or -1)"},
    {kOption, "option", 0, 65535, "--option must be a number 0..65535"},
    {kPaperWait, "paper-wait", 0, 0x7FFFFFFF, "--paper-wait must be milliseconds"},
    {kCodePage, "code-page", 1, 65535, "--code-page must be a code page number"},
};

// Each option's value as given first: the same option again with another value (--yes and
// --no, -p 1 and -p 2) is a usage error rather than a silent choice.
class Given {
  public:
    // `opt` (as written) gives `key` the value `v`.
    void once(const std::string& opt, const std::string& key, long long v) {
        // try_emplace stores the written form and value only when the key is new. A repeat with
        // the same value passes, so '-p 2 --printer 2' is accepted, while '-p 2 -p 3' throws
        // naming both forms as written.
        const auto [it, fresh] = first_.try_emplace(key, opt, v);
        if (!fresh && it->second.second != v)
            throw UsageError(opt + " conflicts with " + it->second.first + " given before");
    }

  private:
    // Keyed by the option's key, not its written form, so the long and short forms of one option
    // collide, and so do the three answer options.
    std::map<std::string, std::pair<std::string, long long>> first_;
};

// The value was already checked against its kNumberOptions bounds, so each cast fits its field.
// Ids not in that table fall through and change nothing.
void set_number(int id, long long v, Options& o) {
    switch (id) {
        case kPrinter:
            o.printer = static_cast<uint32_t>(v);
            break;
        case kTimeout:
            o.timeout_ms = static_cast<int32_t>(v);
            break;
        case kOption:
            o.micr_option = static_cast<uint32_t>(v);
            break;
        case kPaperWait:
            o.paper_wait_ms = static_cast<uint32_t>(v);
            // Marks the value as given, so Options::paper_wait honours it even without --yes.
            o.paper_wait_given = true;
            break;
        case kCodePage:
            o.code_page = static_cast<int32_t>(v);
            break;
    }
}

// Option `id`, written `w`, with `value` (empty for one without) into `o`.
void take_option(int id, const std::string& w, const std::string& value, Options& o, Given& given) {
    // Numeric options first: an empty value, one out of bounds or one with trailing text throws
    // with the option's must_be text.
    for (const NumberOption& n : kNumberOptions) {
        if (n.id != id) continue;
        const auto v = parse_number(value, n.lo, n.hi);
        if (!v) throw UsageError(std::string(n.must_be) + ", not '" + value + "'");
        given.once(w, n.key, *v);
        set_number(id, *v, o);
        return;
    }
    switch (id) {
        case kJson:
            o.json = true;
            break;
        case kVerbose:
            o.verbose = true;
            break;
        case kHelp:
            o.help = true;
            break;
        case kHex:
            o.hex = true;
            break;
        case kText:
            o.text = true;
            break;
        case kYes:
        case kNo:
            // --yes and --no record 1 or 0 under the shared 'answer' key. So '--yes --no' and
            // '--yes --answer no' conflict, while '--yes --answer yes' is accepted.
            given.once(w, "answer", id == kYes);
            o.answer = id == kYes ? Answer::Yes : Answer::No;
            break;
        case kAnswer:
            if (value != "yes" && value != "no")
                throw UsageError("--answer must be 'yes' or 'no', not '" + value + "'");
            // The written form carries the value, so a conflict reads '--answer no conflicts with
            // --yes given before'.
            given.once(w + " " + value, "answer", value == "yes");
            o.answer = value == "yes" ? Answer::Yes : Answer::No;
            break;
        case kEncoding:
            // An empty value such as '--encoding=' is refused, because an empty encoding field
            // stands for the locale's character set.
            if (value.empty()) throw UsageError("--encoding needs a character set, e.g. UTF-8");
            o.encoding = value;
            break;
    }
}

// Runs after the options are settled; args excludes the command word. codepage's PAGE and MODE are
// range-checked here but not stored.
void check_operands(const Options& o) {
    const auto& a = o.args;
    // Inclusive range of operand counts. Example: 'stripe write' has one arg against a minimum of
    // two and is missing an operand; 'print a b' has two against one and names 'b', that is a[hi],
    // as unexpected.
    const auto count = [&](size_t lo, size_t hi) {
        if (a.size() < lo) throw UsageError(o.command + ": missing operand");
        if (a.size() > hi) throw UsageError(o.command + ": unexpected operand '" + a[hi] + "'");
    };
    if (o.command == "print" || o.command == "document") {
        count(1, 1);
    } else if (o.command == "stripe") {
        if (a.empty()) throw UsageError("stripe: say 'read' or 'write DATA'");
        if (a[0] == "read") {
            count(1, 1);
        } else if (a[0] == "write") {
            count(2, 2);
        } else {
            throw UsageError("stripe: unknown action '" + a[0] + "' (read or write)");
        }
    } else if (o.command == "codepage") {
        count(0, 2);
        if (!a.empty() && !parse_number(a[0], 0, 65535))
            throw UsageError("codepage: PAGE must be a number 0..65535");
        if (a.size() == 2 && !parse_number(a[1], 0, 65535))
            throw UsageError("codepage: MODE must be a number 0..65535");
    } else {
        // Every other command takes no operand.
        count(0, 0);
    }
}

}  // namespace

// Hex is chosen only for a 0x prefix followed by at least one more character. '0x' alone is read
// as decimal, stops at 'x' and fails the end check. '-0x10' fails the same way, since the sign
// hides the prefix.
std::optional<long long> parse_number(const std::string& s, long long lo, long long hi) {
    if (s.empty()) return std::nullopt;
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char* begin = s.c_str();
    char* end = nullptr;
    // Reset first because strtoll sets errno only on failure, and a stale value would reject a
    // good number. A value beyond long long's range sets ERANGE and fails.
    errno = 0;
    const long long v = std::strtoll(begin, &end, hex ? 16 : 10);
    // end == begin rejects a word with no digits, and *end rejects trailing text, so '12ms' fails.
    if (errno != 0 || end == begin || *end != '\0' || v < lo || v > hi) return std::nullopt;
    return v;
}

Options parse_options(int argc, char** argv) {
    Options o;
    // getopt_long may reorder what it reads: it reads a copy.
    std::vector<char*> words(argv, argv + argc);
    // getopt_long expects a null after the last word, so the copy gets one.
    words.push_back(nullptr);
    // Options of single commands that were given, with the command they belong to.
    std::vector<std::pair<std::string, std::string>> owned;
    Given given;
    // The first operand is the command and the rest are its args; 'help' is rewritten after the
    // loop.
    const auto operand = [&](const char* w) {
        if (o.command.empty()) {
            o.command = w;
        } else {
            o.args.push_back(w);
        }
    };
    // Silences getopt's own messages, so every error comes out as a UsageError thrown below.
    opterr = 0;
    optind = 0;  // from the start, whatever an earlier parse left
    for (;;) {
        int index = -1;
        const int c = getopt_long(argc, words.data(), kShortOptions, kLongOptions, &index);
        if (c == -1) break;
        // Value 1 comes from the leading '-' in kShortOptions. Non-option words arrive here in
        // order, so options may come before or after the command, as in 'prtctl status -p 2'.
        if (c == 1) {
            operand(optarg);
            continue;
        }
        // ':' comes from the leading ':' in the short options. optind has moved past the word that
        // lacked a value, so words[optind - 1] is that option's word.
        if (c == ':') throw UsageError("option " + written(words[optind - 1]) + " needs a value");
        if (c == '?') {
            // A value given to a long option that takes none (a known option is never
            // unknown), an unknown short option, or an unknown long one.
            if (is_option(optopt))
                throw UsageError("option " + written(words[optind - 1]) + " takes no value");
            // For an unknown short letter only the letter is shown, as '-x'. When optopt is 0, the
            // unknown word itself is shown, cut at '='.
            throw UsageError("unknown option '" +
                             (optopt != 0 ? "-" + std::string(1, static_cast<char>(optopt))
                                          : written(words[optind - 1])) +
                             "'");
        }
        // The option as written, for messages: its long or its short form.
        const std::string w = index >= 0 ? std::string("--") + kLongOptions[index].name
                                         : "-" + std::string(1, static_cast<char>(c));
        // Only remembered here, because the command may come after the option; the check against
        // it follows the loop.
        if (const char* command = owner_of(c)) owned.emplace_back(w, command);
        // optarg is null for an option without a value, so take_option gets an empty string
        // instead.
        take_option(c, w, optarg != nullptr ? optarg : "", o, given);
    }
    // What follows "--" is operands, whatever it looks like.
    for (int i = optind; i < argc; ++i) operand(words[i]);
    // 'prtctl help status' becomes command 'status' with help set. 'prtctl help' alone leaves the
    // command empty. Any further words are dropped.
    if (o.command == "help") {
        // "prtctl help [COMMAND]" is "prtctl [COMMAND] --help".
        o.help = true;
        o.command = o.args.empty() ? "" : o.args[0];
        o.args.clear();
    }
    // Checked before the help return, so 'prtctl help nosuch' is a usage error rather than empty
    // help.
    if (!o.command.empty() && command_texts().count(o.command) == 0)
        throw UsageError("unknown command '" + o.command + "'");
    // With help, command options and operands go unchecked, so 'prtctl print --help' needs no
    // FILE.
    if (o.help) return o;
    if (o.command.empty()) throw UsageError("no command given");

    // Example: 'prtctl status --hex' recorded ('--hex', 'stripe') and throws '--hex belongs to the
    // stripe command'.
    for (const auto& [opt, cmd] : owned) {
        if (o.command != cmd) throw UsageError(opt + " belongs to the " + cmd + " command");
    }
    // --hex passes the owner check for any stripe action, but only write takes it.
    if (o.hex && (o.args.empty() || o.args[0] != "write"))
        throw UsageError("--hex belongs to 'stripe write'");
    // code_page stays -1 unless --code-page was given, so either option without --text is caught.
    // When both are given, --encoding is named.
    if (!o.text && (!o.encoding.empty() || o.code_page >= 0))
        throw UsageError(std::string(o.encoding.empty() ? "--code-page" : "--encoding") +
                         " belongs to 'print --text'");
    // printer defaults to 1, so only an explicit -p with another ID fails here.
    if (o.command == "document" && o.printer != 1)
        throw UsageError("document: the document library always prints on printer 1");
    // Operands are checked last, so an option error is reported before an operand error.
    check_operands(o);
    return o;
}

// Built on each call. The exit table sits between the general text and the environment note.
std::string tool_help() {
    return std::string(
               "Usage: prtctl [OPTIONS] COMMAND [ARGUMENTS]\n"
               "Drives a financial document printer through the printer driver (prtapi).\n"
               "\n"
               "Commands:\n"
               "  info                  model, level, features, REMS unit, code page\n"
               "  status                both units' device status, decoded\n"
               "  print FILE|-          raw print data in one transaction (--text: text in\n"
               "                        your character set, in the printer's code page)\n"
               "  document FILE|-       a print stream through the document library\n"
               "  stripe read           read the magnetic stripe\n"
               "  stripe write DATA     write the magnetic stripe\n"
               "  micr [--option N]     read the MICR line\n"
               "  counters              show and clear the driver's event counters\n"
               "  codepage [PAGE [MODE]]  select a code page and print mode\n"
               "  reset                 break and link reset (when the printer asks for it)\n"
               "  metrics               the printers' health for Prometheus (prtctl metrics --help)\n"
               "  help [COMMAND]        this text, or the text of a command\n"
               "\n"
               "Options:\n"
               "  -p, --printer N       printer ID 1..4 (default 1)\n"
               "  -t, --timeout MS      how long opening waits for a busy printer and status\n"
               "                        waits for a status (default 0: once; -1: no limit);\n"
               "                        a wait for the driver's open lock ends after 5 s\n"
               "                        (plus MS), naming the process that holds it\n"
               "  -j, --json            machine-readable output (one JSON object)\n"
               "  -v, --verbose         show every driver call with its code (standard error)\n"
               "  -h, --help            this text; 'prtctl COMMAND --help' for a command\n"
               "An option given twice must have the same value both times.\n"
               "\n"
               "Standard output has the result; a failure is said once on standard error, with\n"
               "the completion code's number, name and message, or the cause in words.\n"
               "\n") +
           kExitTable +
           "\n"
           "Environment: PRT_CONFIG_DIR (registry.reg, the printers' configuration),\n"
           "PRT_NAMESPACE, PRT_RUNTIME_DIR. See prtctl(1).\n";
}

std::string command_help(const std::string& command) {
    const auto& texts = command_texts();
    const auto it = texts.find(command);
    if (it == texts.end()) return {};
    // The per-command text plus a shared footer naming the global options and pointing to the tool
    // help for exit statuses.
    return it->second +
           "\nGlobal options: --printer N, --timeout MS, --json, --verbose. Exit statuses:\n"
           "see 'prtctl --help'.\n";
}

}  // namespace prt::ctl
