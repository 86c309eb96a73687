#include "platform/data_file.h"

#include "platform/environment.h"
#include "platform/install_dir.h"
#include "platform/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

namespace prt::plat {
namespace {

// Larger files are no data file of ours (only their first 64 KiB could be used).
constexpr off_t kMaxDataFile = 16 << 20;

// The entry of `dir` whose name matches `name` case-insensitively (an exact match wins);
// one that may not be trusted goes to `passed` and is not taken.
std::string match_in(const std::string& dir, const std::string& name,
                     std::vector<PassedOver>* passed) {
    if (dir.empty()) return {};
    struct stat st {};
    auto take = [&](const std::string& path) {
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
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
    const std::string dirs[] = {program_dir(),
                                current_dir(),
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
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        !data_file_trusted(st.st_uid, st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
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
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
    fd_ = -1;
}

}  // namespace prt::plat
