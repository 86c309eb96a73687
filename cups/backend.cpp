// prtlink: the CUPS backend for the passbook and document printers of registry.reg.
//
//   prtlink                                    lists printers 1 to 4 of registry.reg
//   prtlink job user title copies options [file]
//
// A job is a print stream of the document library (the filter texttoprtlink makes one from
// plain text; a raw job is one already) and is printed as one KVR8260 document per copy on
// the printer of the device URI prtlink:/N. The backend answers the library's prompts
// itself: a page that waits for a sheet shows as media-empty, the cover as cover-open, a
// printer that does not answer as offline-report, each with a message; errors end the job
// with the exit status that lets the scheduler's error policy decide.
//
// It runs only as root, as the scheduler runs a backend of mode 0700, and gives up root for
// lp with the group dialout before it reads anything (cups/caller.h). The configuration is
// the system's (/etc/prtlink, the state directory /run/prtlink). A build for the tests
// (PRT_BACKEND_TEST_DIRS, never installed) takes PRT_CONFIG_DIR, PRT_STATE_DIR and
// PRT_NAMESPACE from the environment the scheduler gives it, so that a test's scheduler can
// serve a test's printer.
#include <cups/backend.h>
#include <cups/cups.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cups/backend_env.h"
#include "cups/caller.h"
#include "cups/reports.h"
#include "cups/stream_items.h"
#include "kvr8260.h"
#include "platform/charset.h"
#include "platform/registry.h"
#include "prtcodes.h"
#include "prtsvc.h"

