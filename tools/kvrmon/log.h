// kvrmon's log: each line on standard output with the local time; also to the syslog (the
// journal, with fields, where it listens) and to the --log file, as text or JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/journal.h"
#include "tools/kvrmon/options.h"

namespace prt::kvrmon {

class Log {
  public:
    // Opens the --log file (say why it was refused with file_refused()) and the syslog
    // when asked for or when standard output is /dev/null.
    explicit Log(const Options& o);
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    bool file_failed(const Options& o) const { return !o.log_file.empty() && file_ == nullptr; }
    // Why the --log file was not taken.
    const std::string& file_refused() const { return file_refused_; }

    void line(const std::string& text);
    void event(const journal::Entry& e);

  private:
    bool to_syslog_;
    bool json_ = false;
    FILE* file_ = nullptr;
    std::string file_refused_;
};

// Opens the --log file for appending: only a regular file of the caller's own with one
// name, reached without a symbolic link, made 0600. -1 with the reason in `why` otherwise.
int open_log_file(const std::string& path, std::string* why);

// The text of a message in quotes, bytes that are no printable character shown as \xHH, so
// that a name cannot break the log.
std::string quoted(const uint8_t* text, size_t n);
// Length of the UTF-8 sequence at `p` (of `n` bytes) when it is a well-formed printable
// character of U+00A0 or above; 0 otherwise.
size_t printable_utf8(const uint8_t* p, size_t n);
// `text` with every byte that is no printable ASCII character dropped, at most 80 bytes.
std::string quoted_free(const std::string& text);

}  // namespace prt::kvrmon
