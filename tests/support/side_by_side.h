// Cases of a table run side by side, each in a child process of its own: for cases that
// each wait out a long bound on state a process has only one of (the driver's shared
// block), so that their waits overlap instead of adding up.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace prt::test {

// Runs `run_case(i)` for i in [0, n), each in a forked child, and waits for them all. A
// child reports its failures on the output as they happen (with the SCOPED_TRACE it set)
// and exits with 1 when it had any; the case of a child that failed or died fails here,
// named by `name(i)`. Call it where this process runs no other thread: a forked child
// has only the thread that forked.
inline void run_side_by_side(size_t n, const std::function<void(size_t)>& run_case,
                             const std::function<std::string(size_t)>& name) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<pid_t> children;
    for (size_t i = 0; i < n; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            run_case(i);
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        children.push_back(pid);
    }
    for (size_t i = 0; i < n; ++i) {
        if (children[i] < 0) {
            ADD_FAILURE() << name(i) << ": no child process";
            continue;
        }
        int status = 0;
        ::waitpid(children[i], &status, 0);
        const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        EXPECT_TRUE(passed) << name(i) << " failed (its failures are above) or died, wait status "
                            << status;
    }
}

}  // namespace prt::test
