// kvrmon: the monitor program of the document library KVR8260.
//
// While it runs it holds an exclusive flock on <runtime dir>/[<ns>.]KVR8260Sem, so that the
// library sees it running and does not start another; a second kvrmon refuses to start.
// It serves the SOCK_SEQPACKET socket <runtime dir>/[<ns>.]KVR8260: one 257-byte message
// per connection (byte 0 the code, byte 1 the text length, then the text) and one reply
// of the same layout to each. PRT_NAMESPACE and PRT_RUNTIME_DIR choose the names as for
// the library.
//
// Readiness: when the library starts it, KVR8260_READY_FD names the write end of a pipe;
// kvrmon writes one byte to it once the socket listens, and closes it. When it refuses to
// start it closes it unwritten, which also ends the library's wait. Without the variable
// (started by hand) nothing happens.
//
// Log: one line per message, with the local time and the document name, on standard
// output; also to the syslog with --syslog, or when standard output is /dev/null (as when
// the library starts it); also appended to a file with --log FILE. Where the systemd
// journal listens, the syslog's entries go to it instead, with fields (tools/journal.h);
// --log-format json writes the same fields to the --log file, one JSON object a line.
//
// Paper: message 5 is answered with "1" (look at the printer again) after --recheck-ms
// (500 by default), until the wait ends without a sheet: after --paper-timeout seconds
// (300 by default, 0 never), at the bound that the printing program set (tools/
// monitor_control.h: prtctl document --no or --paper-wait), when the clerk presses c on
// kvrmon's terminal, or on `kvrmon --cancel`. Then the reply is "cancel" with the reason
// behind it, and the library ends the document. Paper waits are told apart by the process that
// sends them. Our library puts the page number behind the message's text (decimal
// digits, then a zero byte). From a sender that does not, kvrmon counts pages itself:
// within a document (from message 1), a message 5 that comes more than --page-gap-ms
// (2000) after the last reply to message 5 starts the next page, while the library's
// immediate re-asks for the same sheet stay on its page. On a terminal, each new page
// shows "insert a sheet for page N".
//
// Texts from messages are logged in quotes, with bytes that are no printable character
// (control bytes, C1 controls, malformed UTF-8) shown as \xNN.
//
// The socket carries no document identity: with several applications printing at once,
// messages 2, 5 and 6 are logged against the most recent document start.
//
// Who may talk to it: the socket and the lock are 0600 whatever the umask, in a runtime
// directory that must be the user's own (names.h), and a connection from a process of
// another user (other than root) is closed unanswered and logged as refused. A --log file
// is a regular file of the user's own with one name, reached without a symbolic link, and
// 0600.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/names.h"
#include "tools/monitor_control.h"
#include "platform/state_objects.h"
#include "platform/charset.h"
#include "tools/journal.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMessageSize = PRTMON_MESSAGE_SIZE;
constexpr int kExitRefused = 3;
// A connection that sends nothing for this long is dropped, so a stuck client never
// holds a slot for good.
constexpr std::chrono::milliseconds kIdleLimit{5000};
constexpr std::chrono::milliseconds kAcceptPause{100};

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

struct Client {
    int fd = -1;
    Clock::time_point since;
    bool answered_later = false;  // a message 5 waiting for its reply
    Clock::time_point reply_at;
    uint8_t reply[kMessageSize] = {};
    pid_t pid = 0;        // the sender, for a message 5 and a watcher
    bool watcher = false; // a printing program that set its bound (kMsgWatch)
    int bound_ms = -1;    // the watcher's bound; -1 none
    std::string bound_by; // where the watcher has its bound from ("--paper-wait")
};

// A paper wait of one process: one page, from its first message 5 until the sheet comes
// (the process asks no more) or the wait is ended.
struct PaperWait {
    std::string doc;
    int page = 0;
    Clock::time_point since;     // the first message 5 for this page
    Clock::time_point last_ask;  // the latest
    bool cancel = false;         // ended from outside (key, --cancel): reply "cancel" next
    std::string reason;
};

// A wait counts as going on while its process keeps asking: the library asks again at
// once after each reply.
constexpr std::chrono::milliseconds kAskingAgain{2000};

