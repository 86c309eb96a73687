// The diagnosis of an open that failed behind a lock of the driver's: the holder is named
// by its pid from the kernel's lock table, and a stopped holder is told apart from one that
// will let go (waiting helps for the one, not for the other).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/port.h"
#include "platform/state_objects.h"
#include "prtcodes.h"
#include "prtsvc.h"

namespace {

// A child that holds the flock of state object `object`, running (asleep) or stopped; in a
// process group of its own, so that a stopped one is not hung up with the test runner's
// group when that group is orphaned.
class Holder {
  public:
    Holder(const std::string& object, bool stop) {
        const int fd = prt::plat::open_state_object(object, prt::plat::Create::kIfMissing);
        if (fd < 0) return;
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            if (::flock(fd, LOCK_EX) != 0) ::_exit(1);
            if (stop) ::raise(SIGSTOP);
            (void)!::write(ready[1], "x", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(fd);
        ::close(ready[1]);
        int ws = 0;
        char c = 0;
        const bool held = stop ? ::waitpid(pid_, &ws, WUNTRACED) == pid_ && WIFSTOPPED(ws)
                               : ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        if (!held) {
            pid_ = -1;
            return;
        }
        // The running holder is named by its state: wait until it sleeps in pause(), which
        // it reaches a moment after it says it holds the lock.
        for (int i = 0; !stop && i < 2000 && state() != 'S'; ++i) ::usleep(1000);
    }
    // The process state letter of /proc/PID/stat, or 0.
    char state() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string line;
        std::getline(in, line);
        const size_t paren = line.rfind(')');
        return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : 0;
    }
    ~Holder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

class LockDiagnosis : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/prtsvc-lock-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::setenv("PRT_STATE_DIR", dir_.c_str(), 1);
        ::setenv("PRT_CONFIG_DIR", dir_.c_str(), 1);
        ::setenv("PRT_NAMESPACE", ("ld" + std::to_string(::getpid())).c_str(), 1);
    }
    void TearDown() override { (void)!std::system(("rm -rf " + dir_).c_str()); }
    std::string dir_;
};

TEST_F(LockDiagnosis, TheOpenLocksHolderIsNamedAndAStoppedOneToldApart) {
    const struct {
        bool stop;
        int cause;
        const char* kind;
        int waiting_helps;
        const char* words;  // in the text
    } cases[] = {
        {false, PRTSVC_CAUSE_HELD, "held", 1, "which is sleeping (state S)"},
        {true, PRTSVC_CAUSE_STOPPED_HOLDER, "stopped-holder", 0, "which is stopped (state T)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const Holder h("WPRAM1", c.stop);
        ASSERT_GT(h.pid(), 0);
        prtsvc_diagnosis d{};
        EXPECT_EQ(prtsvc_diagnose_open(1, PRT_ALREADY_OPEN, 500, &d), c.cause);
        EXPECT_STREQ(d.kind, c.kind);
        EXPECT_EQ(d.waiting_helps, c.waiting_helps);
        EXPECT_EQ(d.pid, h.pid());
        const std::string text = d.text;
        EXPECT_NE(text.find("the driver's open lock (WPRAM1) is held by process " +
                            std::to_string(h.pid())),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(c.words), std::string::npos) << text;
        if (c.stop) {
            EXPECT_NE(std::string(d.hint).find("kill -CONT " + std::to_string(h.pid())),
                      std::string::npos)
                << d.hint;
        }

        prtsvc_lock_view v{};
        EXPECT_EQ(prtsvc_open_lock(0, &v), 0);
        ASSERT_EQ(v.count, 1u);
        EXPECT_EQ(v.holders[0].pid, h.pid());
        EXPECT_EQ(v.holders[0].state, c.stop ? 'T' : 'S');
    }
    // Nobody holds it: the diagnosis looks further (here: no configuration, no port).
    prtsvc_lock_view v{};
    EXPECT_EQ(prtsvc_open_lock(0, &v), 1);
    EXPECT_EQ(v.count, 0u);
    prtsvc_diagnosis d{};
    const int cause = prtsvc_diagnose_open(1, PRT_ALREADY_OPEN, 500, &d);
    EXPECT_NE(cause, PRTSVC_CAUSE_HELD);
    EXPECT_NE(cause, PRTSVC_CAUSE_STOPPED_HOLDER);
    EXPECT_EQ(d.pid, 0);
}

TEST_F(LockDiagnosis, AnAddressInUseNamesItsHolder) {
    const std::string device = "rfc2217://127.0.0.1:1";
    const std::string object = prt::plat::port_lock_object(device);
    ASSERT_FALSE(object.empty());
    const struct {
        bool stop;
        int cause;
        int waiting_helps;
    } cases[] = {
        {false, PRTSVC_CAUSE_BUSY, 1},
        {true, PRTSVC_CAUSE_STOPPED_HOLDER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stop ? "stopped" : "running");
        const Holder h(object, c.stop);
        ASSERT_GT(h.pid(), 0);
        prtsvc_diagnosis d{};
        EXPECT_EQ(prtsvc_diagnose_device(device.c_str(), 500, &d), c.cause) << d.text;
        EXPECT_EQ(d.waiting_helps, c.waiting_helps);
        EXPECT_EQ(d.pid, h.pid());
        EXPECT_NE(std::string(d.text).find("is in use by another process: process " +
                                           std::to_string(h.pid())),
                  std::string::npos)
            << d.text;
    }
}

}  // namespace
