// prtctl's command line: global options, the command and its own options, and the help texts.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace prt::ctl {

enum class Answer { Unset, Yes, No };

struct Options {
    uint32_t printer = 1;
    int32_t timeout_ms = 0;  // -1: no limit
    bool json = false;
    bool verbose = false;
    bool help = false;  // --help given: show the help of the command, or of the tool
    std::string command;
    std::vector<std::string> args;  // the command's operands

    // Options of single commands.
    uint32_t micr_option = 0;        // micr --option N
    bool hex = false;                // stripe write --hex
    Answer answer = Answer::Unset;   // document --yes / --no / --answer
    // document --paper-wait; given or not, the wait it bounds is paper_wait()
    uint32_t paper_wait_ms = 10000;
    bool paper_wait_given = false;
    bool text = false;               // print --text
    std::string encoding;            // print --encoding (empty: the locale's)
    int32_t code_page = -1;          // print --code-page (-1: the one in force)

    // How long a paper wait of a document answered without a terminal may last before the
    // answer that stops: --paper-wait with --yes (default 10000) and without an answer
    // option (default 0), none with --no.
    uint32_t paper_wait() const {
        if (answer == Answer::No) return 0;
        if (answer == Answer::Yes || paper_wait_given) return paper_wait_ms;
        return 0;
    }
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses argv; throws UsageError with a one-line reason.
Options parse_options(int argc, char** argv);

// A number written in decimal or, with 0x, in hexadecimal, within [lo, hi].
std::optional<long long> parse_number(const std::string& s, long long lo, long long hi);

std::string tool_help();
// Empty for a command that does not exist.
std::string command_help(const std::string& command);

}  // namespace prt::ctl
