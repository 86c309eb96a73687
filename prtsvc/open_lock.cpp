// The driver's locks seen from outside the driver: whether the open lock can be had, and
// who holds a lock, from the kernel's lock table and /proc/PID.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/names.h"
#include "platform/state_objects.h"
#include "prtsvc.h"
#include "prtsvc/svc_internal.h"

namespace prt::svc {

namespace {

// The name is used twice: in the text of a held lock, and through object_name to build the lock
// file's path in the state directory.
constexpr const char* kLockName = "WPRAM1";

// Gives an empty string when the file cannot be opened or is empty, as when the process has ended,
// so callers need no separate error path.
std::string read_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

const char* state_words(char state) {
    switch (state) {
        case 'R':
            return "running";
        case 'S':
            return "sleeping";
        case 'D':
            return "waiting in the kernel";
        case 'T':
            return "stopped";
        case 't':
            return "stopped by a debugger";
        case 'Z':
            return "a zombie";
        case 'I':
            return "idle";
        default:
            return "in an unknown state";
    }
}

}  // namespace

// Reads the whole table in one go, so the lines parsed afterwards all come from one snapshot
// rather than from a file that changes while being read.
bool read_table(std::string* out) {
    std::ifstream in("/proc/locks");
    if (!in) return false;
    std::stringstream table;
    table << in.rdbuf();
    *out = table.str();
    return true;
}

// The state stays '?' when /proc/PID/stat cannot be read or is cut short; holder_text reads '?' as
// a process that has ended. An overlong command name is truncated to fit h.name.
prtsvc_holder process(int32_t pid) {
    prtsvc_holder h{};
    h.pid = pid;
    h.state = '?';
    const std::string dir = "/proc/" + std::to_string(pid);
    std::snprintf(h.name, sizeof h.name, "%s", read_line(dir + "/comm").c_str());
    // "pid (comm) S ...": the command name may hold blanks and parentheses, the state
    // follows the last ')'.
    const std::string stat = read_line(dir + "/stat");
    const size_t close = stat.rfind(')');
    // A blank follows the last ')' and the state comes after it: in "12 (a) b) S 1" the last ')'
    // is at index 8, so the state is stat[10] == 'S'. The bound check keeps a truncated line from
    // being read past its end.
    if (close != std::string::npos && close + 2 < stat.size()) h.state = stat[close + 2];
    return h;
}

bool stopped(const prtsvc_holder& h) {
    return h.state == 'T' || h.state == 't';
}

// The name part is left out when h.name is empty, and a '?' state gives the "ended since" wording
// instead of a state.
std::string holder_text(const prtsvc_holder& h) {
    std::string t = "process " + std::to_string(h.pid);
    if (h.name[0] != '\0') t += std::string(" (") + h.name + ")";
    if (h.state == '?') return t + ", which has ended since";
    return t + ", which is " + state_words(h.state) + " (state " + std::string(1, h.state) + ")";
}

// Only FLOCK lines are kept, either holders or waiters (marked "->") but never both. The file
// field is major:minor in hexadecimal and the inode in decimal, so "08:01:1234" matches major 8,
// minor 1, inode 1234.
std::vector<int32_t> flock_pids(const std::string& table, uint64_t dev, uint64_t ino,
                                bool waiters) {
    std::vector<int32_t> pids;
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        // "1: FLOCK  ADVISORY  WRITE 4711 08:01:1234 0 EOF"; a waiter's line has "->"
        // after the number.
        std::istringstream in(line);
        std::string number, type, mode, access, pid, file;
        in >> number >> type;
        const bool waiter = type == "->";
        if (waiter) in >> type;
        if (type != "FLOCK" || waiter != waiters) continue;
        in >> mode >> access >> pid >> file;
        unsigned maj = 0, min = 0;
        unsigned long long inode = 0;
        char end = 0;
        // The trailing %c fills only when text follows the inode; sscanf then returns 4 and the
        // line is skipped.
        if (std::sscanf(file.c_str(), "%x:%x:%llu%c", &maj, &min, &inode, &end) != 3) continue;
        if (maj != ::major(dev) || min != ::minor(dev) || inode != ino) continue;
        char* after = nullptr;
        const long p = std::strtol(pid.c_str(), &after, 10);
        if (after == pid.c_str() || *after != '\0' || p <= 0) continue;  // -1: another namespace
        pids.push_back(static_cast<int32_t>(p));
    }
    return pids;
}

// Empty when fstat or the table fails, which open_lock cannot tell apart from a holder in another
// namespace.
std::vector<prtsvc_holder> flock_holders(int fd) {
    std::vector<prtsvc_holder> holders;
    struct stat st {};
    std::string table;
    if (::fstat(fd, &st) != 0 || !read_table(&table)) return holders;
    for (int32_t pid : flock_pids(table, st.st_dev, st.st_ino, false))
        holders.push_back(process(pid));
    return holders;
}

