// What killed processes, threads and careless callers must not be able to do to the
// shared driver state: strand a guard or a transaction, lose a holder's ownership, pass a
// stranger for the holder, switch the configuration by a refused call, or lose trace records.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "platform/clock.h"
#include "platform/names.h"
#include "platform/sync.h"
#include "prtlink.h"
#include "prtlink/core/trans.h"
#include "prtlink/link/link.h"
#include "prtlink/state/shared.h"
#include "prtlink/state/slots.h"
#include "prtlink/state/trace.h"
#include "tests/support/bad_handle.h"
#include "tests/support/driver_env.h"
#include "tests/support/peer_fixture.h"

namespace {

using prt::test::DriverChild;
using prt::test::DriverEnv;
using prt::test::reply_code;
using prt::test::reply_handle;
using prt::test::ScriptedPeer;

// A process that has run and ended: its pid and start time name nobody any more.
struct DeadProcess {
    uint32_t pid = 0;
    uint64_t start = 0;
};
DeadProcess make_dead_process() {
    int p[2];
    if (::pipe(p) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[1]);
        char c;
        (void)!::read(p[0], &c, 1);
        ::_exit(0);
    }
    ::close(p[0]);
    DeadProcess d{static_cast<uint32_t>(pid), prt::plat::process_start_time(pid)};
    ::close(p[1]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return d;
}

class HardeningTest : public ::testing::Test {
  protected:
    void SetUp() override {
        prt::plat::set_time_scale(0.2);
        ::setenv("PRT_TEST_TIME_SCALE", "0.2", 1);
    }
    void TearDown() override {
        if (h_ != kBad) PrtCloseDeviceX(h_);
        prtlink::Process_Detach();
        if (emu_) emu_->stop();
        prt::plat::set_time_scale(1.0);
        ::unsetenv("PRT_TEST_TIME_SCALE");
    }
    void start(bool long_on = false) {
        prt::emu::Config cfg;
        cfg.long_on = long_on;
        emu_ = std::make_unique<prt::emu::Emulator>(cfg);
        ASSERT_TRUE(emu_->start("127.0.0.1", 0)) << emu_->error();
        env_.configure_printer(1, emu_->url(), 2);
        env_.create_trace(1);
        ASSERT_TRUE(prtlink::Process_Attach());
    }
    // Printer 1 opened and identified by one transaction.
    void start_identified() {
        start();
        ASSERT_EQ(PrtOpenDeviceX(&h_, 1, 0), 0);
        ASSERT_EQ(PrtBeginTransX(h_, 0), PRT_POR_WITHOUT_STATUS);
        ASSERT_EQ(PrtEndTransX(h_), 0);
    }
    prtlink::SlotShared& slot() { return prtlink::S(0); }

