// The port fault layer of the link tests. The printer's line is a pseudo-terminal; the tty
// backend's kernel-call layer is replaced, for the ports the driver opens, by a fake
// kernel for it. The fake answers or fails the calls for the pty's device; every other call
// goes on to the real one. (A pty has no modem lines of its own: the fake supplies CTS and
// DSR and keeps DTR and RTS.) The printer at the pty's other end is a scripted one.
//
// One TtyRig at a time: the fake is one per process.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "prtlink.h"
#include "tests/support/driver_env.h"

namespace prt::test {

// A call to fail: every call of `request` (with one of `bits` set, for the modem-line
// requests) after the first `skip` of them.
struct Fault {
    unsigned long request = 0;
    int bits = 0;
    int skip = 0;
};

// Request codes standing for the two termios calls in the fault table.
constexpr unsigned long kTcsetattr = 0x7C000001;
constexpr unsigned long kTcflush = 0x7C000002;

// One write to fail: the write call of `size` bytes (0: of any size) after the first
// `skip` of them. `pass` of its bytes go out first; the call then comes back short and
// the call for the rest fails, or, with nothing passed, the call itself fails.
struct WriteFault {
    size_t size = 0;
    int skip = 0;
    size_t pass = 0;
};

// The printer's end of the pty: a scripted printer (ScriptedLine) that answers while
// `answering`. A break on the line drops what it has of a frame, once everything written
// before the break has reached it.
class PtyPrinter {
  public:
    PtyPrinter();
    ~PtyPrinter();
    bool ok() const { return rdev_ != 0; }
    const std::string& path() const { return path_; }
    dev_t rdev() const { return rdev_; }
    void line_break(uint64_t written_before);
    // Waits (2 s at most) until the printer has taken the first `written` bytes.
    void wait_taken(uint64_t written);

    ScriptedLine line;
    std::atomic<bool> answering{true};

  private:
    void run();

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    dev_t rdev_ = 0;
    std::atomic<uint64_t> read_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One driver instance with printer 1 on the pty in the given CTS mode. The fake is reset
// for the pty and given to the ports the driver opens; faults are set by the test.
class TtyRig {
  public:
    explicit TtyRig(int cts_line);
    ~TtyRig();
    TtyRig(const TtyRig&) = delete;
    TtyRig& operator=(const TtyRig&) = delete;

    ::testing::AssertionResult attach();
    ::testing::AssertionResult open();
    void fail(Fault f);
    void fail_write(WriteFault f);
    void set_lines_in(int bits);
    // Waits until the printer has taken all that was written to the line: a call that
    // gave up waiting for its answers can return before the printer thread has read it.
    void settle();
    int failed();  // calls the faults failed
    int lines_out();
    // The sizes of the write calls made after the failed one (the failed call's rest
    // not counted).
    std::vector<size_t> writes_after_fault();

    DriverEnv env;
    PtyPrinter pty;
    uint32_t h = PRT_INVALID_HANDLE_VALUE;

  private:
    int cts_line_;
    bool attached_ = false;
};

}  // namespace prt::test
