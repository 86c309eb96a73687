// A program that runs with more rights than its caller (here: setgid) loads the libraries
// with the caller's environment. Nothing of it may choose the namespace, the directories or
// the data files; the same program without the setgid bit follows the environment, which
// shows that the variables given are the ones the code reads.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/environment/raised_program.h"

namespace {

using namespace envtest;

// The probe's "name=value" lines, run as kCaller in `cwd` with exactly `env`.
std::map<std::string, std::string> run_probe(const std::string& program, const std::string& cwd,
                                             const std::vector<std::string>& env) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kCaller) != 0 || ::setuid(kCaller) != 0) {
            ::_exit(126);
        }
        if (::chdir(cwd.c_str()) != 0) ::_exit(125);
        std::vector<char*> envp;
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe status " << status;
    std::map<std::string, std::string> values;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = text.substr(start, nl - start);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

void make_dir(const std::string& path, uid_t owner, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(SecureEnvironment, ARaisedProgramIgnoresTheCallersVariables) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a setgid program and run it as another user";
    char base[] = "/tmp/prt-secure-env-XXXXXX";
    ASSERT_NE(::mkdtemp(base), nullptr);
    const std::string dir = base;
    ASSERT_EQ(::chmod(base, 0755), 0);
    // Everything the caller points the variables at is the caller's own, and sound: only
    // where it came from makes it wrong for a raised program.
    make_dir(dir + "/cfg", kCaller, 0755);
    make_dir(dir + "/run", kCaller, 0700);
    make_dir(dir + "/state", kCaller, 0770);
    make_dir(dir + "/bin", kCaller, 0755);
    std::ofstream(dir + "/bin/PROBE.DCP") << "not a code page";
    ASSERT_EQ(::chown((dir + "/bin/PROBE.DCP").c_str(), kCaller, kCaller), 0);
    // The caller's working directory, with a data file of its own.
    make_dir(dir + "/work", kCaller, 0755);
    std::ofstream(dir + "/work/CWD.DCP") << "not a code page";
    ASSERT_EQ(::chown((dir + "/work/CWD.DCP").c_str(), kCaller, kCaller), 0);
    const std::vector<std::string> env = {"PRT_NAMESPACE=caller",
                                          "PRT_CONFIG_DIR=" + dir + "/cfg",
                                          "PRT_RUNTIME_DIR=" + dir + "/run",
                                          "XDG_RUNTIME_DIR=" + dir + "/run",
                                          "PRT_STATE_DIR=" + dir + "/state",
                                          "PATH=" + dir + "/bin"};

    struct Case {
        const char* what;
        bool setgid;
    } const cases[] = {{"plain program", false}, {"setgid program", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.setgid && kSanitizerBuild) GTEST_SKIP() << "a setgid program of a sanitizer build";
        const std::string program = dir + (c.setgid ? "/probe-sgid" : "/probe");
        std::filesystem::copy_file(ENVPROBE_PATH, program);
        ASSERT_EQ(::chown(program.c_str(), 0, c.setgid ? kRaisedGroup : 0), 0);
        ASSERT_EQ(::chmod(program.c_str(), c.setgid ? 02755 : 0755), 0);
        const auto v = run_probe(program, dir + "/work", env);
        ASSERT_EQ(v.size(), 6u);
        if (!c.setgid) {
            EXPECT_EQ(v.at("namespace"), "caller");
            EXPECT_EQ(v.at("config"), dir + "/cfg");
            EXPECT_EQ(v.at("runtime"), dir + "/run");
            EXPECT_EQ(v.at("state"), dir + "/state");
            EXPECT_EQ(v.at("datafile"), dir + "/bin/PROBE.DCP");
            EXPECT_EQ(v.at("cwdfile"), dir + "/work/CWD.DCP");
        } else {
            EXPECT_EQ(v.at("namespace"), "");
            EXPECT_EQ(v.at("config"), "/etc/prtlink");
            EXPECT_EQ(v.at("runtime").rfind(dir, 0), std::string::npos) << v.at("runtime");
            EXPECT_EQ(v.at("state").rfind(dir, 0), std::string::npos) << v.at("state");
            EXPECT_EQ(v.at("datafile"), "");
            EXPECT_EQ(v.at("cwdfile"), "");
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