    DriverEnv env_;
    std::unique_ptr<prt::emu::Emulator> emu_;
    uint32_t h_ = kBad;
};

// A child killed inside the resync of its first transaction (guard set, before the break),
// while this process keeps the shared block alive: the next start resets the link itself.
TEST_F(HardeningTest, ALinkResetCutShortByAKillDoesNotBlockTheNext) {
    start(true);
    {
        DriverChild child("link-reset");
        const std::string opened = child.call("open 1 0");
        ASSERT_EQ(reply_code(opened), 0) << opened;
        ASSERT_EQ(child.call("begin " + reply_handle(opened) + " 0"), "stopped");
        EXPECT_EQ(slot().resync_active.value, 0xFFu) << "the child is inside its reset";
        child.kill_hard();
    }
    ASSERT_EQ(PrtOpenDeviceX(&h_, 1, 0), 0);
    EXPECT_EQ(PrtBeginTransX(h_, 0), PRT_POR_WITHOUT_STATUS) << env_.trace_text(1);
    EXPECT_EQ(env_.count_tag(1, "double resync"), 0u);
    EXPECT_EQ(env_.count_tag(1, "Link Reset"), 1u) << env_.trace_text(1);
    EXPECT_EQ(slot().resync_active.value, 0u);
    EXPECT_EQ(PrtEndTransX(h_), 0);
}

TEST_F(HardeningTest, AGuardReadsClearOnceItsSetterIsGone) {
    start();
    env_.create_trace(1);
    prtlink::Trace_Attach(0);
    const DeadProcess dead = make_dead_process();
    ASSERT_NE(dead.start, 0u);
    const uint32_t parent = static_cast<uint32_t>(::getppid());
    struct Case {
        const char* what;
        uint32_t pid;
        uint64_t start;
        uint32_t expected;
    };
    const Case cases[] = {
        {"this process", prt::plat::process_id(), prt::plat::process_start_time(::getpid()), 7},
        {"a live process", parent, prt::plat::process_start_time(parent), 7},
        {"a dead process", dead.pid, dead.start, 0},
        {"a reused pid (same pid, other start)", parent, prt::plat::process_start_time(parent) + 1,
         0},
        {"no setter recorded", 0, 0, 0},
    };
    for (const Case& c : cases) {
        prtlink::Guard g{7, c.pid, c.start};
        EXPECT_EQ(prtlink::Guard_Value(g, 0), c.expected) << c.what;
        EXPECT_EQ(g.value, c.expected) << c.what << ": a dead setter's guard is cleared";
    }
    const auto rec = env_.find_tag(1, "Dead guard");
    ASSERT_TRUE(rec) << env_.trace_text(1);
    EXPECT_EQ(rec->value(), dead.pid);
}

// The transaction, the override mode and the marks of a process killed before its close.
TEST_F(HardeningTest, WhatADeadProcessLeftIsEndedAtTheNextOpen) {
    start(true);
    {
        DriverChild child;
        const std::string opened = child.call("open 1 0");
        ASSERT_EQ(reply_code(opened), 0) << opened;
        ASSERT_EQ(reply_code(child.call("begin " + reply_handle(opened) + " 0")),
                  PRT_POR_WITHOUT_STATUS);
        ASSERT_EQ(slot().rems_por_mark, 0xDD);
        // And a print-unit status waiting behind an unfetched one, as a lost
        // acknowledgement's answer leaves it.
        slot().status_waiting[0] = 0x0008;
        slot().status_waiting_set[0] = 1;
        child.kill_hard();
    }
    EXPECT_EQ(slot().slot_state, prtlink::kSlotInTrans) << "nobody has looked yet";
    ASSERT_EQ(PrtOpenDeviceX(&h_, 1, 0), 0);
    EXPECT_EQ(slot().slot_state, prtlink::kSlotOpen);
    EXPECT_EQ(slot().owner_pid, 0u);
    EXPECT_EQ(slot().owner_handle, 0u);
    EXPECT_EQ(slot().prt_por_mark, 0);
    EXPECT_EQ(slot().rems_por_mark, 0);
    EXPECT_EQ(slot().status_waiting_set[0], 0) << "the next holder would be handed it";
    EXPECT_EQ(slot().status_waiting[0], 0);
    EXPECT_EQ(slot().open_count, 1);
    // It may have died in the middle of a frame: the link is met afresh.
    const auto doubt = env_.find_tag(1, "Link in doubt");
    ASSERT_TRUE(doubt) << env_.trace_text(1);
    EXPECT_NE(doubt->value(), 0u);
    EXPECT_EQ(PrtBeginTransX(h_, 0), PRT_POR_WITHOUT_STATUS) << env_.trace_text(1);
    EXPECT_EQ(PrtEndTransX(h_), 0);
    EXPECT_EQ(PrtBeginTransX(h_, 0), 0) << env_.trace_text(1);
    EXPECT_EQ(PrtEndTransX(h_), 0);
}

TEST_F(HardeningTest, OverrideModeEndsWithTheProcessThatSetIt) {
    emu_ = std::make_unique<prt::emu::Emulator>();
    ASSERT_TRUE(emu_->start("127.0.0.1", 0)) << emu_->error();
    // Printer 1 on COM3 by the registry; COM1 leads nowhere.
    env_.write_registry(
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS]\n\"CTS_Line\"=dword:00000002\n\n"
        "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1]\n"
        "\"ComPort\"=dword:00000003\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]\n"
        "\"COM1\"=\"" +
        env_.dir() +
        "/no-such-port\"\n"
        "\"COM3\"=\"" +
        emu_->url() + "\"\n");
    ASSERT_TRUE(prtlink::Process_Attach());
    {
        DriverChild child;
        EXPECT_EQ(reply_code(child.call("openp 1 0 1 9600 2 0")), PRT_ALREADY_OPEN);
        EXPECT_EQ(prtlink::g_shared->cfg_from_registry, 0u) << "override mode until any close";
        child.kill_hard();
    }
    EXPECT_EQ(PrtOpenDeviceX(&h_, 1, 0), 0) << "read from the registry again";
    EXPECT_EQ(prtlink::g_shared->cfg_from_registry, 1u);
}