int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
    const int saved = errno;
    const char b = 1;
    (void)!::write(g_signal_pipe[1], &b, 1);
    errno = saved;
}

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
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < 0 || v > 3600000) return false;
    out = static_cast<int>(v);
    return true;
}

bool stdout_is_null() {
    struct stat out {}, null {};
    return ::fstat(1, &out) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(out.st_mode) &&
           out.st_rdev == null.st_rdev;
}

// Opens the --log file for appending. It may lie in a directory that others write (/tmp),
// where a name can be planted before kvrmon runs: a symbolic link is not followed, and
// only a regular file of the caller's own with no other name is taken (a hard link to
// someone else's file would be one with two names); it is made 0600. -1 with the reason
// in `why` otherwise.
int open_log_file(const std::string& path, std::string* why) {
    // O_NONBLOCK: a named pipe planted there must not hold kvrmon up at the open.
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK |
                              O_CLOEXEC,
                          0600);
    if (fd < 0) {
        *why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
        return -1;
    }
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
        return fd;
    }
    ::close(fd);
    return -1;
}

class Log {
public:
    Log(const Options& o) : to_syslog_(o.syslog || stdout_is_null()), json_(o.json_log) {
        if (!o.log_file.empty()) {
            const int fd = open_log_file(o.log_file, &file_refused_);
            if (fd >= 0 && (file_ = ::fdopen(fd, "a")) == nullptr) {
                file_refused_ = std::strerror(errno);
                ::close(fd);
            }
        }
        if (to_syslog_) ::openlog("kvrmon", LOG_PID, LOG_USER);
    }
    ~Log() {
        if (file_ != nullptr) std::fclose(file_);
        if (to_syslog_) ::closelog();
    }
    bool file_failed(const Options& o) const { return !o.log_file.empty() && file_ == nullptr; }
    // Why the --log file was not taken.
    const std::string& file_refused() const { return file_refused_; }

    void line(const std::string& text) {
        prt::journal::Entry e;
        e.message = text;
        event(e);
    }

    void event(const prt::journal::Entry& e) {
        const std::string& text = e.message;
        const auto now = std::chrono::system_clock::now();
        const std::time_t t = std::chrono::system_clock::to_time_t(now);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            now.time_since_epoch()).count() % 1000;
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
                             prt::journal::json_object(prt::journal::fields(e, "kvrmon"), when)
                                 .c_str());
            } else {
                std::fprintf(file_, "%s.%03d %s\n", stamp, static_cast<int>(ms), text.c_str());
            }
            std::fflush(file_);
        }
        if (to_syslog_ && !prt::journal::send(e, "kvrmon")) {
            ::syslog(prt::journal::priority(e.event), "%s", text.c_str());
        }
    }

private:
    bool to_syslog_;
    bool json_ = false;
    FILE* file_ = nullptr;
    std::string file_refused_;
};

// The text of a message, control bytes shown as \xHH so that a name cannot break the log.
// Length of the UTF-8 sequence at `p` (of `n` bytes) when it is a well-formed printable
// character of U+00A0 or above; 0 otherwise.
size_t printable_utf8(const uint8_t* p, size_t n) {
    if (p[0] < 0xC2) return 0;
    const size_t len = prt::plat::utf8_length(p, n);
    // U+0080..U+009F (C2 80 to C2 9F) are C1 controls.
    return len == 2 && p[0] == 0xC2 && p[1] < 0xA0 ? 0 : len;
}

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

// `text` with every byte that is no printable ASCII character dropped, for a log line.
std::string quoted_free(const std::string& text) {
    std::string s;
    for (const char c : text) {
        if (c >= 0x20 && c < 0x7F) s += c;
    }
    return s.substr(0, 80);
}

// Document state across messages.
struct Documents {
    std::string name = "(no document)";
    std::optional<std::string> raw;  // the name as sent, for the journal
    int page = 0;
    bool paper_asked = false;
    Clock::time_point last_paper_reply;
};

// Takes the liveness lock. 0: held; 1: another monitor holds it; -1: error (errno), or -2:
// the file is not one of ours (a symbolic link, another kind, another owner).
int take_lock(const std::string& path, int& fd) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return errno == ELOOP ? -2 : -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return -2;
    ::fchmod(fd, 0600);
    // The library probes with short shared locks; only an exclusive holder is a monitor.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK && errno != EINTR) return -1;
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return 1;
        ::flock(fd, LOCK_UN);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 1;
}

