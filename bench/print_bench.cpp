// Printing throughput on the emulated line with wire timing, at 19200 baud, 8 data bits and
// 2 stop bits (11 bits a byte): 16 KiB printed with one PrtWriteDeviceX in each read
// handshake, reported as the ratio of the time the line itself needs for the 16 KiB to the
// time the write took. The protocol's ceiling is 256 data bytes per 283 bytes on the line
// (data frame, poll, acknowledgement): 0.905. In CTS mode 1 every answer waits for the
// printer's DSR (and, byte-paced, for DSR to drop after it): the driver waits for the
// modem-line change itself, so each mode has a goal close to the ceiling, printed beside
// its ratio. Also the CPU time of this process (the
// printer runs in a prtsim process of its own) per KiB, and the heap allocations made
// while the write runs.
//
//   build-release/bench/print_bench [KiB]
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "prtlink.h"
#include "prtlink/state/shared.h"
#include "tests/support/driver_env.h"

// Counting allocator: every malloc, calloc, realloc and operator new of the process while
// `g_counting` is on.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocs{0};
}  // namespace

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

extern "C" void* malloc(size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

namespace {

constexpr uint32_t kBaud = 19200;
constexpr double kBitsPerByte = 11.0;

struct Mode {
    const char* name;
    int cts_line;
    const char* level;  // print-unit level: 40..4F answer in blocks
    double goal;        // the ratio this mode is expected to reach
};

// prtsim in a process of its own, serving on a loopback port until its input closes.
class Sim {
  public:
    explicit Sim(const char* level) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl(PRTSIM_PATH, "prtsim", "--listen", "127.0.0.1:0", "--wire-timing", "--level",
                  level, static_cast<char*>(nullptr));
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

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool run(const Mode& m, size_t bytes) {
    Sim sim(m.level);
    if (!sim.ok()) {
        std::fprintf(stderr, "%s: prtsim did not start (%s)\n", m.name, PRTSIM_PATH);
        return false;
    }
    prt::test::DriverEnv env;
    env.configure_printer(1, sim.url(), m.cts_line, kBaud, 2);
    if (!prtlink::Process_Attach()) return false;
    uint32_t h = PRT_INVALID_HANDLE_VALUE;
    bool ok = PrtOpenDeviceX(&h, 1, 2000) == 0;
    const uint16_t begin = ok ? PrtBeginTransX(h, 0) : 0;
    ok = ok && (begin == 0 || begin == PRT_POR_WITHOUT_STATUS);
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>('A' + i % 26);
    if (ok) {
        uint16_t warm = 256;
        ok = PrtWriteDeviceX(h, 1, data.data(), &warm) == 0;
    }
    uint16_t result = 0xFFFF;
    double elapsed = 0, cpu = 0;
    uint64_t allocs = 0;
    if (ok) {
        uint16_t len = static_cast<uint16_t>(bytes);
        const double cpu0 = cpu_seconds();
        g_allocs = 0;
        g_counting = true;
        const auto t0 = std::chrono::steady_clock::now();
        result = PrtWriteDeviceX(h, 1, data.data(), &len);
        const auto t1 = std::chrono::steady_clock::now();
        g_counting = false;
        allocs = g_allocs;
        cpu = cpu_seconds() - cpu0;
        elapsed = std::chrono::duration<double>(t1 - t0).count();
    }
    if (h != PRT_INVALID_HANDLE_VALUE) {
        PrtEndTransX(h);
        PrtCloseDeviceX(h);
    }
    prtlink::Process_Detach();
    if (!ok || result != 0) {
        std::fprintf(stderr, "%s: the write failed (%u)\n", m.name, result);
        return false;
    }
    const double line = static_cast<double>(bytes) * kBitsPerByte / kBaud;
    std::printf("%-24s %8.2f s %8.2f s   %5.3f  %5.2f   %7.3f ms   %llu\n", m.name, elapsed, line,
                line / elapsed, m.goal, cpu * 1000.0 / (static_cast<double>(bytes) / 1024.0),
                static_cast<unsigned long long>(allocs));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t kib = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 16;
    if (kib < 1 || kib > 63) {
        std::fprintf(stderr, "usage: print_bench [KiB 1..63]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const Mode modes[] = {
        {"CTS mode 2 (RTS held)", 2, "30", 0.90},
        {"CTS mode 1, byte-paced", 1, "30", 0.85},
        {"CTS mode 1, block", 1, "40", 0.88},
    };
    std::printf("%zu KiB with PrtWriteDeviceX, 19200 baud 8N2 (1745 bytes/s), ceiling 0.905\n", kib);
    std::printf("%-24s %10s %10s   %5s  %5s   %10s   %s\n", "handshake", "write", "line",
                "ratio", "goal", "CPU/KiB", "allocations");
    bool ok = true;
    for (const Mode& m : modes) ok = run(m, kib * 1024) && ok;
    return ok ? 0 : 1;
}
