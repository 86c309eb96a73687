// A read-only view of what the driver keeps machine-wide: its shared block (who has which
// printer open, the last status and identification it saw) and the counters file. Each is
// taken only when its magic, version and size are the ones this library was built with;
// nothing is changed, and no printer is opened.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/names.h"
#include "platform/state_objects.h"
#include "platform/sync.h"
#include "prtlink/link/status_record.h"
#include "prtlink/state/counters.h"
#include "prtlink/state/shared.h"
#include "prtsvc.h"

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

void slot_view(const prtlink::SharedData& d, int slot, prtsvc_printer_state* out) {
    const prtlink::SlotShared& s = d.slot[slot];
    prtsvc_printer_state& v = *out;
    v = prtsvc_printer_state{};
    const uint32_t self = static_cast<uint32_t>(::getpid());
    const int n = s.open_count < prtlink::kOpenEntries ? s.open_count : prtlink::kOpenEntries;
    for (int i = 0; i < n && !v.other_user; ++i) {
        const prtlink::OpenEntry& e = s.open_table[i];
        if (e.pid != self && alive(e.pid, e.start)) {
            v.other_user = 1;
            v.user_pid = e.pid;
        }
    }
    if (!v.other_user && s.slot_state == prtlink::kSlotInTrans && s.owner_pid != self &&
        alive(s.owner_pid, s.owner_start)) {
        v.other_user = 1;
        v.user_pid = s.owner_pid;
    }
    v.model = s.prt_model;
    v.level = s.unit_level[0];
    std::memcpy(v.status, s.status_record, sizeof v.status);
    v.por_count = s.prt_por_count;
}

}  // namespace

extern "C" {

int prtsvc_read_printer_state(uint32_t printer, prtsvc_printer_state* out) {
    if (out == nullptr || printer < 1 || printer > 4) return -1;
    *out = prtsvc_printer_state{};
    try {
        const auto shared = read_shared_block();
        if (!shared) return 0;
        slot_view(*shared, static_cast<int>(printer - 1), out);
        return 1;
    } catch (...) {
        return -1;
    }
}

int prtsvc_read_printer_counters(uint32_t printer, prtsvc_printer_counters* out) {
    static_assert(PRTSVC_COMPLETION_CLASSES == prtlink::kClassCount);
    if (out == nullptr || printer < 1 || printer > 4) return -1;
    *out = prtsvc_printer_counters{};
    try {
        const auto file = read_counters_file();
        if (!file) return 0;
        const prtlink::PersistSlot& c = file->slot[printer - 1];
        std::memcpy(out->unit, c.unit, sizeof out->unit);
        out->por_count = c.por_count;
        out->last_por_time = c.last_por_time;
        std::memcpy(out->completions, c.completions, sizeof out->completions);
        out->last_print_time = c.last_print_time;
        out->last_status = c.last_status;
        out->last_status_time = c.last_status_time;
        return 1;
    } catch (...) {
        return -1;
    }
}

int prtsvc_status_record(int unit, uint8_t model, const uint8_t* bytes, uint16_t record[3]) {
    if (bytes == nullptr || record == nullptr) return -1;
    if (unit == 1) {
        prtlink::Build_Print_Record(bytes, model, record);
    } else if (unit == 2) {
        prtlink::Build_Rems_Record(bytes, record);
    } else {
        return -1;
    }
    return 0;
}

const char* prtsvc_completion_class_name(int k) {
    return k >= 0 && k < prtlink::kClassCount ? prtlink::Completion_Class_Name(k) : nullptr;
}

}  // extern "C"
