// What a thread of this process is doing, as the kernel shows it: for tests that act once
// another thread has reached its wait, instead of after a fixed time.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace prt::test {

// True when thread `tid` of this process sleeps in poll(), where a port call or the
// document library's reply wait waits. Where the kernel does not show the system call, any
// sleep counts.
inline bool waiting_in_poll(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    long nr = -1;
    if (std::ifstream(task + "/syscall") >> nr) {
#ifdef SYS_poll
        if (nr == SYS_poll) return true;
#endif
        return nr == SYS_ppoll;
    }
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && line.compare(paren, 3, ") S") == 0;
}

}  // namespace prt::test
