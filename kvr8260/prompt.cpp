// Asking the user: the application's handler, else the program in KVR8260_PROMPT, else the
// controlling terminal, else standard error and the syslog with the answer that ends the
// document. And the "Application Error" box for an exception that ended an export.
#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "kvr8260.h"
#include "kvr8260/internal.h"
#include "platform/environment.h"

extern char** environ;

namespace kvr {

namespace {

// The installed handler. Installing and reading are guarded; the handler itself is called
// outside the lock, so that it may install another one or take its time.
std::mutex g_handler_mu;
KVR8260PromptHandler g_handler = nullptr;
void* g_handler_user = nullptr;

// An answer's reply is read up to this many bytes; the rest is drained and dropped.
constexpr size_t kMaxReply = 4096;

bool same_word(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The answer that ends the document, the one given when nobody answers: OK for an
// OK-only box, Cancel and No for the others.
int ending_answer(int buttons) {
    switch (buttons) {
        case KVR8260_BUTTONS_OK_CANCEL:
            return KVR8260_ANSWER_CANCEL;
        case KVR8260_BUTTONS_YES_NO:
            return KVR8260_ANSWER_NO;
        default:
            return KVR8260_ANSWER_OK;
    }
}

bool answer_fits(int buttons, int answer) {
    switch (buttons) {
        case KVR8260_BUTTONS_OK_CANCEL:
            return answer == KVR8260_ANSWER_OK || answer == KVR8260_ANSWER_CANCEL;
        case KVR8260_BUTTONS_YES_NO:
            return answer == KVR8260_ANSWER_YES || answer == KVR8260_ANSWER_NO;
        default:
            return answer == KVR8260_ANSWER_OK;
    }
}

// Anything but one of the box's own buttons counts as the ending answer.
int checked(int buttons, int answer) {
    return answer_fits(buttons, answer) ? answer : ending_answer(buttons);
}

const char* buttons_word(int buttons) {
    switch (buttons) {
        case KVR8260_BUTTONS_OK_CANCEL:
            return "OKCancel";
        case KVR8260_BUTTONS_YES_NO:
            return "YesNo";
        default:
            return "OK";
    }
}

int answer_of_word(std::string_view word) {
    if (same_word(word, "OK")) return KVR8260_ANSWER_OK;
    if (same_word(word, "Cancel")) return KVR8260_ANSWER_CANCEL;
    if (same_word(word, "Yes")) return KVR8260_ANSWER_YES;
    if (same_word(word, "No")) return KVR8260_ANSWER_NO;
    return 0;
}

// The texts use LF CR line breaks; outside a message box a CR only gets in the way.
std::string without_cr(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c != '\r') out += c;
    }
    return out;
}

bool write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The KVR8260_PROMPT program: run without a shell as `program caption text buttons`, its
// standard input from /dev/null and none of the application's other descriptors, its
// standard output read until the program has ended (a child of it that keeps the output
// open does not hold the answer back). It may take as long as its user does, like a
// message box. Nothing when the variable is not set; the ending answer when the program
// cannot run, fails or answers something else.
std::optional<int> ask_program(const std::string& caption, const std::string& text, int buttons) {
    const char* program = prt::plat::env_value("KVR8260_PROMPT");
    if (program == nullptr || *program == '\0') return std::nullopt;
    const int ending = ending_answer(buttons);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return ending;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const std::string prog(program);
    const char* word = buttons_word(buttons);
    char* argv[] = {const_cast<char*>(prog.c_str()), const_cast<char*>(caption.c_str()),
                    const_cast<char*>(text.c_str()), const_cast<char*>(word), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return ending;
    }

    // Read until the end of the output, or until the program has ended and what it wrote
    // has been read.
    std::string reply;
    char buf[512];
    int status = 0;
    pid_t w = 0;           // the program's pid once it has been reaped
    bool gone = false;     // reaped, or reaped by the application (ECHILD)
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, gone ? 0 : 100);
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (reply.size() < kMaxReply) reply.append(buf, static_cast<size_t>(n));
            // What a child of an ended program goes on writing is no part of the answer.
            if (gone && reply.size() >= kMaxReply) break;
            continue;
        }
        if (ready < 0 || gone) break;
        w = ::waitpid(pid, &status, WNOHANG);
        gone = w == pid || (w < 0 && errno == ECHILD);
    }
    ::close(out[0]);
    while (!gone) {
        w = ::waitpid(pid, &status, 0);
        gone = w == pid || (w < 0 && errno != EINTR);
    }
    // Not reaped here: the application reaps its children itself (SIGCHLD ignored); the
    // reply stands on its own then.
    const bool failed = w == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (failed) return ending;
    return ProgramAnswer(reply, buttons);
}

// One line from the terminal; nothing at end of file or on an error.
std::optional<std::string> read_line(int fd) {
    std::string line;
    for (;;) {
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (line.empty()) return std::nullopt;
            return line;
        }
        if (c == '\n') return line;
        if (line.size() < kMaxReply) line += c;
    }
}

