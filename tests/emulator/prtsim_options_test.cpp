// prtsim's command line: what it refuses and how it says so, and that it starts with every
// option it takes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

// Exit is -1 unless prtsim ran and exited normally: a failed popen or a death by signal both leave
// -1, which matches none of the expected codes 0, 1 or 2.
struct Outcome {
    int exit = -1;
    std::string out;  // standard output and error together
};

// Runs prtsim with `args` (shell words) and an empty pipe as its input, which ends it once
// it is serving.
Outcome run_prtsim(const std::string& args) {
    // The shell pipes in the output of true, so prtsim's input is empty and ends at once, and 2>&1
    // sends error messages to the same pipe that popen reads.
    const std::string cmd = "true | " + std::string(PRTSIM_PATH) + " " + args + " 2>&1";
    Outcome r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    const int st = pclose(p);
    // pclose returns the wait status, which WIFEXITED and WEXITSTATUS decode into a plain exit
    // code.
    r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(PrtsimOptions, RefusedWithTheReason) {
    // A valid --listen comes first so that the option after it is the one refused, not the missing
    // listen address.
    const std::string l = "--listen 127.0.0.1:0 ";
    const struct {
        std::string args;
        const char* says;
    } cases[] = {
        {"", "--listen HOST:PORT is required"},
        {"--listen", "--listen needs HOST:PORT"},
        {"--listen 127.0.0.1", "--listen HOST:PORT is required"},
        {"--listen 127.0.0.1:65536", "--listen HOST:PORT is required"},
        {"--listen 127.0.0.1:x", "--listen HOST:PORT is required"},
        {"--pty --listen 127.0.0.1:0", "--pty and --listen exclude each other"},
        {l + "--frobnicate", "unknown option --frobnicate"},
        {l + "-x", "unknown option -x"},
        {l + "stray", "unknown option stray"},
        {l + "--model", "--model needs a hex byte"},
        {l + "--model 100", "--model needs a hex byte"},
        {l + "--level zz", "--level needs a hex byte"},
        {l + "--features ''", "--features needs a hex byte"},
        {l + "--rems-level 0x", "--rems-level needs a hex byte"},
        {l + "--rems-features -1", "--rems-features needs a hex byte"},
        {l + "--rems maybe", "--rems needs on or off"},
        {l + "--handshake", "--handshake needs a mode"},
        {l + "--handshake sideways", "unknown handshake sideways"},
        {l + "--buffer x", "--buffer needs a number"},
        {l + "--rate 1.5", "--rate needs a number"},
        {l + "--delay 99999999999", "--delay needs a number"},
        {l + "--clerk", "--clerk needs a number"},
        {l + "--stripe", "--stripe needs text"},
        {l + "--micr", "--micr needs text"},
        {l + "--pages", "--pages needs a directory"},
        {l + "--print-log", "--print-log needs a file"},
        {l + "--frame-log", "--frame-log needs a file"},
        {l + "--idle-takeover -1", "--idle-takeover needs a number of seconds"},
        {l + "--idle-takeover soon", "--idle-takeover needs a number of seconds"},
        {l + "--http ''", "--http needs [ADDR:]PORT"},
        {l + "--http :80", "--http needs [ADDR:]PORT"},
        {l + "--http 127.0.0.1:70000", "--http needs [ADDR:]PORT"},
    };
    // Each refusal must exit with 2 and print exactly one line: the prefix, the reason and the
    // help hint, with nothing else on either stream.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome r = run_prtsim(c.args);
        EXPECT_EQ(r.exit, 2);
        EXPECT_EQ(r.out, "prtsim: " + std::string(c.says) + " (try --help)\n");
    }
    // A log it cannot open is no usage error.
    const Outcome r = run_prtsim(l + "--frame-log /nonexistent/dir/frames");
    // An unopenable log exits with 1 and prints the path with the system's error text, without the
    // usage prefix or hint.
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "/nonexistent/dir/frames: No such file or directory\n");
}

TEST(PrtsimOptions, HelpAndEveryOptionTaken) {
    // The third case shows that --help is honoured even when an unknown option follows it.
    for (const char* help : {"--help", "-h", "--listen 127.0.0.1:0 --help --frobnicate"}) {
        SCOPED_TRACE(help);
        const Outcome r = run_prtsim(help);
        EXPECT_EQ(r.exit, 0);
        // rfind at position 0 returns 0 only when the output starts with the usage line.
        EXPECT_EQ(r.out.rfind("Usage: prtsim --listen HOST:PORT [options]", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("Memory, for a long run"), std::string::npos);
        EXPECT_NE(r.out.find("Commands (one a line"), std::string::npos);
    }
    // The byte values mix forms (0x19, 4A, 0X02), so both prefixed and bare hex must be accepted.
    const Outcome r = run_prtsim(
        "--listen 127.0.0.1:0 --model 0x19 --level 4A --features 01 --rems off --rems-level 31 "
        "--rems-features 0X02 --por-error --rems-por-error --handshake block --long-on "
        "--wire-timing --buffer 512 --rate 100 --delay 1 --clerk 5 --stripe ABC --micr 123 "
        "--idle-takeover 0.5 --print-log /dev/null --frame-log /dev/null --http 127.0.0.1:0");
    EXPECT_EQ(r.exit, 0) << r.out;
    // Port 0 lets the system pick a free port, so only the start of the listening line is checked.
    EXPECT_EQ(r.out.rfind("listening on 127.0.0.1:", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\npanel on http://127.0.0.1:"), std::string::npos) << r.out;
}

}  // namespace