// A peer of the socket may talk to us when it runs as our user or as root.
bool peer_allowed(int fd, uid_t* uid, pid_t* pid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    *uid = cred.uid;
    *pid = cred.pid;
    return cred.uid == ::geteuid() || cred.uid == 0;
}

// The readiness pipe of the library, or -1. Taken out of the environment so that programs
// that kvrmon might start never see it.
int ready_fd() {
    const char* v = std::getenv("KVR8260_READY_FD");
    if (v == nullptr) return -1;
    int fd = -1;
    const bool ok = parse_int(v, fd);
    ::unsetenv("KVR8260_READY_FD");
    struct stat st {};
    if (!ok || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

void send_reply(Client& c) {
    (void)::send(c.fd, c.reply, kMessageSize, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void set_text(uint8_t* reply, const char* text) {
    const size_t n = std::strlen(text);
    reply[1] = static_cast<uint8_t>(n);
    std::memcpy(reply + 2, text, n);
}

// The page number behind the text of a message 5 (digits, then a zero byte), or 0.
int page_behind(const uint8_t* msg, size_t n, size_t len) {
    int page = 0;
    size_t i = 2 + len;
    for (; i < n && msg[i] >= '0' && msg[i] <= '9' && page < 100000000; ++i) {
        page = page * 10 + (msg[i] - '0');
    }
    return i > 2 + len && i < n && msg[i] == 0 ? page : 0;
}

// The paper waits going on and the programs watching them (tools/monitor_control.h).
class Paper {
  public:
    Paper(const Options& o, Log& log, std::list<Client>& clients, bool tty_out)
        : o_(o), log_(log), clients_(clients), tty_out_(tty_out) {}

    void set_keys(bool keys) { keys_ = keys; }
    void forget(pid_t pid) { waits_.erase(pid); }

    // A message 5 from `c` for `page` of `doc`: a new wait when the page changed. Replies
    // "cancel" at once (true) when the wait is over, else prepares "1" for later (false).
    bool ask(Client& c, const std::string& doc, int page) {
        const auto now = Clock::now();
        auto it = waits_.find(c.pid);
        if (it == waits_.end() || it->second.page != page) {
            PaperWait w;
            w.doc = doc;
            w.page = page;
            w.since = now;
            it = waits_.insert_or_assign(c.pid, w).first;
            const Limit l = limit(c.pid);
            notify(c.pid, prt::mon::kNoticeWait, std::to_string(page),
                   l.ms < 0 ? "-1" : std::to_string(l.ms) + " " + l.by);
            if (tty_out_) {
                std::string note = keys_ ? "c: cancel" : "";
                const Limit l = limit(c.pid);
                if (l.ms >= 0) note += (note.empty() ? "" : "; ") + ("ends in " + seconds(l.ms));
                if (!note.empty()) note = " (" + note + ")";
                std::printf("insert a sheet for page %d of %s%s\n", page, doc.c_str(),
                            note.c_str());
                std::fflush(stdout);
            }
        }
        PaperWait& w = it->second;
        w.last_ask = now;
        if (settle(c.pid, w, now)) {
            end(c, w);
            return true;
        }
        c.answered_later = true;
        const Limit l = limit(c.pid);
        c.reply_at = now + std::chrono::milliseconds(o_.recheck_ms);
        if (l.ms >= 0) c.reply_at = std::min(c.reply_at, w.since + std::chrono::milliseconds(l.ms));
        return false;
    }

    // The delayed reply of `c` is due: "cancel" instead of "1" when the wait ended meanwhile.
    void due(Client& c) {
        const auto it = waits_.find(c.pid);
        if (it != waits_.end() && settle(c.pid, it->second, Clock::now())) end(c, it->second);
    }

    // Ends the waits going on (of `pid` only, when not 0); what was ended, one line each.
    std::vector<std::string> cancel(pid_t pid, const std::string& reason) {
        std::vector<std::string> ended;
        const auto now = Clock::now();
        for (auto& [p, w] : waits_) {
            if ((pid != 0 && p != pid) || w.cancel || !going_on(p, w, now)) continue;
            w.cancel = true;
            w.reason = reason;
            ended.push_back("page " + std::to_string(w.page) + " of " + w.doc + " (pid " +
                            std::to_string(p) + ")");
            for (Client& c : clients_) {
                if (c.answered_later && c.pid == p) c.reply_at = now;  // answer at once
            }
        }
        return ended;
    }

    // `c` watches the paper waits of its process, with its bound (-1 none) and where the
    // bound comes from.
    void watch(Client& c, int bound_ms, const std::string& by) {
        c.watcher = true;
        c.bound_ms = bound_ms;
        c.bound_by = by;
    }

  private:
    struct Limit {
        int ms = -1;  // -1: none
        std::string by;
    };

    static std::string seconds(int ms) {
        char buf[32];
        std::snprintf(buf, sizeof buf, ms % 1000 ? "%.1f s" : "%.0f s", ms / 1000.0);
        return buf;
    }

    // The earlier of kvrmon's own time-out and the bound of the process's watcher.
    Limit limit(pid_t pid) const {
        Limit l;
        if (o_.paper_timeout_s > 0) l = {o_.paper_timeout_s * 1000, "kvrmon --paper-timeout"};
        for (const Client& c : clients_) {
            if (c.watcher && c.pid == pid && c.bound_ms >= 0 && (l.ms < 0 || c.bound_ms < l.ms)) {
                l = {c.bound_ms, "the printing program's " +
                                     (c.bound_by.empty() ? std::string("bound") : c.bound_by)};
            }
        }
        return l;
    }

    bool going_on(pid_t pid, const PaperWait& w, Clock::time_point now) const {
        if (now - w.last_ask < kAskingAgain) return true;
        for (const Client& c : clients_) {
            if (c.answered_later && c.pid == pid) return true;
        }
        return false;
    }

    // Whether the wait is over: ended from outside, or past its limit (the reason is set).
    bool settle(pid_t pid, PaperWait& w, Clock::time_point now) {
        if (w.cancel) return true;
        const Limit l = limit(pid);
        if (l.ms < 0 || now - w.since < std::chrono::milliseconds(l.ms)) return false;
        w.reason = "no sheet for page " + std::to_string(w.page) +
                   (l.ms == 0 ? ", and no wait for one" : " within " + seconds(l.ms)) + " (" +
                   l.by + ")";
        return true;
    }

    // Replies "cancel" with the reason, and tells the log, the terminal and the watcher.
    void end(Client& c, PaperWait& w) {
        prtmon_encode(c.reply, c.reply[0], PRTMON_REPLY_CANCEL, std::strlen(PRTMON_REPLY_CANCEL),
                      w.reason.data(), w.reason.size(), 1);
        c.answered_later = false;
        log_.line("paper wait in " + w.doc + ", page " + std::to_string(w.page) + " ended: " +
                  w.reason);
        if (tty_out_) {
            std::printf("no sheet for page %d of %s: %s\n", w.page, w.doc.c_str(), w.reason.c_str());
            std::fflush(stdout);
        }
        notify(c.pid, prt::mon::kNoticeEnded, w.reason);
        waits_.erase(c.pid);
    }

    // A notice to the watchers of `pid`, never waiting for one that does not read.
    void notify(pid_t pid, uint8_t code, const std::string& text, const std::string& after = {}) {
        for (Client& c : clients_) {
            if (!c.watcher || c.pid != pid) continue;
            uint8_t msg[kMessageSize];
            prtmon_encode(msg, code, text.data(), text.size(), after.data(), after.size(), 1);
            (void)::send(c.fd, msg, kMessageSize, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }

    const Options& o_;
    Log& log_;
    std::list<Client>& clients_;
    bool tty_out_;
    bool keys_ = false;
    std::map<pid_t, PaperWait> waits_;
};

using prt::journal::Event;

// A journal entry about the current document. The document library prints on printer 1.
prt::journal::Entry entry(Event event, const std::string& text, const Documents& docs) {
    prt::journal::Entry e;
    e.event = event;
    e.message = text;
    e.printer = 1;
    e.document = docs.raw;
    return e;
}

// Handles one message; false when the reply is to wait (a paper wait) or there is none (a
// watcher, whose connection stays).
bool handle(Client& c, const uint8_t* msg, size_t n, Documents& docs, const Options& o,
            Log& log, Paper& paper) {
    const uint8_t code = n > 0 ? msg[0] : 0;
    const size_t len = n > 1 ? std::min<size_t>(msg[1], n - 2) : 0;
    c.reply[0] = code;
    c.pid = prt::mon::peer_pid(c.fd).value_or(0);
    switch (code) {
    case 1:
        docs.name = quoted(msg + 2, len);
        docs.raw = std::string(reinterpret_cast<const char*>(msg + 2), len);
        docs.page = 0;
        docs.paper_asked = false;
        paper.forget(c.pid);
        log.event(entry(Event::DocumentStart, "start of document " + docs.name, docs));
        set_text(c.reply, "1");
        return true;
    case 2:
        paper.forget(c.pid);
        log.event(entry(Event::DocumentEnd, "end of document " + docs.name, docs));
        set_text(c.reply, "1");
        return true;
    case 5: {
        const auto now = Clock::now();
        const int given = page_behind(msg, n, len);
        if (given > 0 ? !docs.paper_asked || given != docs.page
                      : !docs.paper_asked ||
                            now - docs.last_paper_reply > std::chrono::milliseconds(o.page_gap_ms)) {
            docs.page = given > 0 ? given : docs.page + 1;
        }
        docs.paper_asked = true;
        auto e = entry(Event::PaperWait,
                       "paper wait in " + docs.name + ", page " + std::to_string(docs.page), docs);
        e.unit = 1;
        e.page = docs.page;
        log.event(e);
        set_text(c.reply, "1");
        return paper.ask(c, docs.name, docs.page);
    }
    case 6:
        log.event(entry(Event::PrinterEvent, "event in " + docs.name, docs));
        set_text(c.reply, "1");
        return true;
    case prt::mon::kMsgWatch: {
        int bound = -1;
        const std::string text(reinterpret_cast<const char*>(msg + 2), len);
        if (!text.empty() && text != "-1" && !parse_int(text.c_str(), bound)) bound = -1;
        paper.watch(c, bound, quoted_free(prt::mon::text_after(msg, n)));
        set_text(c.reply, "1");
        send_reply(c);
        return false;
    }
    case prt::mon::kMsgCancel: {
        int pid = 0;
        const std::string text(reinterpret_cast<const char*>(msg + 2), len);
        if (!text.empty() && !parse_int(text.c_str(), pid)) pid = -1;
        std::vector<std::string> ended;
        if (pid >= 0) {
            ended = paper.cancel(pid, "canceled by kvrmon --cancel (pid " +
                                          std::to_string(c.pid) + ")");
        }
        std::string said = ended.empty() ? "no paper wait to end" : "ended the paper wait for";
        for (size_t i = 0; i < ended.size(); ++i) said += (i ? "; " : " ") + ended[i];
        log.line(said);
        c.reply[0] = static_cast<uint8_t>(std::min<size_t>(ended.size(), 255));
        c.reply[1] = static_cast<uint8_t>(std::min<size_t>(said.size(), 255));
        std::memcpy(c.reply + 2, said.data(), c.reply[1]);
        return true;
    }
    default:
        log.event(entry(Event::Other,
                        "message " + std::to_string(code) + " " + quoted(msg + 2, len) + " in " +
                            docs.name,
                        docs));
        set_text(c.reply, "0");
        return true;
    }
}

// The clerk's keys on kvrmon's terminal: c ends the paper waits going on. Read one key at a
// time without echo while kvrmon is in the terminal's foreground.
class Keys {
  public:
    Keys() {
        if (::isatty(STDIN_FILENO) != 1 || !foreground()) return;
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        on_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
        // A read in the background would stop kvrmon; ignored, it fails instead.
        if (on_) ::signal(SIGTTIN, SIG_IGN);
    }
    ~Keys() {
        if (on_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    bool on() const { return on_; }
    // Whether to poll standard input now (not while kvrmon runs in the background).
    bool readable() const { return on_ && !eof_ && foreground(); }
    // The next key, or 0.
    char take() {
        char k = 0;
        const ssize_t n = ::read(STDIN_FILENO, &k, 1);
        if (n == 0) eof_ = true;
        return n == 1 ? k : 0;
    }

  private:
    static bool foreground() { return ::tcgetpgrp(STDIN_FILENO) == ::getpgrp(); }
    termios saved_{};
    bool on_ = false;
    bool eof_ = false;
};

// `kvrmon --cancel [PID]`: asks the running monitor to end its paper waits.
int run_cancel(const Options& o) {
    if (!prt::mon::monitor_running()) {
        std::fprintf(stderr, "kvrmon: no monitor is running (%s)\n",
                     prt::plat::runtime_path("KVR8260Sem").c_str());
        return kExitRefused;
    }
    const int fd = prt::mon::connect_monitor();
    uint8_t reply[kMessageSize];
    const int n = fd >= 0 && prt::mon::send_message(fd, prt::mon::kMsgCancel, o.cancel_pid)
                      ? prt::mon::read_message(fd, reply, 5000)
                      : -1;
    if (fd >= 0) ::close(fd);
    if (n <= 0) {
        std::fprintf(stderr, "kvrmon: the monitor did not answer\n");
        return 1;
    }
    std::printf("kvrmon: %s\n", prt::mon::message_text(reply, static_cast<size_t>(n)).c_str());
    return reply[0] > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--syslog") {
            o.syslog = true;
        } else if (a == "--log-format" && i + 1 < argc &&
                   (std::strcmp(argv[i + 1], "json") == 0 ||
                    std::strcmp(argv[i + 1], "text") == 0)) {
            o.json_log = std::strcmp(argv[++i], "json") == 0;
        } else if (a == "--log" && i + 1 < argc) {
            o.log_file = argv[++i];
        } else if (a == "--recheck-ms" && i + 1 < argc && parse_int(argv[i + 1], o.recheck_ms)) {
            ++i;
        } else if (a == "--page-gap-ms" && i + 1 < argc && parse_int(argv[i + 1], o.page_gap_ms)) {
            ++i;
        } else if (a == "--paper-timeout" && i + 1 < argc &&
                   parse_int(argv[i + 1], o.paper_timeout_s)) {
            ++i;
        } else if (a == "--cancel") {
            o.cancel = true;
            int pid = 0;
            if (i + 1 < argc && parse_int(argv[i + 1], pid)) o.cancel_pid = argv[++i];
        } else {
            std::fprintf(stderr, "kvrmon: bad argument '%s'\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }

    if (o.cancel) return run_cancel(o);

    const int ready = ready_fd();
    const std::string lock_path = prt::plat::runtime_path("KVR8260Sem");
    const std::string sock_path = prt::plat::runtime_path("KVR8260");
    if (lock_path.empty() || sock_path.empty()) {
        std::fprintf(stderr,
                     "kvrmon: %s: refused, as someone else could have put it there; remove it "
                     "(or set PRT_RUNTIME_DIR to a directory of your own)\n",
                     prt::plat::last_refusal().message().c_str());
        return 1;
    }

    int lock_fd = -1;
    const int locked = take_lock(lock_path, lock_fd);
    if (locked != 0) {
        if (locked > 0) {
            std::fprintf(stderr, "kvrmon: another monitor is running (%s)\n", lock_path.c_str());
        } else if (locked == -2) {
            std::fprintf(stderr,
                         "kvrmon: %s is not a lock file of yours (a symbolic link, another kind "
                         "of file or another owner); remove it\n",
                         lock_path.c_str());
        } else {
            std::fprintf(stderr, "kvrmon: %s: %s\n", lock_path.c_str(), std::strerror(errno));
        }
        return locked > 0 ? kExitRefused : 1;
    }

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sock_path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "kvrmon: socket path too long: %s\n", sock_path.c_str());
        return 1;
    }
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    // Holding the lock, any socket file left is a dead monitor's.
    ::unlink(sock_path.c_str());
    const int listen_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The socket file is made 0600 whatever the umask: no moment when others may connect.
    const mode_t umask_was = ::umask(0177);
    const bool bound =
        listen_fd >= 0 && ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(umask_was);
    if (!bound || ::chmod(sock_path.c_str(), 0600) != 0 || ::listen(listen_fd, 64) != 0) {
        std::fprintf(stderr, "kvrmon: %s: %s\n", sock_path.c_str(), std::strerror(errno));
        return 1;
    }

    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    Log log(o);
    if (log.file_failed(o))
        std::fprintf(stderr, "kvrmon: not logging to %s: %s\n", o.log_file.c_str(),
                     log.file_refused().c_str());
    const bool tty = ::isatty(1) != 0;
    log.line("monitor ready on " + sock_path);

    if (ready >= 0) {
        const char b = 1;
        (void)!::write(ready, &b, 1);
        ::close(ready);
    }

    Documents docs;
    std::list<Client> clients;
    Keys keys;
    Paper paper(o, log, clients, tty);
    paper.set_keys(keys.on());
    Clock::time_point accept_again;  // no accepting before this, after running out of descriptors
    bool stop = false;
    while (!stop) {
        std::vector<pollfd> fds;
        fds.push_back({g_signal_pipe[0], POLLIN, 0});
        const bool accepting = Clock::now() >= accept_again;
        fds.push_back({listen_fd, static_cast<short>(accepting ? POLLIN : 0), 0});
        auto next = accepting ? Clock::time_point::max() : accept_again;
        for (const auto& c : clients) {
            fds.push_back({c.fd, static_cast<short>(c.answered_later ? 0 : POLLIN), 0});
            // A watcher stays as long as its program runs.
            if (!c.watcher) next = std::min(next, c.answered_later ? c.reply_at : c.since + kIdleLimit);
        }
        const size_t key_index = fds.size();
        if (keys.readable()) fds.push_back({STDIN_FILENO, POLLIN, 0});
        int wait_ms = -1;
        if (next != Clock::time_point::max()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
            wait_ms = static_cast<int>(std::max<int64_t>(left, 0));
        }
        // Whether kvrmon is in the terminal's foreground is looked at again every second.
        if (keys.on() && (wait_ms < 0 || wait_ms > 1000)) wait_ms = 1000;
        if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) break;

        if (fds[0].revents & POLLIN) stop = true;
        if (fds.size() > key_index && (fds[key_index].revents & (POLLIN | POLLHUP))) {
            const char key = keys.take();
            if (key == 'c' || key == 'C') {
                const auto ended = paper.cancel(0, "canceled at the monitor's terminal");
                if (ended.empty()) std::printf("no paper wait to cancel\n");
                std::fflush(stdout);
            }
        }

        // Clients first, in the order they came, then new connections.
        const auto now = Clock::now();
        size_t k = 2;
        for (auto it = clients.begin(); it != clients.end(); ++k) {
            Client& c = *it;
            bool done = false;
            if (c.answered_later) {
                if (now >= c.reply_at) {
                    paper.due(c);  // "cancel" when the wait ended meanwhile
                    send_reply(c);
                    docs.last_paper_reply = Clock::now();
                    done = true;
                }
            } else if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) {
                uint8_t msg[kMessageSize] = {};
                const ssize_t n = ::recv(c.fd, msg, sizeof msg, MSG_DONTWAIT);
                if (n > 0) {
                    // A watcher has said all it says; later messages are not read.
                    if (!c.watcher && handle(c, msg, static_cast<size_t>(n), docs, o, log, paper)) {
                        send_reply(c);
                        done = true;
                    }
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    done = true;
                }
            } else if (!c.watcher && now - c.since >= kIdleLimit) {
                done = true;
            }
            if (done) {
                ::close(c.fd);
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
        if (fds[1].revents & POLLIN) {
            for (;;) {
                const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    // Out of descriptors: the connection stays queued and the socket stays
                    // readable, so wait a moment (or for a client to go) before the next try.
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                        accept_again = Clock::now() + kAcceptPause;
                    }
                    break;
                }
                uid_t uid = 0;
                pid_t pid = 0;
                if (!peer_allowed(fd, &uid, &pid)) {
                    log.line("refused a connection from user " + std::to_string(uid) +
                             " (process " + std::to_string(pid) + ")");
                    ::close(fd);
                    continue;
                }
                Client c;
                c.fd = fd;
                c.since = Clock::now();
                clients.push_back(c);
            }
        }
    }

    for (auto& c : clients) ::close(c.fd);
    ::unlink(sock_path.c_str());
    ::close(listen_fd);
    log.line("monitor stopped");
    ::close(lock_fd);
    return 0;
}
