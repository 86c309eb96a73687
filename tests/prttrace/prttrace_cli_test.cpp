// Runs the prttrace binary in a namespace of its own against sections that this test
// fills the way the driver does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/names.h"
#include "platform/shared_block.h"
#include "tests/prttrace/trace_writer.h"

// Declared for posix_spawn, so the child gets this process's environment, including the PRT_
// variables the suite sets.
extern char** environ;

namespace {

using prt::trace::testing::event;
using prt::trace::testing::record;
using prt::trace::testing::Stamp;
using prt::trace::testing::value;
using prt::trace::testing::Writer;
using Clock = std::chrono::steady_clock;

// The size of a trace section; create makes it this size, and show rejects any other, as the tests
// below check.
constexpr size_t kSize = 65536;

// A running prttrace: its pid (-1 if it could not be started) and the read ends of its stdout and
// stderr pipes.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

// Starts prttrace with `args` behind argv[0], its stdout and stderr each on a pipe; the caller
// reads and closes `out` and `err` and reaps `pid`.
Child spawn(const std::vector<std::string>& args) {
    int out[2], err[2];
    Child c;
    // O_CLOEXEC keeps the pipe ends from leaking into the child; dup2 onto 1 and 2 makes copies
    // without that flag, so only those survive exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> argv;
    std::string bin = PRTTRACE_BIN;
    argv.push_back(bin.data());
    // argv needs non-const char*, so the strings are copied into storage that lives until
    // posix_spawn returns.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&c.pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    c.out = out[0];
    c.err = err[0];
    return c;
}

// Reads what is available on `fd` into `buf` until `done(buf)` or the deadline; false
// at end of file or deadline without `done`.
template <typename Done>
bool read_until(int fd, std::string& buf, Clock::time_point deadline, Done done) {
    // Checks `done` before each read, so a buffer that already satisfies it returns true without
    // reading.
    while (!done(buf)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A poll timeout or interruption loops back to the deadline check, which then ends the
        // wait with false.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char tmp[4096];
        const ssize_t n = ::read(fd, tmp, sizeof tmp);
        // At end of file or on a read error, the answer is whether the data already read is
        // enough.
        if (n <= 0) return done(buf);
        buf.append(tmp, static_cast<size_t>(n));
    }
    return true;
}

// Waits for the child's exit within the deadline (killing it past that); its status.
int wait_exit(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    // Polls every 2 ms instead of blocking, so a child that never exits can be killed at the
    // deadline.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // A kill at the deadline and a death by signal both give -1, never a real exit status.
            return -1;
        }
        ::usleep(2000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// status stays -1 unless the child ran and exited normally; out and err hold everything it wrote.
struct Result {
    int status = -1;
    std::string out, err;
};

// Runs prttrace to completion under one 20-second deadline for both reading and exiting.
Result run(const std::vector<std::string>& args) {
    Result r;
    Child c = spawn(args);
    if (c.pid < 0) return r;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // `never` makes read_until read to end of file; its false result is expected and ignored.
    auto never = [](const std::string&) { return false; };
    read_until(c.out, r.out, deadline, never);  // to end of file
    read_until(c.err, r.err, deadline, never);
    ::close(c.out);
    ::close(c.err);
    r.status = wait_exit(c.pid, deadline);
    return r;
}

class PrttraceCli : public ::testing::Test {
  protected:
    // Set once before any child starts, so every prttrace run and this test resolve section paths
    // in the same private namespace and temporary directories.
    static void SetUpTestSuite() {
        ::setenv("PRT_NAMESPACE", ("prttrace-cli-" + std::to_string(::getpid())).c_str(), 1);
        char tmpl[] = "/tmp/prttrace-cli-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        runtime_dir_ = tmpl;
        ::setenv("PRT_RUNTIME_DIR", tmpl, 1);
        ::setenv("PRT_STATE_DIR", (runtime_dir_ + "/state").c_str(), 1);
    }
    // Removes the whole temporary tree, including the state directory and anything planted in it.
    static void TearDownTestSuite() { std::filesystem::remove_all(runtime_dir_); }

    // Each test starts with no section for any of printers 1 to 4.
    void SetUp() override { unlink_all(); }
    void TearDown() override {
        // The mappings go before the files are unlinked; maps_ holds only the sections this test
        // opened.
        for (void* m : maps_) ::munmap(m, kSize);
        unlink_all();
    }

    static void unlink_all() {
        for (int p = 1; p <= 4; ++p) ::unlink(section_path(p).c_str());
    }

    static std::string section_path(int printer) {
        return prt::plat::state_path("WPLOG" + std::to_string(printer));
    }

    // The section of `printer`, mapped as a writer of this test's own (never created here).
    uint8_t* open_section(int printer) {
        // No O_CREAT: a missing section gives nullptr, which ExitStatus relies on to show that
        // create made the file.
        const int fd = ::open(section_path(printer).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return nullptr;
        // MAP_SHARED, so what the Writer puts here is what a prttrace process sees in the file;
        // the mapping stays valid after the descriptor is closed.
        void* m = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (m == MAP_FAILED) return nullptr;
        maps_.push_back(m);
        return static_cast<uint8_t*>(m);
    }

    // Static, so every test of the suite shares it; it is set once in SetUpTestSuite.
    static inline std::string runtime_dir_;
    std::vector<void*> maps_;
};

TEST_F(PrttraceCli, CreateThenShowWhatTheDriverWrote) {
    // create names the printer it made a section for on stdout.
    const Result created = run({"create", "2"});
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_NE(created.out.find("printer 2"), std::string::npos);

    uint8_t* base = open_section(2);
    ASSERT_NE(base, nullptr);
    Writer w(base);
    // The writer is attached to the section before any record goes in, as in every test here.
    w.attach();
    // A Stamp's seven fields become the TIME column in order: year, month, day, hour, minute,
    // second and milliseconds.
    w.write(record("PrtOpenDeviceLst", {0, 2, 0, 0, 0, 0, 0, 0}, Stamp{26, 12, 11, 14, 3, 7, 5}));
    w.write(event("Validate ComPort", 3021, Stamp{26, 12, 11, 14, 3, 7, 6}));
    w.write(value("Read_Data_F", 0xFFFFFFFF, Stamp{26, 12, 11, 14, 3, 7, 80}));
    w.write(event("PrtOpenDevice", 1286, Stamp{26, 12, 11, 14, 3, 8, 0}));

    const Result shown = run({"show", "2"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    // Records come out in the order written; event codes show in decimal and hex, 1286 also gets a
    // text while 3021 gets none, and the value 0xFFFFFFFF prints as unsigned.
    EXPECT_EQ(shown.out,
              "TIME (UTC)               PRT  TAG               KIND   DETAIL\n"
              "2026-12-11 14:03:07.005  2    PrtOpenDeviceLst  data   00 02 00 00 00 00 00 00\n"
              "2026-12-11 14:03:07.006  2    Validate ComPort  event  3021 (0x0BCD)\n"
              "2026-12-11 14:03:07.080  2    Read_Data_F       value  4294967295 (0xFFFFFFFF)\n"
              "2026-12-11 14:03:08.000  2    PrtOpenDevice     event  1286 (0x0506) "
              "Communication error\n");
    EXPECT_EQ(shown.err, "");

    // show is the default command; printers without a section are reported and skipped.
    const Result all = run({});
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.out, shown.out);
    for (int p : {1, 3, 4}) {
        EXPECT_NE(all.err.find("printer " + std::to_string(p) + " has no trace section"),
                  std::string::npos)
            << all.err;
    }

    // Creating afresh empties the log.
    EXPECT_EQ(run({"create", "2"}).status, 0);
    // An empty log prints nothing on stdout, not even the header, says so on stderr, and still
    // exits with 0.
    const Result empty = run({"show", "2"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "");
    EXPECT_NE(empty.err.find("no records"), std::string::npos);
}

// Status answers are decoded; the model of the printer's last power-on status in the log
// decides the bits that depend on it (d1 bit 0 is an exception on model 0x19).
TEST_F(PrttraceCli, ShowDecodesStatusAnswersByTheModelSeen) {
    ASSERT_EQ(run({"create", "1"}).status, 0);
    uint8_t* base = open_section(1);
    ASSERT_NE(base, nullptr);
    Writer w(base);
    w.attach();
    // No power-on status has been seen yet, so d1 bit 0 is decoded as an error bit.
    w.write(record("PRT_UNIT STATUS", {0, 0x01, 0, 0, 0, 0, 0, 0}, Stamp{26, 12, 11, 9, 0, 0, 1}));
    // A first byte of 0x80 marks a power-on reset; byte 2 gives the model and byte 4 the level, as
    // the line checked below shows.
    w.write(record("PRT_UNIT STATUS", {0x80, 0, 0x19, 0, 0x30, 0, 0, 0},
                   Stamp{26, 12, 11, 9, 0, 0, 2}));
    // The same bytes as the first record, now read under model 0x19, where d1 bit 0 becomes
    // exception bit 2.
    w.write(record("PRT_UNIT STATUS", {0, 0x01, 0, 0, 0, 0, 0, 0}, Stamp{26, 12, 11, 9, 0, 0, 3}));
    const Result shown = run({"show", "1"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    // The decoded text follows the data column after two spaces; the time prefix tells the two
    // identical records apart.
    const std::string body = "PRT_UNIT STATUS   data   00 01 00 00 00 00 00 00  ";
    EXPECT_NE(shown.out.find(".001  1    " + body +
                             "exception 0x0000, error 0x0001 [error-bit-0], detail 0x0000\n"),
              std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("power-on reset: model 0x19 (7315), features 0x00, level 0x30\n"),
              std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find(".003  1    " + body +
                             "exception 0x0004 [exception-bit-2], error 0x0000, detail 0x0000\n"),
              std::string::npos)
        << shown.out;
}

TEST_F(PrttraceCli, ExitStatus) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* in_out;
        const char* in_err;
    };
    // Status 0 for help, 1 when a printer has no section, and 2 for a usage error; an empty in_out
    // matches any output.
    const Case cases[] = {
        {{"show", "3"}, 1, "", "printer 3 has no trace section"},
        {{"--help"}, 0, "Usage: prttrace", ""},
        {{"-h"}, 0, "--follow", ""},
        {{"show", "5"}, 2, "", "unexpected argument '5'"},
        {{"remove"}, 2, "", "unexpected argument 'remove'"},
        {{"create", "--follow"}, 2, "", "--follow"},
        {{"-f", "create"}, 2, "", "--follow goes with show, not create"},
        {{"3", "show"}, 1, "", "printer 3 has no trace section"},
        {{"show", "show"}, 2, "", "unexpected argument 'show' (printers are 1 to 4)"},
        {{"-x"}, 2, "", "unexpected argument '-x' (printers are 1 to 4)\nTry 'prttrace --help'."},
        {{"show", "--frobnicate"}, 2, "", "unexpected argument '--frobnicate'"},
        {{"--follow=1"}, 2, "", "unexpected argument '--follow=1'"},
        {{"--follow", "-fx"}, 2, "", "unexpected argument '-x'"},
        {{"show", "--", "3"}, 1, "", "printer 3 has no trace section"},
        {{"12"}, 2, "", "unexpected argument '12'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find(c.in_out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
    }
    // What create makes is what the driver, in the same namespace, opens.
    EXPECT_EQ(open_section(3), nullptr);
    // Before create, printer 3 had no file to map; after it, the path this test computes opens, so
    // prttrace and the test agree on the path.
    EXPECT_EQ(run({"create", "3"}).status, 0);
    EXPECT_NE(open_section(3), nullptr);
}

// A section that someone else could have put there is not read, and create replaces it
// (without following a link).
TEST_F(PrttraceCli, APlantedSectionIsRefusedAndCreateReplacesIt) {
    const std::string path = section_path(1);
    // The target is never created; create writing through the link would make it appear.
    const std::string target = runtime_dir_ + "/target";
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* fault;
    } const cases[] = {
        {"writable by others",
         [&] {
             ASSERT_EQ(run({"create", "1"}).status, 0);
             ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
         },
         "is writable by others (mode 0666)"},
        {"a symbolic link", [&] { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); },
         "is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(path.c_str());
        // The path was just unlinked, so symlink can create the link, and each case starts from
        // its own planted file only.
        c.plant();
        const Result shown = run({"show", "1"});
        // show refuses the section with status 1, naming the path and the fault.
        EXPECT_EQ(shown.status, 1);
        EXPECT_NE(shown.err.find(path + " " + c.fault + ": not read"), std::string::npos)
            << shown.err;
        const Result created = run({"create", "1"});
        EXPECT_EQ(created.status, 0) << created.err;
        // create reports what it removed and still succeeds.
        EXPECT_NE(created.err.find(path + " " + c.fault + ": removed, and a new section made"),
                  std::string::npos)
            << created.err;
        struct stat st {};
        // lstat, not stat, so a link left in place could not pass as a regular file.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The new section has mode 0660 and the full section size.
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        EXPECT_EQ(st.st_size, static_cast<off_t>(kSize));
        // The link's target must still not exist: create replaced the link instead of following
        // it.
        EXPECT_NE(::access(target.c_str(), F_OK), 0) << "made through the link";
        EXPECT_EQ(run({"show", "1"}).status, 0);
    }
}

TEST_F(PrttraceCli, FollowPrintsNewRecordsUntilTerminated) {
    ASSERT_EQ(run({"create", "1"}).status, 0);
    uint8_t* base = open_section(1);
    ASSERT_NE(base, nullptr);
    Writer w(base);
    w.attach();
    w.write(event("PrtOpenDevice", 0, Stamp{26, 12, 11, 14, 3, 7, 1}));

    // The follower first prints the record already in the section; the text awaited next is the
    // description of event 0.
    Child c = spawn({"--follow", "1"});
    ASSERT_GT(c.pid, 0);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::string out;
    auto has = [](const char* text) {
        return [text](const std::string& s) { return s.find(text) != std::string::npos; };
    };
    EXPECT_TRUE(read_until(c.out, out, deadline, has("Operation completed successfully\n"))) << out;

    // Written while prttrace runs, so the follower must pick up the new record without being
    // restarted.
    w.write(event("PrtBeginTrans", 1294, Stamp{26, 12, 11, 14, 3, 9, 2}));
    EXPECT_TRUE(read_until(c.out, out, deadline, has("Another process owns it.\n"))) << out;
    EXPECT_NE(out.find("2026-12-11 14:03:09.002  1    PrtBeginTrans     event  1294 (0x050E)"),
              std::string::npos)
        << out;
    // Each record once, the header once.
    EXPECT_EQ(out.find("PrtOpenDevice "), out.rfind("PrtOpenDevice "));
    // find and rfind agree only for a text present at most once; together with the finds above,
    // this and the PrtOpenDevice check show each appeared exactly once.
    EXPECT_EQ(out.find("TIME (UTC)"), out.rfind("TIME (UTC)"));

    ::kill(c.pid, SIGTERM);
    // SIGTERM ends following with exit status 0.
    EXPECT_EQ(wait_exit(c.pid, deadline), 0);
    ::close(c.out);
    ::close(c.err);
}

// The section is truncated while prttrace follows it (a stale viewer, another tool, an
// administrator): the viewer says so and lives on, and picks up the section made anew.
TEST_F(PrttraceCli, FollowSurvivesASectionThatShrinks) {
    ASSERT_EQ(run({"create", "1"}).status, 0);
    uint8_t* base = open_section(1);
    ASSERT_NE(base, nullptr);
    Writer w(base);
    w.attach();
    w.write(event("PrtOpenDevice", 0, Stamp{26, 12, 11, 14, 3, 7, 1}));

    Child c = spawn({"--follow", "1"});
    ASSERT_GT(c.pid, 0);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::string out, err;
    auto has = [](const char* text) {
        return [text](const std::string& s) { return s.find(text) != std::string::npos; };
    };
    ASSERT_TRUE(read_until(c.out, out, deadline, has("Operation completed successfully\n"))) << out;

    // From here on `base` must not be touched: the pages past 4096 are gone.
    const int fd = ::open(section_path(1).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Truncated through a separate descriptor while the follower still maps the full size.
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    ::close(fd);
    // The follower reports the new size on stderr.
    EXPECT_TRUE(read_until(c.err, err, deadline, has("shrank to 4096 bytes"))) << err;
    int status = 0;
    // 0 from WNOHANG means the child is still running; status is filled in only if it has died.
    ASSERT_EQ(::waitpid(c.pid, &status, WNOHANG), 0)
        << "prttrace died, signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);

    // A plain show of the short section says what is wrong with it.
    const Result shown = run({"show", "1"});
    // A one-shot show refuses the short section with status 1 and gives both sizes.
    EXPECT_EQ(shown.status, 1);
    EXPECT_NE(shown.err.find("is 4096 bytes, not 65536"), std::string::npos) << shown.err;

    // Made anew at its size, the section is followed again from its start.
    ASSERT_EQ(run({"create", "1"}).status, 0);
    // Mapped again after create, since `base` must not be touched.
    uint8_t* fresh = open_section(1);
    ASSERT_NE(fresh, nullptr);
    Writer w2(fresh);
    w2.attach();
    w2.write(event("PrtBeginTrans", 1294, Stamp{26, 12, 11, 14, 3, 9, 2}));
    // The follower prints the record from the remade section and says on stderr that it found a
    // section again.
    EXPECT_TRUE(read_until(c.out, out, deadline, has("Another process owns it.\n"))) << out;
    EXPECT_TRUE(read_until(c.err, err, deadline, has("trace section found"))) << err;

    ::kill(c.pid, SIGTERM);
    EXPECT_EQ(wait_exit(c.pid, deadline), 0);
    ::close(c.out);
    ::close(c.err);
}

}  // namespace
