#include "platform/data_file.h"

#include "platform/environment.h"
#include "platform/install_dir.h"
#include "platform/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

namespace prt::plat {
namespace {

// Larger files are no data file of ours (only their first 64 KiB could be used).
constexpr off_t kMaxDataFile = 16 << 20;

// Symbolic links followed to reach a data file, at most.
constexpr int kMaxLinks = 8;

// Follows `path` to the file it names, judging every symbolic link on the way by the link
// itself: it is followed only when it belongs to the caller or root. (The file at its end
// is judged by its own owner; a link of another user's, in the current directory or a
// directory of PATH, could otherwise point the driver at any file of root's.) The path of
// that file, reached without following a link in its last part, goes to `final` and its
// attributes to `st`. False, with `fault` kForeignOwner for a refused link (kNone
// otherwise), when there is no file to use.
bool follow(const std::string& path, std::string* final, struct stat* st, Fault* fault) {
    *fault = Fault::kNone;
    std::string at = path;
    for (int links = 0; links <= kMaxLinks; ++links) {
        const int fd = ::open(at.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        if (::fstat(fd, st) != 0) {
            ::close(fd);
            return false;
        }
        if (!S_ISLNK(st->st_mode)) {
            ::close(fd);
            *final = at;
            return true;
        }
        if (st->st_uid != ::geteuid() && st->st_uid != 0) {
            ::close(fd);
            *fault = Fault::kForeignOwner;
            return false;
        }
        // Read through the descriptor: the very link that was judged, even if the name is
        // given to another meanwhile.
        char target[4096];
        const ssize_t n = ::readlinkat(fd, "", target, sizeof target);
        ::close(fd);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
        const std::string to(target, static_cast<size_t>(n));
        at = to[0] == '/' ? to : at.substr(0, at.rfind('/') + 1) + to;
    }
    errno = ELOOP;
    return false;
}

// The attributes of the file that `path` leads to (follow).
bool look_at(const std::string& path, struct stat* st, Fault* fault) {
    std::string final;
    return follow(path, &final, st, fault);
}

// The entry of `dir` whose name matches `name` case-insensitively (an exact match wins);
// one that may not be trusted goes to `passed` and is not taken.
std::string match_in(const std::string& dir, const std::string& name,
                     std::vector<PassedOver>* passed) {
    if (dir.empty()) return {};
    auto take = [&](const std::string& path) {
        struct stat st {};
        Fault fault = Fault::kNone;
        if (!look_at(path, &st, &fault)) {
            if (fault != Fault::kNone && passed != nullptr)
                passed->push_back(PassedOver{path, fault});
            return false;
        }
        if (!S_ISREG(st.st_mode)) return false;
        if (data_file_trusted(st.st_uid, st.st_mode)) return true;
        if (passed != nullptr) {
            passed->push_back(PassedOver{path, (st.st_mode & S_IWOTH) != 0
                                                   ? Fault::kWritableByOthers
                                                   : Fault::kForeignOwner});
        }
        return false;
    };
    const std::string exact = dir + "/" + name;
    if (take(exact)) return exact;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return {};
    std::string found;
    while (const dirent* e = ::readdir(d)) {
        if (::strcasecmp(e->d_name, name.c_str()) != 0 || name == e->d_name) continue;
        const std::string path = dir + "/" + e->d_name;
        if (take(path)) {
            found = path;
            break;
        }
    }
    ::closedir(d);
    return found;
}

std::string program_dir() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string current_dir() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace

bool data_file_trusted(uid_t owner, mode_t mode) {
    return (owner == ::geteuid() || owner == 0) && (mode & S_IWOTH) == 0;
}

std::string find_data_file(const std::string& name, std::vector<PassedOver>* passed) {
    if (name.empty() || name.find('/') != std::string::npos) return {};
    // A raised process (setuid, setgid) takes nothing from its caller's working directory,
    // where the caller's own files would count as trusted.
    const std::string dirs[] = {program_dir(),
                                secure_process() ? std::string() : current_dir(),
                                config_dir(),
                                install_data_dir(),
                                "/usr/local/share/prtlink",
                                "/usr/share/prtlink"};
    for (const std::string& dir : dirs) {
        std::string p = match_in(dir, name, passed);
        if (!p.empty()) return p;
    }
    const char* path = env_value("PATH");
    if (path == nullptr) return {};
    const std::string list(path);
    size_t start = 0;
    while (start <= list.size()) {
        const size_t colon = list.find(':', start);
        const size_t end = colon == std::string::npos ? list.size() : colon;
        std::string p = match_in(list.substr(start, end - start), name, passed);
        if (!p.empty()) return p;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return {};
}

DataFile::~DataFile() {
    close();
}

bool DataFile::open(const std::string& path) {
    close();
    std::string final;
    struct stat seen {};
    Fault fault = Fault::kNone;
    if (!follow(path, &final, &seen, &fault) || !S_ISREG(seen.st_mode)) return false;
    // No lock is taken: the file is read whole at once, and a lock that any reader of the
    // file could hold would let that reader keep the driver from its code pages and fonts.
    const int fd = ::open(final.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != seen.st_dev ||
        st.st_ino != seen.st_ino || !data_file_trusted(st.st_uid, st.st_mode)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool DataFile::read_all(std::vector<uint8_t>* out) {
    out->clear();
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size < 0 || st.st_size > kMaxDataFile) return false;
    try {
        out->resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_t got = 0;
    while (got < out->size()) {
        const ssize_t n = ::pread(fd_, out->data() + got, out->size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            out->clear();
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

void DataFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace prt::plat
