#include "platform/shared_block.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/names.h"
#include "platform/state_objects.h"

namespace prt::plat {
namespace {

// Attach and detach take the block's init lock for a moment only: a holder that keeps it
// longer is stopped or stuck, and a process loading the driver is not held up for good.
constexpr uint32_t kInitLockWaitMs = 10000;

bool flock_retry(int fd, int op) {
    while (::flock(fd, op) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

void* map_fd(int fd, size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

std::string path_of(const std::string& n) {
    const std::string p = state_path(n);
    return p.empty() ? object_name(n) : p;
}

// Notes a failed system call on object `n` unless a refusal was noted since `before`.
void note_failure(uint32_t before, const std::string& n, const char* what) {
    if (refusal_count() == before) {
        note_refusal(Fault::kSystem, path_of(n), std::string(what) + ": " + std::strerror(errno));
    }
}

// The block left by processes that have all gone, when it is of this layout, passes the
// state directory's checks and `keep` accepts it; null otherwise.
void* take_over(const std::string& name, uint32_t magic, uint32_t version, size_t size,
                bool (*keep)(void* block)) {
    int fd = -1;
    {
        const QuietRefusals quiet;  // a refused block is made afresh
        fd = open_state_object(name, Create::kNo);
    }
    if (fd < 0) return nullptr;
    struct stat st {};
    void* data = nullptr;
    if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) == size) data = map_fd(fd, size);
    ::close(fd);
    if (data == nullptr) return nullptr;
    const auto* h = static_cast<const SharedHeader*>(data);
    if (h->magic == magic && h->version == version && h->size == size && keep(data)) return data;
    ::munmap(data, size);
    return nullptr;
}

}  // namespace

// Lifetime: every attached process holds a shared lock on "<name>.live" for as long as it
// is attached; the kernel drops it when the process dies, however it dies. Attach and
// detach run under an exclusive lock on "<name>.init". Whoever can take "<name>.live"
// exclusively is alone, so it creates the block afresh (attach) or removes it (detach).
// The block and both locks live in the state directory, which every user allowed to print
// shares: a process of one user sees the others' locks, and never takes their block for
// a dead one. A block with a `keep` hook stays after the last detach; the next process that
// is alone with it takes it over or, where `keep` declines it, makes it afresh.
bool SharedBlock::attach(const std::string& name, uint32_t magic, uint32_t version, size_t size,
                         void (*init)(void* block), bool (*keep)(void* block),
                         std::string* error) {
    detach();
    const uint32_t before = refusal_count();
    const int init_fd = open_state_object(name + ".init", Create::kIfMissing);
    if (init_fd < 0 || !flock_within(init_fd, LOCK_EX, kInitLockWaitMs)) {
        if (init_fd < 0) {
            note_failure(before, name + ".init", "cannot be opened");
        } else {
            note_refusal(Fault::kHeld, path_of(name + ".init"),
                         "is held by another process for more than 10 s (stopped while it "
                         "loaded or unloaded the driver?)");
            ::close(init_fd);
        }
        if (error) *error = last_refusal().message();
        return false;
    }
    int live_fd = open_state_object(name + ".live", Create::kIfMissing);
    void* data = nullptr;
    bool created = false;
    bool kept = false;
    if (live_fd < 0) {
        note_failure(before, name + ".live", "cannot be opened");
    } else if (::flock(live_fd, LOCK_EX | LOCK_NB) == 0) {
        // Nobody else is attached: what the processes before left is judged, not trusted.
        if (keep != nullptr) {
            data = take_over(name, magic, version, size, keep);
            kept = data != nullptr;
        }
        if (!kept) {
            // Otherwise whatever is left over belongs to dead processes: made afresh.
            const int fd = open_state_object(name, Create::kAfresh);
            if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
                (data = map_fd(fd, size)) == nullptr) {
                note_failure(before, name, "cannot be made");
                ::unlink(path_of(name).c_str());
            } else {
                auto* h = static_cast<SharedHeader*>(data);
                h->magic = magic;
                h->version = version;
                h->size = static_cast<uint32_t>(size);
                if (init != nullptr) init(data);
                created = true;
            }
            if (fd >= 0) ::close(fd);
        }
    } else {
        const int fd = open_state_object(name, Create::kNo);
        struct stat st {};
        if (fd < 0 && errno == ENOENT) {
            note_refusal(Fault::kSystem, path_of(name),
                         "is missing while other processes have the driver loaded (removed "
                         "by hand?); it is made again once they have all ended");
        } else if (fd < 0 || ::fstat(fd, &st) != 0) {
            note_failure(before, name, "cannot be opened");
        } else if (static_cast<size_t>(st.st_size) != size) {
            note_refusal(Fault::kOtherLayout, path_of(name),
                         "is " + std::to_string(st.st_size) + " bytes, not " +
                             std::to_string(size) +
                             ": the shared state of another build of the driver is in use");
        } else if ((data = map_fd(fd, size)) == nullptr) {
            note_failure(before, name, "cannot be mapped");
        } else {
            const auto* h = static_cast<const SharedHeader*>(data);
            if (h->magic != magic || h->version != version || h->size != size) {
                note_refusal(Fault::kOtherLayout, path_of(name),
                             "holds the shared state of another build of the driver (magic, "
                             "version or size differ)");
                ::munmap(data, size);
                data = nullptr;
            }
        }
        if (fd >= 0) ::close(fd);
    }
    if (data != nullptr && !flock_retry(live_fd, LOCK_SH)) {
        note_failure(before, name + ".live", "cannot be locked");
        ::munmap(data, size);
        data = nullptr;
    }
    if (data == nullptr && live_fd >= 0) {
        ::close(live_fd);
        live_fd = -1;
    }
    ::flock(init_fd, LOCK_UN);
    ::close(init_fd);
    if (data == nullptr) {
        if (error) *error = last_refusal().message();
        return false;
    }
    name_ = name;
    data_ = data;
    size_ = size;
    live_fd_ = live_fd;
    created_ = created;
    kept_ = kept;
    persistent_ = keep != nullptr;
    return true;
}

void SharedBlock::detach() {
    if (data_ == nullptr) return;
    if (persistent_) {
        // The block stays for the next process; the kernel drops our shared lock.
        ::munmap(data_, size_);
        data_ = nullptr;
        ::close(live_fd_);
        live_fd_ = -1;
        return;
    }
    // A state directory removed meanwhile (by a test that is done with it) is not made
    // again just to find it empty.
    StateDir dir;
    const int init_fd =
        state_dir(&dir, false) ? open_state_object(name_ + ".init", Create::kIfMissing) : -1;
    const bool init_locked = init_fd >= 0 && flock_within(init_fd, LOCK_EX, kInitLockWaitMs);
    ::munmap(data_, size_);
    data_ = nullptr;
    // Converting our shared lock to exclusive succeeds only when we are the last one.
    if (init_locked && ::flock(live_fd_, LOCK_EX | LOCK_NB) == 0) {
        const std::string path = state_path(name_);
        if (!path.empty()) ::unlink(path.c_str());
    }
    ::close(live_fd_);
    live_fd_ = -1;
    if (init_fd >= 0) {
        if (init_locked) ::flock(init_fd, LOCK_UN);
        ::close(init_fd);
    }
}

void SharedBlock::prepare_fork() {
    if (data_ == nullptr) return;
    const int fd = open_state_object(name_ + ".live", Create::kIfMissing);
    if (fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    fork_fd_ = fd;
}

void SharedBlock::after_fork_parent() {
    if (fork_fd_ >= 0) ::close(fork_fd_);  // the child's copy keeps its lock
    fork_fd_ = -1;
}

void SharedBlock::after_fork_child() {
    if (fork_fd_ < 0) return;
    ::close(live_fd_);  // the parent's lock stays: it holds the same open file
    live_fd_ = fork_fd_;
    fork_fd_ = -1;
}

int section_create(std::string_view n, size_t size, std::string* replaced) {
    if (replaced != nullptr) replaced->clear();
    const uint32_t before = refusal_count();
    int fd = open_state_object(n, Create::kIfMissing);
    if (fd < 0 && refusal_count() != before) {
        const Refusal r = last_refusal();
        // A refused directory cannot be helped here; a refused section is replaced.
        StateDir dir;
        if (!state_dir(&dir) || r.object == dir.path) return -1;
        fd = open_state_object(n, Create::kAfresh);
        if (fd >= 0 && replaced != nullptr) *replaced = r.message();
    }
    if (fd < 0) return -1;
    // Cleared in place under the writers' lock, so that no record lands half in the old
    // log; a section of another size is cut or grown to the size.
    const std::vector<uint8_t> zeros(size, 0);
    const bool locked = section_lock(fd, 2000);
    const bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
                    section_write(fd, zeros.data(), size, 0);
    if (locked) section_unlock(fd);
    if (!ok) {
        note_refusal(Fault::kSystem, path_of(std::string(n)),
                     std::string("cannot be written: ") + std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

int section_open(std::string_view n) { return open_state_object(n, Create::kNo); }

size_t section_size(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
}

bool section_read(int fd, void* buf, size_t len, size_t at) {
    size_t got = 0;
    while (got < len) {
        const ssize_t n = ::pread(fd, static_cast<uint8_t*>(buf) + got, len - got,
                                  static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool section_write(int fd, const void* buf, size_t len, size_t at) {
    size_t put = 0;
    while (put < len) {
        const ssize_t n = ::pwrite(fd, static_cast<const uint8_t*>(buf) + put, len - put,
                                   static_cast<off_t>(at + put));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        put += static_cast<size_t>(n);
    }
    return true;
}

bool section_lock(int fd, uint32_t ms) { return flock_within(fd, LOCK_EX, ms); }

void section_unlock(int fd) { ::flock(fd, LOCK_UN); }

bool section_is(int fd, std::string_view n) {
    const std::string path = state_path(n);
    struct stat ours {}, now {};
    return !path.empty() && ::fstat(fd, &ours) == 0 && ::lstat(path.c_str(), &now) == 0 &&
           ours.st_ino == now.st_ino && ours.st_dev == now.st_dev;
}

void section_close(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace prt::plat
