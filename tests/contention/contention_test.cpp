// Four processes of two threads each fight over printer 1 on the emulated printer for a
// while (PRT_CONTENTION_SECONDS, default 20), with a power cycle in the middle. Every code
// must be one its call may give, a holder's end always gives 0, there are never two holders
// at once, and afterwards a fresh process opens and transacts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "prtlink.h"
#include "prtlink/state/shared.h"
#include "tests/support/driver_env.h"

namespace {

using prt::test::reply_code;
using prt::test::reply_handle;

struct Contender {
    pid_t pid = -1;
    int out = -1;
    std::string output;
};

Contender spawn(double seconds, const std::string& counter) {
    int p[2];
    Contender c;
    if (::pipe2(p, O_CLOEXEC) != 0) return c;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(p[1], 1);
        const std::string s = std::to_string(seconds);
        ::execl(CONTENDER_PATH, CONTENDER_PATH, s.c_str(), counter.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(p[1]);
    c.out = p[0];
    return c;
}

int finish(Contender& c) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(c.out, buf, sizeof buf)) > 0) c.output.append(buf, static_cast<size_t>(n));
    ::close(c.out);
    int st = 0;
    ::waitpid(c.pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(Contention, FourProcessesOfTwoThreadsShareOnePrinterSoundly) {
    double seconds = 20;
    if (const char* s = std::getenv("PRT_CONTENTION_SECONDS")) seconds = std::atof(s);
    prt::test::DriverEnv env;
    ::setenv("PRT_TEST_TIME_SCALE", "0.2", 1);
    prt::emu::Emulator emu;
    ASSERT_TRUE(emu.start("127.0.0.1", 0)) << emu.error();
    env.configure_printer(1, emu.url(), 2);
    env.create_trace(1);
    const std::string counter = env.dir() + "/holders";
    {
        const int fd = ::open(counter.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 4096), 0);
        ::close(fd);
    }
    std::vector<Contender> cs;
    for (int i = 0; i < 4; ++i) cs.push_back(spawn(seconds, counter));
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 500)));
    // Off until the contenders have met the silent printer: frames it ignored.
    const uint32_t ignored = emu.counters().bad_frames;
    emu.power_off();
    EXPECT_TRUE(emu.wait_for([&] { return emu.counters().bad_frames >= ignored + 3; }, 10000))
        << "nobody used the printer while it was off";
    emu.power_on();
    int began = 0;
    for (Contender& c : cs) {
        const int rc = finish(c);
        EXPECT_EQ(rc, 0) << c.output;
        for (size_t at = c.output.find("begin "); at != std::string::npos;
             at = c.output.find("begin ", at + 1)) {
            began += std::atoi(c.output.c_str() + c.output.find(' ', at + 6) + 1);
        }
        std::printf("%s", c.output.c_str());
    }
    EXPECT_GT(began, 0) << "nobody got the printer";

    prt::test::DriverChild fresh;
    const std::string opened = fresh.call("open 1 2000");
    ASSERT_EQ(reply_code(opened), 0) << opened;
    const int b = reply_code(fresh.call("begin " + reply_handle(opened) + " 0"));
    EXPECT_TRUE(b == 0 || b == static_cast<int>(PRT_POR_WITHOUT_STATUS) ||
                b == static_cast<int>(PRT_DEVICE_EXCEPTION))
        << b;
    EXPECT_EQ(reply_code(fresh.call("end " + reply_handle(opened))), 0);
    EXPECT_EQ(reply_code(fresh.call("close " + reply_handle(opened))), 0);
    ::unsetenv("PRT_TEST_TIME_SCALE");
}

}  // namespace
