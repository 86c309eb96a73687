/*
 * Turns kvrmon's command line into an Options value with getopt_long, and decides whether the
 * program goes on, stops after help or stops on a usage error. parse_options reads the words once.
 * Each long option's val is an OptionId, which is what getopt_long returns, and name_of turns that
 * id back into its written form for error messages. Numeric values go through parse_int. Every
 * refusal goes through bad_argument, which prints the offending word and the usage to standard
 * error and yields status 2.
 */
#include "tools/kvrmon/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace prt::kvrmon {
namespace {

// The long-only ids start at 256, above any char value, so they can never collide with a short
// option letter such as 'h'.
enum OptionId : int {
    kHelp = 'h',
    kSyslog = 256,
    kLog,
    kLogFormat,
    kRecheckMs,
    kPageGapMs,
    kPaperTimeout,
    kCancel,
};

// The all-null entry at the end is the terminator getopt_long needs; name_of skips it because its
// name is null.
constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, kHelp},
    {"syslog", no_argument, nullptr, kSyslog},
    {"log", required_argument, nullptr, kLog},
    {"log-format", required_argument, nullptr, kLogFormat},
    {"recheck-ms", required_argument, nullptr, kRecheckMs},
    {"page-gap-ms", required_argument, nullptr, kPageGapMs},
    {"paper-timeout", required_argument, nullptr, kPaperTimeout},
    // Its PID is optional and comes as the next word, which getopt_long does not take.
    {"cancel", no_argument, nullptr, kCancel},
    {},
};

// The option `id` as written in full, for a message.
std::string name_of(int id) {
    // Long entries are searched first, so kHelp prints as "--help" rather than "-h".
    for (const option& o : kLongOptions) {
        if (o.name != nullptr && o.val == id) return std::string("--") + o.name;
    }
    // Used for an id that has no long entry, e.g. an unknown short option 'x' gives "-x".
    return "-" + std::string(1, static_cast<char>(id));
}

// The 2 is passed straight back by parse_options as the exit status.
int bad_argument(const std::string& word) {
    std::fprintf(stderr, "kvrmon: bad argument '%s'\n", word.c_str());
    usage(stderr);
    return 2;
}

}  // namespace

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: kvrmon [--syslog] [--log FILE] [--log-format text|json] [--recheck-ms N]\n"
                 "              [--page-gap-ms N] [--paper-timeout SECONDS]\n"
                 "       kvrmon --cancel [PID]\n"
                 "\n"
                 "The monitor of the KVR8260 document library: logs every document start (1),\n"
                 "end (2), paper wait (5) and event (6) with the document name and the time,\n"
                 "and answers a paper wait with \"look again\" after N ms (--recheck-ms, 500).\n"
                 "A paper wait names its page; one that does not counts as a new page when it\n"
                 "comes more than --page-gap-ms (2000) after the last one.\n"
                 "A paper wait ends without a sheet, and the document with it, after\n"
                 "--paper-timeout seconds (300; 0: never), at the bound the printing program\n"
                 "set (prtctl document --no, --paper-wait), when c is pressed on kvrmon's\n"
                 "terminal, or on 'kvrmon --cancel' (all waits, or those of process PID).\n"
                 "Logs to standard output; also to the syslog with --syslog or when\n"
                 "standard output is /dev/null (to the systemd journal, with fields, where\n"
                 "it runs); also to FILE with --log, as JSON objects with --log-format json\n"
                 "(a regular file of your own with one name, no symbolic link; made 0600).\n"
                 "Names follow PRT_NAMESPACE and PRT_RUNTIME_DIR. SIGTERM or SIGINT end it.\n");
}

bool parse_int(const char* s, int& out) {
    char* end = nullptr;
    // strtol only sets errno on failure, so a stale value must be cleared first.
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    // errno catches overflow of long, end == s refuses an empty word, and *end refuses trailing
    // text such as "5s". The upper bound keeps the cast to int lossless. strtol still accepts
    // leading spaces and a plus sign.
    if (errno != 0 || end == s || *end != '\0' || v < 0 || v > 3600000) return false;
    out = static_cast<int>(v);
    return true;
}

int parse_options(int argc, char** argv, Options& o) {
    // With opterr at 0, getopt prints nothing itself, so every complaint comes from bad_argument
    // in one form.
    opterr = 0;
    // '+': options end at the first word that is not one (refused below); ':' tells a
    // missing value from an unknown option.
    int c;
    while ((c = getopt_long(argc, argv, "+:h", kLongOptions, nullptr)) != -1) {
        bool ok = true;
        switch (c) {
            case kHelp:
                usage(stdout);
                return 0;
            case kSyslog:
                o.syslog = true;
                break;
            case kLog:
                o.log_file = optarg;
                break;
            case kLogFormat:
                ok = std::strcmp(optarg, "json") == 0 || std::strcmp(optarg, "text") == 0;
                // A refused value leaves json_log as it was and makes the check after the switch
                // refuse the option; "text" sets it false.
                o.json_log = ok ? std::strcmp(optarg, "json") == 0 : o.json_log;
                break;
            case kRecheckMs:
                ok = parse_int(optarg, o.recheck_ms);
                break;
            case kPageGapMs:
                ok = parse_int(optarg, o.page_gap_ms);
                break;
            case kPaperTimeout:
                ok = parse_int(optarg, o.paper_timeout_s);
                break;
            case kCancel: {
                o.cancel = true;
                int pid = 0;
                // The next word is taken as the PID only when it parses as a number, and optind is
                // advanced past it by hand. "--cancel foo" leaves foo for the leftover-word check,
                // which refuses it. The parsed int is discarded and the word is kept as written.
                if (optind < argc && parse_int(argv[optind], pid)) o.cancel_pid = argv[optind++];
                break;
            }
            // ':' comes back only because the optstring begins with "+:". optopt holds the
            // option's id, so a missing value for --log is reported as "--log".
            case ':':
                return bad_argument(name_of(optopt));
            default: {  // '?': an unknown option, or a value given to one that takes none
                const std::string word = argv[optind - 1];
                // Names a short option by its single letter, since a clustered word like "-xq"
                // would hide which letter failed. Otherwise uses the whole word, as for
                // "--syslog=1".
                return bad_argument(optopt != 0 && word.rfind("--", 0) != 0
                                        ? "-" + std::string(1, static_cast<char>(optopt))
                                        : word);
            }
        }
        // Reached after a value that failed its check, e.g. "--recheck-ms abc" reports
        // "--recheck-ms".
        if (!ok) return bad_argument(name_of(c));
    }
    // Because of '+', getopt stops at the first non-option word; any word left is refused rather
    // than ignored.
    if (optind < argc) return bad_argument(argv[optind]);
    return -1;
}

}  // namespace prt::kvrmon
