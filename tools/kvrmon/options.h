// kvrmon's command line (kvrmon(1) describes each option).
#pragma once

#include <cstdio>
#include <string>

namespace prt::kvrmon {

struct Options {
    bool syslog = false;
    bool json_log = false;  // --log-format json
    int recheck_ms = 500;
    int page_gap_ms = 2000;
    int paper_timeout_s = 300;  // 0: a paper wait never ends by itself
    std::string log_file;
    bool cancel = false;  // --cancel: end the paper waits of the running monitor
    std::string cancel_pid;
};

// Reads the command line into `o`. Returns -1 to go on, or the exit status: 0 after --help,
// 2 for a usage error (said on standard error with the usage).
int parse_options(int argc, char** argv, Options& o);

void usage(FILE* out);

// A decimal number 0..3600000 and nothing else.
bool parse_int(const char* s, int& out);

}  // namespace prt::kvrmon
