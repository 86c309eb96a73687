// The monitor side of the document library: liveness through the lock file, the 257-byte
// messages against a fake server, starting the monitor from AutoExec (words, descriptors,
// session, readiness and its time-out), and the kvrmon program itself.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kvr8260/internal.h"
#include "platform/clock.h"
#include "platform/names.h"
#include "tests/kvr8260/kvrmon_process.h"
#include "tests/kvr8260/own_environment.h"  // libprtlink.so may be loaded with the program
#include "tests/kvr8260/test_bytes.h"
#include "tests/support/driver_env.h"
#include "tests/support/thread_state.h"

extern char** environ;

// ---- recv() seeing the close before the reply ------------------------------------------

namespace {
// Armed on a thread: its next recv() answers as the kernel may when the peer sends its
// reply and closes at once, the end of the connection first with the reply still queued
// behind it. The call waits for the close and reports it, leaving the reply queued.
thread_local bool t_close_before_reply = false;
std::atomic<int> g_closes_before_reply{0};
}  // namespace

extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
    using Fn = ssize_t (*)(int, void*, size_t, int);
    static const auto next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "recv"));
    if (t_close_before_reply) {
        t_close_before_reply = false;
        pollfd p{fd, POLLRDHUP, 0};  // not POLLIN: the reply's arrival must not end the wait
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        g_closes_before_reply.fetch_add(1);
        return 0;
    }
    return next(fd, buf, n, flags);
}

// glibc's newlocale() keeps the list it makes of LOCPATH's directories, on every call; the
// document name test sets LOCPATH for a locale of its own. The pattern matches the name as
// either sanitizer run time gives it (__argz_add_sep or its alias argz_add_sep).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:argz_add_sep\n";
}

