// The clerk's keys on kvrmon's terminal (c ends the paper waits going on): one key at a
// time, without echo, while kvrmon is in the terminal's foreground.
#pragma once

#include <termios.h>

namespace prt::kvrmon {

class Keys {
  public:
    // Puts standard input, when it is a terminal that has kvrmon in its foreground, into
    // raw mode; the destructor restores it.
    Keys();
    ~Keys();
    Keys(const Keys&) = delete;
    Keys& operator=(const Keys&) = delete;

    bool on() const { return on_; }
    // Whether to poll standard input now (not while kvrmon runs in the background).
    bool readable() const { return on_ && !eof_ && foreground(); }
    // The next key, or 0.
    char take();

  private:
    static bool foreground();
    termios saved_{};
    bool on_ = false;
    bool eof_ = false;
};

}  // namespace prt::kvrmon
