// The shared library's life in an application: attached at load, detached at exit (the
// shared block stays for the next process, which takes it over), nothing leaked
// (LeakSanitizer in the sanitizer build).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/names.h"
#include "tests/support/driver_env.h"

namespace {

TEST(Load, TheLibraryAttachesAtLoadAndDetachesAtExitLeakingNothing) {
    prt::test::DriverEnv env;
    ::setenv("ASAN_OPTIONS", "detect_leaks=1", 1);
    const std::string cmd = std::string(PRTLOAD_PATH) + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    const int st = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    EXPECT_EQ(out.find("LeakSanitizer"), std::string::npos) << out;
    struct stat sb {};
    const std::string block = prt::plat::state_path("prtlink");
    EXPECT_EQ(::stat(block.c_str(), &sb), 0) << block << " is gone with its last user";
    // The next process takes it over.
    p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    out.clear();
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    const int again = ::pclose(p);
    ::unsetenv("ASAN_OPTIONS");
    EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << out;
    EXPECT_EQ(out.find("LeakSanitizer"), std::string::npos) << out;
}

// A program started with its standard streams closed: the files the driver opens at load
// must not take their numbers, or the program's own output would go into them.
TEST(Load, TheDriverKeepsOffClosedStandardStreams) {
    prt::test::DriverEnv env;
    const std::string report = env.dir() + "/fds";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(0);
        ::close(1);
        ::close(2);
        ::execl(PRTLOAD_PATH, PRTLOAD_PATH, report.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "closed\nclosed\nclosed\n");
}

}  // namespace
