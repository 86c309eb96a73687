// kvrmon's lock and socket, and the loop that serves the socket's clients, the clerk's keys
// and the signals.
#pragma once

#include <string>

#include "tools/kvrmon/log.h"
#include "tools/kvrmon/options.h"

namespace prt::kvrmon {

// Exit status when another monitor runs (or, for --cancel, none does).
constexpr int kExitRefused = 3;

// The monitor's lock and listening socket in the runtime directory.
struct Endpoint {
    int lock_fd = -1;
    int listen_fd = -1;
    std::string sock_path;
};

// The library's readiness pipe from KVR8260_READY_FD, or -1. Taken out of the environment
// so that programs that kvrmon might start never see it.
int take_ready_fd();
// Tells the library that kvrmon listens, and closes the pipe.
void report_ready(int fd);

// Takes the lock, listens on the socket (0600 whatever the umask) and catches the signals
// that end kvrmon. -1 to go on, else the exit status, after saying why on standard error.
int set_up(Endpoint& ep);

// Serves until SIGTERM, SIGINT or SIGHUP.
void serve(const Options& o, Log& log, const Endpoint& ep);

// Removes the socket and gives up the lock.
void shut_down(Endpoint& ep, Log& log);

// `kvrmon --cancel [PID]`: asks the running monitor to end its paper waits.
int run_cancel(const Options& o);

}  // namespace prt::kvrmon
