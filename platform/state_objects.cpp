#include "platform/state_objects.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/fd.h"

namespace prt::plat {
namespace {

std::mutex g_refusal_mu;
std::atomic<uint32_t> g_refusal_count{0};

// Made at first use, and never destroyed: the driver notes refusals from the load and
// unload hooks of its library, which may run before this file's static objects are made
// and after they are gone.
Refusal& refusal_store() {
    static Refusal* const r = new Refusal;
    return *r;
}

const char* kind_text(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR: return "a directory";
        case S_IFIFO: return "a named pipe";
        case S_IFSOCK: return "a socket";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        case S_IFLNK: return "a symbolic link";
        default: return "not a regular file";
    }
}

// Why an open of `path` failed, noted; ENOENT is no refusal (nothing is there).
void note_open_failure(const std::string& path, int err) {
    struct stat st {};
    const bool seen = ::lstat(path.c_str(), &st) == 0;
    if (err == ELOOP || (seen && S_ISLNK(st.st_mode))) {
        note_refusal(Fault::kSymlink, path, "is a symbolic link");
    } else if (seen && !S_ISREG(st.st_mode)) {
        note_refusal(Fault::kWrongKind, path,
                     std::string("is ") + kind_text(st.st_mode) + ", not a regular file");
    } else if ((err == EACCES || err == EPERM) && seen) {
        note_refusal(Fault::kNoAccess, path,
                     "cannot be opened by you: it belongs to " + user_text(st.st_uid) + " and " +
                         group_text(st.st_gid) + ", mode " + mode_text(st.st_mode) +
                         " (it should be 0660)");
    } else if (err != ENOENT) {
        note_refusal(Fault::kSystem, path, std::string("cannot be opened: ") + std::strerror(err));
    }
    errno = err;
}

// The rules of an object, on what fstat said; false with the refusal noted.
bool object_ok(const struct stat& st, const std::string& path, const StateDir& dir) {
    if (!S_ISREG(st.st_mode)) {
        note_refusal(Fault::kWrongKind, path,
                     std::string("is ") + kind_text(st.st_mode) + ", not a regular file");
        return false;
    }
    if ((st.st_mode & S_IWOTH) != 0) {
        note_refusal(Fault::kWritableByOthers, path,
                     "is writable by others (mode " + mode_text(st.st_mode) + ")");
        return false;
    }
    const bool ours = st.st_uid == ::geteuid();
    if (!ours && st.st_gid != dir.gid) {
        note_refusal(Fault::kForeignOwner, path,
                     "belongs to " + user_text(st.st_uid) + " and " + group_text(st.st_gid) +
                         ", neither to you nor to the " + group_text(dir.gid) +
                         " of the state directory");
        return false;
    }
    if (st.st_gid != dir.gid && (st.st_mode & S_IWGRP) != 0) {
        note_refusal(Fault::kWritableByOthers, path,
                     "is writable by the " + group_text(st.st_gid) + " (mode " +
                         mode_text(st.st_mode) + ")");
        return false;
    }
    if (st.st_nlink != 1) {
        note_refusal(Fault::kHardLinked, path,
                     "has " + std::to_string(st.st_nlink) + " names (hard links)");
        return false;
    }
    return true;
}

mode_t object_mode(const StateDir& dir) { return dir.shared ? 0660 : 0600; }

// Our own objects (any, for root) are put back to the object mode in the directory's group.
void repair(int fd, const struct stat& st, const StateDir& dir) {
    if (st.st_uid != ::geteuid() && ::geteuid() != 0) return;
    if (st.st_gid != dir.gid) (void)!::fchown(fd, static_cast<uid_t>(-1), dir.gid);
    if ((st.st_mode & 07777) != object_mode(dir)) ::fchmod(fd, object_mode(dir));
}

// How an object is opened: no symbolic link is followed, and a named pipe put in the
// object's place cannot hold the open.
constexpr int kObjectFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// Gives a new object the directory's group and the object mode, whatever the umask and the
// caller's group.
void set_up(int fd, const StateDir& dir) {
    (void)!::fchown(fd, static_cast<uid_t>(-1), dir.gid);
    ::fchmod(fd, object_mode(dir));
}

// Makes the object `path`, or -1 with errno EEXIST when it exists. It is made without a name,
// given its group and mode, and only then linked under its name: no other process sees it
// before it is set up (one that did would find it unopenable, or in the wrong group).
// Without O_TMPFILE (some file systems) or /proc, it is made under its name and set up
// straight after.
int create_object(const std::string& path, const StateDir& dir) {
    const int fd = ::open(dir.path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        set_up(fd, dir);
        char proc[40];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        if (::linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
        const int err = errno;
        ::close(fd);
        if (err != ENOENT) {  // ENOENT: no /proc
            errno = err;
            return -1;
        }
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return -1;
    }
    const int made = ::open(path.c_str(), kObjectFlags | O_CREAT | O_EXCL, 0600);
    if (made >= 0) set_up(made, dir);
    return made;
}

}  // namespace

std::string Refusal::message() const {
    return fault == Fault::kNone ? std::string() : object + " " + reason;
}

namespace {
thread_local int t_quiet = 0;
}  // namespace

QuietRefusals::QuietRefusals() { ++t_quiet; }
QuietRefusals::~QuietRefusals() { --t_quiet; }

void note_refusal(Fault fault, const std::string& object, const std::string& reason) {
    if (t_quiet > 0) return;
    std::lock_guard<std::mutex> lk(g_refusal_mu);
    refusal_store() = Refusal{fault, object, reason};
    g_refusal_count.fetch_add(1);
}

Refusal last_refusal() {
    std::lock_guard<std::mutex> lk(g_refusal_mu);
    return refusal_store();
}

uint32_t refusal_count() { return g_refusal_count.load(); }

std::string user_text(uid_t uid) {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(4096);
    const std::string id = std::to_string(uid);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        return std::string("user ") + pw.pw_name + " (" + id + ")";
    }
    return "user " + id;
}

