// Starting the kvrmon program in a test: with its output in a file, the library's readiness
// pipe as its descriptor 3, and a guard that kills it when a failed assertion left it running.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

// A started kvrmon with standard output and error in files; `ready_write` (if any) becomes
// its descriptor 3 and KVR8260_READY_FD.
pid_t spawn(const std::vector<std::string>& args, const std::string& out, int ready_write) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "KVR8260_READY_FD=", 17) != 0) envp.push_back(*e);
    }
    char ready_var[] = "KVR8260_READY_FD=3";
    if (ready_write >= 0) envp.push_back(ready_var);
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (ready_write == 3) ::fcntl(3, F_SETFD, 0);
        if (ready_write >= 0 && ready_write != 3) ::dup2(ready_write, 3);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(o, 1);
        ::dup2(o, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Starts kvrmon with a readiness pipe; the byte it wrote (-1 at the end of the pipe).
pid_t start_kvrmon(const std::vector<std::string>& extra, const std::string& out, int& ready) {
    std::vector<std::string> args = {KVRMON_PATH};
    args.insert(args.end(), extra.begin(), extra.end());
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const pid_t pid = spawn(args, out, p[1]);
    ::close(p[1]);
    char b = 0;
    ready = ::read(p[0], &b, 1) == 1 ? b : -1;
    ::close(p[0]);
    return pid;
}

// Kills a process the test started when a failed assertion left it running.
struct KillOnExit {
    pid_t pid;
    bool reap;
    ~KillOnExit() {
        if (pid <= 0 || ::kill(pid, SIGKILL) != 0) return;
        int status = 0;
        if (reap) ::waitpid(pid, &status, 0);
    }
};

int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

}  // namespace