// Two threads of one process take turns on one handle: whoever began ends, always with 0.
TEST_F(HardeningTest, ThreadsSharingAHandleNeverLoseTheirTransaction) {
    start_identified();
    std::atomic<int> lost{0}, ended{0}, holders{0}, overlap{0};
    auto worker = [&] {
        for (int i = 0; i < 120; ++i) {
            const uint16_t r = PrtBeginTransX(h_, 0);
            if (r == PRT_ACCESS_DENIED) continue;
            if (holders.fetch_add(1) != 0) ++overlap;
            holders.fetch_sub(1);
            const uint16_t e = PrtEndTransX(h_);
            if (e == 0) {
                ++ended;
            } else {
                ++lost;
            }
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(lost.load(), 0) << "an end of the thread that began failed";
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_GT(ended.load(), 0);
    EXPECT_EQ(slot().slot_state, prtlink::kSlotOpen);
}

// Handles are descriptors and come back after a close: the new one is not the holder.
TEST_F(HardeningTest, ANewHandleWithTheHoldersNumberIsNotTheHolder) {
    start_identified();
    ASSERT_EQ(PrtBeginTransX(h_, 0), 0);
    ASSERT_EQ(PrtCloseDeviceX(h_), 0);
    const uint32_t old = h_;
    ASSERT_EQ(PrtOpenDeviceX(&h_, 1, 0), 0);
    if (h_ != old) GTEST_SKIP() << "the system gave another number";
    int s = 0;
    EXPECT_EQ(prtlink::Check_Owner(h_, &s), PRT_ACCESS_DENIED);
    EXPECT_EQ(PrtEndTransX(h_), PRT_ACCESS_DENIED);
    EXPECT_EQ(PrtBeginTransX(h_, 0), 0) << "the printer is free";
    EXPECT_EQ(PrtEndTransX(h_), 0);
}

TEST_F(HardeningTest, EndAfterAFailedStartTidiesUpWithoutError) {
    start_identified();
    emu_->power_off();
    ASSERT_EQ(PrtBeginTransX(h_, 0), PRT_COMM_ERROR);
    EXPECT_EQ(slot().slot_state, prtlink::kSlotInTrans) << "a failed start keeps the owner";
    EXPECT_EQ(PrtEndTransX(h_), 0);
    EXPECT_EQ(slot().slot_state, prtlink::kSlotOpen);
    EXPECT_EQ(PrtEndTransX(h_), PRT_ACCESS_DENIED) << "ended already";
    emu_->power_on();
    const uint16_t r = PrtBeginTransX(h_, 0);
    EXPECT_NE(r, PRT_ACCESS_DENIED) << "the semaphore was given back exactly once";
    EXPECT_NE(r, PRT_COMM_ERROR);
    EXPECT_EQ(PrtEndTransX(h_), 0);
}

TEST_F(HardeningTest, RefusedOpensChangeNothing) {
    start();
    struct Refused {
        const char* what;
        uint32_t id;
        int32_t time_out;
        bool null_handle;
        uint16_t expected;
    };
    const Refused cases[] = {
        {.what = "printer 5",
         .id = 5,
         .time_out = 0,
         .null_handle = false,
         .expected = PRT_INVALID_PRINTER_ID},
        {.what = "printer 0",
         .id = 0,
         .time_out = 0,
         .null_handle = false,
         .expected = PRT_INVALID_PRINTER_ID},
        {.what = "time-out -2",
         .id = 1,
         .time_out = -2,
         .null_handle = false,
         .expected = PRT_INVALID_PARAMETERS},
        {.what = "no handle variable",
         .id = 1,
         .time_out = 0,
         .null_handle = true,
         .expected = PRT_INVALID_PARAMETERS},
    };
    for (const Refused& c : cases) {
        uint32_t h = kBad;
        uint32_t* out = c.null_handle ? nullptr : &h;
        EXPECT_EQ(PrtOpenDeviceParmsX(out, c.id, c.time_out, 7, 9600, 2, 0), c.expected) << c.what;
        EXPECT_EQ(prtlink::g_shared->cfg_from_registry, 1u) << c.what;
        if (c.id >= 1 && c.id <= 4) {
            EXPECT_EQ(PrtOpenDeviceX(out, c.id, c.time_out), c.expected) << c.what;
        }
    }
    // The registry still holds, and no refused call left the port open.
    EXPECT_EQ(PrtOpenDeviceX(&h_, 1, 0), 0);
}

// A close from one thread while another thread's transaction start is still polling on
// the handle: the port is not freed under the running exchange (AddressSanitizer would
// abort), and the printer is free for the next open and start.
TEST_F(HardeningTest, CloseWhileAnotherThreadStartsATransaction) {
    prt::emu::Config cfg;
    cfg.reply_delay_ms = 40;  // every answer takes a while: the start is inside its polls
    emu_ = std::make_unique<prt::emu::Emulator>(cfg);
    ASSERT_TRUE(emu_->start("127.0.0.1", 0)) << emu_->error();
    env_.configure_printer(1, emu_->url(), 2);
    ASSERT_TRUE(prtlink::Process_Attach());
    for (int round = 0; round < 5; ++round) {
        uint32_t h = kBad;
        ASSERT_EQ(PrtOpenDeviceX(&h, 1, 2000), 0);
        std::atomic<bool> begun{false};
        std::atomic<int> begin_code{-1};
        std::thread t([&] {
            begun = true;
            begin_code = PrtBeginTransX(h, 0);
        });
        while (!begun) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 10 * round));
        EXPECT_EQ(PrtCloseDeviceX(h), 0) << round;
        t.join();
        EXPECT_NE(begin_code.load(), -1);
        ASSERT_EQ(PrtOpenDeviceX(&h_, 1, 2000), 0) << round;
        EXPECT_NE(PrtBeginTransX(h_, 0), PRT_ACCESS_DENIED) << round << ": nothing is held";
        PrtEndTransX(h_);
        EXPECT_EQ(PrtCloseDeviceX(h_), 0);
        h_ = kBad;
    }
}

