// The calling thread's nice value, and what the thread may do with it. On Linux
// PRIO_PROCESS with a thread id addresses that one thread.
#pragma once

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace prt::test {

inline int nice_of(pid_t tid) {
    return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}
inline int my_nice() {
    return nice_of(gettid());
}
inline bool set_my_nice(int v) {
    return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), v) == 0;
}

// Whether the calling thread may go to -20: tried, and undone.
inline bool may_go_to_minus_20() {
    const int before = my_nice();
    if (!set_my_nice(-20)) return false;
    set_my_nice(before);
    return true;
}

// Drops CAP_SYS_NICE from the calling thread's effective set (capabilities are per thread),
// so that, with the process's RLIMIT_NICE at its usual 0, it may no longer lower its nice
// value. Returns false when the capability could not be read or set.
inline bool drop_sys_nice() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace prt::test
