// Test fixtures for the driver: a namespace, runtime and configuration directory of the
// test's own, the registry file, trace sections and their records, a scripted peer on the
// line, and a second driver process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rfc2217_server.h"

namespace prt::test {

struct TraceRec {
    std::string tag;  // trailing blanks and NULs removed
    uint8_t b[8];
    uint16_t code() const { return static_cast<uint16_t>((b[5] << 12) | (b[6] << 8) | b[7]); }
    uint32_t value() const {
        return (uint32_t{b[4]} << 24) | (uint32_t{b[5]} << 16) | (uint32_t{b[6]} << 8) | b[7];
    }
};

// Sets PRT_NAMESPACE, PRT_RUNTIME_DIR, PRT_CONFIG_DIR and PRT_STATE_DIR to fresh values
// for this test (the state directory <dir>/state is made by the driver at first use);
// removes what it made when destroyed. Does not attach the driver.
class DriverEnv {
  public:
    DriverEnv();
    ~DriverEnv();

    const std::string& dir() const { return dir_; }
    void write_registry(const std::string& text);
    // A registry with printer `id` on `device` (COM<id>), the given CTS mode, baud, stop bits,
    // and code page (none when 0).
    void configure_printer(int id, const std::string& device, int cts_line = 1, int baud = 9600,
                           int stop_bits = 2, int code_page = 0);

    void create_trace(int printer);  // creates or resets WPLOG<printer>
    std::vector<TraceRec> trace(int printer) const;
    // Tags of the records, in order, for readable failure messages.
    std::string trace_text(int printer) const;
    size_t count_tag(int printer, const std::string& tag) const;
    // The first record with `tag`, or null.
    std::unique_ptr<TraceRec> find_tag(int printer, const std::string& tag) const;

  private:
    std::string dir_;
    std::string ns_;
};

// A second process that runs driver calls given as text lines ("open 1 0", "close H",
// "begin H 0", "end H", "write H <bytes> [<fill char>]", "status H <component> <ms>",
// "lock", "quit"); each reply is one line. Given a stopping point
// of the driver (PRT_TEST_STOP), the child stops itself there and a call answers
// "stopped", so that a test can kill it at exactly that point.
class DriverChild {
  public:
    // Another user for the child (the tests run as root): its ids and groups, and
    // environment variables of its own ("NAME=value").
    struct User {
        uid_t uid = 0;
        gid_t gid = 0;
        std::vector<gid_t> groups;
        std::vector<std::string> env;
    };
    // Starts tests' drvchild program with the current environment, as `user` when given.
    explicit DriverChild(const std::string& stop_at = "", const User* user = nullptr);
    ~DriverChild();
    // The reply; "stopped" when the child stopped at its point; empty when it died or
    // gave no reply within `limit_ms`.
    std::string call(const std::string& line, int limit_ms = 30000);
    void kill_hard();  // SIGKILL and reap
    bool alive() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    bool stopped_ = false;
    std::string buffered_;
};

// Parts of a drvchild reply "<code> <handle>".
int reply_code(const std::string& reply);
std::string reply_handle(const std::string& reply);

// A printer whose answers are scripted, apart from the line that carries them: it answers
// every poll with the next scripted frame, or with an acknowledgement (sequence bit 0)
// when the script is empty. The poll after a status answer (the driver's acknowledging
// poll) always gets an acknowledgement, and keeps being the acknowledging poll until one
// is answered, so the driver's repeats of it count too. A link-reset frame ends a pending
// acknowledgement; data frames are kept, not answered. No handshake: use it with CTS
// mode 2. Thread-safe.
class ScriptedLine {
  public:
    void push(std::vector<uint8_t> frame);
    // The next `n` polls that take their answer from the script get none.
    void push_silence(int n = 1);
    // The next `n` acknowledging polls get no answer.
    void lose_acknowledgements(int n);
    // A status answer frame with these data bytes and control byte.
    static std::vector<uint8_t> status_frame(uint8_t unit, const std::vector<uint8_t>& data,
                                             uint8_t control = 0xC0);
    // A plain acknowledgement, to place in the script between statuses.
    static std::vector<uint8_t> ack_frame(uint8_t unit) { return status_frame(unit, {}); }
    int polls() const;
    int polls(uint8_t unit) const;  // polls of unit 1 or 2
    int link_resets() const;
    // The data frames the driver sent, whole. They get no answer of their own; with
    // complete_data_frames on, the next polls get an acknowledgement with the frame's
    // sequence bit and then a clean completion status of its unit, ahead of the script.
    std::vector<std::vector<uint8_t>> data_frames() const;
    void complete_data_frames(bool on);

    // Takes bytes the host wrote; gives the answer to send back, empty for none.
    std::vector<uint8_t> answer(std::span<const uint8_t> bytes);
    // A break on the line: what the printer has of a frame is dropped.
    void line_break();

  private:
    mutable std::mutex mu_;
    std::deque<std::vector<uint8_t>> script_;  // an empty entry: no answer
    std::vector<uint8_t> in_;
    int polls_ = 0;
    int unit_polls_[3] = {};
    int link_resets_ = 0;
    std::vector<std::vector<uint8_t>> data_frames_;
    bool complete_data_ = false;
    int lose_acks_ = 0;
    bool acknowledging_ = false;
};

// The scripted printer on a loopback RFC 2217 port, CTS up.
class ScriptedPeer : public ScriptedLine, public prt::plat::rfc2217::Device {
  public:
    ScriptedPeer();
    ~ScriptedPeer() override;
    std::string url() const;

    void on_data(std::span<const uint8_t> bytes) override;

  private:
    std::unique_ptr<prt::plat::rfc2217::Server> server_;
};

// CRC-16/X-25, written apart from the driver's so that the fixtures check it.
uint16_t x25(const uint8_t* p, size_t n);

}  // namespace prt::test
