#include "prtlink/state/counters.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "platform/fd.h"
#include "platform/state_objects.h"
#include "platform/names.h"
#include "platform/state_objects.h"
#include "prtlink.h"

namespace prtlink {

namespace {

// The mapping of this process, and the descriptor whose shared lock tells others that the
// file is in use (so that nobody sets it up anew under a mapping).
PersistFile* g_file = nullptr;
int g_fd = -1;

bool sound(const PersistFile& f, const char* boot) {
    return f.magic == kCountersMagic && f.version == kCountersVersion &&
           f.size == sizeof(PersistFile) && std::strncmp(f.boot_id, boot, sizeof f.boot_id) == 0;
}

void add(uint64_t& field, uint64_t n = 1) { __atomic_fetch_add(&field, n, __ATOMIC_RELAXED); }
void put(int64_t& field, int64_t v) { __atomic_store_n(&field, v, __ATOMIC_RELAXED); }

bool slot_ok(int slot) { return g_file != nullptr && slot >= 0 && slot < 4; }

}  // namespace

const char* Completion_Class_Name(int cls) {
    static const char* const kNames[kClassCount] = {"ok", "device", "communication", "refused",
                                                    "internal"};
    return cls >= 0 && cls < kClassCount ? kNames[cls] : "internal";
}

int Completion_Class(uint16_t code) {
    switch (code) {
        case PRT_OK:
            return kClassOk;
        case PRT_DEVICE_ERROR:
        case PRT_DEVICE_EXCEPTION:
        case PRT_STATUS_AVAILABLE:
        case PRT_STATUS_TIMEOUT:
        case PRT_NO_POR_STATUS:
        case PRT_STATUS_PENDING:
        case PRT_POR_WITHOUT_STATUS:
            return kClassDevice;
        case PRT_COMM_ERROR:
        case PRT_CP_TRANSMIT_FAILED:
        case PRT_REMS_ATTR_FAILED:
            return kClassCommunication;
        case PRT_CP_NOT_SUPPORTED:
        case PRT_ALREADY_OPEN:
        case PRT_INVALID_PARAMETERS:
        case PRT_BUFFER_TOO_SMALL:
        case PRT_INVALID_HANDLE:
        case PRT_INVALID_COMPONENT:
        case PRT_UNSUPPORTED_COMPONENT:
        case PRT_ACCESS_DENIED:
        case PRT_INVALID_PRINTER_ID:
            return kClassRefused;
        default:
            return kClassInternal;
    }
}

void Counters_Boot_Id(char out[40]) {
    std::memset(out, 0, 40);
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t n = ::read(fd, out, 39);
    ::close(fd);
    for (ssize_t i = 0; i < n; ++i) {
        if (out[i] == '\n') out[i] = '\0';
    }
}

namespace {
constexpr uint32_t kCountersLockWaitMs = 2000;
}  // namespace

void Counters_Attach() {
    if (g_file != nullptr) return;
    // An object of the state directory like the shared block: 0660 in the printing group,
    // checked against planting, never on a standard stream's number.
    const int fd = prt::plat::open_state_object(kCountersName, prt::plat::Create::kIfMissing);
    if (fd < 0) return;
    char boot[40];
    Counters_Boot_Id(boot);
    // Alone with the file, it may be set up anew; while others use it, it is taken as is.
    const bool alone = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    // Setting the file up takes a moment; a holder that keeps it longer (stopped, or a user
    // of the group holding it on purpose) costs this process its counters, never its start.
    if (!alone && !prt::plat::flock_within(fd, LOCK_SH, kCountersLockWaitMs)) {
        ::close(fd);
        return;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && alone) {
        PersistFile head{};
        const bool fits = st.st_size == static_cast<off_t>(sizeof(PersistFile)) &&
                          ::pread(fd, &head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                          sound(head, boot);
        if (!fits) {
            PersistFile fresh{};
            fresh.magic = kCountersMagic;
            fresh.version = kCountersVersion;
            fresh.size = sizeof(PersistFile);
            std::memcpy(fresh.boot_id, boot, sizeof fresh.boot_id);
            ok = ::ftruncate(fd, 0) == 0 &&
                 ::pwrite(fd, &fresh, sizeof fresh, 0) == static_cast<ssize_t>(sizeof fresh);
        }
        ok = ok && ::flock(fd, LOCK_SH) == 0;  // from exclusive to shared
    } else if (ok) {
        ok = st.st_size == static_cast<off_t>(sizeof(PersistFile));
    }
    void* map = ok ? ::mmap(nullptr, sizeof(PersistFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                   : MAP_FAILED;
    if (map == MAP_FAILED) {
        ::close(fd);
        return;
    }
    auto* file = static_cast<PersistFile*>(map);
    if (!sound(*file, boot)) {  // another layout in use by others: count nothing
        ::munmap(map, sizeof(PersistFile));
        ::close(fd);
        return;
    }
    g_file = file;
    g_fd = fd;
}

void Counters_Detach() {
    if (g_file == nullptr) return;
    ::munmap(g_file, sizeof(PersistFile));
    ::close(g_fd);
    g_file = nullptr;
    g_fd = -1;
}

void Counters_Unit_Event(int slot, uint16_t unit, int which) {
    if (!slot_ok(slot) || (unit != 1 && unit != 2) || which < 0 || which > 3) return;
    add(g_file->slot[slot].unit[unit - 1][which]);
}

void Counters_Power_On(int slot) {
    if (!slot_ok(slot)) return;
    add(g_file->slot[slot].por_count);
    put(g_file->slot[slot].last_por_time, static_cast<int64_t>(std::time(nullptr)));
}

void Counters_Status(int slot, const uint16_t record[3]) {
    // An answer that reports nothing changes no condition.
    if (!slot_ok(slot) || (record[0] == 0 && record[1] == 0)) return;
    const uint64_t packed =
        uint64_t{record[0]} | (uint64_t{record[1]} << 16) | (uint64_t{record[2]} << 32);
    __atomic_store_n(&g_file->slot[slot].last_status, packed, __ATOMIC_RELAXED);
    put(g_file->slot[slot].last_status_time, static_cast<int64_t>(std::time(nullptr)));
}

void Counters_Completion(int slot, uint16_t code, bool print_write) {
    if (!slot_ok(slot)) return;
    add(g_file->slot[slot].completions[Completion_Class(code)]);
    if (print_write && code == PRT_OK) {
        put(g_file->slot[slot].last_print_time, static_cast<int64_t>(std::time(nullptr)));
    }
}

}  // namespace prtlink