// An open with explicit parameters that waits for the port while its holder closes (and
// the close ends override mode) still sets the line up with its own parameters.
TEST_F(HardeningTest, AnOpenThatWaitedSetsUpTheLineWithItsOwnParameters) {
    start();
    DriverChild child;
    const std::string opened = child.call("open 1 0");
    ASSERT_EQ(reply_code(opened), 0) << opened;
    ASSERT_EQ(emu_->host_line().baud, 9600u);
    std::atomic<int> code{-1};
    std::thread waiting([&] { code = PrtOpenDeviceParmsX(&h_, 1, 10000, 1, 1200, 2, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(reply_code(child.call("close " + reply_handle(opened))), 0);
    waiting.join();
    ASSERT_EQ(code.load(), 0);
    EXPECT_EQ(emu_->host_line().baud, 1200u) << "set up from the registry instead";
}

// A row of the open table holds 15 handles; one more open is refused, and every handle
// that was given can be closed.
TEST_F(HardeningTest, AFullOpenTableRefusesTheOpenAndLosesNoHandle) {
    std::vector<std::unique_ptr<prt::emu::Emulator>> printers;
    std::string reg =
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS]\n\"CTS_Line\"=dword:00000002\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]\n";
    for (int i = 1; i <= prtlink::kOpenEntries; ++i) {
        printers.push_back(std::make_unique<prt::emu::Emulator>());
        ASSERT_TRUE(printers.back()->start("127.0.0.1", 0));
        reg += "\"COM" + std::to_string(i) + "\"=\"" + printers.back()->url() + "\"\n";
    }
    env_.write_registry(reg);
    env_.create_trace(1);
    ASSERT_TRUE(prtlink::Process_Attach());
    std::vector<uint32_t> handles;
    for (int i = 1; i < prtlink::kOpenEntries; ++i) {
        uint32_t h = kBad;
        ASSERT_EQ(PrtOpenDeviceParmsX(&h, 1, 0, i, 9600, 2, 0), 0) << i;
        handles.push_back(h);
    }
    EXPECT_EQ(slot().open_count, prtlink::kOpenEntries - 1);
    uint32_t h = kBad;
    EXPECT_EQ(PrtOpenDeviceParmsX(&h, 1, 0, prtlink::kOpenEntries, 9600, 2, 0), PRT_INTERNAL_ERROR);
    EXPECT_EQ(h, kBad);
    EXPECT_EQ(env_.count_tag(1, "Open Count"), 1u);
    for (uint32_t x : handles) EXPECT_EQ(PrtCloseDeviceX(x), 0) << x;
    EXPECT_EQ(slot().open_count, 0);
    EXPECT_EQ(slot().slot_state, prtlink::kSlotClosed);
    // The port of the refused open was given back.
    EXPECT_EQ(PrtOpenDeviceParmsX(&h, 1, 0, prtlink::kOpenEntries, 9600, 2, 0), 0);
    EXPECT_EQ(PrtCloseDeviceX(h), 0);
}

TEST_F(HardeningTest, ConcurrentTraceWritersNeverShareARecord) {
    start();
    prtlink::Trace_Attach(0);
    constexpr int kThreads = 4, kEach = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            char tag[17];
            std::snprintf(tag, sizeof tag, "writer %-9d", t);
            for (int i = 0; i < kEach; ++i) {
                prtlink::Trace_Event(0, static_cast<uint16_t>(i),
                                     reinterpret_cast<const char(&)[17]>(tag));
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto recs = env_.trace(1);
    ASSERT_EQ(recs.size(), static_cast<size_t>(kThreads * kEach));
    std::set<std::pair<std::string, uint16_t>> seen;
    for (const auto& r : recs) seen.insert({r.tag, r.code()});
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach)) << "records overwritten";
}

TEST_F(HardeningTest, AShrunkTraceSectionIsSkippedNotFatal) {
    start();
    prtlink::Trace_Attach(0);
    prtlink::Trace_Event(0, 1, "before          ");
    const std::string name = prt::plat::state_path("WPLOG1");
    const int fd = ::open(name.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    prtlink::Trace_Event(0, 2, "shrunk          ");  // would fault beyond the first page
    for (int i = 0; i < 300; ++i) prtlink::Trace_Event(0, 3, "shrunk          ");
    ASSERT_EQ(::ftruncate(fd, prtlink::kTraceSectionSize), 0);
    ::close(fd);
    prtlink::Trace_Event(0, 4, "after           ");
    EXPECT_EQ(env_.count_tag(1, "shrunk"), 0u);
    EXPECT_EQ(env_.count_tag(1, "after"), 1u);

    // Shrunk again, and this time the viewer creates the section anew: records reach the
    // new section from the next open on.
    const int fd2 = ::open(name.c_str(), O_RDWR);
    ASSERT_GE(fd2, 0);
    ASSERT_EQ(::ftruncate(fd2, 100), 0);
    ::close(fd2);
    env_.create_trace(1);
    prtlink::Trace_Attach(0);  // what an open does first
    prtlink::Trace_Event(0, 5, "recreated       ");
    EXPECT_EQ(env_.count_tag(1, "recreated"), 1u) << env_.trace_text(1);
}

// Another process shrinks and restores the section as fast as it can while this one writes
// records and reads the log: neither side ever faults (a mapped section would end in
// SIGBUS), and records written while the section is whole are kept.
TEST_F(HardeningTest, ASectionShrunkInALoopNeverFaultsAWriterOrAReader) {
    start();
    prtlink::Trace_Attach(0);
    const std::string name = prt::plat::state_path("WPLOG1");
    const pid_t shrinker = ::fork();
    if (shrinker == 0) {
        const int fd = ::open(name.c_str(), O_RDWR);
        for (int i = 0; i < 200000 && fd >= 0; ++i) {
            (void)!::ftruncate(fd, (i % 2) != 0 ? prtlink::kTraceSectionSize : 64 * (i % 1000));
        }
        ::_exit(0);
    }
    ASSERT_GT(shrinker, 0);
    for (int i = 0; i < 20000; ++i) {
        prtlink::Trace_Event(0, static_cast<uint16_t>(i), "racing          ");
        if (i % 500 == 0) (void)env_.trace(1);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(shrinker, &st, 0), shrinker);
    EXPECT_TRUE(WIFEXITED(st));
    const int fd = ::open(name.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, prtlink::kTraceSectionSize), 0);
    ::close(fd);
    prtlink::Trace_Event(0, 1, "after the race  ");
    EXPECT_EQ(env_.count_tag(1, "after the race"), 1u) << env_.trace_text(1);
}

// A multi-part answer collected by a process that died leaves no guard behind that would
// make every later status of the print unit read "status available" without decoding.
using HardeningPeerTest = prt::test::PeerTest;

TEST_F(HardeningPeerTest, ACollectGuardOfADeadProcessDoesNotStopDecoding) {
    identify(0xD0);
    const DeadProcess dead = make_dead_process();
    prtlink::S(0).collect_active = prtlink::Guard{1, dead.pid, dead.start};
    peer_.push(ScriptedPeer::status_frame(1, {0x00, 0x00, 0x01, 0x00, 0x00}));
    peer_.push(ScriptedPeer::status_frame(1, {3, 0x00, 'x', 'y', 0}));
    EXPECT_EQ(prtlink::Poll_Unit(h_, 0, 1), prtlink::kStatusClean) << env_.trace_text(1);
    EXPECT_EQ(prtlink::S(0).collect_buf[0], 3);
    EXPECT_EQ(prtlink::S(0).collect_active.value, 0u);
}

// A slow multi-part answer: each part may take nearly the whole budget of polls.
TEST_F(HardeningPeerTest, EachPartOfAMultiPartAnswerHasItsOwnBudget) {
    identify(0xD0);
    auto acks = [&](int n) {
        for (int i = 0; i < n; ++i) peer_.push(ScriptedPeer::status_frame(1, {}, 0xC0));
    };
    peer_.push(ScriptedPeer::status_frame(1, {0x00, 0x00, 0x01, 0x00, 0x00}));
    acks(prtlink::kCollectMaxPolls - 20);
    peer_.push(ScriptedPeer::status_frame(1, {9, 0x00, 'a', 'b', 'c'}));
    acks(prtlink::kCollectMaxPolls - 20);
    peer_.push(ScriptedPeer::status_frame(1, {'d', 'e', 'f', 'g', 'h'}));
    EXPECT_EQ(prtlink::Poll_Unit(h_, 0, 1), prtlink::kStatusClean) << env_.trace_text(1);
    EXPECT_EQ(prtlink::S(0).collect_buf[0], 9);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(prtlink::S(0).collect_buf + 1), 9),
              std::string("\0abcdefgh", 9));
}

