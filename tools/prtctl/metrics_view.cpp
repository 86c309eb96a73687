#include "tools/prtctl/metrics_view.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/names.h"
#include "platform/state_objects.h"
#include "platform/sync.h"

namespace prt::ctl {

namespace {

// How long the counters file may be held while it is set up (a moment, normally).
constexpr uint32_t kCountersWaitMs = 200;

// Maps `fd` read-only when it holds exactly `size` bytes and copies them out.
template <typename T>
std::optional<T> copy_of(int fd) {
    struct stat st {};
    if (fd < 0) return std::nullopt;
    std::optional<T> out;
    if (::fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(sizeof(T))) {
        void* map = ::mmap(nullptr, sizeof(T), PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            out.emplace();
            std::memcpy(static_cast<void*>(&*out), map, sizeof(T));
            ::munmap(map, sizeof(T));
        }
    }
    ::close(fd);
    return out;
}

bool alive(uint32_t pid, uint64_t start) {
    return pid != 0 && prt::plat::process_start_time(pid) == start;
}

}  // namespace

std::optional<prtlink::SharedData> read_shared_block() {
    const std::string path = prt::plat::state_path("prtlink");
    const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    auto d = copy_of<prtlink::SharedData>(fd);
    if (d && (d->header.magic != prtlink::kSharedMagic ||
              d->header.version != prtlink::kSharedVersion ||
              d->header.size != sizeof(prtlink::SharedData)))
        return std::nullopt;
    return d;
}

std::optional<prtlink::PersistFile> read_counters_file() {
    const std::string path = prt::plat::state_path(prtlink::kCountersName);
    const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // A process that sets the file up holds it exclusively until it is whole; one stopped
    // meanwhile would hold it for good, and the metrics go without the counters then.
    if (fd >= 0 && !prt::plat::flock_within(fd, LOCK_SH, kCountersWaitMs)) {
        ::close(fd);
        return std::nullopt;
    }
    auto f = copy_of<prtlink::PersistFile>(fd);
    char boot[40];
    prtlink::Counters_Boot_Id(boot);
    if (f && (f->magic != prtlink::kCountersMagic || f->version != prtlink::kCountersVersion ||
              f->size != sizeof(prtlink::PersistFile) ||
              std::strncmp(f->boot_id, boot, sizeof boot) != 0))
        return std::nullopt;
    return f;
}

SlotView slot_view(const prtlink::SharedData& d, int slot) {
    const prtlink::SlotShared& s = d.slot[slot];
    SlotView v;
    const uint32_t self = static_cast<uint32_t>(::getpid());
    const int n = s.open_count < prtlink::kOpenEntries ? s.open_count : prtlink::kOpenEntries;
    for (int i = 0; i < n && !v.other_user; ++i) {
        const prtlink::OpenEntry& e = s.open_table[i];
        if (e.pid != self && alive(e.pid, e.start)) {
            v.other_user = true;
            v.user_pid = e.pid;
        }
    }
    if (!v.other_user && s.slot_state == prtlink::kSlotInTrans && s.owner_pid != self &&
        alive(s.owner_pid, s.owner_start)) {
        v.other_user = true;
        v.user_pid = s.owner_pid;
    }
    v.model = s.prt_model;
    v.level = s.unit_level[0];
    std::memcpy(v.status, s.status_record, sizeof v.status);
    v.por_count = s.prt_por_count;
    return v;
}

}  // namespace prt::ctl