std::string group_text(gid_t gid) {
    group gr{};
    group* found = nullptr;
    std::vector<char> buf(4096);
    const std::string id = std::to_string(gid);
    if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        return std::string("group ") + gr.gr_name + " (" + id + ")";
    }
    return "group " + id;
}

std::string mode_text(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

bool group_id(const char* name, gid_t* gid) {
    group gr{};
    group* found = nullptr;
    std::vector<char> buf(4096);
    if (::getgrnam_r(name, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    *gid = gr.gr_gid;
    return true;
}

bool check_state_object(int fd, const std::string& path, const StateDir& dir) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        note_refusal(Fault::kSystem, path, std::string("cannot be examined: ") + std::strerror(errno));
        return false;
    }
    if (!object_ok(st, path, dir)) return false;
    repair(fd, st, dir);
    return true;
}

int open_state_object(std::string_view n, Create how, bool* created) {
    if (created != nullptr) *created = false;
    StateDir dir;
    if (!state_dir(&dir)) {
        errno = EACCES;
        return -1;
    }
    const std::string path = dir.path + '/' + object_name(n);
    if (how == Create::kAfresh && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        note_open_failure(path, errno);
        return -1;
    }
    int fd = -1;
    bool made = false;
    // Another process may make or remove the object between two steps: a few rounds.
    for (int round = 0; round < 4 && fd < 0; ++round) {
        if (how != Create::kNo) {
            fd = create_object(path, dir);
            if (fd >= 0) {
                made = true;
                break;
            }
            if (errno != EEXIST || how == Create::kAfresh) break;
        }
        fd = ::open(path.c_str(), kObjectFlags);
        if (fd >= 0 || errno != ENOENT || how == Create::kNo) break;
    }
    if (fd < 0) {
        note_open_failure(path, errno);
        return -1;
    }
    fd = above_stdio(fd);
    if (fd < 0) return -1;
    if (!made && !check_state_object(fd, path, dir)) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    if (created != nullptr) *created = made;
    return fd;
}

std::string diagnose_state(const std::string& also) {
    const uint32_t before = refusal_count();
    StateDir dir;
    if (!state_dir(&dir)) {
        return refusal_count() != before ? last_refusal().message() : std::string();
    }
    const std::string_view names[] = {"prtlink", "prtlink.init", "prtlink.live", "WPRAM1", also};
    for (const std::string_view n : names) {
        if (n.empty()) continue;
        const std::string path = dir.path + '/' + object_name(n);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            note_open_failure(path, errno);
        } else {
            struct stat fst {};
            const bool ok = ::fstat(fd, &fst) == 0 && object_ok(fst, path, dir);
            ::close(fd);
            if (ok && ::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
                note_open_failure(path, errno);
            } else if (ok) {
                continue;
            }
        }
        if (refusal_count() != before) return last_refusal().message();
    }
    return {};
}

bool flock_within(int fd, int op, uint32_t ms) {
    if (ms == kInfinite) {
        while (::flock(fd, op) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }
    const uint64_t deadline = monotonic_ms() + ms;
    auto pause = std::chrono::microseconds(100);
    for (;;) {
        if (::flock(fd, op | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        const uint64_t now = monotonic_ms();
        if (now >= deadline) {
            errno = EWOULDBLOCK;
            return false;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::microseconds>(pause, std::chrono::milliseconds(deadline - now)));
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
    }
}

}  // namespace prt::plat
