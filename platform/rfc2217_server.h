// RFC 2217 (Telnet Com Port Control) server: puts a serial device of ours on a TCP port.
//
// The server owns one thread. It accepts one client at a time; a second connection while
// one is active is refused (accepted and closed at once), unless the active client has
// been silent for longer than the idle take-over time of the options, in which case the
// new connection replaces it. The device's callbacks run on the server thread, in the
// order the client's bytes and commands arrived. The send_* calls may be made from any
// thread, including from inside a callback; what they send reaches the client in call
// order, so a modem-state change sent before some data arrives before it.
//
// Everything towards the client waits in one bounded queue: a client that lets more than
// ServerOptions::max_queued bytes pile up (it sends commands or polls data and does not
// read the answers) is dropped, like a client that closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/telnet.h"

namespace prt::plat::rfc2217 {

struct ServerLineSettings {
    uint32_t baud = 9600;
    uint8_t data_bits = 8;
    uint8_t parity = 1;     // 1 none, 2 odd, 3 even, 4 mark, 5 space
    uint8_t stop_bits = 1;  // 1, 2, 3 = 1.5
};

// Whether a serial port can run at `baud`: the Linux termios rates from 50 to 4000000.
// SET-BAUDRATE with any other value leaves the rate as it is and is answered with the
// current rate, as port servers answer a rate their hardware cannot take.
bool is_standard_baud(uint32_t baud);

struct ServerOptions {
    // A new connection takes over from a client that has sent nothing for at least this
    // long (ser2net's kickolduser, for clients that connect and never speak). Zero: a
    // second connection is always refused while a client is connected.
    std::chrono::milliseconds idle_takeover{0};
    // Bytes that may wait to go to the client before it is dropped as one that does not read.
    size_t max_queued = 1u << 20;
};

// The serial device behind the server, seen from the device's side.
class Device {
  public:
    virtual ~Device() = default;
    virtual void on_connect() {}
    virtual void on_disconnect() {}
    // Bytes the host wrote to the line (telnet escaping already removed).
    virtual void on_data(std::span<const uint8_t> bytes) = 0;
    virtual void on_rts(bool /*on*/) {}
    virtual void on_dtr(bool /*on*/) {}
    virtual void on_break(bool /*on*/) {}
    virtual void on_line_settings(const ServerLineSettings& /*settings*/) {}
    // PURGE-DATA from the host: 1 receive buffer, 2 transmit buffer, 3 both.
    virtual void on_purge(uint8_t /*what*/) {}
};

class Server {
  public:
    // Listens on host:port (port 0 picks a free one) with the system's largest accept
    // backlog. Returns null and fills `error` when the address cannot be bound.
    static std::unique_ptr<Server> start(const std::string& host, uint16_t port, Device& device,
                                         std::string* error);
    static std::unique_ptr<Server> start(const std::string& host, uint16_t port, Device& device,
                                         const ServerOptions& options, std::string* error);
    virtual ~Server() = default;

    virtual uint16_t port() const = 0;
    virtual bool connected() const = 0;

    // Data towards the host (0xFF doubled on the wire). Dropped while no client is
    // connected, like bytes on a line with nobody listening.
    virtual void send_data(std::span<const uint8_t> bytes) = 0;
    // Modem lines towards the host: NOTIFY-MODEMSTATE is sent at once on every change,
    // with the delta bits set, and always before data sent afterwards. The state is kept
    // across connections and sent to each new client after negotiation.
    virtual void set_modem(bool cts, bool dsr) = 0;
    // A break towards the host: NOTIFY-LINESTATE with break detect (0x10), whatever line
    // state mask the client set. Dropped while no client is connected; during the
    // negotiation it waits and follows the first modem state.
    virtual void send_break() = 0;

    // Stops listening, drops the client and joins the thread. Also done by the destructor.
    // Not from inside a callback (it would wait for its own thread).
    virtual void stop() = 0;
};

// The protocol side of one client connection, without any I/O: takes the client's bytes,
// calls the device, and queues everything that goes back (negotiation, acknowledgements,
// notifications, data) in one ordered, bounded queue. The server runs one over its socket;
// it can also be driven alone, with bytes in memory.
//
// Threads: open(), close(), feed() and drain() on one thread (the server's); send_data(),
// set_modem() and send_break() from any thread, also from inside a device callback, which
// is always called with no lock held.
class ServerSession {
  public:
    ServerSession(Device& device, size_t max_queued);
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    // A client connected: the protocol starts afresh and our negotiation requests are
    // queued. The line settings and the modem state carry over from the last client.
    void open();
    // The client is gone: whatever waits for it is dropped, its memory released.
    void close();
    // The client's bytes, as they arrived; may be split anywhere.
    void feed(std::span<const uint8_t> bytes);

    void send_data(std::span<const uint8_t> bytes);
    void set_modem(bool cts, bool dsr);
    void send_break();

    // True once the queue would have grown past max_queued: the client does not read and
    // is to be dropped. Nothing more is queued until the next open().
    bool overflowed() const;
    bool has_output() const;
    // Hands the waiting bytes to `write`, which returns how many it took (0 when the client
    // cannot take more now) or a negative number when the connection failed. False then.
    bool drain(const std::function<long(std::span<const uint8_t>)>& write);

    // Server thread only.
    const ServerLineSettings& settings() const { return settings_; }

  private:
    class Decoded;  // the telnet::Sink that routes decoded items to the methods below
    void on_option(uint8_t verb, uint8_t option);
    void on_com_port(uint8_t code, std::span<const uint8_t> value);
    void set_control(uint8_t v);
    void set_line(const ServerLineSettings& next);
    void answer(uint8_t code, std::span<const uint8_t> value);
    void answer(uint8_t code, uint8_t value) { answer(code, std::span<const uint8_t>(&value, 1)); }
    void queue_locked(const uint8_t* data, size_t n);
    void queue_command_locked(uint8_t code, std::span<const uint8_t> value);
    void queue_command_locked(uint8_t code, uint8_t value);

    Device& device_;
    const size_t max_queued_;

    // Server thread only.
    telnet::Decoder dec_;
    telnet::Negotiator neg_;
    ServerLineSettings settings_;
    uint8_t flow_;
    bool brk_ = false;
    bool dtr_ = false;
    bool rts_ = false;

    // Under mu_.
    mutable std::mutex mu_;
    std::vector<uint8_t> out_;
    size_t out_head_ = 0;  // bytes of out_ already handed to the client
    bool open_ = false;
    bool overflow_ = false;
    bool negotiated_ = false;
    bool break_pending_ = false;
    uint8_t modem_ = 0;
    uint8_t modem_mask_ = 0xFF;
};

}  // namespace prt::plat::rfc2217