// The controlling terminal, when the process has one: the box as text, then the question
// until one of the box's buttons is chosen by its first letter. End of file gives the
// ending answer. Nothing when there is no terminal.
std::optional<int> ask_terminal(const std::string& caption, const std::string& text, int buttons) {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const char* question = buttons == KVR8260_BUTTONS_OK_CANCEL ? "[O]K / [C]ancel? "
                           : buttons == KVR8260_BUTTONS_YES_NO  ? "[Y]es / [N]o? "
                                                                : "[O]K? ";
    int answer = ending_answer(buttons);
    if (write_all(fd, "\n" + caption + "\n\n" + without_cr(text) + "\n\n")) {
        for (;;) {
            if (!write_all(fd, question)) break;
            const auto line = read_line(fd);
            if (!line) break;
            const std::string_view t = Trim(*line);
            const char c = t.empty() ? '\0' : t.front();
            int chosen = 0;
            if (buttons == KVR8260_BUTTONS_OK_CANCEL) {
                chosen = c == 'o' || c == 'O'   ? KVR8260_ANSWER_OK
                         : c == 'c' || c == 'C' ? KVR8260_ANSWER_CANCEL
                                                : 0;
            } else if (buttons == KVR8260_BUTTONS_YES_NO) {
                chosen = c == 'y' || c == 'Y'   ? KVR8260_ANSWER_YES
                         : c == 'n' || c == 'N' ? KVR8260_ANSWER_NO
                                                : 0;
            } else {
                chosen = KVR8260_ANSWER_OK;  // any line acknowledges an OK box
            }
            if (chosen != 0) {
                answer = chosen;
                break;
            }
        }
    }
    ::close(fd);
    return answer;
}

// Nobody to ask: the box goes to standard error and the syslog. The syslog record is sent
// with the facility in its priority rather than through openlog, which would change the
// application's own ident and options.
int tell_nobody(const std::string& caption, const std::string& text, int buttons) {
    const std::string body = without_cr(text);
    const int answer = ending_answer(buttons);
    const char* answered = answer == KVR8260_ANSWER_CANCEL ? "Cancel"
                           : answer == KVR8260_ANSWER_NO   ? "No"
                                                           : "OK";
    (void)write_all(2, caption + ": " + body + "\n(no one to answer: " + answered + ")\n");
    std::string flat;
    for (const char c : body) flat += c == '\n' ? ' ' : c;
    ::syslog(LOG_USER | LOG_WARNING, "KVR8260: %s: %s (answered %s)", caption.c_str(), flat.c_str(),
             answered);
    return answer;
}

}  // namespace

int ProgramAnswer(const std::string& reply, int buttons) {
    return checked(buttons, answer_of_word(Trim(reply)));
}

int Prompt(const std::string& caption, const std::string& text, int buttons, int icon) {
    KVR8260PromptHandler handler;
    void* user;
    {
        std::lock_guard<std::mutex> lock(g_handler_mu);
        handler = g_handler;
        user = g_handler_user;
    }
    if (handler != nullptr) {
        return checked(buttons, handler(caption.c_str(), text.c_str(), buttons, icon, user));
    }
    if (const auto answer = ask_program(caption, text, buttons)) return *answer;
    if (const auto answer = ask_terminal(caption, text, buttons)) return *answer;
    return tell_nobody(caption, text, buttons);
}

void ShowError(const std::exception& e) {
    std::string name = "EKvr8260Except";
    if (dynamic_cast<const EKvr8260Except*>(&e) == nullptr) {
        int status = -1;
        const char* raw = typeid(e).name();
        std::unique_ptr<char, decltype(&std::free)> demangled(
            abi::__cxa_demangle(raw, nullptr, nullptr, &status), &std::free);
        name = status == 0 && demangled ? demangled.get() : raw;
    }
    // The file this code was loaded from (libKVR8260.so.1 in the shared library).
    std::string module = "libKVR8260.so";
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&ShowError), &info) != 0 && info.dli_fname != nullptr &&
        *info.dli_fname != '\0') {
        module = info.dli_fname;
        const size_t slash = module.rfind('/');
        if (slash != std::string::npos) module.erase(0, slash + 1);
    }
    // A C++ exception does not carry the address it was thrown from; the address shown is
    // the return address into the export that caught it.
    const void* where = __builtin_extract_return_addr(__builtin_return_address(0));
    const std::string message = e.what();
    const char* stop = !message.empty() && message.back() == '.' ? "" : ".";

    const int size = std::snprintf(nullptr, 0, "Exception %s in module %s at %p.\n%s%s",
                                   name.c_str(), module.c_str(), where, message.c_str(), stop);
    std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    std::snprintf(text.data(), text.size() + 1, "Exception %s in module %s at %p.\n%s%s",
                  name.c_str(), module.c_str(), where, message.c_str(), stop);
    Prompt("Application Error", text, KVR8260_BUTTONS_OK, KVR8260_ICON_ERROR);
}

}  // namespace kvr

extern "C" KVR8260_API void KVR8260SetPromptHandler(KVR8260PromptHandler handler, void* user) {
    try {
        std::lock_guard<std::mutex> lock(kvr::g_handler_mu);
        kvr::g_handler = handler;
        kvr::g_handler_user = user;
    } catch (...) {
        // A lock that cannot be taken leaves the previous handler; nothing leaves the export.
    }
}
