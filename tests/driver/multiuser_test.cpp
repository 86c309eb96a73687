// Several users on one workstation: a clerk (here uid 65534, in the printing group of the
// test's own) and an administrator (root) share one driver state through the state
// directory, before and after either is killed; and whatever someone could have planted in
// the state directory is refused with a message naming the object and its fault, a trace
// record where the trace section is sound, and never a hang or a split state. The tests
// run as root and give the other users' processes their ids.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "platform/names.h"
#include "platform/state_objects.h"
#include "prtlink.h"
#include "tests/support/driver_env.h"

namespace {

using prt::test::DriverChild;
using prt::test::DriverEnv;
using prt::test::reply_code;
using prt::test::reply_handle;

// The printing group of the tests (no group of the system needs to exist for it).
constexpr gid_t kPrintGroup = 4711;
constexpr uid_t kClerk = 65534;
constexpr uid_t kOther = 65533;

class MultiUserTest : public ::testing::Test {
  public:  // the planting steps of the table reach into the fixture
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run processes of other users";
        // The other users reach the configuration and the state directory.
        ASSERT_EQ(::chmod(env_.dir().c_str(), 0755), 0);
        ASSERT_TRUE(emu_.start("127.0.0.1", 0)) << emu_.error();
        env_.configure_printer(1, emu_.url(), 2);
        use_state_dir("state");
    }

    // A fresh state directory as the package makes it: root, the printing group, 2770.
    void use_state_dir(const std::string& name) {
        state_ = env_.dir() + "/" + name;
        ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
        ASSERT_EQ(::chown(state_.c_str(), 0, kPrintGroup), 0);
        ASSERT_EQ(::chmod(state_.c_str(), 02770), 0);
        ::setenv("PRT_STATE_DIR", state_.c_str(), 1);
        env_.create_trace(1);
    }

    // A user's own runtime directory (the monitor's; the driver needs it only as a fallback).
    std::string runtime_of(uid_t uid) {
        const std::string dir = env_.dir() + "/run-" + std::to_string(uid);
        ::mkdir(dir.c_str(), 0700);
        EXPECT_EQ(::chown(dir.c_str(), uid, uid), 0);
        return dir;
    }

    DriverChild::User user(uid_t uid, bool in_group) {
        DriverChild::User u;
        u.uid = uid;
        u.gid = uid;
        if (in_group) u.groups = {kPrintGroup};
        u.env = {"PRT_RUNTIME_DIR=" + runtime_of(uid)};
        return u;
    }

    std::string object(const std::string& n) const {
        return state_ + "/" + prt::plat::object_name(n);
    }

    DriverEnv env_;
    prt::emu::Emulator emu_{prt::emu::Config{}};
    std::string state_;
};

// Begin, write, end and close through one child's handle.
void print_and_close(DriverChild& child, const std::string& handle) {
    const int begun = reply_code(child.call("begin " + handle + " 0"));
    EXPECT_TRUE(begun == 0 || begun == PRT_POR_WITHOUT_STATUS) << begun;
    EXPECT_EQ(reply_code(child.call("write " + handle + " 40")), 0);
    EXPECT_EQ(reply_code(child.call("end " + handle)), 0);
    EXPECT_EQ(reply_code(child.call("close " + handle)), 0);
}

struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

