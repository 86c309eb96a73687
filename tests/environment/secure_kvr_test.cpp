// The document library in a program that runs with more rights than its caller (setgid):
// the monitor it starts from AutoExec gets none of the caller's environment (it would
// inherit the program's rights) and is not looked for along the caller's PATH, and the
// caller's KVR8260_PROMPT program is not run. The same program without the setgid bit
// follows the environment. Each case runs in a mount namespace of its own, where the
// machine's configuration directory /etc/prtlink (the only one a raised program reads) is
// the test's; the results come back from there through a pipe.
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/environment/raised_program.h"

namespace {

using namespace envtest;

struct Outcome {
    bool skipped = false;
    std::string monitor_env;  // what the started monitor had; "-" when none ran
    bool prompt_ran = false;
    std::string probe_output;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return "-";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

// In the namespace: the test's files under /run/t, /etc/prtlink the test's, /tmp empty.
// Runs the probe (setgid or not) as kCaller with a hostile environment.
[[noreturn]] void run_in_namespace(bool setgid, const std::string& auto_exec, int reply) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        ::_exit(kNoNamespace);
    }
    for (const char* d : {"/run/t", "/run/t/up", "/run/t/work", "/run/t/bin", "/run/t/out",
                          "/run/t/tmp"}) {
        ::mkdir(d, 0755);
    }
    // A build tree under /tmp (a clone there) stays at its path in the emptied /tmp: the probe
    // and the libraries it loads are in it.
    const std::string build = PRT_BUILD_DIR;
    const bool build_in_tmp = build.rfind("/tmp/", 0) == 0;
    if ((build_in_tmp && ::mount("/tmp", "/run/t/tmp", nullptr, MS_BIND, nullptr) != 0) ||
        ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        ::_exit(kNoNamespace);
    }
    if (build_in_tmp) {
        std::filesystem::create_directories(build);
        if (::mount(("/run/t/tmp" + build.substr(4)).c_str(), build.c_str(), nullptr, MS_BIND,
                    nullptr) != 0) {
            ::_exit(kNoNamespace);
        }
    }
    ::chmod("/run/t/out", 0777);
    if (::mount("overlay", "/etc", "overlay", 0,
                "lowerdir=/etc,upperdir=/run/t/up,workdir=/run/t/work") != 0) {
        ::_exit(kNoNamespace);
    }
    ::mkdir("/etc/prtlink", 0755);
    std::ofstream("/etc/prtlink/registry.reg")
        << "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\KVR8260\\Settings]\n"
           "\"AutoExec\"=\""
        << auto_exec
        << "\"\n"
           "\"Timeout\"=dword:00002710\n";
    // The monitor: records its environment and ends (which ends the wait for it).
    write_script("/run/t/bin/monitor", "env | sort > /run/t/out/monitor-env");
    write_script("/run/t/bin/kvrprompt", "touch /run/t/out/prompted; echo Yes");
    const std::string probe = "/run/t/probe";
    std::filesystem::copy_file(KVRPROBE_PATH, probe);
    if (::chown(probe.c_str(), 0, setgid ? kRaisedGroup : 0) != 0) ::_exit(1);
    ::chmod(probe.c_str(), setgid ? 02755 : 0755);

    int out[2];
    if (::pipe(out) != 0) ::_exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::setsid();  // no terminal to ask on
        if (::setgroups(0, nullptr) != 0 || ::setgid(kCaller) != 0 || ::setuid(kCaller) != 0) {
            ::_exit(126);
        }
        const char* env[] = {"PATH=/run/t/bin:/usr/bin:/bin", "PRT_CONFIG_DIR=/etc/prtlink",
                             "KVR8260_PROMPT=kvrprompt", "CALLER_MARK=planted", nullptr};
        char* argv[] = {const_cast<char*>(probe.c_str()), nullptr};
        ::execve(probe.c_str(), argv, const_cast<char**>(env));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string output;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        output.append(buf, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string text = read_file("/run/t/out/monitor-env") + '\0' +
                             (::access("/run/t/out/prompted", F_OK) == 0 ? "1" : "0") + '\0' +
                             output;
    (void)!::write(reply, text.data(), text.size());
    ::_exit(0);
}

Outcome run_case(bool setgid, const std::string& auto_exec) {
    int reply[2];
    if (::pipe(reply) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(reply[0]);
        run_in_namespace(setgid, auto_exec, reply[1]);
    }
    ::close(reply[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(reply[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(reply[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome o;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
        o.skipped = true;
        return o;
    }
    const size_t a = text.find('\0');
    const size_t b = a == std::string::npos ? a : text.find('\0', a + 1);
    if (b == std::string::npos) {
        ADD_FAILURE() << "no reply from the namespace (status " << status << ")";
        return o;
    }
    o.monitor_env = text.substr(0, a);
    o.prompt_ran = text.substr(a + 1, b - a - 1) == "1";
    o.probe_output = text.substr(b + 1);
    return o;
}

TEST(SecureDocumentLibrary, ARaisedProgramGivesTheMonitorAndThePromptNothingOfTheCaller) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a mount namespace and another user";
    struct Case {
        const char* what;
        bool setgid;
        const char* auto_exec;
        bool monitor_runs;
    } const cases[] = {
        {"plain program, monitor by path", false, "/run/t/bin/monitor", true},
        {"plain program, monitor along PATH", false, "monitor", true},
        {"setgid program, monitor by path", true, "/run/t/bin/monitor", true},
        {"setgid program, monitor along the caller's PATH", true, "monitor", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.setgid && kSanitizerBuild) GTEST_SKIP() << "a setgid program of a sanitizer build";
        const Outcome o = run_case(c.setgid, c.auto_exec);
        if (o.skipped) GTEST_SKIP() << "no mount namespace or overlay to be had here";
        EXPECT_EQ(o.monitor_env != "-", c.monitor_runs) << o.monitor_env;
        const bool marked = o.monitor_env.find("CALLER_MARK=planted") != std::string::npos;
        if (c.monitor_runs) {
            EXPECT_EQ(marked, !c.setgid) << o.monitor_env;
        }
        EXPECT_EQ(o.prompt_ran, !c.setgid) << o.probe_output;
        EXPECT_NE(o.probe_output.find("answer="), std::string::npos) << o.probe_output;
    }
}

}  // namespace
