// kvrmon --log FILE where FILE is a name someone else may have planted (a directory like
// /tmp): a symbolic link is not followed, a file with another name (hard link), of another
// user, or of another kind is not taken, and the file it takes is made 0600.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "tests/kvr8260/kvrmon_process.h"
#include "tests/support/driver_env.h"

namespace {

using prt::test::DriverEnv;

// Reads the whole file into a string; a file that cannot be opened yields an empty string, which
// the checks below treat as holding none of the sought text.
std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(KvrmonLog, TakesOnlyARegularFileOfItsOwnWithOneName) {
    DriverEnv env;
    const std::string d = env.dir();
    // Every case rewrites this file to "keep\n" and checks it afterwards, so a link that kvrmon
    // followed and wrote through would show up as changed contents.
    const std::string target = d + "/target";  // a file the planted names lead to
    const struct Case {
        const char* what;
        std::function<void(const std::string& log)> plant;
        // The text expected after "kvrmon: not logging to LOG: " in kvrmon's output.
        const char* refusal;  // empty: the file is taken
    } cases[] = {
        {"new file", [](const std::string&) {}, ""},
        {"own file open to all",
         [](const std::string& log) {
             std::ofstream(log) << "earlier\n";
             ::chmod(log.c_str(), 0666);
         },
         ""},
        {"symbolic link to a file",
         [&](const std::string& log) { ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0); },
         "it is a symbolic link"},
        {"symbolic link to nothing yet",
         [&](const std::string& log) {
             ASSERT_EQ(::symlink((d + "/made-through-link").c_str(), log.c_str()), 0);
         },
         "it is a symbolic link"},
        {"hard link",
         [&](const std::string& log) { ASSERT_EQ(::link(target.c_str(), log.c_str()), 0); },
         "it has 2 names (hard links)"},
        {"named pipe",
         [](const std::string& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
         "No such device or address"},
        {"another user's file",
         [](const std::string& log) {
             std::ofstream(log) << "theirs\n";
             ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
         },
         "it belongs to user 65534, not to you"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Handing a file to user 65534 with chown needs root, so this case only runs under
        // effective uid 0.
        if (std::string(c.what) == "another user's file" && ::geteuid() != 0) continue;
        std::ofstream(target) << "keep\n";
        ::chmod(target.c_str(), 0644);
        const std::string log = d + "/kvrmon.log";
        const std::string out = d + "/kvrmon.out";
        // Removing the log and output files left by the previous case means each plant starts from
        // an empty name.
        std::remove(log.c_str());
        std::remove(out.c_str());
        c.plant(log);
        int ready = 0;
        const pid_t mon = start_kvrmon({"--log", log}, out, ready);
        KillOnExit guard{mon, true};
        // Readiness is required in every case: a refused log file must not stop kvrmon from
        // starting.
        ASSERT_EQ(ready, 1) << slurp(out);
        ASSERT_EQ(::kill(mon, SIGTERM), 0);
        EXPECT_EQ(wait_exit(mon), 0);
        guard.pid = -1;
        EXPECT_EQ(slurp(target), "keep\n");
        struct stat st {};
        EXPECT_NE(::lstat((d + "/made-through-link").c_str(), &st), 0);
        // An empty refusal means the file is taken, so the log must hold kvrmon's "monitor ready"
        // line.
        if (*c.refusal == '\0') {
            EXPECT_NE(slurp(log).find("monitor ready"), std::string::npos) << slurp(out);
            ASSERT_EQ(::lstat(log.c_str(), &st), 0);
            // The "own file open to all" case starts at 0666, so this check shows kvrmon narrowed
            // the mode of an existing file too.
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(slurp(out).find("not logging"), std::string::npos) << slurp(out);
        } else {
            EXPECT_NE(slurp(out).find("kvrmon: not logging to " + log + ": " + c.refusal),
                      std::string::npos)
                << slurp(out);
            EXPECT_NE(slurp(out).find("monitor ready"), std::string::npos) << slurp(out);
        }
    }
}

}  // namespace
