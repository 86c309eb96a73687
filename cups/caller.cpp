#include "cups/caller.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/sanitizer.h"

namespace prt::cups {
namespace {

std::string env_text(const char* name) {
    const char* v = ::secure_getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

std::string user_name(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    return pw != nullptr ? std::string(pw->pw_name) : "uid " + std::to_string(uid);
}

std::string sys_error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Empties the directory open as `fd` (which this takes over) without following links.
void remove_entries(int fd) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (::unlinkat(fd, name, 0) == 0 || errno != EISDIR) continue;
        const int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) remove_entries(sub);
        ::unlinkat(fd, name, AT_REMOVEDIR);
    }
    ::closedir(d);
}

// Removes entry `name` of the directory open as `parent`, a directory; when `expect` is
// given, only if it is still that directory.
void remove_in(int parent, const char* name, const struct stat* expect) {
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
    if (expect != nullptr && (st.st_dev != expect->st_dev || st.st_ino != expect->st_ino)) return;
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    remove_entries(fd);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// The parent directory of `path` and its last name; false when there is none.
bool split(const std::string& path, std::string* parent, std::string* name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return false;
    *parent = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
    return *name != "." && *name != "..";
}

}  // namespace

Inherited take_environment(const std::vector<std::string>& keep) {
    Inherited in;
    in.device_uri = env_text("DEVICE_URI");
    in.tmpdir = env_text("TMPDIR");
    if (in.tmpdir.empty() || in.tmpdir[0] != '/') in.tmpdir.clear();
    for (const std::string& name : keep) in.kept.push_back(env_text(name.c_str()));
    ::clearenv();
    return in;
}

std::string refusal_of_caller() {
    const uid_t uid = ::getuid();
    // A set-user or set-group mode gives the program rights its caller lacks (and the
    // libraries then ignore the environment the backend builds for them): never meant.
    if (::getauxval(AT_SECURE) != 0) {
        return "the prtlink backend is installed setuid or setgid (as earlier versions were, "
               "root:dialout 2755), so it does nothing: install it root:root with mode 0700";
    }
    if (uid == 0 && ::geteuid() == 0) return {};
    return "the prtlink backend runs only as root, as the CUPS scheduler runs a backend "
           "installed root:root with mode 0700; run by " +
           user_name(uid) +
           (::geteuid() != uid ? " with the rights of " + user_name(::geteuid()) : "") +
           ", it does nothing";
}

bool drop_to_user(const char* user, const char* group, std::string* error) {
    const passwd* pw = ::getpwnam(user);
    if (pw == nullptr) {
        *error = std::string("there is no user ") + user + " to print as";
        return false;
    }
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const struct group* gr = ::getgrnam(group);
    if (gr == nullptr) {
        *error = std::string("there is no group ") + group + " (the group of the serial ports)";
        return false;
    }
    const gid_t extra = gr->gr_gid;
    if (uid == 0 || gid == 0 || extra == 0) {
        *error = std::string("the user ") + user + " or the group " + group + " is root's";
        return false;
    }
    // Groups first: once the user is no longer root, they cannot be changed.
    if (::setgroups(1, &extra) != 0) {
        *error = sys_error(std::string("cannot take the group ") + group + " alone");
        return false;
    }
    if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        *error = sys_error(std::string("cannot become ") + user);
        return false;
    }
    uid_t ru = 0, eu = 0, su = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    gid_t groups[2] = {};
    if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0 || ru != uid ||
        eu != uid || su != uid || rg != gid || eg != gid || sg != gid ||
        ::getgroups(2, groups) != 1 || groups[0] != extra) {
        *error = std::string("the change to ") + user + " did not take";
        return false;
    }
    if (::setuid(0) == 0 || ::setgid(0) == 0 || ::setegid(0) == 0) {
        *error = "root could be had back";
        return false;
    }
    // Nothing run from here on gains rights by its file's mode.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        *error = sys_error("cannot give up new privileges");
        return false;
    }
#if PRT_ASAN_BUILD
    // The kernel makes a process that changed its user not dumpable; LeakSanitizer has to
    // trace its threads at exit. Only sanitizer builds, which are never installed.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
#endif
    return true;
}

void set_base_environment() {
    ::setenv("PATH", "/usr/bin:/bin", 1);
}

void remove_tree(const std::string& dir) {
    std::string parent, name;
    if (!split(dir, &parent, &name)) return;
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    remove_in(fd, name.c_str(), nullptr);
    ::close(fd);
}

bool remove_when_gone(const std::string& dir) {
    std::string parent, name;
    struct stat made {};
    if (!split(dir, &parent, &name) || ::lstat(dir.c_str(), &made) != 0) return false;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
    if (pid > 0) {
        // The write end stays open until this process ends; the kernel closes it then.
        ::close(ends[0]);
        return true;
    }
    // The child: out of the backend's process group and deaf to the scheduler's cancel, so
    // that what ends the backend does not end it first; no descriptor of the backend's kept
    // (the scheduler reads the backend's standard error until every holder has closed it).
    ::setsid();
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; ++fd) {
        if (null >= 0) ::dup2(null, fd);
    }
    const int keep = 3;
    if (ends[0] != keep && ::dup2(ends[0], keep) != keep) ::_exit(1);
    ::close_range(keep + 1, ~0U, 0);
    for (;;) {
        char c;
        const ssize_t n = ::read(keep, &c, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) remove_in(fd, name.c_str(), &made);
    ::_exit(0);
}

}  // namespace prt::cups
