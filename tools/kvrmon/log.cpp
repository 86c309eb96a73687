/*
 * Writes kvrmon's log to standard output, an optional --log file and the syslog, and turns message
 * bytes into text that cannot split a log line. Log decides once, when it is built, which outputs
 * it has, opening the file through open_log_file; event then stamps each entry once and writes it
 * to each of them.
 */
#include "tools/kvrmon/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/charset.h"

namespace prt::kvrmon {
namespace {

// Compares device numbers, so standard output sent to /dev/null under any name makes Log use the
// syslog.
bool stdout_is_null() {
    struct stat out {
    }, null{};
    return ::fstat(1, &out) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(out.st_mode) &&
           out.st_rdev == null.st_rdev;
}

}  // namespace

// The file may lie in a directory that others write (/tmp), where a name can be planted
// before kvrmon runs: a hard link to someone else's file would be one with two names.
int open_log_file(const std::string& path, std::string* why) {
    // O_NONBLOCK: a named pipe planted there must not hold kvrmon up at the open.
    const int fd = ::open(
        path.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
    // ELOOP is what O_NOFOLLOW gives for a symbolic link.
    if (fd < 0) {
        *why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
        return -1;
    }
    // The checks read the open descriptor, not the path, so the file judged is the one written.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *why = "it is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        *why = "it belongs to user " + std::to_string(st.st_uid) + ", not to you";
    } else if (st.st_nlink != 1) {
        *why = "it has " + std::to_string(st.st_nlink) + " names (hard links)";
    } else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
        *why = std::string("its mode cannot be made 0600: ") + std::strerror(errno);
    } else if (::fcntl(fd, F_SETFL, O_APPEND) != 0) {
        *why = std::strerror(errno);
    } else {
        // F_SETFL with O_APPEND alone has also cleared O_NONBLOCK; each failing branch instead
        // closes the descriptor below.
        return fd;
    }
    ::close(fd);
    return -1;
}

Log::Log(const Options& o) : to_syslog_(o.syslog || stdout_is_null()), json_(o.json_log) {
    if (!o.log_file.empty()) {
        const int fd = open_log_file(o.log_file, &file_refused_);
        // fdopen owns fd only on success, so a failure must close it here.
        if (fd >= 0 && (file_ = ::fdopen(fd, "a")) == nullptr) {
            file_refused_ = std::strerror(errno);
            ::close(fd);
        }
    }
    if (to_syslog_) ::openlog("kvrmon", LOG_PID, LOG_USER);
}

Log::~Log() {
    if (file_ != nullptr) std::fclose(file_);
    if (to_syslog_) ::closelog();
}

void Log::line(const std::string& text) {
    journal::Entry e;
    e.message = text;
    event(e);
}

// One reading of the clock gives the stamp for every output; for example, 7 ms is printed as .007.
void Log::event(const journal::Entry& e) {
    const std::string& text = e.message;
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::printf("%s.%03d %s\n", stamp, static_cast<int>(ms), text.c_str());
    std::fflush(stdout);
    if (file_ != nullptr) {
        if (json_) {
            char when[80];
            std::snprintf(when, sizeof when, "%s.%03d", stamp, static_cast<int>(ms));
            std::fprintf(file_, "%s\n",
                         journal::json_object(journal::fields(e, "kvrmon"), when).c_str());
        } else {
            std::fprintf(file_, "%s.%03d %s\n", stamp, static_cast<int>(ms), text.c_str());
        }
        std::fflush(file_);
    }
    // The syslog call runs only when journal::send returns false, so the entry goes to one of
    // them, not both.
    if (to_syslog_ && !journal::send(e, "kvrmon")) {
        ::syslog(journal::priority(e.event), "%s", text.c_str());
    }
}

// Bytes below 0xC2 are ASCII, continuation bytes or the overlong leads C0 and C1.
size_t printable_utf8(const uint8_t* p, size_t n) {
    if (p[0] < 0xC2) return 0;
    const size_t len = plat::utf8_length(p, n);
    // U+0080..U+009F (C2 80 to C2 9F) are C1 controls.
    return len == 2 && p[0] == 0xC2 && p[1] < 0xA0 ? 0 : len;
}

// Quote, backslash, controls and bytes that form no printable character become \xHH: a, quote and
// newline give "a\x22\x0A".
std::string quoted(const uint8_t* text, size_t n) {
    std::string s = "\"";
    for (size_t i = 0; i < n;) {
        const uint8_t c = text[i];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            s += static_cast<char>(c);
            ++i;
        } else if (const size_t len = c >= 0x80 ? printable_utf8(text + i, n - i) : 0) {
            s.append(reinterpret_cast<const char*>(text + i), len);
            i += len;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            s += hex;
            ++i;
        }
    }
    return s + "\"";
}

// Bytes of 0x80 and above fail this test whether char is signed or not, so they are dropped too;
// the 80-byte cut follows the filtering.
std::string quoted_free(const std::string& text) {
    std::string s;
    for (const char c : text) {
        if (c >= 0x20 && c < 0x7F) s += c;
    }
    return s.substr(0, 80);
}

}  // namespace prt::kvrmon
