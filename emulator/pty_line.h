// The emulated printer on a pseudo-terminal, so that hosts reach it through the local tty
// backend (prtsim --pty, and the driver's tests of that backend).
//
//     prt::emu::PtyEmulator emu(cfg);
//     ASSERT_TRUE(emu.start()) << emu.error();
//     ... open emu.path() (e.g. "/dev/pts/7") as the printer's device ...
//     emu.stop();  // also done by the destructor
//
// The emulator keeps the master end; the host opens the slave path like a serial device. A
// pty carries data only, so compared with the RFC 2217 emulator:
//   - there are no modem lines: the printer takes RTS as held on (a host in CTS mode 2
//     gets each answer at once), and its CTS and DSR go nowhere (the host's tty backend
//     reads both as on), so a host cannot see the printer switched off;
//   - breaks vanish: Linux accepts a break on a pty and drops it, so the printer never
//     sees the host's break (it answers the link-reset frame that follows), and its own
//     breaks are not sent;
//   - the host's line settings are not visible on the master: wire timing paces at the
//     printer's default 9600 baud.
// A host counts as connected from its first bytes, and as gone when its last descriptor
// of the slave closes. Everything a Printer offers is available and thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "emulator/printer.h"

namespace prt::emu {

namespace detail {

// The master end of the pty as the printer's Line. Writes that find the host's input queue
// full wait briefly, then drop, like bytes on a line whose host does not read.
class PtyLine : public Line {
  public:
    ~PtyLine() override;
    // Creates the pty, sets its line raw and returns the slave path, or "" with `error`.
    std::string open(std::string* error);
    void close();
    int master() const { return master_; }

    void send(std::span<const uint8_t> bytes) override;
    void set_modem(bool, bool) override {}  // no lines on a pty
    void send_break() override {}           // a pty cannot carry one

  private:
    std::mutex mu_;
    int master_ = -1;
};

struct PtyLineHolder {
    PtyLine pty_line;
};

}  // namespace detail

class PtyEmulator : private detail::PtyLineHolder, public Printer {
  public:
    explicit PtyEmulator(Config config = {});
    ~PtyEmulator() override;

    // Creates the pty and serves it from a thread of its own. False, with the reason in
    // error(), when no pty can be had or the emulator already runs.
    bool start();
    // Stops serving and closes the master: a host still on the slave sees a hang-up.
    void stop();

    std::string path() const;  // the slave, for the host; "" when not running
    bool connected() const;
    std::string error() const;

  private:
    void serve();

    mutable std::mutex mu_;
    std::string path_;
    std::string error_;
    std::thread thread_;
    int wake_ = -1;  // eventfd: ends the serving thread's wait
    std::atomic<bool> stopping_{false};
    std::atomic<bool> connected_{false};
};

}  // namespace prt::emu