// A free view gets empty text and hint. If any holder is stopped, the general advice is replaced
// by the kill -CONT advice for the first stopped holder. Both strings are truncated to their
// buffers.
void lock_words(prtsvc_lock_view* v) {
    v->text[0] = v->hint[0] = '\0';
    if (v->free) return;
    std::string t = "the driver's open lock (" + std::string(kLockName) + ") is held by ";
    if (v->count == 0) {
        t += "a process that the kernel's lock table does not name here (one of another PID "
             "namespace)";
    }
    for (unsigned i = 0; i < v->count; ++i)
        t += (i == 0 ? "" : " and ") + holder_text(v->holders[i]);
    std::string hint =
        "the lock is held longer than an open takes; run the command again, or give --timeout "
        "MS to wait for it longer";
    for (unsigned i = 0; i < v->count; ++i) {
        const int32_t pid = v->holders[i].pid;
        if (!stopped(v->holders[i])) continue;
        hint = "every printer's open, look-up and close waits until process " +
               std::to_string(pid) + " goes on or ends: let it go on (kill -CONT " +
               std::to_string(pid) + ", or 'fg' in its shell) or end it";
        break;
    }
    std::snprintf(v->text, sizeof v->text, "%s", t.c_str());
    std::snprintf(v->hint, sizeof v->hint, "%s", hint.c_str());
}

// The view starts as free, so a missing state directory, a missing lock file, or one that is not a
// regular file all report free. Only an EWOULDBLOCK failure leads to a look for holders; any other
// failure also leaves it free.
void open_lock(uint32_t wait_ms, prtsvc_lock_view* v) {
    *v = prtsvc_lock_view{};
    v->free = 1;
    prt::plat::StateDir dir;
    if (!prt::plat::state_dir(&dir, false)) return;
    const std::string path = dir.path + "/" + prt::plat::object_name(kLockName);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    // Shared: it waits for a holder as an open would, and keeps out nobody but an open that
    // comes in the same moment, for that moment.
    if (prt::plat::flock_within(fd, LOCK_SH, wait_ms)) {
        ::flock(fd, LOCK_UN);
    } else if (errno == EWOULDBLOCK) {
        const std::vector<prtsvc_holder> holders = flock_holders(fd);
        // Let go between the try and the look at the table: free after all.
        if (holders.empty() && ::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            ::flock(fd, LOCK_UN);
        } else {
            // Still held with no holders listed when the retry fails too, so lock_words gives the
            // other-namespace wording for count 0.
            v->free = 0;
            for (const prtsvc_holder& h : holders) {
                // Holders beyond PRTSVC_MAX_HOLDERS are left out of the view.
                if (v->count == PRTSVC_MAX_HOLDERS) break;
                v->holders[v->count++] = h;
            }
        }
    }
    ::close(fd);
    lock_words(v);
}

}  // namespace prt::svc

extern "C" {

// Returns 1 when the lock is free, 0 when it is held, and -1 when out is null.
int prtsvc_open_lock(uint32_t wait_ms, prtsvc_lock_view* out) {
    if (out == nullptr) return -1;
    try {
        prt::svc::open_lock(wait_ms, out);
    } catch (...) {
        // Out of memory: nothing is known of a holder.
        *out = prtsvc_lock_view{};
        out->free = 1;
    }
    return out->free;
}

int prtsvc_lock_words(prtsvc_lock_view* view) {
    if (view == nullptr) return -1;
    // Clamps a count set by the caller, so lock_words never indexes past the holders array.
    if (view->count > PRTSVC_MAX_HOLDERS) view->count = PRTSVC_MAX_HOLDERS;
    try {
        prt::svc::lock_words(view);
    } catch (...) {
        view->text[0] = view->hint[0] = '\0';
    }
    return 0;
}

int prtsvc_process(int32_t pid, prtsvc_holder* out) {
    if (out == nullptr) return -1;
    try {
        *out = prt::svc::process(pid);
    } catch (...) {
        *out = prtsvc_holder{};
        out->pid = pid;
        out->state = '?';
    }
    // 1 when a state was read; 0 when the process has gone, its stat could not be read, or memory
    // ran out.
    return out->state == '?' ? 0 : 1;
}

int prtsvc_holder_text(const prtsvc_holder* h, char* buf, size_t size) {
    if (h == nullptr || buf == nullptr || size == 0) return -1;
    try {
        std::snprintf(buf, size, "%s", prt::svc::holder_text(*h).c_str());
    } catch (...) {
        std::snprintf(buf, size, "process %d", static_cast<int>(h->pid));
    }
    return 0;
}

int prtsvc_flock_pids(const char* table, uint64_t dev, uint64_t ino, int waiters, int32_t* pids,
                      unsigned max) {
    try {
        std::string own;
        // With no table given, /proc/locks is read here; own keeps the text alive for as long as
        // table points into it.
        if (table == nullptr) {
            if (!prt::svc::read_table(&own)) return -1;
            table = own.c_str();
        }
        const std::vector<int32_t> found = prt::svc::flock_pids(table, dev, ino, waiters != 0);
        for (unsigned i = 0; i < found.size() && i < max && pids != nullptr; ++i)
            pids[i] = found[i];
        // Returns the full number found even when it exceeds max, so a caller can pass null pids
        // to learn the size first; at most max entries are copied.
        return static_cast<int>(found.size());
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