namespace prt::cups {
namespace {

using namespace std::chrono_literals;

// The library takes blocks of at most this size and keeps up to this much unread.
constexpr size_t kWindow = 16384;
// A piece of the stream is cut at this size (and at every page start and form feed): how
// much is printed after a cancel at most, and how often the job's state is brought up to
// date.
constexpr size_t kMaxPiece = 1024;
// How often a page that waits for a sheet looks at the printer again.
constexpr auto kPaperRecheck = 250ms;
// How long a busy or silent printer is left alone before the job tries again.
constexpr auto kRetryWait = 5s;
// Jobs are documents of a few pages; more than this is no print stream.
constexpr size_t kMaxJob = 256u << 20;

// After the scheduler's cancel the document has this long to end by itself. The library may
// be inside one call for much longer (a printer that resets at every poll, a font it cannot
// reload): the backend then ends where it is, as the driver allows a process to, and the
// job's directory goes with it (remove_when_gone).
constexpr unsigned kCancelGrace = 5;  // seconds

volatile sig_atomic_t g_cancel = 0;
// The cancel's wake-up: the handler writes a byte that is never read, so that every pause,
// the one under way and any after it, ends at once on it, whichever thread took the signal.
int g_cancel_pipe[2] = {-1, -1};

// The document library, loaded only once the backend runs as lp: a driver library does work
// when it is loaded (its shared state, its locks), which must not happen with root's rights
// or before the caller has been judged.
struct Library {
    void* (*start_doc)(const uint16_t*) = nullptr;
    int32_t (*print)(void*, const uint8_t*, int32_t) = nullptr;
    void (*end_doc)(void*) = nullptr;
    void (*set_prompt_handler)(KVR8260PromptHandler, void*) = nullptr;
} g_lib;

template <typename F>
bool bind(void* handle, const char* name, F* f) {
    *f = reinterpret_cast<F>(::dlsym(handle, name));
    return *f != nullptr;
}

bool load_library(std::string* error) {
    void* h = ::dlopen(PRT_KVR8260_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* why = ::dlerror();
        *error = std::string("cannot load the document library: ") +
                 (why != nullptr ? why : PRT_KVR8260_SONAME);
        return false;
    }
    if (!bind(h, "KVR8260StartDoc", &g_lib.start_doc) || !bind(h, "KVR8260Print", &g_lib.print) ||
        !bind(h, "KVR8260EndDoc", &g_lib.end_doc) ||
        !bind(h, "KVR8260SetPromptHandler", &g_lib.set_prompt_handler)) {
        *error = std::string("the document library ") + PRT_KVR8260_SONAME + " lacks a function";
        return false;
    }
    return true;
}

// How long the look at a port that would not open may take.
constexpr uint32_t kDiagnoseMs = 3000;

// Why the printer could not be opened; whether a later try may succeed.
struct OpenCause {
    std::string text;
    bool retry = true;
    bool offline = false;
};
OpenCause diagnose_open(int printer) {
    prtsvc_diagnosis d{};
    prtsvc_diagnose_open(static_cast<uint32_t>(printer), PRT_ALREADY_OPEN, kDiagnoseMs, &d);
    OpenCause c;
    c.text = std::string("Printer ") + std::to_string(printer) + ": " + d.text;
    if (d.hint[0] != '\0') c.text += std::string(" (") + d.hint + ")";
    if (d.waiting_helps != 0) return c;
    switch (d.cause) {
        case PRTSVC_CAUSE_STOPPED_HOLDER:
            // Held until someone lets that process go on or ends it: the job tries again.
            return c;
        case PRTSVC_CAUSE_REFUSED:
        case PRTSVC_CAUSE_TIMEOUT:
        case PRTSVC_CAUSE_NO_DEVICE:
            // The port server or the adapter is not there now: it may come back.
            c.offline = true;
            return c;
        default:
            // The configuration, the rights or the driver's state: trying again cannot help.
            c.retry = false;
            return c;
    }
}

void on_sigterm(int) {
    if (g_cancel) return;
    g_cancel = 1;
    if (g_cancel_pipe[1] >= 0) {
        const int saved = errno;
        (void)!::write(g_cancel_pipe[1], "x", 1);
        errno = saved;
    }
    ::alarm(kCancelGrace);
}

void on_cancel_overdue(int) {
    static const char kMessage[] =
        "INFO: Job canceled; the document did not end in time, the backend ends\n";
    (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    ::_exit(CUPS_BACKEND_OK);
}

void say(const char* level, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", level, message.c_str());
}

// The job's state as the scheduler sees it: the printer-state-reasons keywords this
// backend has set, and the document's first failure.
struct Job {
    std::set<std::string> reasons;
    std::string failure;
    std::string failure_reason;
    prtsvc_document_end failure_end{};  // the library's own record of why the document ended
    int waiting_page = 0;               // a page start waits for a sheet

    void add(const std::string& reason) {
        if (reason.empty() || !reasons.insert(reason).second) return;
        std::fprintf(stderr, "STATE: +%s\n", reason.c_str());
    }
    void remove(const std::string& reason) {
        if (reasons.erase(reason) == 0) return;
        std::fprintf(stderr, "STATE: -%s\n", reason.c_str());
    }
    // The printer answered and printing goes on: whatever held it is gone.
    void going_on(const char* what) {
        remove(kOffline);
        if (waiting_page > 0) {
            remove(kMediaEmpty);
            say("INFO", std::string("Printing page ") + std::to_string(waiting_page));
            waiting_page = 0;
        } else if (what != nullptr) {
            say("INFO", what);
        }
    }
};

// Sleeps `total` unless the job is canceled first, ending at once on the cancel; false when
// it was canceled.
bool pause_unless_canceled(std::chrono::milliseconds total) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + total;
    while (!g_cancel) {
        const auto now = Clock::now();
        if (now >= end) return true;
        // Rounded up, so that the last round does not spin on a fraction of a millisecond.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
        pollfd p{g_cancel_pipe[0], POLLIN, 0};
        // Without the wake-up (no pipe, or poll failed) the cancel is seen at the next look,
        // 50 ms later at most.
        const bool wake = g_cancel_pipe[0] >= 0;
        const int wait = static_cast<int>(wake ? left : std::min<int64_t>(left, 50));
        if (::poll(&p, wake ? 1 : 0, wait) < 0 && errno != EINTR) {
            std::this_thread::sleep_for(std::min<Clock::duration>(end - now, 50ms));
        }
    }
    return false;
}

int answer_prompt(const char* caption, const char* text, int buttons, int /*icon*/, void* user) {
    Job& job = *static_cast<Job*>(user);
    prtsvc_document_end end{};
    prtsvc_last_document_end(&end);
    const PromptReport r = read_prompt(caption, text, buttons, end);
    switch (r.kind) {
        case PromptKind::Paper:
            if (job.waiting_page != r.page) {
                job.waiting_page = r.page;
                job.add(r.reason);
                say("INFO", r.message);
            }
            if (!pause_unless_canceled(kPaperRecheck)) return KVR8260_ANSWER_CANCEL;
            return KVR8260_ANSWER_OK;  // look at the printer again
        case PromptKind::PrinterEvent:
            if (!r.ends) {
                say("INFO", r.message);
                return g_cancel ? KVR8260_ANSWER_NO : KVR8260_ANSWER_YES;
            }
            break;
        case PromptKind::Error:
            break;
    }
    // The document ends. Only its first cause is kept: once the printer is let go, the
    // rest of the stream fails against the closed printer.
    if (job.failure.empty() && !g_cancel) {
        job.failure = r.message;
        job.failure_end = end;
        job.failure_reason = r.reason;
        job.add(r.reason);
    }
    return buttons == KVR8260_BUTTONS_YES_NO ? KVR8260_ANSWER_NO : KVR8260_ANSWER_OK;
}

// The library interprets a block only when it needs room in its window. Each piece is
// followed by a window's worth of ESC ESC pairs, items that the stream language drops, so
// that the piece has been printed (and its page start has got its sheet) when the call
// returns; what is left in the window is only those pairs.
const std::string& drain_block() {
    static const std::string block(kWindow, '\x1b');
    return block;
}

bool hand_over(void* doc, const char* bytes, size_t n) {
    while (n > 0) {
        const size_t take = std::min(n, kWindow);
        const auto* data = reinterpret_cast<const uint8_t*>(bytes);
        if (g_lib.print(doc, data, static_cast<int32_t>(take)) == 0) {
            return false;
        }
        bytes += take;
        n -= take;
    }
    return true;
}

// The job's title for the document's name: UTF-8 to UTF-16, a malformed byte as '?'.
std::u16string utf16(const std::string& s) {
    return prt::plat::utf8_to_utf16(s, u'?');
}

enum class End { Printed, Failed, Cancelled };

struct Outcome {
    End end = End::Printed;
    bool printed = false;  // something that reaches the paper was handed over
};

// One document: the whole stream, or up to the first failure or the cancel.
Outcome print_document(const std::string& stream, const std::string& title, Job& job) {
    Outcome out;
    job.failure.clear();
    job.failure_reason.clear();
    job.failure_end = prtsvc_document_end{};
    const std::u16string name = utf16(title);
    void* doc = g_lib.start_doc(reinterpret_cast<const uint16_t*>(name.c_str()));
    if (doc == nullptr) {
        if (job.failure.empty()) {
            job.failure = "The document could not be started";
            prtsvc_last_document_end(&job.failure_end);
        }
        out.end = End::Failed;
        return out;
    }
    say("INFO", "Printing");
    for (const Piece& piece : split_stream(stream, kMaxPiece)) {
        if (g_cancel) break;
        out.printed = out.printed || piece.prints;
        const bool ok = hand_over(doc, stream.data() + piece.begin, piece.end - piece.begin) &&
                        (!piece.complete || hand_over(doc, drain_block().data(), kWindow));
        if (!ok) break;
        job.going_on(nullptr);
    }
    // Ends the transaction and lets the printer go, whatever happened before.
    g_lib.end_doc(doc);
    job.waiting_page = 0;
    job.remove(kMediaEmpty);
    if (g_cancel) {
        out.end = End::Cancelled;
    } else if (!job.failure.empty()) {
        out.end = End::Failed;
    }
    return out;
}

int list_devices() {
    const plat::Registry reg = plat::Registry::load();
    for (int n = 1; n <= 4; ++n) {
        const std::string key = printer_key(n);
        if (!reg.has_key(key)) continue;
        const auto port = reg.value(key, "ComPort");
        const unsigned com =
            port && port->type == plat::RegType::Dword ? port->dword : static_cast<unsigned>(n);
        const std::string uri = "prtlink:/" + std::to_string(n);
        const std::string info = "Passbook printer " + std::to_string(n) + " (COM" +
                                 std::to_string(com) + ": " + plat::com_device(com) + ")";
        cupsBackendReport("direct", uri.c_str(), "prtstack passbook printer", info.c_str(),
                          "MFG:prtstack;MDL:passbook printer;CMD:KVR8260;", "");
    }
    return CUPS_BACKEND_OK;
}

// prtlink:/N or prtlink://N, N from 1 to 4; 0 when the URI is none of these.
int printer_of(const char* uri) {
    if (uri == nullptr || std::strncmp(uri, "prtlink:", 8) != 0) return 0;
    const char* p = uri + 8;
    while (*p == '/') ++p;
    if (p[0] < '1' || p[0] > '4' || (p[1] != '\0' && p[1] != '?')) return 0;
    return p[0] - '0';
}

bool read_job(int fd, std::string* out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            if (g_cancel) return false;
            continue;
        }
        if (n < 0) return false;
        if (n == 0) return true;
        if (out->size() + static_cast<size_t>(n) > kMaxJob) return false;
        out->append(buf, static_cast<size_t>(n));
    }
}

