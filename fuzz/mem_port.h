// The fuzz build's in-memory serial port: the driver's port calls on a device named
// "mem://..." reach a printer object in the same process, on the caller's thread, with no
// socket and no waiting. What the driver writes, and its RTS, DTR and break changes, go to
// the printer's Device callbacks at once; what the printer sends waits in a receive queue
// for the driver's reads. A read takes what is queued and returns a short count at once
// where a real port would wait for its time-out, so a silent printer costs nothing.
//
// Together with the instant clock (set_instant_time in platform/clock.h) the whole link,
// handshakes, breaks and recovery included, runs as fast as its code.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/rfc2217_server.h"

namespace prt::fuzz {

// The printer's side of the one in-memory port. Not thread-safe: the driver and the
// printer run on one thread.
class MemLine {
  public:
    // Installs the backend for "mem://" names; `device` gets every host call from then on.
    static MemLine& install(plat::rfc2217::Device& device);

    // The printer's calls: bytes to the host, its modem lines, a break.
    void send_data(std::span<const uint8_t> bytes);
    void set_modem(bool cts, bool dsr);
    void send_break();

    // What the host has set; purges the host made.
    bool rts() const { return rts_; }
    uint64_t purges() const { return purges_; }
    // Drops what the host has not read, and the error flags.
    void clear();

  private:
    friend class MemPortBackend;
    plat::rfc2217::Device* device_ = nullptr;
    std::vector<uint8_t> rx_;  // printer to host, not yet read
    size_t rx_pos_ = 0;
    uint32_t modem_ = 0;
    uint32_t errors_ = 0;
    bool rts_ = false;
    uint64_t purges_ = 0;
};

}  // namespace prt::fuzz
