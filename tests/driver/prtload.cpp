// Loads libprtlink.so the way an application does (linked against it), makes one call and
// exits normally: the library's load and unload hooks attach and detach the shared block.
//
//     prtload [REPORT]   with REPORT: writes there, a line each, what descriptors 0, 1 and 2
//                        are after the load ("closed" or the path they name)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "prtlink.h"

int main(int argc, char** argv) {
    const unsigned code = PrtSetCTSLineX(9);  // refused, but proves the driver is attached
    if (argc > 1) {
        std::string report;
        for (int fd = 0; fd <= 2; ++fd) {
            char target[512];
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            report += n < 0 ? std::string("closed") : std::string(target, static_cast<size_t>(n));
            report += '\n';
        }
        const int out = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || ::write(out, report.data(), report.size()) != ssize_t(report.size())) return 2;
        ::close(out);
    } else {
        std::printf("%u\n", code);
    }
    return code == PRT_INVALID_PARAMETERS ? 0 : 1;
}
