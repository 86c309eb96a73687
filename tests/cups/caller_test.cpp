// How the CUPS backend starts: what it keeps of its environment, the rights it gives up, and
// the job directory that goes when the backend goes, killed or not.
#include "cups/caller.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Declared here so the tests can walk the process environment directly and check that it has been
// left empty.
extern char** environ;

namespace prt::cups {
namespace {

namespace fs = std::filesystem;

// The test process's environment, put back after each test.
class EnvironmentTest : public ::testing::Test {
  protected:
    // Copies each NAME=value entry into a std::string, so the saved list outlives the clearenv and
    // setenv calls made by the tests.
    void SetUp() override {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) saved_.emplace_back(*e);
    }
    void TearDown() override {
        ::clearenv();
        for (const std::string& kv : saved_) {
            // Splits at the first '=', so "A=b=c" is restored as A with the value "b=c". An entry
            // with no '=' is skipped.
            const size_t eq = kv.find('=');
            if (eq != std::string::npos)
                ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
        }
    }
    std::vector<std::string> saved_;
};

TEST_F(EnvironmentTest, KeepsTheUriTheTemporaryDirectoryAndTheNamedVariablesAndClearsTheRest) {
    // tmpdir is what the test puts in TMPDIR. kept_tmpdir is what take_environment must report
    // back for it.
    struct Case {
        const char* tmpdir;  // null: not set
        const char* kept_tmpdir;
    };
    // Only an absolute TMPDIR survives. A relative, empty or unset one comes back as "".
    const Case cases[] = {
        {"/var/spool/cups/tmp", "/var/spool/cups/tmp"},
        {"spool/tmp", ""},  // relative: a directory of the caller's choosing
        {"", ""},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpdir != nullptr ? c.tmpdir : "(unset)");
        ::setenv("DEVICE_URI", "prtlink:/2", 1);
        if (c.tmpdir != nullptr) {
            ::setenv("TMPDIR", c.tmpdir, 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        ::setenv("PRT_STATE_DIR", "/tmp/elsewhere", 1);
        ::unsetenv("PRT_NAMESPACE");
        ::setenv("PRT_CONFIG_DIR", "/home/stranger/cfg", 1);
        ::setenv("PATH", "/home/stranger/bin", 1);
        ::setenv("LD_PRELOAD", "/home/stranger/x.so", 1);
        ::setenv("KVR8260_PROMPT", "/home/stranger/prompt", 1);

        // The named variables come back in kept in the order asked for. PRT_NAMESPACE is unset, so
        // kept[1] is "". Everything else, PATH and LD_PRELOAD included, must be gone from the
        // environment afterwards.
        const Inherited in = take_environment({"PRT_STATE_DIR", "PRT_NAMESPACE"});
        EXPECT_EQ(in.device_uri, "prtlink:/2");
        EXPECT_EQ(in.tmpdir, c.kept_tmpdir);
        ASSERT_EQ(in.kept.size(), 2u);
        EXPECT_EQ(in.kept[0], "/tmp/elsewhere");
        EXPECT_EQ(in.kept[1], "");
        // A null environ and one whose first entry is null both count as an empty environment.
        EXPECT_TRUE(environ == nullptr || *environ == nullptr) << "left: " << *environ;
    }
    // Afterwards the environment must hold exactly one entry, the fixed PATH.
    set_base_environment();
    ASSERT_NE(environ, nullptr);
    EXPECT_STREQ(environ[0], "PATH=/usr/bin:/bin");
    EXPECT_EQ(environ[1], nullptr);
}

// Runs `body` in a child process; the child's exit status, or -1 when it did not exit.
template <typename F>
int in_child(F body) {
    // Flushes stdio before fork so that buffered output is not written twice, once by each
    // process.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // _exit skips atexit handlers and the test framework's cleanup in the child. The status is cut
    // to 0..255, which the small codes used here fit.
    if (pid == 0) ::_exit(body());
    int status = 0;
    // Gives -1 when fork or waitpid fails, or when the child died by a signal instead of exiting.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Needs root plus the backend user and group. Builds a directory holding one file only root may
// read (0600) and one file owned by root that the backend group may read (0640).
class DropTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "giving up root needs root";
        if (::getpwnam(kBackendUser) == nullptr || ::getgrnam(kBackendGroup) == nullptr) {
            GTEST_SKIP() << "no user lp or no group dialout";
        }
        char templ[] = "/tmp/caller_test_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        ::chmod(dir_.c_str(), 0755);
        root_only_ = dir_ + "/root-only";
        group_only_ = dir_ + "/dialout-only";
        std::ofstream(root_only_) << "root's";
        std::ofstream(group_only_) << "the group's";
        ::chmod(root_only_.c_str(), 0600);
        ASSERT_EQ(::chown(group_only_.c_str(), 0, ::getgrnam(kBackendGroup)->gr_gid), 0);
        ::chmod(group_only_.c_str(), 0640);
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    std::string dir_, root_only_, group_only_;
};

TEST_F(DropTest, BecomesLpWithDialoutAloneForGood) {
    const uid_t lp = ::getpwnam(kBackendUser)->pw_uid;
    const gid_t lp_group = ::getpwnam(kBackendUser)->pw_gid;
    const gid_t dialout = ::getgrnam(kBackendGroup)->gr_gid;
    // Each check its own exit status, so that a failure names it.
    const int rc = in_child([&] {
        // Root's groups as a process started by root may have them.
        const gid_t before[] = {0, 4, dialout};
        // Starts with root's groups 0 and 4 alongside the backend group; after the drop only the
        // backend group may remain.
        if (::setgroups(3, before) != 0) return 10;
        std::string error;
        if (!drop_to_user(kBackendUser, kBackendGroup, &error)) return 11;
        uid_t r, e, s;
        gid_t rg, eg, sg;
        ::getresuid(&r, &e, &s);
        ::getresgid(&rg, &eg, &sg);
        // Checks the real, effective and saved ids all together, because a saved id of 0 would let
        // the process take root back.
        if (r != lp || e != lp || s != lp) return 12;
        if (rg != lp_group || eg != lp_group || sg != lp_group) return 13;
        gid_t groups[8];
        // getgroups must report exactly one supplementary group, and it must be the backend group.
        if (::getgroups(8, groups) != 1 || groups[0] != dialout) return 14;
        if (::setuid(0) == 0 || ::seteuid(0) == 0 || ::setgid(0) == 0) return 15;
        // Opening root's file must fail with EACCES in particular, so that a failure for some
        // other reason does not pass the test.
        if (::open(root_only_.c_str(), O_RDONLY) >= 0 || errno != EACCES) return 16;
        if (::open(group_only_.c_str(), O_RDONLY) < 0) return 17;
        return 0;
    });
    EXPECT_EQ(rc, 0)
        << "10 setup, 11 refused, 12 user ids, 13 group ids, 14 extra groups, 15 root back, "
           "16 root's file read, 17 the group's file not read";
}

// Each case runs in its own child, so a drop that wrongly succeeds cannot change the test process.
TEST_F(DropTest, AnUnknownUserOrGroupChangesNothing) {
    struct Case {
        const char* user;
        const char* group;
        const char* said;
    };
    const Case cases[] = {
        {"no-such-user-prtstack", kBackendGroup, "no user no-such-user-prtstack"},
        {kBackendUser, "no-such-group-prtstack", "no group no-such-group-prtstack"},
        {"root", kBackendGroup, "is root's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.group);
        const int rc = in_child([&] {
            std::string error;
            if (drop_to_user(c.user, c.group, &error)) return 1;
            if (error.find(c.said) == std::string::npos) return 2;
            // Both the real and the effective uid must still be 0 after the refusal.
            return ::getuid() == 0 && ::geteuid() == 0 ? 0 : 3;
        });
        EXPECT_EQ(rc, 0) << "1 accepted, 2 not said, 3 ids changed";
    }
}

TEST(RefusalOfCaller, OnlyRootRunsTheBackend) {
    if (::geteuid() == 0) {
        EXPECT_EQ(refusal_of_caller(), "");
        // The same process as another user: refused, and told so.
        const int rc = in_child([] {
            // setresuid sets all three uids to 65534 in the child only, so the test process stays
            // root.
            if (::setresuid(65534, 65534, 65534) != 0) return 10;
            const std::string why = refusal_of_caller();
            return why.find("runs only as root") != std::string::npos ? 0 : 1;
        });
        EXPECT_EQ(rc, 0);
    } else {
        EXPECT_NE(refusal_of_caller().find("runs only as root"), std::string::npos);
    }
}

// A child makes a job directory under `parent_` with remove_when_gone, lets `then` change
// what is there, and is killed; returns the directory's path once the child's remover has
// ended (the test process adopts it: a subreaper).
class RemoveWhenGoneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/caller_test_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        parent_ = templ;
        // As a subreaper, the test process adopts orphaned descendants. That is how it can wait
        // for the remover once the child that started it has been killed.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    }
    void TearDown() override { fs::remove_all(parent_); }

    // The child writes one byte on the pipe when setup is done and then pauses forever. If it
    // exits early, the parent's read sees end of file and the check fails.
    template <typename F>
    std::string killed_job(F then) {
        const std::string job = parent_ + "/prtlink-cups-test";
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            // Exit status 1 marks a failed mkdir or a remove_when_gone that reported failure.
            if (::mkdir(job.c_str(), 0700) != 0 || !remove_when_gone(job)) ::_exit(1);
            then(job);
            (void)!::write(ready[1], "x", 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the child did not set up";
        ::close(ready[0]);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // The remover, now ours: it ends once it has done its work.
        bool ended = false;
        for (int i = 0; i < 100 && !ended; ++i) {
            // The killed child has already been reaped, so any child that waitpid(-1) reaps now is
            // the adopted remover. This polls 100 times at 50 ms, about 5 s in all.
            ended = ::waitpid(-1, nullptr, WNOHANG) > 0;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(ended) << "the remover did not end within 5 s of the kill";
        return job;
    }
    std::string parent_;
};

TEST_F(RemoveWhenGoneTest, TheDirectoryGoesWithAKilledProcessAndNothingOutsideIt) {
    const std::string outside = parent_ + "/outside";
    fs::create_directories(outside + "/dir");
    std::ofstream(outside + "/file") << "kept";
    std::ofstream(outside + "/dir/file") << "kept";
    // The job directory gets a file, a subdirectory and symlinks to a file and a directory outside
    // it. Removing it must delete the links without touching their targets.
    const std::string job = killed_job([&](const std::string& dir) {
        std::ofstream(dir + "/registry.reg") << "x";
        ::mkdir((dir + "/run").c_str(), 0700);
        std::ofstream(dir + "/run/socket") << "x";
        if (::symlink((outside + "/file").c_str(), (dir + "/link-to-file").c_str()) != 0 ||
            ::symlink((outside + "/dir").c_str(), (dir + "/run/link-to-dir").c_str()) != 0) {
            ::_exit(2);
        }
    });
    // symlink_status does not follow links, so a dangling link left at the job path would still
    // count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(job)));
    EXPECT_TRUE(fs::exists(outside + "/file"));
    EXPECT_TRUE(fs::exists(outside + "/dir/file"));
}

TEST_F(RemoveWhenGoneTest, ADirectoryPutInItsPlaceStays) {
    // The original directory is renamed aside and a new one is made at the same path. The test
    // expects both to survive: the replacement at the job path and the renamed original.
    const std::string job = killed_job([&](const std::string& dir) {
        ::rename(dir.c_str(), (parent_ + "/moved").c_str());
        ::mkdir(dir.c_str(), 0700);
        std::ofstream(dir + "/other") << "x";
    });
    EXPECT_TRUE(fs::exists(job + "/other"));
    EXPECT_TRUE(fs::exists(parent_ + "/moved"));
}

}  // namespace
}  // namespace prt::cups