// A TCP server on loopback that is no serial port server: it stays silent, or streams
// bytes that are not telnet, to every client.
class BadServer {
  public:
    explicit BadServer(bool stream) : stream_(stream) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~BadServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

  private:
    void serve() {
        std::vector<int> clients;
        while (!stop_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) break;
            clients.push_back(c);
            const uint8_t junk[512] = {0x41};
            while (stream_ && !stop_ && ::send(c, junk, sizeof junk, MSG_NOSIGNAL) != -1) {
            }
        }
        for (int c : clients) ::close(c);
    }
    bool stream_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Why an open failed is traced beside the 1281, and the open's time-out bounds the connect
// and the negotiation with a server that never negotiates.
TEST(OpenFailureTest, TheCauseIsTracedAndTheTimeOutHolds) {
    prt::plat::set_time_scale(0.2);
    DriverEnv env;
    BadServer silent(false), streaming(true);
    prt::emu::Emulator emu;
    ASSERT_TRUE(emu.start("127.0.0.1", 0)) << emu.error();
    // A port number nobody listens on: one the server had until it ended.
    std::string refused;
    {
        BadServer gone(false);
        refused = gone.url();
    }
    struct Case {
        const char* what;
        std::string device;
        int32_t time_out;
        const char* tag;
        const char* or_tag;  // a stream of garbage may be judged either way first
    };
    const Case cases[] = {
        {"missing tty", env.dir() + "/no-such-tty", 0, "OpenPort errno", ""},
        {"refused", refused, 0, "OpenPort refused", ""},
        {"silent server", silent.url(), 2000, "OpenPort timeout", ""},
        {"streaming server", streaming.url(), 2000, "OpenPort negot.", "OpenPort timeout"},
    };
    ASSERT_TRUE(prtlink::Process_Attach());
    for (const Case& c : cases) {
        env.configure_printer(1, c.device, 2);
        env.create_trace(1);
        uint32_t h = kBad;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(PrtOpenDeviceX(&h, 1, c.time_out), PRT_ALREADY_OPEN) << c.what;
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(env.count_tag(1, c.tag) + env.count_tag(1, c.or_tag), 1u)
            << c.what << ": " << env.trace_text(1);
        // 2000 ms scaled by 0.2 is 400 ms; a hang would last many seconds.
        EXPECT_LT(took, std::chrono::milliseconds(2500)) << c.what;
    }
    // The printer held by another process: busy.
    env.configure_printer(1, emu.url(), 2);
    env.create_trace(1);
    {
        DriverChild child;
        ASSERT_EQ(child.call("open 1 0").substr(0, 2), "0 ");
        uint32_t h = kBad;
        EXPECT_EQ(PrtOpenDeviceX(&h, 1, 0), PRT_ALREADY_OPEN);
        EXPECT_EQ(env.count_tag(1, "OpenPort busy"), 1u) << env.trace_text(1);
    }
    prtlink::Process_Detach();
    prt::plat::set_time_scale(1.0);
}

}  // namespace