namespace {

using kvrtest::read_lines;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using prt::test::DriverEnv;

constexpr const char* kSettings = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\KVR8260\\Settings";

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A .reg string value: \ and " escaped.
std::string reg_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A .reg expandable string: hex(2): UTF-16LE bytes of ASCII text with its terminating NUL.
std::string reg_expand(const std::string& s) {
    std::string out = "hex(2):";
    char b[8];
    for (char c : s) {
        std::snprintf(b, sizeof b, "%02x,00,", static_cast<unsigned char>(c));
        out += b;
    }
    return out + "00,00";
}

// A registry with the monitor's settings; each line is `"Name"=value` or empty.
void write_settings(DriverEnv& env, const std::string& auto_exec_line,
                    const std::string& timeout_line = "") {
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[";
    text += kSettings;
    text += "]\r\n";
    if (!auto_exec_line.empty()) text += auto_exec_line + "\r\n";
    if (!timeout_line.empty()) text += timeout_line + "\r\n";
    env.write_registry(text);
}

std::string socket_path() { return prt::plat::runtime_path("KVR8260"); }
std::string lock_path() { return prt::plat::runtime_path("KVR8260Sem"); }

sockaddr_un unix_addr(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

// ---- liveness ------------------------------------------------------------------------

// A child process that holds the exclusive lock, as a monitor does, until it is killed.
pid_t hold_lock_in_child(const std::string& path) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        const char b = 1;
        (void)!::write(p[1], &b, 1);
        for (;;) ::pause();
    }
    ::close(p[1]);
    char b = 0;
    EXPECT_EQ(::read(p[0], &b, 1), 1) << "the lock holder did not start";
    ::close(p[0]);
    return pid;
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(MonitorRunning, FollowsTheProcessThatHoldsTheLock) {
    DriverEnv env;
    const std::string path = lock_path();

    EXPECT_FALSE(kvr::MonitorRunning()) << "no lock file";
    EXPECT_FALSE(fs::exists(path)) << "the probe must not create the lock file";

    { std::ofstream(path) << ""; }
    EXPECT_FALSE(kvr::MonitorRunning()) << "a lock file that nobody holds";

    // Another probe holding a shared lock at the same moment is no monitor.
    const int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ASSERT_EQ(::flock(probe, LOCK_SH), 0);
    EXPECT_FALSE(kvr::MonitorRunning()) << "a shared lock of another probe";
    ::close(probe);

    const pid_t holder = hold_lock_in_child(path);
    EXPECT_TRUE(kvr::MonitorRunning()) << "a live holder of the exclusive lock";
    EXPECT_TRUE(kvr::MonitorRunning()) << "the probe must not take the lock away";
    kill_and_reap(holder);
    EXPECT_FALSE(kvr::MonitorRunning()) << "the holder was killed with SIGKILL";
}

// ---- messages against a fake server -------------------------------------------------

// Serves the monitor socket on a thread. Each connection gets `reply` (empty: closed
// without one; nullopt: held open without one until the server stops), after the accept
// has been held back by `accept_delay`.
class FakeServer {
public:
    explicit FakeServer(std::optional<std::vector<uint8_t>> reply,
                        std::chrono::milliseconds accept_delay = std::chrono::milliseconds(0))
        : reply_(std::move(reply)), accept_delay_(accept_delay) {
        const std::string path = socket_path();
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const sockaddr_un a = unix_addr(path);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeServer() {
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        ::close(fd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
        ::unlink(socket_path().c_str());
    }
    // Waits until `n` messages have arrived (the test's time-out guards against a hang).
    std::vector<std::vector<uint8_t>> messages(size_t n) {
        while (count_.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return messages_;
    }

private:
    void run() {
        std::this_thread::sleep_for(accept_delay_);
        std::vector<int> held;
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents) break;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // Larger than a message, so that a longer message would show its true size.
            std::vector<uint8_t> buf(1024);
            const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
            messages_.push_back(buf);
            count_.store(messages_.size());
            if (!reply_) {
                held.push_back(c);
                continue;
            }
            if (!reply_->empty()) ::send(c, reply_->data(), reply_->size(), MSG_NOSIGNAL);
            ::close(c);
        }
        for (int c : held) ::close(c);
    }

    std::optional<std::vector<uint8_t>> reply_;
    std::chrono::milliseconds accept_delay_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::vector<std::vector<uint8_t>> messages_;
    std::atomic<size_t> count_{0};
};

std::vector<uint8_t> reply_with(const std::string& text) {
    std::vector<uint8_t> r(257, 0);
    r[0] = 5;
    r[1] = static_cast<uint8_t>(text.size());
    std::memcpy(r.data() + 2, text.data(), text.size());
    return r;
}

struct LayoutCase {
    const char* what;
    uint8_t code;
    std::string text;
    bool want_reply;
    size_t expect_len;
};

TEST(MonitorMessage, SendsTheFixedLayout) {
    const std::string name300 = [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += static_cast<char>('A' + i % 26);
        return s;
    }();
    const LayoutCase cases[] = {
        {"document start", 1, "Invoice 42", true, 10},
        {"name of exactly 255 bytes", 1, name300.substr(0, 255), true, 255},
        {"name of 300 bytes cut to 255", 1, name300, true, 255},
        {"document end without text", 2, "", false, 0},
        {"paper wait", 5, "0", true, 1},
        {"event", 6, "0", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DriverEnv env;
        FakeServer server(reply_with("1"));
        uint8_t reply[257];
        EXPECT_TRUE(kvr::MonitorMessage(c.code, c.text, c.want_reply ? reply : nullptr));
        const auto got = server.messages(1);
        ASSERT_EQ(got.size(), 1u);
        const auto& m = got[0];
        ASSERT_EQ(m.size(), 257u);
        EXPECT_EQ(m[0], c.code);
        EXPECT_EQ(m[1], c.expect_len);
        EXPECT_EQ(std::string(m.begin() + 2, m.begin() + 2 + c.expect_len),
                  c.text.substr(0, c.expect_len));
        for (size_t i = 2 + c.expect_len; i < m.size(); ++i) {
            ASSERT_EQ(m[i], 0) << "byte " << i << " after the text";
        }
    }
}

TEST(MonitorMessage, NotifySendsTextZeroWithoutReading) {
    DriverEnv env;
    // The server holds the connection without a reply: a notification must not wait for one.
    FakeServer server(std::nullopt);
    kvr::NotifyMonitor(6);
    const auto got = server.messages(1);
    ASSERT_EQ(got[0].size(), 257u);
    EXPECT_EQ(got[0][0], 6);
    EXPECT_EQ(got[0][1], 1);
    EXPECT_EQ(got[0][2], '0');
}

TEST(MonitorMessage, ShortWaitStillSendsToAServerThatAcceptsLate) {
    const uint8_t codes[] = {2, 6};
    for (uint8_t code : codes) {
        SCOPED_TRACE(static_cast<int>(code));
        DriverEnv env;
        FakeServer server(reply_with("1"), std::chrono::milliseconds(200));
        EXPECT_TRUE(kvr::MonitorMessage(code, "0", nullptr));
        const auto got = server.messages(1);
        ASSERT_EQ(got[0].size(), 257u);
        EXPECT_EQ(got[0][0], code);
    }
}

struct ReplyCase {
    const char* what;
    std::vector<uint8_t> sent;
};

TEST(MonitorMessage, ReadsOneReplyIntoTheBuffer) {
    std::vector<uint8_t> long_reply(300);
    for (size_t i = 0; i < long_reply.size(); ++i) long_reply[i] = static_cast<uint8_t>(i * 7 + 1);
    const ReplyCase cases[] = {
        {"the text 1", reply_with("1")},
        {"a short reply of three bytes", {9, 1, '1'}},
        {"a reply of 300 bytes is cut to 257", long_reply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DriverEnv env;
        FakeServer server(c.sent);
        // The reply buffer followed by guard bytes that must stay untouched.
        std::vector<uint8_t> buf(400, 0xAA);
        ASSERT_TRUE(kvr::MonitorMessage(5, "0", buf.data()));
        for (size_t i = 0; i < 257; ++i) {
            const uint8_t want = i < c.sent.size() ? c.sent[i] : 0;
            ASSERT_EQ(buf[i], want) << "reply byte " << i;
        }
        for (size_t i = 257; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xAA) << "guard byte " << i;
    }
}

TEST(MonitorMessage, FailsWithoutAWorkingServer) {
    struct Case {
        const char* what;
        int kind;  // 0 no socket file, 1 a file nobody listens on, 2 closed without reply
    };
    const Case cases[] = {
        {"no socket file", 0},
        {"a socket file that nobody listens on", 1},
        {"the server closes without a reply", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DriverEnv env;
        std::optional<FakeServer> server;
        int dead = -1;
        if (c.kind == 1) {
            dead = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            const sockaddr_un a = unix_addr(socket_path());
            ASSERT_EQ(::bind(dead, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        }
        if (c.kind == 2) server.emplace(std::vector<uint8_t>{});
        uint8_t reply[257];
        EXPECT_FALSE(kvr::MonitorMessage(1, "doc", reply));
        EXPECT_FALSE(kvr::MonitorMessage(5, "0", reply));
        if (c.kind < 2) {
            EXPECT_FALSE(kvr::MonitorMessage(2, "", nullptr));
        }
        kvr::NotifyMonitor(6);
        if (dead >= 0) ::close(dead);
    }
}

// Waits, 10 s at most, until thread `tid` of this process sleeps in poll().
bool wait_until_in_poll(pid_t tid) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!prt::test::waiting_in_poll(tid)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A monitor that takes the message and does not answer is waited for, with no time limit,
// until it is gone: its end of the connection closes, or it lets go of its liveness lock
// while the connection stays open (another process holding it).
TEST(MonitorMessage, AnUnansweredMessageEndsWhenTheMonitorIsGone) {
    const struct {
        const char* what;
        bool close_connection;
    } cases[] = {
        {"its connection closes", true},
        {"its liveness lock is let go", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DriverEnv env;
        const int lock = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const sockaddr_un a = unix_addr(socket_path());
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener, 8), 0);
        int done[2];
        ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
        std::atomic<ssize_t> got{-1};
        const pid_t caller = ::gettid();
        std::thread monitor([&] {
            const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            uint8_t msg[512];
            got = ::recv(conn, msg, sizeof msg, 0);
            // The library sent it, and is in its wait for the reply.
            EXPECT_TRUE(wait_until_in_poll(caller));
            if (c.close_connection) {
                ::close(conn);
                return;
            }
            ::flock(lock, LOCK_UN);
            char b;
            (void)!::read(done[0], &b, 1);  // the connection stays open until the test is done
            ::close(conn);
        });
        uint8_t reply[257];
        EXPECT_FALSE(kvr::MonitorMessage(5, "0", reply));
        (void)!::write(done[1], "x", 1);
        monitor.join();
        EXPECT_EQ(got.load(), 257);
        for (int fd : {listener, lock, done[0], done[1]}) ::close(fd);
    }
}

// A monitor that replies and closes at once: the reply is read even when the close is seen
// first. Once forced on the library's receive, then many times as the kernel orders it.
TEST(MonitorMessage, AReplyJustBeforeTheCloseIsRead) {
    for (const uint8_t code : {1, 5}) {
        SCOPED_TRACE(static_cast<int>(code));
        DriverEnv env;
        FakeServer server(reply_with("1"));
        uint8_t reply[257] = {};
        const int before = g_closes_before_reply.load();
        t_close_before_reply = true;
        EXPECT_TRUE(kvr::MonitorMessage(code, "0", reply));
        t_close_before_reply = false;
        EXPECT_EQ(g_closes_before_reply.load(), before + 1) << "the close was not seen first";
        EXPECT_EQ(reply[1], 1);
        EXPECT_EQ(reply[2], '1');
    }

    DriverEnv env;
    FakeServer server(reply_with("1"));
    int lost = 0;
    for (int i = 0; i < 5000; ++i) {
        uint8_t reply[257] = {};
        if (!kvr::MonitorMessage(5, "0", reply) || reply[1] != 1 || reply[2] != '1') ++lost;
    }
    EXPECT_EQ(lost, 0) << "of 5000 replies";
    EXPECT_EQ(server.messages(5000).size(), 5000u);
}

// ---- the document name --------------------------------------------------------------

// Sets environment variables for its lifetime; an empty value unsets one.
class EnvVars {
public:
    EnvVars(std::initializer_list<std::pair<const char*, std::string>> vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value.empty()) {
                ::unsetenv(name);
            } else {
                ::setenv(name, value.c_str(), 1);
            }
        }
    }
    ~EnvVars() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

std::string doc_name(const std::u16string& name, size_t max = 255) {
    return kvr::MonitorDocumentName(reinterpret_cast<const uint16_t*>(name.c_str()), max);
}

// The name reaches the monitor in the locale's character set: the application's when it
// chose one, else its environment's, else UTF-8. Latin-9 has the euro sign where Latin-1
// has none, and no emoji at all.
TEST(DocumentName, FollowsTheLocalesCharacterSet) {
    DriverEnv env;
    const std::string locales = env.dir() + "/locales";
    fs::create_directories(locales);
    const std::string latin9 = "de_DE.ISO-8859-15";
    ASSERT_EQ(std::system(("localedef -i de_DE -f ISO-8859-15 '" + locales + "/" + latin9 +
                           "' >/dev/null 2>&1").c_str()),
              0)
        << "localedef could not make " << latin9 << " (Debian: locales)";
    EnvVars locpath({{"LOCPATH", locales}});

    const std::u16string mixed = u"Spar\u00fcbersicht \u20ac5 \U0001F4B6";
    const std::u16string long_name = std::u16string(254, u'a') + u"\u00e9";
    const std::u16string lone = std::u16string(1, char16_t(0xD800)) + u"x";
    const std::string utf8_mixed = "Spar\xC3\xBC" "bersicht \xE2\x82\xAC" "5 \xF0\x9F\x92\xB6";
    const std::string latin9_mixed = "Spar\xFC" "bersicht \xA4" "5 ?";

    const struct {
        const char* what;
        std::string lang, lc_all;  // the environment
        const char* application;   // the thread's locale, null: C as started
        bool latin9;
    } cases[] = {
        {"no locale anywhere", "", "", nullptr, false},
        {"the environment names C", "C", "", nullptr, false},
        {"the environment names Latin-9", latin9, "", nullptr, true},
        {"LC_ALL names Latin-9 over a UTF-8 LANG", "C.UTF-8", latin9, nullptr, true},
        {"the application chose Latin-9", "C.UTF-8", "", "de_DE.ISO-8859-15", true},
        {"the application chose UTF-8", latin9, "", "C.UTF-8", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EnvVars vars({{"LANG", c.lang}, {"LC_ALL", c.lc_all}, {"LC_CTYPE", ""}});
        locale_t chosen = static_cast<locale_t>(0);
        if (c.application != nullptr) {
            chosen = ::newlocale(LC_CTYPE_MASK, c.application, static_cast<locale_t>(0));
            ASSERT_NE(chosen, static_cast<locale_t>(0)) << c.application;
            ::uselocale(chosen);
        }
        EXPECT_EQ(doc_name(mixed), c.latin9 ? latin9_mixed : utf8_mixed);
        // Cut to 255 bytes: the last character fits as one byte, not as two.
        EXPECT_EQ(doc_name(long_name),
                  std::string(254, 'a') + (c.latin9 ? "\xE9" : ""));
        EXPECT_EQ(doc_name(lone), c.latin9 ? "?x" : "\xEF\xBF\xBDx");
        if (chosen != static_cast<locale_t>(0)) {
            ::uselocale(LC_GLOBAL_LOCALE);
            ::freelocale(chosen);
        }
    }
    EXPECT_EQ(kvr::MonitorDocumentName(nullptr, 255), "");
}

// ---- starting the monitor from AutoExec ----------------------------------------------

// A script in a directory whose name has a blank. It records its arguments, descriptors,
// session and readiness variable in `dir`, then runs `tail` (default: signal readiness).
struct Script {
    std::string dir;
    std::string path;

    Script(const DriverEnv& env, const std::string& tail = "eval \"printf r >&$KVR8260_READY_FD\"") {
        dir = env.dir() + "/rec";
        fs::create_directories(env.dir() + "/my bin");
        fs::create_directories(dir);
        path = env.dir() + "/my bin/rec.sh";
        std::ofstream(path) << "#!/bin/sh\n"
                            << "d='" << dir << "'\n"
                            << "printf '%s\\n' \"$0\" \"$@\" > \"$d/argv\"\n"
                            // The listing is written by a child shell so that no
                            // redirection of this shell shows in it.
                            << "sh -c 'exec ls -l /proc/$1/fd > \"$2/fds\"' x $$ \"$d\"\n"
                            << "cut -d' ' -f6,7 /proc/$$/stat > \"$d/stat\"\n"
                            << "echo \"$KVR8260_READY_FD\" > \"$d/readyvar\"\n"
                            << "echo $$ > \"$d/pid\"\n"
                            << tail << "\n";
        ::chmod(path.c_str(), 0755);
    }
    bool ran() const { return fs::exists(dir + "/pid"); }
    std::vector<std::string> argv() const { return read_lines(dir + "/argv"); }
    pid_t pid() const { return static_cast<pid_t>(std::stol(read_file(dir + "/pid"))); }
};

TEST(EnsureMonitor, StartsOnlyWhenNeeded) {
    struct Case {
        const char* what;
        int auto_exec;  // 0 missing, 1 the script as a string, 2 empty, 3 as expandable
                        // string, 4 the script with an unterminated quote
        bool monitor_runs;
        bool expect_started;
    };
    const Case cases[] = {
        {"AutoExec missing", 0, false, false},
        {"AutoExec empty", 2, false, false},
        {"AutoExec names the script", 1, false, true},
        {"AutoExec as an expandable string", 3, false, true},
        {"AutoExec with an unterminated quote", 4, false, false},
        {"a monitor already runs", 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DriverEnv env;
        Script script(env);
        const std::string cmd = "\"" + script.path + "\"";
        std::string line;
        if (c.auto_exec == 1) line = "\"AutoExec\"=" + reg_string(cmd);
        if (c.auto_exec == 2) line = "\"AutoExec\"=\"\"";
        if (c.auto_exec == 3) line = "\"AutoExec\"=" + reg_expand(cmd);
        if (c.auto_exec == 4) line = "\"AutoExec\"=" + reg_string(cmd + " 'open");
        // No Timeout: a started script is waited for until it signals.
        write_settings(env, line);
        pid_t holder = -1;
        if (c.monitor_runs) holder = hold_lock_in_child(lock_path());
        EXPECT_NO_THROW(kvr::EnsureMonitor());
        EXPECT_EQ(script.ran(), c.expect_started);
        if (holder > 0) kill_and_reap(holder);
    }
}

TEST(EnsureMonitor, AutoExecOfAnotherTypeIsAnError) {
    const char* values[] = {"dword:00000001", "hex:41,42", "hex(7):41,00,00,00,00,00"};
    for (const char* v : values) {
        SCOPED_TRACE(v);
        DriverEnv env;
        write_settings(env, std::string("\"AutoExec\"=") + v);
        try {
            kvr::EnsureMonitor();
            ADD_FAILURE() << "no exception";
        } catch (const kvr::EKvr8260Except& e) {
            EXPECT_STREQ(e.what(), "Invalid data type for 'AutoExec'");
        }
    }
}

TEST(EnsureMonitor, SplitsTheCommandLineAsAShellDoes) {
    struct Case {
        std::string args;  // after the quoted script path
        std::vector<std::string> expect;
    };
    const Case cases[] = {
        {" 'a b' \"c\\\"d\" e\\ f '' plain", {"a b", "c\"d", "e f", "", "plain"}},
        {" \"x\\y\" '$HOME' \"$HOME\" \\$PATH a\\\\b `id`", {"x\\y", "$HOME", "$HOME", "$PATH", "a\\b", "`id`"}},
        {"   \t one\"two\"'three'   ", {"onetwothree"}},
        {" a|b;c >out", {"a|b;c", ">out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        DriverEnv env;
        Script script(env);
        write_settings(env, "\"AutoExec\"=" + reg_string("\"" + script.path + "\"" + c.args));
        kvr::EnsureMonitor();
        ASSERT_TRUE(script.ran());
        std::vector<std::string> expect = {script.path};
        expect.insert(expect.end(), c.expect.begin(), c.expect.end());
        EXPECT_EQ(script.argv(), expect);
    }
}

TEST(EnsureMonitor, StartsTheProgramDetachedWithoutOurDescriptors) {
    DriverEnv env;
    Script script(env);
    write_settings(env, "\"AutoExec\"=" + reg_string("\"" + script.path + "\""));
    // Descriptors of the application that an exec would keep: none may reach the monitor.
    const int loose = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(loose, 0);
    ASSERT_GE(::dup2(loose, 47), 0);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);

    kvr::EnsureMonitor();
    ::close(loose);
    ::close(47);
    ::close(p[0]);
    ::close(p[1]);
    ASSERT_TRUE(script.ran());

    // "lr-x------ 1 u g 64 <date> N -> target": every descriptor is stdin/out/err on
    // /dev/null, the readiness pipe on 3, or the shell's own hold on its script.
    const auto lines = read_lines(script.dir + "/fds");
    std::vector<int> seen;
    for (const auto& l : lines) {
        const size_t arrow = l.find(" -> ");
        if (arrow == std::string::npos) continue;
        const size_t sp = l.rfind(' ', arrow - 1);
        const int fd = std::stoi(l.substr(sp + 1, arrow - sp - 1));
        const std::string target = l.substr(arrow + 4);
        seen.push_back(fd);
        if (fd <= 2) {
            EXPECT_EQ(target, "/dev/null") << l;
        } else if (fd == 3) {
            EXPECT_EQ(target.rfind("pipe:", 0), 0u) << l;
        } else {
            EXPECT_EQ(target, script.path) << "inherited descriptor: " << l;
        }
    }
    for (int fd = 0; fd <= 3; ++fd) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), fd), seen.end()) << "descriptor " << fd;
    }
    EXPECT_EQ(read_file(script.dir + "/readyvar"), "3\n");

    // Its own session, and no controlling terminal.
    std::istringstream stat(read_file(script.dir + "/stat"));
    long sid = 0, tty = -1;
    stat >> sid >> tty;
    EXPECT_NE(sid, 0);
    EXPECT_NE(sid, static_cast<long>(::getsid(0)));
    EXPECT_EQ(tty, 0);
}

TEST(EnsureMonitor, WaitEndsAtTheTimeoutOrWhenTheProgramIsGone) {
    struct Case {
        const char* what;
        std::string tail;     // the script's end
        std::string timeout;  // the Timeout line, empty when missing
        bool program_exists;
        int64_t at_least_ms;
    };
    const Case cases[] = {
        {"never signals, Timeout 300", "exec sleep 60", "\"Timeout\"=dword:0000012c", true, 300},
        {"exits without signalling, no Timeout", "exit 0", "", true, 0},
        {"exits without signalling, Timeout of another type", "exit 3", "\"Timeout\"=\"300\"",
         true, 0},
        {"the program does not exist, no Timeout", "", "", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DriverEnv env;
        Script script(env, c.tail);
        const std::string program = c.program_exists ? script.path : env.dir() + "/missing";
        write_settings(env, "\"AutoExec\"=" + reg_string("\"" + program + "\""), c.timeout);
        const auto start = Clock::now();
        kvr::EnsureMonitor();
        EXPECT_GE(ms_since(start), c.at_least_ms);
        EXPECT_EQ(script.ran(), c.program_exists);
        if (c.tail.rfind("exec sleep", 0) == 0 && script.ran()) ::kill(script.pid(), SIGKILL);
    }
}

// ---- kvrmon ---------------------------------------------------------------------------

// The log without its time stamps.
std::vector<std::string> log_events(const std::string& path) {
    std::vector<std::string> events;
    for (const auto& l : read_lines(path)) {
        // "YYYY-MM-DD HH:MM:SS.mmm text"
        if (l.size() > 24 && l[4] == '-' && l[10] == ' ' && l[19] == '.') events.push_back(l.substr(24));
    }
    return events;
}

TEST(Kvrmon, ServesDocumentsAndStopsCleanly) {
    DriverEnv env;
    const std::string out = env.dir() + "/kvrmon.out";
    // A dead monitor's socket file.
    {
        const int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        const sockaddr_un a = unix_addr(socket_path());
        ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        ::close(s);
    }
    int ready = 0;
    const pid_t mon = start_kvrmon({"--recheck-ms", "200", "--page-gap-ms", "100000"}, out, ready);
    KillOnExit guard{mon, true};
    ASSERT_EQ(ready, 1) << read_file(out);
    EXPECT_TRUE(kvr::MonitorRunning());

    uint8_t reply[257];
    EXPECT_TRUE(kvr::MonitorMessage(1, "Doc A", reply));
    for (int i = 0; i < 2; ++i) {
        std::memset(reply, 0xEE, sizeof reply);
        const auto start = Clock::now();
        ASSERT_TRUE(kvr::MonitorMessage(5, "0", reply));
        EXPECT_GE(ms_since(start), 200) << "the reply to a paper wait comes after --recheck-ms";
        EXPECT_EQ(reply[1], 1);
        EXPECT_EQ(reply[2], '1');
        EXPECT_EQ(reply[3], 0);
    }
    kvr::NotifyMonitor(6);
    EXPECT_TRUE(kvr::MonitorMessage(2, "", nullptr));
    EXPECT_TRUE(kvr::MonitorMessage(1, "Doc B", reply));
    EXPECT_TRUE(kvr::MonitorMessage(2, "", nullptr));
    // A name with terminal controls, a C1 control, malformed UTF-8 and a good character.
    EXPECT_TRUE(kvr::MonitorMessage(1, "\x1b]0;x\x07 \xc2\x9b \xff\xc3 \xc3\xa9\"\\", reply));

    // A second monitor refuses, and ends the library's wait without the ready byte.
    int ready2 = 0;
    const pid_t second = start_kvrmon({}, env.dir() + "/second.out", ready2);
    EXPECT_EQ(ready2, -1);
    EXPECT_EQ(wait_exit(second), 3);
    EXPECT_NE(read_file(env.dir() + "/second.out").find("another monitor is running"),
              std::string::npos);

    // The first one still serves; this synchronous exchange also orders the log.
    EXPECT_TRUE(kvr::MonitorMessage(1, "Doc C", reply));

    ASSERT_EQ(::kill(mon, SIGTERM), 0);
    EXPECT_EQ(wait_exit(mon), 0);
    guard.pid = -1;
    EXPECT_FALSE(fs::exists(socket_path())) << "socket file left behind";
    EXPECT_FALSE(kvr::MonitorRunning());
    EXPECT_FALSE(kvr::MonitorMessage(1, "after", reply));

    const std::vector<std::string> expect = {
        "monitor ready on " + socket_path(),
        "start of document \"Doc A\"",
        "paper wait in \"Doc A\", page 1",
        "paper wait in \"Doc A\", page 1",
        "event in \"Doc A\"",
        "end of document \"Doc A\"",
        "start of document \"Doc B\"",
        "end of document \"Doc B\"",
        "start of document \"\\x1B]0;x\\x07 \\xC2\\x9B \\xFF\\xC3 \xc3\xa9\\x22\\x5C\"",
        "start of document \"Doc C\"",
        "monitor stopped",
    };
    EXPECT_EQ(log_events(out), expect) << read_file(out);
    EXPECT_EQ(read_file(out).find("insert a sheet"), std::string::npos) << "not a terminal";
}

// A clerk who takes longer than a few seconds to bring the sheet: kvrmon answers the paper
// wait late, after the library's wait for the pipe (5 s), and is still taken for a live
// monitor. The library's clock runs ten times as fast here: its wait lasts 500 ms.
TEST(Kvrmon, ALateAnswerToAPaperWaitIsStillTaken) {
    DriverEnv env;
    prt::plat::set_time_scale(0.1);
    struct RealTimeAgain {
        ~RealTimeAgain() { prt::plat::set_time_scale(1.0); }
    } real_time_again;
    const std::string out = env.dir() + "/kvrmon.out";
    int ready = 0;
    const pid_t mon = start_kvrmon({"--recheck-ms", "600"}, out, ready);
    KillOnExit guard{mon, true};
    ASSERT_EQ(ready, 1) << read_file(out);
    uint8_t reply[257];
    ASSERT_TRUE(kvr::MonitorMessage(1, "Slow clerk", reply));
    std::memset(reply, 0xEE, sizeof reply);
    const auto start = Clock::now();
    EXPECT_TRUE(kvr::MonitorMessage(5, "0", reply));
    EXPECT_GE(ms_since(start), 600);
    EXPECT_EQ(reply[1], 1);
    EXPECT_EQ(reply[2], '1');
    ::kill(mon, SIGTERM);
    EXPECT_EQ(wait_exit(mon), 0);
    guard.pid = -1;
}

// A message from a process of another user (not root), as it would come through a socket
// that someone opened up: `code` of the child: 0 answered, 1 closed unanswered, 2 no
// connection.
int send_as_user(uid_t uid, const std::string& path, const std::string& name) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        const int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        const sockaddr_un a = unix_addr(path);
        if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
        uint8_t msg[257] = {1, static_cast<uint8_t>(name.size())};
        std::memcpy(msg + 2, name.data(), name.size());
        (void)!::send(s, msg, sizeof msg, MSG_NOSIGNAL);
        timeval limit{5, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        uint8_t reply[257];
        ::_exit(::recv(s, reply, sizeof reply, 0) > 0 ? 0 : 1);
    }
    return wait_exit(pid);
}

// The socket, the lock and a --log file are the user's alone whatever the umask, and a
// process of another user that reaches the socket anyway is not heard.
TEST(Kvrmon, OnlyItsOwnUserIsHeardWhateverTheUmask) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to send as another user";
    DriverEnv env;
    ASSERT_EQ(::chmod(env.dir().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((env.dir() + "/run").c_str(), 0755), 0);
    const std::string out = env.dir() + "/kvrmon.out";
    const std::string log = env.dir() + "/kvrmon.log";
    const mode_t was = ::umask(0);
    int ready = 0;
    const pid_t mon = start_kvrmon({"--log", log}, out, ready);
    ::umask(was);
    KillOnExit guard{mon, true};
    ASSERT_EQ(ready, 1) << read_file(out);
    for (const std::string& p : {socket_path(), lock_path(), log}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
    // Opened up by hand, the socket still answers nobody else.
    ASSERT_EQ(::chmod(socket_path().c_str(), 0666), 0);
    EXPECT_EQ(send_as_user(65534, socket_path(), "intruder"), 1);
    uint8_t reply[257];
    EXPECT_TRUE(kvr::MonitorMessage(1, "mine", reply));
    ASSERT_EQ(::kill(mon, SIGTERM), 0);
    EXPECT_EQ(wait_exit(mon), 0);
    guard.pid = -1;
    const std::vector<std::string> events = log_events(out);
    ASSERT_GE(events.size(), 3u) << read_file(out);
    EXPECT_EQ(events[1].rfind("refused a connection from user 65534", 0), 0u) << events[1];
    EXPECT_EQ(events[2], "start of document \"mine\"");
    EXPECT_EQ(read_file(out).find("intruder"), std::string::npos) << read_file(out);
}

// A runtime directory that someone else could have made (the fallback /tmp/prtlink-<uid>
// taken over): kvrmon refuses to start and says why, the library finds no monitor, and
// nothing is made through a link.
TEST(Kvrmon, RefusesARuntimeDirectoryItDoesNotOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make another user's directory";
    DriverEnv env;
    const std::string other = env.dir() + "/other";
    const std::string elsewhere = env.dir() + "/elsewhere";
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (env.dir() + "/link").c_str()), 0);
    ASSERT_EQ(::mkdir((env.dir() + "/open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((env.dir() + "/open").c_str(), 01777), 0);
    struct Case {
        const char* dir;
        const char* fault;
    } const cases[] = {
        {"/other", "belongs to user nobody (65534), not to you"},
        {"/link", "is a symbolic link"},
        {"/open", "is writable by users other than you (mode 1777)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        ::setenv("PRT_RUNTIME_DIR", (env.dir() + c.dir).c_str(), 1);
        const std::string out = env.dir() + "/kvrmon.out";
        int ready = 0;
        const pid_t mon = start_kvrmon({}, out, ready);
        KillOnExit guard{mon, true};
        EXPECT_EQ(ready, -1);
        EXPECT_EQ(wait_exit(mon), 1);
        guard.pid = -1;
        const std::string text = read_file(out);
        EXPECT_NE(text.find(env.dir() + c.dir + " " + c.fault), std::string::npos) << text;
        EXPECT_FALSE(kvr::MonitorRunning());
        uint8_t reply[257];
        EXPECT_FALSE(kvr::MonitorMessage(1, "doc", reply));
        ::unlink(out.c_str());
    }
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "made through the link";
}

TEST(Kvrmon, CountsPagesOfPaperWaits) {
    struct Case {
        const char* gap;
        std::vector<std::string> after;  // behind the text of each message 5 (after "P", "Q")
        std::vector<std::string> expect;
    };
    const Case cases[] = {
        // Re-asks within the gap stay on the page; a new document starts at page 1.
        {"100000", {"", "", "", ""}, {"1", "1", "1", "1"}},
        // Every wait after a pause longer than the gap is the next page.
        {"0", {"", "", "", ""}, {"1", "2", "3", "1"}},
        // The page number the library gives wins over counting; no number, or no digits
        // ended by a zero byte, is counted.
        {"0", {"2", "2", "5", "x"}, {"2", "2", "5", "1"}},
        {"100000", {"7", "7", "", "4"}, {"7", "7", "7", "4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap);
        DriverEnv env;
        const std::string out = env.dir() + "/kvrmon.out";
        int ready = 0;
        const pid_t mon = start_kvrmon({"--recheck-ms", "20", "--page-gap-ms", c.gap}, out, ready);
        KillOnExit guard{mon, true};
        ASSERT_EQ(ready, 1);
        uint8_t reply[257];
        ASSERT_TRUE(kvr::MonitorMessage(1, "P", reply));
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(kvr::MonitorMessage(5, "0", reply, c.after[i]));
        ASSERT_TRUE(kvr::MonitorMessage(1, "Q", reply));
        ASSERT_TRUE(kvr::MonitorMessage(5, "0", reply, c.after[3]));
        ::kill(mon, SIGTERM);
        EXPECT_EQ(wait_exit(mon), 0);
        guard.pid = -1;
        std::vector<std::string> pages;
        for (const auto& e : log_events(out)) {
            const size_t at = e.find(", page ");
            if (at != std::string::npos) pages.push_back(e.substr(at + 7));
        }
        EXPECT_EQ(pages, c.expect) << read_file(out);
    }
}

// On a terminal, the clerk reads which page waits for a sheet: once per page, not once per
// re-ask. In a file (the test above) the line is not written.
TEST(Kvrmon, TellsTheClerkOnATerminal) {
    DriverEnv env;
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const pid_t mon = ::fork();
    if (mon == 0) {
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::dup2(p[1], 3);
        ::setenv("KVR8260_READY_FD", "3", 1);
        ::execl(KVRMON_PATH, KVRMON_PATH, "--recheck-ms", "10", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    KillOnExit guard{mon, true};
    ::close(slave);
    ::close(p[1]);
    char b = 0;
    ASSERT_EQ(::read(p[0], &b, 1), 1);
    ::close(p[0]);

    // Three asks for page 1 and one for page 2, each with its page number as the library
    // sends them (how kvrmon counts pages without a number: the test above).
    uint8_t reply[257];
    ASSERT_TRUE(kvr::MonitorMessage(1, "Passbook 0421", reply));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(kvr::MonitorMessage(5, "0", reply, "1"));
    ASSERT_TRUE(kvr::MonitorMessage(5, "0", reply, "2"));
    ASSERT_EQ(::kill(mon, SIGTERM), 0);
    EXPECT_EQ(wait_exit(mon), 0);
    guard.pid = -1;

    std::string screen;
    char buf[512];
    for (;;) {  // the terminal's output up to kvrmon's end (EIO once the slave is closed)
        pollfd pf{master, POLLIN, 0};
        if (::poll(&pf, 1, 2000) <= 0) break;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        screen.append(buf, static_cast<size_t>(n));
    }
    ::close(master);
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = screen.find(what); at != std::string::npos; at = screen.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("insert a sheet for page 1 of \"Passbook 0421\""), 1u) << screen;
    EXPECT_EQ(count("insert a sheet for page 2 of \"Passbook 0421\""), 1u) << screen;
    EXPECT_EQ(count("insert a sheet"), 2u) << screen;
}

TEST(Kvrmon, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char* output;
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: kvrmon"},
        {{"-h"}, 0, "usage: kvrmon"},
        {{"--syslog", "--help", "--bogus"}, 0, "usage: kvrmon"},
        {{"--recheck-ms", "soon"}, 2, "kvrmon: bad argument '--recheck-ms'\nusage: kvrmon"},
        {{"--bogus"}, 2, "kvrmon: bad argument '--bogus'\nusage: kvrmon"},
        {{"-x"}, 2, "kvrmon: bad argument '-x'"},
        {{"stray"}, 2, "kvrmon: bad argument 'stray'"},
        {{"--log"}, 2, "kvrmon: bad argument '--log'"},
        {{"--log-format", "xml"}, 2, "kvrmon: bad argument '--log-format'"},
        {{"--page-gap-ms", "3600001"}, 2, "kvrmon: bad argument '--page-gap-ms'"},
        {{"--paper-timeout", "-1"}, 2, "kvrmon: bad argument '--paper-timeout'"},
        {{"--syslog=1"}, 2, "kvrmon: bad argument '--syslog=1'"},
        // --cancel takes the next word as its PID only when it is a number.
        {{"--cancel", "x"}, 2, "kvrmon: bad argument 'x'"},
        {{"--cancel", "12", "x"}, 2, "kvrmon: bad argument 'x'"},
        {{"--cancel", "12"}, 3, "kvrmon: no monitor is running"},
        {{"--cancel", "--syslog"}, 3, "kvrmon: no monitor is running"},
    };
    for (const auto& c : cases) {
        DriverEnv env;
        const std::string out = env.dir() + "/out";
        std::vector<std::string> args = {KVRMON_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        EXPECT_EQ(wait_exit(spawn(args, out, -1)), c.exit_code);
        EXPECT_NE(read_file(out).find(c.output), std::string::npos) << read_file(out);
        EXPECT_FALSE(kvr::MonitorRunning());
    }
}

TEST(Kvrmon, StartedByTheLibraryFromAutoExec) {
    DriverEnv env;
    const std::string pid_file = env.dir() + "/kvrmon.pid";
    const std::string log = env.dir() + "/auto.log";
    // A shell records the pid that kvrmon takes over by exec, for the test to stop it.
    const std::string cmd = "/bin/sh -c 'echo $$ > \"" + pid_file + "\"; exec \"" +
                            std::string(KVRMON_PATH) + "\" --log \"" + log + "\"'";
    write_settings(env, "\"AutoExec\"=" + reg_string(cmd));  // no Timeout: wait for readiness

    kvr::EnsureMonitor();
    ASSERT_TRUE(fs::exists(pid_file));
    const pid_t pid = static_cast<pid_t>(std::stol(read_file(pid_file)));
    KillOnExit guard{pid, false};  // not our child: init reaps it
    EXPECT_TRUE(kvr::MonitorRunning());
    uint8_t reply[257];
    EXPECT_TRUE(kvr::MonitorMessage(1, "Auto doc", reply));

    // Running: a second call starts nothing.
    fs::remove(pid_file);
    kvr::EnsureMonitor();
    EXPECT_FALSE(fs::exists(pid_file));

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    while (kvr::MonitorRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    guard.pid = -1;
    const auto events = log_events(log);
    EXPECT_NE(std::find(events.begin(), events.end(), "start of document \"Auto doc\""),
              events.end())
        << read_file(log);
}

}  // namespace