TEST_F(MultiUserTest, TwoUsersShareOnePrinterBeforeAndAfterAKill) {
    const DriverChild::User clerk_user = user(kClerk, true);
    auto clerk = std::make_unique<DriverChild>("", &clerk_user);
    const std::string c1 = clerk->call("open 1 0");
    ASSERT_EQ(reply_code(c1), 0) << c1 << ": " << clerk->call("why");
    const struct stat block = stat_of(object("prtlink"));
    EXPECT_EQ(block.st_gid, kPrintGroup);
    EXPECT_EQ(block.st_mode & 07777, 0660u);

    // The administrator's process meets the same state: the printer is busy for it, and the
    // clerk's block is the one it uses, not one made anew beside it.
    auto admin = std::make_unique<DriverChild>();
    EXPECT_EQ(reply_code(admin->call("open 1 0")), PRT_ALREADY_OPEN);
    EXPECT_EQ(stat_of(object("prtlink")).st_ino, block.st_ino);
    print_and_close(*clerk, reply_handle(c1));
    const std::string a1 = admin->call("open 1 0");
    ASSERT_EQ(reply_code(a1), 0) << a1 << ": " << admin->call("why");
    print_and_close(*admin, reply_handle(a1));
    for (const char* n : {"prtlink.init", "prtlink.live", "WPRAM1"}) {
        const struct stat st = stat_of(object(n));
        EXPECT_EQ(st.st_gid, kPrintGroup) << n;
        EXPECT_EQ(st.st_mode & 07777, 0660u) << n;
    }

    // The clerk is killed inside a transaction: root opens and prints.
    const std::string c2 = clerk->call("open 1 0");
    ASSERT_EQ(reply_code(c2), 0) << c2;
    ASSERT_EQ(reply_code(clerk->call("begin " + reply_handle(c2) + " 0")), 0);
    clerk->kill_hard();
    const std::string a2 = admin->call("open 1 2000");
    ASSERT_EQ(reply_code(a2), 0) << a2;
    print_and_close(*admin, reply_handle(a2));

    // Root is killed inside a transaction: a new process of the clerk opens and prints,
    // though the block that root's process was the last to use is root's.
    const std::string a3 = admin->call("open 1 0");
    ASSERT_EQ(reply_code(a3), 0) << a3;
    ASSERT_EQ(reply_code(admin->call("begin " + reply_handle(a3) + " 0")), 0);
    admin->kill_hard();
    DriverChild clerk2("", &clerk_user);
    const std::string c3 = clerk2.call("open 1 2000");
    ASSERT_EQ(reply_code(c3), 0) << c3 << ": " << clerk2.call("why");
    print_and_close(clerk2, reply_handle(c3));
}

