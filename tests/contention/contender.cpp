// One process of the contention test: two threads that open, begin, end and close printer 1
// over and over for a given time, checking every completion code against what the call may
// answer, and counting transaction holders in a file shared by every contender, so that
// two holders at once are seen whichever processes they are in.
//
//   contender SECONDS COUNTER_FILE
//
// Prints one line per call and code ("begin 1299 17"), then "bad ..." lines for every
// violation; exits 0 when there was none.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "prtlink.h"
#include "prtlink/state/shared.h"

namespace {

std::mutex g_mu;
std::map<std::pair<std::string, int>, int> g_counts;
std::vector<std::string> g_bad;

void note(const char* call, int code, const std::set<int>& allowed) {
    std::lock_guard<std::mutex> lk(g_mu);
    ++g_counts[{call, code}];
    if (allowed.count(code) == 0)
        g_bad.push_back(std::string(call) + " gave " + std::to_string(code));
}

void bad(const std::string& what) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_bad.push_back(what);
}

// Codes a transaction start may give here; those after which the caller holds it.
const std::set<int> kBeginCodes = {0,
                                   PRT_STATUS_AVAILABLE,
                                   PRT_DEVICE_EXCEPTION,
                                   PRT_DEVICE_ERROR,
                                   PRT_COMM_ERROR,
                                   PRT_NO_POR_STATUS,
                                   PRT_POR_WITHOUT_STATUS,
                                   PRT_CP_TRANSMIT_FAILED,
                                   PRT_REMS_ATTR_FAILED};
bool holds(int code) {
    return code != PRT_COMM_ERROR;
}

void run(double seconds, std::atomic<int>* holders) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (std::chrono::steady_clock::now() < until) {
        uint32_t h = PRT_INVALID_HANDLE_VALUE;
        const int o = PrtOpenDeviceX(&h, 1, 300);
        note("open", o, {0, PRT_ALREADY_OPEN});
        if (o != 0) continue;
        const int b = PrtBeginTransX(h, 0);
        note("begin", b, kBeginCodes);
        if (holds(b)) {
            if (holders->fetch_add(1) != 0) bad("two holders at once");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            holders->fetch_sub(1);
        }
        // A holder's end, and the tidying end after a failed start, both give 0.
        note("end", PrtEndTransX(h), {0});
        note("close", PrtCloseDeviceX(h), {0});
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: contender SECONDS COUNTER_FILE\n");
        return 2;
    }
    if (const char* s = std::getenv("PRT_TEST_TIME_SCALE")) prt::plat::set_time_scale(std::atof(s));
    const int fd = ::open(argv[2], O_RDWR);
    void* p =
        fd < 0 ? MAP_FAILED : ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        std::perror("counter file");
        return 2;
    }
    auto* holders = static_cast<std::atomic<int>*>(p);
    if (!prtlink::Process_Attach()) {
        std::fprintf(stderr, "driver not attached\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    std::thread a(run, seconds, holders), b(run, seconds, holders);
    a.join();
    b.join();
    prtlink::Process_Detach();
    for (const auto& [k, n] : g_counts) std::printf("%s %d %d\n", k.first.c_str(), k.second, n);
    for (const auto& s : g_bad) std::printf("bad %s\n", s.c_str());
    return g_bad.empty() ? 0 : 1;
}