int run_job(int argc, char** argv, const Inherited& from) {
    // The scheduler gives the URI in DEVICE_URI; argv[0] holds it as well.
    const char* uri = !from.device_uri.empty()               ? from.device_uri.c_str()
                      : std::strchr(argv[0], ':') != nullptr ? argv[0]
                                                             : nullptr;
    const int printer = printer_of(uri);
    if (printer == 0) {
        say("ERROR", std::string("Device URI \"") + (uri ? uri : "") +
                         "\" is no printer: prtlink:/1 to prtlink:/4");
        return CUPS_BACKEND_STOP;
    }
    const int copies = std::max(1, std::atoi(argv[4]));
    const std::string title = argv[3][0] != '\0' ? argv[3] : std::string("CUPS job ") + argv[1];

    std::string stream;
    int fd = 0;
    if (argc == 7) {
        fd = ::open(argv[6], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            say("ERROR", std::string("Cannot open the print file: ") + std::strerror(errno));
            return CUPS_BACKEND_FAILED;
        }
    }
    const bool read = read_job(fd, &stream);
    if (fd != 0) ::close(fd);
    if (g_cancel) {
        say("INFO", "Job canceled before printing");
        return CUPS_BACKEND_OK;
    }
    if (!read) {
        say("ERROR", "Cannot read the print file");
        return CUPS_BACKEND_FAILED;
    }

    // What this backend may have set for an earlier job no longer holds.
    std::fprintf(stderr, "STATE: -%s,%s,%s\n", kMediaEmpty, kCoverOpen, kOffline);

    // The scheduler's directory for temporary files, else /tmp.
    std::string error;
    const std::string parent = !from.tmpdir.empty() ? from.tmpdir : "/tmp";
    const std::string dir = prepare_job_environment(printer, parent, &error);
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            if (!dir.empty()) remove_tree(dir);
        }
    } cleanup{dir};
    if (!error.empty()) {
        say("ERROR", "Printer " + std::to_string(printer) + ": " + error);
        return CUPS_BACKEND_STOP;
    }

    {
        // getgrgid's result lives until its next call.
        const auto group_name = [](gid_t gid) {
            const group* gr = ::getgrgid(gid);
            return std::string(gr != nullptr ? gr->gr_name : "?");
        };
        const passwd* pw = ::getpwuid(::getuid());
        gid_t extra[4] = {};
        const int n = ::getgroups(4, extra);
        std::fprintf(stderr, "DEBUG: printer %d as user %s, group %s, extra group %s\n", printer,
                     pw ? pw->pw_name : "?", group_name(::getegid()).c_str(),
                     n == 1 ? group_name(extra[0]).c_str() : "?");
    }
    Job job;
    if (!load_library(&error)) {
        say("ERROR", error);
        return CUPS_BACKEND_STOP;
    }
    g_lib.set_prompt_handler(&answer_prompt, &job);
    for (int copy = 0; copy < copies;) {
        const Outcome o = print_document(stream, title, job);
        if (o.end == End::Cancelled) {
            say("INFO", "Job canceled; the document was ended");
            return CUPS_BACKEND_OK;
        }
        if (o.end == End::Printed) {
            ++copy;
            continue;
        }
        const Failure f = classify_end(job.failure_end);
        if (f == Failure::Busy && std::string_view(job.failure_end.call) == "PrtOpenDevice") {
            const OpenCause cause = diagnose_open(printer);
            if (!cause.retry) {
                say("ERROR", cause.text);
                return CUPS_BACKEND_STOP;
            }
            if (cause.offline) job.add(kOffline);
            job.failure = cause.text;
        }
        if (f == Failure::Busy || (f == Failure::Offline && !o.printed)) {
            // Nothing has reached the paper: the document starts again once the printer can
            // be had.
            say("INFO", job.failure + "; trying again in " +
                            std::to_string(std::chrono::seconds(kRetryWait).count()) + " s");
            if (!pause_unless_canceled(kRetryWait)) {
                say("INFO", "Job canceled; the printer was not tried again");
                return CUPS_BACKEND_OK;
            }
            continue;
        }
        say("ERROR", job.failure);
        return f == Failure::BadJob ? CUPS_BACKEND_CANCEL : CUPS_BACKEND_FAILED;
    }
    job.going_on(nullptr);
    say("INFO", "Printed");
    return CUPS_BACKEND_OK;
}

}  // namespace
}  // namespace prt::cups

