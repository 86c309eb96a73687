// A two-page statement printed by a fresh process, the way every prtctl run, CUPS job and
// Python script prints, in two cases side by side:
//
//   first contact   the driver meets the printer for the first time since boot (its state
//                   directory is empty, as /run is after a restart; the printer has long been
//                   on): the transaction's start resets the link and restores the printer
//   known printer   a process has printed on it before and is gone: the driver's state is
//                   as that process left it
//
// On the emulated line with wire timing at 19200 baud 8N2, CTS mode 2, the printer in a prtsim
// process of its own and the code-page and font files in place. Each run is a child process
// that opens the printer, begins a transaction, writes the statement and ends; reported per
// case: the time from the open to the first byte of the statement's own data (the open and
// the start), the whole run, the line's time for the statement's bytes and its ratio to the
// whole run, that ratio against the protocol's ceiling (256 data bytes per 283 bytes on the
// line: 0.905), and the start's code; then the first-contact case against the known one.
//
//   build-release/bench/first_contact_bench [runs]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/names.h"
#include "prtlink.h"
#include "prtlink/state/shared.h"
#include "tests/support/driver_env.h"

namespace {

constexpr uint32_t kBaud = 19200;
constexpr double kBitsPerByte = 11.0;
constexpr double kCeiling = 256.0 / 283.0;

// prtsim in a process of its own, serving on a loopback port until its input closes.
class Sim {
  public:
    Sim() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl(PRTSIM_PATH, "prtsim", "--listen", "127.0.0.1:0", "--wire-timing", "--long-on",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        FILE* f = fdopen(out[0], "r");
        char line[256];
        if (f != nullptr && std::fgets(line, sizeof line, f) != nullptr &&
            std::strncmp(line, "listening on ", 13) == 0) {
            addr_ = line + 13;
            while (!addr_.empty() && (addr_.back() == '\n' || addr_.back() == '\r')) addr_.pop_back();
        }
        out_ = f;
    }
    ~Sim() {
        if (to_ >= 0) close(to_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        if (out_ != nullptr) std::fclose(out_);
    }
    std::string url() const { return "rfc2217://" + addr_; }
    bool ok() const { return !addr_.empty(); }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    FILE* out_ = nullptr;
    std::string addr_;
};

// Two pages of 63 lines, each ended by a form feed.
std::string statement() {
    std::string s;
    char line[96];
    for (int page = 1; page <= 2; ++page) {
        for (int i = 1; i <= 63; ++i) {
            std::snprintf(line, sizeof line,
                          "%02d.12.  Buchung %03d  Verwendungszweck %-10d %9d,%02d\r\n", i % 28 + 1,
                          (page - 1) * 63 + i, i * 7919, i * 13, i % 100);
            s += line;
        }
        s += '\f';
    }
    return s;
}

struct Run {
    double first_data = 0;  // s from the open to the statement's first write
    double whole = 0;       // s from the open to the end of the close
    uint32_t begin = 0xFFFF;
    uint32_t write = 0xFFFF;
};

// One fresh process: attaches the driver, prints, detaches, and reports through a pipe.
bool child_run(const std::string& doc, Run* out) {
    int p[2];
    if (pipe(p) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        Run r;
        const auto t0 = std::chrono::steady_clock::now();
        if (prtlink::Process_Attach()) {
            uint32_t h = PRT_INVALID_HANDLE_VALUE;
            if (PrtOpenDeviceX(&h, 1, 5000) == 0) {
                r.begin = PrtBeginTransX(h, 0);
                const auto t1 = std::chrono::steady_clock::now();
                uint16_t len = static_cast<uint16_t>(doc.size());
                r.write = PrtWriteDeviceX(h, 1, reinterpret_cast<const uint8_t*>(doc.data()), &len);
                PrtEndTransX(h);
                PrtCloseDeviceX(h);
                r.first_data = std::chrono::duration<double>(t1 - t0).count();
            }
            prtlink::Process_Detach();
        }
        r.whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const bool sent = write(p[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
        _exit(sent ? 0 : 1);
    }
    close(p[1]);
    const bool got = read(p[0], out, sizeof *out) == static_cast<ssize_t>(sizeof *out);
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return got && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    if (runs < 1 || runs > 50) {
        std::fprintf(stderr, "usage: first_contact_bench [runs 1..50]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    Sim sim;
    if (!sim.ok()) {
        std::fprintf(stderr, "prtsim did not start (%s)\n", PRTSIM_PATH);
        return 1;
    }
    prt::test::DriverEnv env;
    env.configure_printer(1, sim.url(), 2, kBaud, 2);
    namespace fs = std::filesystem;
    for (const auto& f : fs::directory_iterator(PRT_DATA_DIR)) {
        fs::copy_file(f.path(), fs::path(env.dir()) / "cfg" / f.path().filename());
    }
    const std::string doc = statement();
    const double line = static_cast<double>(doc.size()) * kBitsPerByte / kBaud;

    const char* names[2] = {"first contact", "known printer"};
    std::vector<double> first[2], whole[2];
    uint32_t codes[2] = {0, 0};
    for (int i = 0; i < runs; ++i) {
        // A restart: the state directory's files are gone; the printer stays on.
        for (const char* n : {"prtlink", "prtlink.counters"}) {
            const std::string path = prt::plat::state_path(n);
            if (!path.empty()) ::unlink(path.c_str());
        }
        for (int c = 0; c < 2; ++c) {
            Run r;
            if (!child_run(doc, &r) || r.write != 0) {
                std::fprintf(stderr, "%s: the run failed (begin %u, write %u)\n", names[c], r.begin,
                             r.write);
                return 1;
            }
            first[c].push_back(r.first_data);
            whole[c].push_back(r.whole);
            codes[c] = r.begin;
        }
    }
    std::printf("a two-page statement (%zu bytes) by a fresh process, 19200 baud 8N2, CTS mode 2, "
                "median of %d runs\n",
                doc.size(), runs);
    std::printf("%-14s %12s %10s %10s %12s %10s %8s\n", "case", "first data", "whole", "line",
                "line/whole", "/ceiling", "start");
    for (int c = 0; c < 2; ++c) {
        const double w = median(whole[c]);
        std::printf("%-14s %10.3f s %8.3f s %8.3f s %12.3f %10.3f %8u\n", names[c],
                    median(first[c]), w, line, line / w, line / w / kCeiling, codes[c]);
    }
    const double fk = median(first[1]), wk = median(whole[1]);
    std::printf("first contact / known printer: first data %.1f x, whole %.2f x\n",
                fk > 0 ? median(first[0]) / fk : 0.0, wk > 0 ? median(whole[0]) / wk : 0.0);
    return 0;
}
