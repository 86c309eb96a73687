// The splitting of the monitor's AutoExec command line into a program and its arguments
// (SplitCommandLine), as a POSIX shell splits words without expansions: blanks, '...',
// "..." with its four escapes, backslashes, line joins.
//
// Input: a byte of quoting choices, then words separated by zero bytes.
//
// Checks, beyond "no crash":
// - Words quoted in any of the ways a shell reads them (single quotes, double quotes with
//   \ before $ ` " \, a backslash before every character, bare when nothing needs
//   quoting), mixed and joined by any blanks, split back into exactly those words.
// - The input itself as a command line: when it splits, its words quoted again split into
//   the same words.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kvr {
std::optional<std::vector<std::string>> SplitCommandLine(const std::string& line);
}

namespace {

void check(bool ok, const char* what, const std::string& line) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_autoexec: %s: [%s]\n", what, line.c_str());
        std::abort();
    }
}

std::string single_quoted(const std::string& w) {
    std::string out = "'";
    for (char c : w) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string double_quoted(const std::string& w) {
    std::string out = "\"";
    for (char c : w) {
        if (std::strchr("$`\"\\", c) != nullptr && c != '\0') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string backslashed(const std::string& w) {
    if (w.empty()) return "''";
    std::string out;
    for (char c : w) {
        if (c == '\n') {
            out += "'\n'";  // a backslash before a newline joins lines instead
        } else {
            out += '\\';
            out += c;
        }
    }
    return out;
}

bool bare_ok(const std::string& w) {
    if (w.empty()) return false;
    for (char c : w) {
        if (std::strchr(" \t\n'\"\\", c) != nullptr) return false;
    }
    return true;
}

std::string quoted(const std::string& w, unsigned how) {
    switch (how % 4) {
        case 0: return single_quoted(w);
        case 1: return double_quoted(w);
        case 2: return backslashed(w);
        default: return bare_ok(w) ? w : single_quoted(w);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint32_t choice = data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);

    // Words, quoted and joined.
    std::vector<std::string> words;
    for (size_t at = 0; at <= rest.size();) {
        const size_t zero = rest.find('\0', at);
        words.push_back(rest.substr(at, zero == std::string::npos ? std::string::npos : zero - at));
        if (zero == std::string::npos) break;
        at = zero + 1;
    }
    std::string line;
    for (size_t i = 0; i < words.size(); ++i) {
        choice = choice * 1103515245u + 12345u;
        static const char* kJoins[] = {" ", "\t", "  ", "\n", " \t\n "};
        if (i > 0 || (choice >> 20) % 3 == 0) line += kJoins[(choice >> 16) % 5];
        line += quoted(words[i], choice >> 24);
    }
    const auto back = kvr::SplitCommandLine(line);
    check(back.has_value(), "quoted words do not split", line);
    check(*back == words, "quoted words split into other words", line);

    // The input as it is.
    const auto raw = kvr::SplitCommandLine(rest);
    if (raw) {
        std::string again;
        for (const auto& w : *raw) again += single_quoted(w) + " ";
        const auto twice = kvr::SplitCommandLine(again);
        check(twice && *twice == *raw, "split words quoted again split otherwise", rest);
    }
    return 0;
}
