#include "platform/names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/environment.h"
#include "platform/state_objects.h"

namespace prt::plat {
namespace {

constexpr const char* kDefaultStateDir = "/run/prtlink";
constexpr const char* kPrintGroup = "dialout";

std::string env_or(const char* var, const std::string& fallback) {
    const char* v = env_value(var);
    return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

// mkdir -p with mode 0700 for what is made; existing directories keep their mode.
void make_dirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0700);
    }
}

// Who may own a directory of ours: the caller, and for the state directory root as well.
bool dir_owner_ok(const struct stat& st, bool state) {
    return st.st_uid == ::geteuid() || (state && st.st_uid == 0);
}

// The checks that both directories share; false with the refusal noted.
bool check_dir(const std::string& path, bool state) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        note_refusal(Fault::kSystem, path, std::string("cannot be examined: ") + std::strerror(errno));
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        note_refusal(Fault::kSymlink, path, "is a symbolic link");
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        note_refusal(Fault::kWrongKind, path, "is not a directory");
        return false;
    }
    if (!dir_owner_ok(st, state)) {
        note_refusal(Fault::kForeignOwner, path,
                     "belongs to " + user_text(st.st_uid) +
                         (state ? ", neither root nor you" : ", not to you"));
        return false;
    }
    const mode_t others = state ? S_IWOTH : (S_IWOTH | S_IWGRP);
    if ((st.st_mode & others) != 0) {
        note_refusal(Fault::kWritableByOthers, path,
                     std::string("is writable by ") + (state ? "others" : "users other than you") +
                         " (mode " + mode_text(st.st_mode) + ")");
        return false;
    }
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
        note_refusal(Fault::kNoAccess, path,
                     "is open only to " + user_text(st.st_uid) + " and the " +
                         group_text(st.st_gid) + " (mode " + mode_text(st.st_mode) +
                         "); you are not in that group");
        return false;
    }
    return true;
}

// Gives a directory the printing group where the caller may, and mode 2770.
void set_up_dir(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;  // examined (and refused) by the caller
    gid_t gid = 0;
    if (group_id(kPrintGroup, &gid)) (void)!::fchown(fd, static_cast<uid_t>(-1), gid);
    ::fchmod(fd, 02770);
    ::close(fd);
}

// Makes a missing state directory: 2770, in the printing group. It is made under a name of
// its own, set up, and only then renamed into place, so that no process finds it half made
// (one that did would make its objects in the wrong group, and everyone after would refuse
// them). False when it cannot be made; true when it exists, made by us or by another.
bool make_state_dir(const std::string& path) {
    std::string tmp = path + ".new.XXXXXX";
    if (::mkdtemp(tmp.data()) != nullptr) {
        set_up_dir(tmp);
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        const int err = errno;
        ::rmdir(tmp.c_str());
        if (err == EEXIST) return true;
        if (err != EINVAL && err != ENOSYS) return false;
    }
    // A file system without the atomic rename, or a parent where the temporary name cannot
    // be made: made in place, 0700 first, so that nobody else can use it before it is set up.
    if (::mkdir(path.c_str(), 0700) != 0) return errno == EEXIST;
    set_up_dir(path);
    return true;
}

}  // namespace

std::string name_space() { return env_or("PRT_NAMESPACE", ""); }

// Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on "x" + std::string.
std::string object_name(std::string_view n) {
    std::string name = name_space();
    if (!name.empty()) name.push_back('.');
    name.append(n);
    return name;
}

bool state_dir(StateDir* out, bool make) {
    const std::string chosen = env_or("PRT_STATE_DIR", "");
    const std::string path = chosen.empty() ? kDefaultStateDir : chosen;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (chosen.empty()) {
            // The machine's directory is made at boot and at installation. Made here only
            // by root, as the package makes it; anyone else would end up in a state of
            // their own (or in one that another user made first), apart from everyone
            // else's: refused, with how to put it right.
            const bool made = err == ENOENT && make && ::geteuid() == 0 && make_state_dir(path);
            if (!made && err == ENOENT && make) {
                const std::string how =
                    "does not exist (it is made at boot by systemd-tmpfiles "
                    "from the line 'd " +
                    path +
                    " 2770 root dialout -'); root can make it now with: "
                    "install -d -m 2770 -o root -g dialout " +
                    path;
                note_refusal(Fault::kMissing, path, how);
            } else if (!made && err != ENOENT) {
                note_refusal(Fault::kSystem, path,
                             std::string("cannot be examined: ") + std::strerror(err));
            }
            if (!made) return false;
        } else if (err != ENOENT || !make || !make_state_dir(path)) {
            // A directory of the caller's choosing that is not there and cannot be made:
            // this user's state, in the runtime directory.
            const std::string run = runtime_dir(make);
            if (run.empty() || ::stat(run.c_str(), &st) != 0) return false;
            *out = StateDir{run, st.st_gid, false};
            return true;
        }
    }
    if (!check_dir(path, true) || ::stat(path.c_str(), &st) != 0) return false;
    *out = StateDir{path, st.st_gid, true};
    return true;
}

std::string state_path(std::string_view n) {
    StateDir dir;
    if (!state_dir(&dir)) return {};
    return dir.path + '/' + object_name(n);
}

std::string runtime_dir(bool make) {
    std::string dir = env_or("PRT_RUNTIME_DIR", "");
    if (dir.empty()) {
        const std::string xdg = env_or("XDG_RUNTIME_DIR", "");
        dir = xdg.empty() ? "/tmp/prtlink-" + std::to_string(::geteuid()) : xdg + "/prtlink";
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (!make) return {};
        make_dirs(dir);
    }
    return check_dir(dir, false) ? dir : std::string();
}

std::string runtime_path(std::string_view n) {
    const std::string dir = runtime_dir();
    if (dir.empty()) return {};
    return dir + '/' + object_name(n);
}

std::string config_dir() { return env_or("PRT_CONFIG_DIR", "/etc/prtlink"); }

}  // namespace prt::plat