// Each thing that someone could have put into the state directory, and who meets it.
TEST_F(MultiUserTest, PlantedObjectsAreRefused) {
    enum Who { kRoot, kMember, kOutsider };
    struct Case {
        const char* what;
        std::function<void(MultiUserTest&)> plant;
        Who who;
        bool in_use;         // a root process has the driver loaded before the plant
        int code;            // of "open 1 0"
        const char* object;  // the object the message names ("" for the directory)
        const char* fault;   // words of the message; "" when nothing is refused
        int trace_fault;     // "State refused" value in the printer's log; -1 for none
    };
    auto path = [](MultiUserTest& t, const char* n) { return t.object(n); };
    auto make = [](const std::string& p, mode_t mode, uid_t uid, gid_t gid) {
        std::ofstream(p) << "";
        ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    };
    const std::string target = env_.dir() + "/target";
    const Case cases[] = {
        {"the state directory is a symbolic link",
         [](MultiUserTest& t) {
             ASSERT_EQ(::rename(t.state_.c_str(), (t.state_ + ".real").c_str()), 0);
             ASSERT_EQ(::symlink((t.state_ + ".real").c_str(), t.state_.c_str()), 0);
         },
         kRoot, false, PRT_INTERNAL_ERROR, "", "is a symbolic link", -1},
        {"the state directory belongs to another user",
         [](MultiUserTest& t) { ASSERT_EQ(::chown(t.state_.c_str(), kOther, kPrintGroup), 0); },
         kMember, false, PRT_INTERNAL_ERROR, "", "belongs to user 65533", -1},
        {"the state directory is writable by others",
         [](MultiUserTest& t) { ASSERT_EQ(::chmod(t.state_.c_str(), 02777), 0); }, kRoot, false,
         PRT_INTERNAL_ERROR, "", "is writable by others (mode 2777)", -1},
        {"the caller is not in the printing group", [](MultiUserTest&) {}, kOutsider, false,
         PRT_INTERNAL_ERROR, "", "you are not in that group", -1},
        {"the open lock is a named pipe",
         [&](MultiUserTest& t) { ASSERT_EQ(::mkfifo(path(t, "WPRAM1").c_str(), 0660), 0); },
         kRoot, false, PRT_INTERNAL_ERROR, "WPRAM1", "is a named pipe", 2},
        {"the init lock belongs to another user and group",
         [&](MultiUserTest& t) { make(path(t, "prtlink.init"), 0640, kOther, kOther); }, kRoot,
         false, PRT_INTERNAL_ERROR, "prtlink.init", "belongs to user 65533", 3},
        {"the liveness lock is writable by others",
         [&](MultiUserTest& t) { make(path(t, "prtlink.live"), 0666, kOther, kPrintGroup); },
         kMember, false, PRT_INTERNAL_ERROR, "prtlink.live", "is writable by others (mode 0666)",
         4},
        {"the open lock has another name as well",
         [&](MultiUserTest& t) {
             make(t.env_.dir() + "/secret", 0600, 0, 0);
             ASSERT_EQ(::link((t.env_.dir() + "/secret").c_str(), path(t, "WPRAM1").c_str()), 0);
         },
         kRoot, false, PRT_INTERNAL_ERROR, "WPRAM1", "has 2 names", 5},
        {"the shared block in use is swapped for a symbolic link",
         [&](MultiUserTest& t) {
             ASSERT_EQ(::unlink(path(t, "prtlink").c_str()), 0);
             ASSERT_EQ(::symlink(target.c_str(), path(t, "prtlink").c_str()), 0);
         },
         kRoot, true, PRT_INTERNAL_ERROR, "prtlink", "is a symbolic link", 1},
        {"a member's shared block in use was made 0600",
         [&](MultiUserTest& t) {
             ASSERT_EQ(::chown(path(t, "prtlink").c_str(), kOther, kPrintGroup), 0);
             ASSERT_EQ(::chmod(path(t, "prtlink").c_str(), 0600), 0);
         },
         kMember, true, PRT_INTERNAL_ERROR, "prtlink", "cannot be opened by you", 6},
        {"a shared block left over (writable by others) is made afresh",
         [&](MultiUserTest& t) { make(path(t, "prtlink"), 0666, kOther, kOther); }, kMember,
         false, 0, "", "", -1},
        {"the port lock is a symbolic link",
         [&](MultiUserTest& t) {
             const std::string port = t.emu_.url().substr(t.emu_.url().rfind(':') + 1);
             const std::string lock = "port.127.0.0.1_" + port + ".lock";
             ASSERT_EQ(::symlink(target.c_str(), path(t, lock.c_str()).c_str()), 0);
         },
         kRoot, false, PRT_ALREADY_OPEN, ".lock", "is a symbolic link", 1},
        {"the trace section is writable by others",
         [&](MultiUserTest& t) { ASSERT_EQ(::chmod(path(t, "WPLOG1").c_str(), 0666), 0); },
         kRoot, false, 0, "WPLOG1", "is writable by others (mode 0666)", -1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        use_state_dir("state-" + std::to_string(++n));
        std::unique_ptr<DriverChild> holder;
        if (c.in_use) {
            holder = std::make_unique<DriverChild>();
            ASSERT_EQ(holder->call("why"), "-");
        }
        c.plant(*this);
        const DriverChild::User as =
            c.who == kRoot ? DriverChild::User{} : user(c.who == kMember ? kClerk : kOther,
                                                        c.who == kMember);
        DriverChild subject("", c.who == kRoot ? nullptr : &as);
        const std::string opened = subject.call("open 1 0");
        EXPECT_EQ(reply_code(opened), c.code) << opened;
        const std::string why = subject.call("why");
        if (*c.fault == '\0') {
            EXPECT_EQ(why, "-");
        } else {
            const std::string named = *c.object == '\0' ? state_ : std::string(c.object);
            EXPECT_NE(why.find(named), std::string::npos) << why;
            EXPECT_NE(why.find(c.fault), std::string::npos) << why;
        }
        if (reply_code(opened) == 0) subject.call("close " + reply_handle(opened));
        if (c.trace_fault >= 0) {
            const auto rec = env_.find_tag(1, "State refused");
            ASSERT_TRUE(rec) << env_.trace_text(1);
            EXPECT_EQ(rec->value(), static_cast<uint32_t>(c.trace_fault));
        }
        EXPECT_NE(::access(target.c_str(), F_OK), 0) << "a file was made through the link";
        if (std::string(c.object) == "WPLOG1") {
            // Nothing was written into the planted section.
            std::ifstream in(path(*this, "WPLOG1"), std::ios::binary);
            char head[8] = {};
            in.read(head, sizeof head);
            EXPECT_EQ(std::memcmp(head, "\0\0\0\0\0\0\0\0", 8), 0);
        }
    }
}

// Processes started together, each opening (making where missing) the state objects
// `names` in the state directory `dir`; clerks (uid kClerk in `group`) where `clerk(i)`.
// Expects every process to succeed.
void start_together(const std::string& dir, int processes, const std::function<bool(int)>& clerk,
                    gid_t group, const std::vector<std::string>& names) {
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            if (clerk(i) && (::setgroups(1, &group) != 0 || ::setgid(kClerk) != 0 ||
                             ::setuid(kClerk) != 0)) {
                ::_exit(10);
            }
            ::setenv("PRT_STATE_DIR", dir.c_str(), 1);
            ::setenv("PRT_RUNTIME_DIR", "/nonexistent/prt", 1);  // no private fallback
            char go;
            (void)!::read(gate[0], &go, 1);  // all start when the gate closes
            prt::plat::StateDir state;
            if (!prt::plat::state_dir(&state, !clerk(i))) ::_exit(1);
            for (const std::string& n : names) {
                const int fd = prt::plat::open_state_object(n, prt::plat::Create::kIfMissing);
                if (fd < 0) ::_exit(2);
                ::close(fd);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "a process exited " << WEXITSTATUS(status)
            << " (1: directory refused, 2: object refused)";
    }
}

// On a machine where the state directory does not exist yet, root processes start at once;
// then, the directory there, processes of root and of a clerk start at once. Whoever makes
// the directory and an object, every process uses them, and they end in the directory's
// group: 2770 and 0660. A directory or object seen half made (0700 or 0600, or in root's
// group) was refused by the processes after.
TEST(StateDirMaking, ProcessesStartingTogetherAllUseWhatTheFirstMade) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run processes of other users";
    const group* dialout = ::getgrnam("dialout");
    if (dialout == nullptr) GTEST_SKIP() << "no group dialout";
    const gid_t print_group = dialout->gr_gid;
    char base[] = "/tmp/prt-statedir-XXXXXX";
    ASSERT_NE(::mkdtemp(base), nullptr);
    ASSERT_EQ(::chmod(base, 0755), 0);
    for (int round = 0; round < 25 && !::testing::Test::HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string dir = std::string(base) + "/state-" + std::to_string(round);
        start_together(dir, 4, [](int) { return false; }, print_group, {"first"});
        start_together(dir, 6, [](int i) { return i % 2 == 1; }, print_group, {"second"});
        const struct stat d = stat_of(dir);
        EXPECT_EQ(d.st_gid, print_group);
        EXPECT_EQ(d.st_mode & 07777, 02770u);
        for (const char* n : {"first", "second"}) {
            const struct stat st = stat_of(dir + "/" + prt::plat::object_name(n));
            EXPECT_EQ(st.st_gid, print_group) << n;
            EXPECT_EQ(st.st_mode & 07777, 0660u) << n;
        }
    }
    ASSERT_EQ(std::system(("rm -rf " + std::string(base)).c_str()), 0);
}

}  // namespace
