// A process that has the driver loaded and forks: the child's exit (or the parent's, for a
// daemon that forks and lets the parent return) must not take the shared block away from
// the processes still using it, and the machine-wide lock must keep parent and child apart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "emulator/emulator.h"
#include "platform/clock.h"
#include "prtlink.h"
#include "prtlink/state/shared.h"
#include "tests/support/driver_env.h"

namespace {

using prt::test::reply_code;
using prt::test::reply_handle;

// drvchild answers 1292 (the driver's own answer) when it could not attach to the shared
// block.
int code_of(const std::string& reply) {
    return reply.empty() ? -1 : reply_code(reply);
}

// The child of a fork that ends the ordinary way (exit(), which unloads the library, i.e.
// Process_Detach) while its parent goes on using the driver. Afterwards another process
// must still be able to attach and open the printer.
TEST(ForkedProcess, ChildThatExitsDoesNotCutOtherProcessesOff) {
    prt::test::DriverEnv env;
    prt::emu::Emulator emu;
    ASSERT_TRUE(emu.start("127.0.0.1", 0)) << emu.error();
    env.configure_printer(1, emu.url(), 2);
    ASSERT_TRUE(prtlink::Process_Attach());

    const pid_t pid = ::fork();
    if (pid == 0) {
        prtlink::Process_Detach();  // what the library's unload hook does at exit()
        ::_exit(0);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);

    {
        prt::test::DriverChild other;  // a separate program that loads the driver
        const std::string opened = other.call("open 1 2000");
        EXPECT_EQ(code_of(opened), 0) << "reply '" << opened << "'";
        if (code_of(opened) == 0) other.call("close " + reply_handle(opened));
    }
    prtlink::Process_Detach();
    emu.stop();
}

// A daemon-style start: the program loads the driver, forks, and the parent returns from
// main (exit() -> unload). The child keeps working; a second program must still attach.
TEST(ForkedProcess, ParentThatExitsAfterForkDoesNotCutOtherProcessesOff) {
    prt::test::DriverEnv env;
    prt::emu::Emulator emu;
    ASSERT_TRUE(emu.start("127.0.0.1", 0)) << emu.error();
    env.configure_printer(1, emu.url(), 2);

    // `gone`: the daemon holds its writing end until it ends (a program it runs does not).
    int ready[2], done[2], gone[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe2(gone, O_CLOEXEC), 0);
    const pid_t launcher = ::fork();
    if (launcher == 0) {
        // The "program": attaches, forks the daemon, and exits normally.
        if (!prtlink::Process_Attach()) ::_exit(3);
        const pid_t daemon = ::fork();
        if (daemon == 0) {
            ::close(done[1]);
            ::close(ready[0]);
            ::close(gone[0]);
            ::alarm(20);  // bounded whatever happens to the test
            char c = 1;
            (void)!::write(ready[1], &c, 1);
            (void)!::read(done[0], &c, 1);  // stays attached until the test is done
            ::_exit(0);
        }
        prtlink::Process_Detach();  // what exit() does through the unload hook
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    ::close(gone[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    int st = 0;
    ASSERT_EQ(::waitpid(launcher, &st, 0), launcher);

    {
        prt::test::DriverChild other;
        const std::string opened = other.call("open 1 2000");
        EXPECT_EQ(code_of(opened), 0) << "reply '" << opened << "'";
        if (code_of(opened) == 0) other.call("close " + reply_handle(opened));
    }
    ::close(done[1]);  // lets the daemon end
    ::close(ready[0]);
    EXPECT_EQ(::read(gone[0], &c, 1), 0);  // until it has ended (its alarm bounds the wait)
    ::close(gone[0]);
    emu.stop();
}

// The open lock ("every open, every lookup of the open table, machine-wide") taken in a
// forked child must keep the parent out until the child lets it go.
TEST(ForkedProcess, GlobalLockExcludesParentAndForkedChild) {
    prt::test::DriverEnv env;
    ASSERT_TRUE(prtlink::Process_Attach());
    prt::plat::NamedLock& lock = prtlink::g_proc->global_lock;
    // ready: the child holds the lock; go: the child may let it go; letting_go: written by
    // the child just before it does.
    int ready[2], go[2], letting_go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(letting_go), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);  // bounded whatever happens to the test
        lock.lock();
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(go[0], &c, 1);
        (void)!::write(letting_go[1], &c, 1);
        lock.unlock();
        ::_exit(0);
    }
    ::close(go[0]);
    ::close(letting_go[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);

    // While the child holds it, a try (a deadline already passed) fails.
    const bool took = lock.lock_until(0);
    if (took) lock.unlock();
    EXPECT_FALSE(took) << "the parent took the lock while the child held it";

    // Once let go, the parent has it: after the child said it lets go.
    c = 1;
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    ASSERT_TRUE(lock.lock());
    pollfd said{.fd = letting_go[0], .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&said, 1, 0), 1) << "the parent's lock did not wait for the child's";
    lock.unlock();
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    for (const int fd : {ready[0], ready[1], go[1], letting_go[0]}) ::close(fd);
    prtlink::Process_Detach();
}

// A fork while another thread of the parent is inside an exchange: holding the status lock
// for a moment, its acknowledging poll out. That thread does not exist in the child, which
// must find the lock free and no exchange of its own under way.
TEST(ForkedProcess, ChildStartsWithoutTheExchangeOfAParentsThread) {
    prt::test::DriverEnv env;
    ASSERT_TRUE(prtlink::Process_Attach());
    prtlink::SlotLocal& l = prtlink::L(0);
    std::promise<void> holding, release;
    std::thread exchange([&] {
        std::lock_guard<std::mutex> lk(l.status_mu);
        l.acknowledging = true;
        l.answers_ack = true;
        l.starting = true;
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);
        int faults = 0;
        if (!l.status_mu.try_lock()) faults |= 1;
        if (l.acknowledging) faults |= 2;
        if (l.answers_ack) faults |= 4;
        if (l.starting) faults |= 8;
        ::_exit(faults);
    }
    release.set_value();
    exchange.join();
    l.acknowledging = l.answers_ack = l.starting = false;
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st)) << "status " << st;
    const int faults = WEXITSTATUS(st);
    EXPECT_EQ(faults & 1, 0) << "the child found the status lock held by a thread it lacks";
    EXPECT_EQ(faults & 2, 0) << "the child awaits an answer to a poll it never sent";
    EXPECT_EQ(faults & 4, 0);
    EXPECT_EQ(faults & 8, 0) << "the child is in a transaction start it never made";
    prtlink::Process_Detach();
}

}  // namespace