int main(int argc, char** argv) {
    using namespace prt::cups;
    // A standard stream the caller closed is /dev/null: otherwise the first descriptor the
    // backend makes (the cancel's pipe, a configuration file it writes) would take its
    // number, and the messages to standard error would go into it.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) != fd) {
            return CUPS_BACKEND_FAILED;
        }
    }
    std::setvbuf(stderr, nullptr, _IONBF, 0);
#ifdef PRT_BACKEND_TEST_DIRS
    static const std::vector<std::string> kTestDirs = {"PRT_CONFIG_DIR", "PRT_STATE_DIR",
                                                       "PRT_NAMESPACE"};
#else
    static const std::vector<std::string> kTestDirs;
#endif
    // Nothing of the caller's environment is used past this line but what `from` holds.
    const Inherited from = take_environment(kTestDirs);
    if (const std::string why = refusal_of_caller(); !why.empty()) {
        std::fprintf(stderr, "ERROR: %s\n", why.c_str());
        return CUPS_BACKEND_STOP;
    }
    if (std::string error; !drop_to_user(kBackendUser, kBackendGroup, &error)) {
        std::fprintf(stderr,
                     "ERROR: the prtlink backend cannot give up root, so it does nothing: %s\n",
                     error.c_str());
        return CUPS_BACKEND_STOP;
    }
    set_base_environment();
    for (size_t i = 0; i < kTestDirs.size(); ++i) {
        if (!from.kept[i].empty()) ::setenv(kTestDirs[i].c_str(), from.kept[i].c_str(), 1);
    }
    if (argc == 1) return list_devices();
    if (argc < 6 || argc > 7) {
        std::fprintf(stderr,
                     "Usage: %s job-id user title copies options [file]\n"
                     "A CUPS backend: the scheduler runs it for a queue whose device URI is\n"
                     "prtlink:/N (printer N of registry.reg). Without arguments it lists the\n"
                     "printers of registry.reg.\n",
                     argv[0]);
        return CUPS_BACKEND_FAILED;
    }
    // Without the pipe, a pause still ends at its next look at the cancel.
    if (::pipe2(g_cancel_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_cancel_pipe[0] = g_cancel_pipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = on_sigterm;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_cancel_overdue;
    ::sigaction(SIGALRM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return run_job(argc, argv, from);
}
