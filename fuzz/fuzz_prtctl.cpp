// prtctl on any command line, with the driver faked (fake_prtapi.h) and the document
// library real on top of the fake: prtctl's own file is compiled in with its main renamed,
// so that the whole run is what the user gets.
//
// Input: a count of words and each word (a length byte and its bytes), then the fake's
// script (the driver's answers: codes, status words, read data) whose first bytes also go
// to prtctl's input file "in" and standard input.
//
// Checks, beyond "no crash":
// - With --json (or -j) before "--", standard output is one valid JSON object (UTF-8, as
//   the JSON parser requires), with "ok" and the same "exit_status" as the run's; only the
//   help (--help, help COMMAND) stays the text it is.
// - No exception reaches a guard: the internal-failure status 8 comes only with a driver
//   code that means it. The exit status is one of those prtctl(1) lists.
//
// Words with a '/' are not passed: prtctl reads any file it is named, and paths outside
// the run's own directory (/dev/tty, /dev/zero) would test the machine, not prtctl.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fake_prtapi.h"

#define main prtctl_main
#include "fuzz/scratch_dir.h"
#include "tools/prtctl/main.cpp"
#undef main

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& output) {
    ::dprintf(2, "fuzz_prtctl: %s\n%s\n", what.c_str(), output.c_str());
    std::abort();
}

char* g_out = nullptr;
size_t g_out_size = 0;
char* g_err = nullptr;
size_t g_err_size = 0;
std::string g_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dir = prt::fuzz::make_scratch_dir("fuzz-prtctl");
    ::setenv("PRT_NAMESPACE", "fuzzprtctl", 1);
    ::setenv("PRT_RUNTIME_DIR", g_dir.c_str(), 1);
    ::setenv("PRT_STATE_DIR", (g_dir + "/state").c_str(), 1);
    ::setenv("PRT_CONFIG_DIR", g_dir.c_str(), 1);
    // The journal entries of failed commands go to a socket that is not there, never to
    // the machine's journal (thousands a second).
    ::setenv("PRT_JOURNAL_SOCKET", (g_dir + "/journal").c_str(), 1);
    ::unsetenv("KVR8260_PROMPT");
    // Printers 1 to 3 are configured, 4 is not.
    std::ofstream(g_dir + "/registry.reg")
        << "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1]\r\n\"ComPort\"=dword:00000001\r\n\r\n"
           "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_2]\r\n\"ComPort\"=dword:00000002\r\n\r\n"
           "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_3]\r\n";
    prt::fuzz::g_fake.paper_always = true;
    // prtctl's output is taken from these streams; the fuzzer reports on descriptor 2.
    stdout = ::open_memstream(&g_out, &g_out_size);
    stderr = ::open_memstream(&g_err, &g_err_size);
    return stdout == nullptr || stderr == nullptr ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    const auto byte = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    std::vector<std::string> words{"prtctl"};
    for (int n = byte() % 10; n > 0; --n) {
        const size_t len = std::min<size_t>(byte() % 48, size - std::min(at, size));
        words.emplace_back(reinterpret_cast<const char*>(data) + at, len);
        at += len;
        if (words.back().find('/') != std::string::npos) return 0;
    }
    const uint8_t* script = data + std::min(at, size);
    const size_t script_size = size - std::min(at, size);

    // The input file and standard input: the script's bytes (a pipe holds them all).
    const std::string input(reinterpret_cast<const char*>(script), std::min<size_t>(script_size, 4096));
    std::ofstream(g_dir + "/in", std::ios::binary | std::ios::trunc) << input;
    int in_pipe[2];
    if (::pipe(in_pipe) != 0) std::abort();
    (void)!::write(in_pipe[1], input.data(), input.size());
    ::close(in_pipe[1]);
    const int saved_in = ::dup(0);
    ::dup2(in_pipe[0], 0);
    ::close(in_pipe[0]);

    // prtctl runs in the directory of its input file, and the fuzzer's own again after.
    const int cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cwd < 0 || ::chdir(g_dir.c_str()) != 0) std::abort();
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    prt::fuzz::g_fake.begin(script, script_size);
    std::fflush(stdout);
    std::fflush(stderr);
    const size_t out_before = g_out_size, err_before = g_err_size;
    const int status = prtctl_main(static_cast<int>(words.size()), argv.data());
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_in, 0);
    ::close(saved_in);
    if (::fchdir(cwd) != 0) std::abort();
    ::close(cwd);
    const std::string out(g_out + out_before, g_out_size - out_before);
    const std::string err(g_err + err_before, g_err_size - err_before);

    if (status < 0 || status > 8) fail("exit status " + std::to_string(status), err);
    // Exit status 8 is for a driver that failed inside or gave a code without a meaning;
    // without such a code it means an exception that nothing but a guard caught.
    if (status == prt::ctl::kExitInternal) {
        bool driver_said_so = false;
        for (const auto& c : prt::fuzz::g_fake.calls) {
            driver_said_so = driver_said_so || (c.code != 0 && prt::ctl::exit_for(c.code) ==
                                                                   prt::ctl::kExitInternal);
        }
        if (!driver_said_so) fail("an internal error without a driver's code", out + err);
    }
    // Help is text for people, with --json too; every result is JSON.
    bool help = false;
    try {
        help = prt::ctl::parse_options(static_cast<int>(words.size()), argv.data()).help;
    } catch (const std::exception&) {
    }
    if (wants_json(static_cast<int>(words.size()), argv.data()) && !help) {
        nlohmann::json j;
        try {
            j = nlohmann::json::parse(out);
        } catch (const std::exception& e) {
            fail(std::string("--json output is not JSON: ") + e.what(), out);
        }
        if (!j.is_object() || !j.contains("ok") || !j.contains("exit_status") ||
            j["exit_status"] != status) {
            fail("--json output without its ok and exit status", out);
        }
    }
    // Output already checked is not kept.
    if (g_out_size + g_err_size > (1u << 20)) {
        std::fclose(stdout);
        std::fclose(stderr);
        std::free(g_out);
        std::free(g_err);
        g_out = g_err = nullptr;
        g_out_size = g_err_size = 0;
        stdout = ::open_memstream(&g_out, &g_out_size);
        stderr = ::open_memstream(&g_err, &g_err_size);
    }
    return 0;
}
