// The machine's state directory (/run/prtlink) missing, as after a boot without
// systemd-tmpfiles: a clerk's process is refused with how to make it, never moved into a
// state of its own; root makes it as the package would. Only a directory that the caller
// named in PRT_STATE_DIR falls back to the caller's runtime directory. Each case runs in a
// mount namespace of its own with an empty /run, so that the machine's /run is untouched.
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/names.h"
#include "platform/state_objects.h"
#include "tests/environment/raised_program.h"

namespace {

constexpr uid_t kClerk = 65534;
using envtest::kNoNamespace;

struct StateOutcome {
    bool skipped = false;
    bool found = false;
    bool shared = false;
    std::string path;
    std::string refusal;
    mode_t made_mode = 0;  // the mode of /run/prtlink afterwards, 0 when it is not there
};

// Runs state_dir in a child with an empty /run, as `uid` (in group dialout for the clerk).
StateOutcome run_case(uid_t uid, const char* chosen, const std::string& runtime) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
            ::_exit(kNoNamespace);
        }
        if (uid != 0) {
            const group* dialout = ::getgrnam("dialout");
            const gid_t groups[] = {dialout != nullptr ? dialout->gr_gid : 20};
            if (::setgroups(1, groups) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
                ::_exit(126);
            }
        }
        if (chosen != nullptr) {
            ::setenv("PRT_STATE_DIR", chosen, 1);
        } else {
            ::unsetenv("PRT_STATE_DIR");
        }
        ::setenv("PRT_RUNTIME_DIR", runtime.c_str(), 1);
        prt::plat::StateDir dir;
        const bool found = prt::plat::state_dir(&dir, true);
        struct stat st {};
        const mode_t made = ::lstat("/run/prtlink", &st) == 0 ? st.st_mode : 0;
        const std::string text = std::string(found ? "1" : "0") + (dir.shared ? "1" : "0") +
                                 std::to_string(made) + "\n" + dir.path + "\n" +
                                 prt::plat::last_refusal().message();
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[1024];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    StateOutcome o;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
        o.skipped = true;
        return o;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const size_t nl1 = text.find('\n');
    const size_t nl2 = nl1 == std::string::npos ? nl1 : text.find('\n', nl1 + 1);
    if (nl2 == std::string::npos || nl1 < 3) {
        ADD_FAILURE() << "reply: " << text;
        return o;
    }
    o.found = text[0] == '1';
    o.shared = text[1] == '1';
    o.made_mode = static_cast<mode_t>(std::stoul(text.substr(2, nl1 - 2)));
    o.path = text.substr(nl1 + 1, nl2 - nl1 - 1);
    o.refusal = text.substr(nl2 + 1);
    return o;
}

TEST(StateDirectory, AMissingMachineDirectoryIsRefusedAndOnlyAChosenOneFallsBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a mount namespace and another user";
    char base[] = "/tmp/prt-statedir-missing-XXXXXX";
    ASSERT_NE(::mkdtemp(base), nullptr);
    ASSERT_EQ(::chmod(base, 0755), 0);
    const std::string runtime = std::string(base) + "/run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);

    struct Case {
        const char* what;
        uid_t uid;
        const char* chosen;  // PRT_STATE_DIR, null: unset
        bool found;
        bool shared;
        const char* path;  // null: the runtime directory
    } const cases[] = {
        {"clerk, the machine's directory", kClerk, nullptr, false, false, ""},
        {"clerk, a directory of their choosing", kClerk, "/run/prtlink-chosen", true, false,
         nullptr},
        {"root, the machine's directory", 0, nullptr, true, true, "/run/prtlink"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chown(runtime.c_str(), c.uid, c.uid), 0);
        const StateOutcome o = run_case(c.uid, c.chosen, runtime);
        if (o.skipped) GTEST_SKIP() << "no mount namespace to be had here";
        EXPECT_EQ(o.found, c.found) << o.path << " / " << o.refusal;
        EXPECT_EQ(o.shared, c.shared);
        EXPECT_EQ(o.path, c.path != nullptr ? std::string(c.path) : runtime);
        if (c.uid != 0) {
            EXPECT_EQ(o.made_mode, 0u) << "a clerk made /run/prtlink";
        }
        if (!c.found) {
            EXPECT_NE(o.refusal.find("/run/prtlink does not exist"), std::string::npos)
                << o.refusal;
            EXPECT_NE(o.refusal.find("install -d -m 2770 -o root -g dialout /run/prtlink"),
                      std::string::npos)
                << o.refusal;
        }
        if (c.uid == 0 && c.chosen == nullptr) {
            EXPECT_EQ(o.made_mode & 07777, 02770u);
        }
    }
    std::filesystem::remove_all(base);
}

}  // namespace
