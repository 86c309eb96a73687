// Descriptors the driver keeps open for a while (lock files, ports, sockets) never take the
// numbers 0, 1 and 2: in a process started with standard input, output or error closed, the
// first file opened would become one of them, and the program's own reads and writes of
// its standard streams would go to the driver's files.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace prt::plat {

// `fd` itself when it is above the standard streams (or not a descriptor); otherwise a
// close-on-exec copy above them, with `fd` closed. -1 when no copy can be made.
inline int above_stdio(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

}  // namespace prt::plat
