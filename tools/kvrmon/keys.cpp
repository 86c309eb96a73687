/*
 * Switches standard input, when it is the terminal's foreground, to unechoed single-key reads for
 * as long as the Keys object lives, restoring the saved settings when it ends; take reads one key
 * and records end of input, so readable stops polling.
 */
#include "tools/kvrmon/keys.h"

#include <signal.h>
#include <unistd.h>

namespace prt::kvrmon {

Keys::Keys() {
    if (::isatty(STDIN_FILENO) != 1 || !foreground()) return;
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    on_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    // A read in the background would stop kvrmon; ignored, it fails instead.
    if (on_) ::signal(SIGTTIN, SIG_IGN);
}

Keys::~Keys() {
    if (on_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

char Keys::take() {
    char k = 0;
    const ssize_t n = ::read(STDIN_FILENO, &k, 1);
    if (n == 0) eof_ = true;
    return n == 1 ? k : 0;
}

bool Keys::foreground() {
    return ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

}  // namespace prt::kvrmon
