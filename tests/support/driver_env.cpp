/*
 * Gives each test its own namespace and directories through environment variables, writes the
 * registry file the driver reads, and decodes the driver's trace sections as a ring of 32-byte
 * records. DriverChild runs the drvchild program over two pipes, sending one command line at a
 * time and reading one reply line, and notices when the child stops itself. ScriptedLine plays the
 * printer: answer() cuts the host's bytes into frames, counts polls and link resets, and answers
 * each poll from the script. All of ScriptedLine's state is held under mu_, because the RFC 2217
 * server calls on_data while the test thread pushes and reads.
 */
#include "tests/support/driver_env.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/names.h"
#include "platform/shared_block.h"

// Copied into the child's environment by DriverChild.
extern char** environ;

namespace prt::test {
namespace fs = std::filesystem;

namespace {
// Makes each DriverEnv in one process a distinct namespace: in process 4242 the third one is
// "t4242_2".
std::atomic<int> g_env_counter{0};
// Each trace section's size; sections are created and read whole at this size.
constexpr size_t kSection = 65536;
}  // namespace

// CRC-16/X-25 computed bit by bit: reflected polynomial 0x8408, start value 0xFFFF, complemented
// result. status_frame appends it low byte first.
uint16_t x25(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
    }
    return static_cast<uint16_t>(~crc);
}

DriverEnv::DriverEnv() {
    char tmpl[] = "/tmp/prttest.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Built in a string of its own and moved in: g++ 12 at -O3 warns falsely (-Wrestrict)
    // when a literal is copied into an existing string ("t" + string, or ns_ = "t").
    std::string ns(1, 't');
    ns += std::to_string(::getpid()) + "_" + std::to_string(g_env_counter++);
    ns_ = std::move(ns);
    // Only run and cfg are made here; the state directory is left for the driver to create.
    fs::create_directories(dir_ + "/run");
    fs::create_directories(dir_ + "/cfg");
    ::setenv("PRT_NAMESPACE", ns_.c_str(), 1);
    ::setenv("PRT_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    ::setenv("PRT_CONFIG_DIR", (dir_ + "/cfg").c_str(), 1);
    // Made by the driver at first use, as /run/prtlink would be.
    ::setenv("PRT_STATE_DIR", (dir_ + "/state").c_str(), 1);
}

DriverEnv::~DriverEnv() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void DriverEnv::write_registry(const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete on
    // return; each call replaces the whole file.
    std::ofstream(dir_ + "/cfg/registry.reg") << text;
}

void DriverEnv::configure_printer(int id, const std::string& device, int cts_line, int baud,
                                  int stop_bits, int code_page) {
    // Left empty when code_page is 0, so the %s below adds nothing. Values are printed in hex: 437
    // gives "CodePage"=dword:000001b5.
    char code_page_line[64] = "";
    if (code_page != 0) {
        std::snprintf(code_page_line, sizeof code_page_line, "\"CodePage\"=dword:%08x\r\n",
                      code_page);
    }
    char buf[1024];
    // CRLF-separated registry text: CTS_Line sits in the shared key, the printer's port, baud and
    // stop bits under PRINTER_<id>, and COM<id> is mapped to `device` under Ports.
    std::snprintf(buf, sizeof buf,
                  "Windows Registry Editor Version 5.00\r\n\r\n"
                  "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS]\r\n"
                  "\"CTS_Line\"=dword:%08x\r\n\r\n"
                  "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_%d]\r\n"
                  "\"ComPort\"=dword:%08x\r\n\"BaudRate\"=dword:%08x\r\n"
                  "\"StopBits\"=dword:%08x\r\n%s\r\n"
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]\r\n\"COM%d\"=\"%s\"\r\n",
                  cts_line, id, id, baud, stop_bits, code_page_line, id, device.c_str());
    write_registry(buf);
}

void DriverEnv::create_trace(int printer) {
    // Creates the section at kSection bytes under the name trace() reads, then closes the
    // descriptor at once.
    plat::section_close(plat::section_create("WPLOG" + std::to_string(printer), kSection));
}

std::vector<TraceRec> DriverEnv::trace(int printer) const {
    std::vector<TraceRec> out;
    const int fd = plat::section_open("WPLOG" + std::to_string(printer));
    // A missing section and a short read both give an empty list.
    if (fd < 0) return out;
    std::vector<uint8_t> copy(kSection);
    const bool whole = plat::section_read(fd, copy.data(), kSection, 0);
    plat::section_close(fd);
    if (!whole) return out;
    const uint8_t* base = copy.data();
    uint32_t next, count;
    // Header: bytes 0–3 hold the next write offset and bytes 4–7 the byte count of records.
    // Records start at offset 32 and are 32 bytes each.
    std::memcpy(&next, base, 4);
    std::memcpy(&count, base + 4, 4);
    // 65504 = 65536 − 32, the whole record area. Once it is full, the oldest record is the one at
    // `next`, so reading starts there and wraps. For example, a full ring gives n = 2047.
    const bool full = count >= 65504;
    uint32_t pos = full ? next : 32;
    const uint32_t n = count / 32;
    for (uint32_t i = 0; i < n; ++i) {
        // Wraps past the end back to the first record, skipping the header.
        if (pos >= kSection) pos = 32;
        const uint8_t* r = base + pos;
        TraceRec rec;
        // Record bytes 8–15 become b, and bytes 16–31 hold the blank- or NUL-padded tag. Bytes 0–7
        // are not read.
        std::memcpy(rec.b, r + 8, 8);
        std::string tag(reinterpret_cast<const char*>(r + 16), 16);
        while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\0')) tag.pop_back();
        rec.tag = tag;
        out.push_back(rec);
        pos += 32;
    }
    return out;
}

std::string DriverEnv::trace_text(int printer) const {
    std::ostringstream s;
    // Gives, for example, "OPEN(0) BEGIN(4660) ".
    for (const TraceRec& r : trace(printer)) s << r.tag << "(" << r.code() << ") ";
    return s.str();
}

size_t DriverEnv::count_tag(int printer, const std::string& tag) const {
    size_t n = 0;
    for (const TraceRec& r : trace(printer)) n += r.tag == tag ? 1 : 0;
    return n;
}

std::unique_ptr<TraceRec> DriverEnv::find_tag(int printer, const std::string& tag) const {
    for (const TraceRec& r : trace(printer)) {
        // Copied out, so the record outlives the temporary vector.
        if (r.tag == tag) return std::make_unique<TraceRec>(r);
    }
    return nullptr;
}

DriverChild::DriverChild(const std::string& stop_at, const User* user) {
    // The child's environment is made here: between fork and exec only system calls.
    std::vector<std::string> env;
    // Names are compared with their '=' included, so PRT_X= never matches PRT_XY=. Any old
    // PRT_TEST_STOP is always dropped, and variables the user sets are dropped so that their own
    // values replace them below.
    auto overridden = [&](const char* e) {
        const std::string_view entry(e);
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        if (name == "PRT_TEST_STOP=") return true;
        if (user == nullptr) return false;
        for (const std::string& own : user->env) {
            if (own.compare(0, name.size(), name) == 0) return true;
        }
        return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
        if (!overridden(*e)) env.emplace_back(*e);
    }
    if (!stop_at.empty()) env.push_back("PRT_TEST_STOP=" + stop_at);
    if (user != nullptr) env.insert(env.end(), user->env.begin(), user->env.end());
    std::vector<char*> envp;
    // Points into the strings of env, which stay alive in the child's copy of memory until execve.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Copied before fork, so the child needs no allocation before exec.
    const std::vector<gid_t> groups = user != nullptr ? user->groups : std::vector<gid_t>{};

    int down[2], up[2];
    // On failure no child exists: pid_ stays −1, alive() is false and call() returns "".
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        // A group of its own: a child stopped at a test point is not hung up (SIGHUP) with
        // the test runner's group when that group is orphaned.
        ::setpgid(0, 0);
        ::dup2(down[0], 0);
        ::dup2(up[1], 1);
        // Groups and gid are set before uid, because they could no longer be changed after giving
        // up root. Exit code 126 marks a failed switch and 127 a failed exec. dup2 clears
        // O_CLOEXEC only on descriptors 0 and 1.
        if (user != nullptr && (::setgroups(groups.size(), groups.data()) != 0 ||
                                ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)) {
            ::_exit(126);
        }
        char* argv[] = {const_cast<char*>(DRVCHILD_PATH), nullptr};
        ::execve(DRVCHILD_PATH, argv, envp.data());
        ::_exit(127);
    }
    ::close(down[0]);
    ::close(up[1]);
    // The parent keeps the write end of the child's input and the read end of its output.
    to_ = down[1];
    from_ = up[0];
}

DriverChild::~DriverChild() {
    // A child that ends on "quit" is reaped by call(); one that does not is killed.
    if (pid_ > 0 && !stopped_) call("quit", 5000);
    kill_hard();
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
}

std::string DriverChild::call(const std::string& line, int limit_ms) {
    // A stopped child keeps answering "stopped"; a dead one or a failed start answers "".
    if (pid_ <= 0 || stopped_) return stopped_ ? "stopped" : "";
    const std::string msg = line + "\n";
    if (::write(to_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return "";
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < until) {
        // Bytes after the first newline stay in buffered_ for the next call.
        const size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string reply = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return reply;
        }
        pollfd p{from_, POLLIN, 0};
        // A 5 ms wait keeps the waitpid check frequent. End of file (a read of 0) falls through to
        // it.
        if (::poll(&p, 1, 5) > 0) {
            char buf[256];
            const ssize_t n = ::read(from_, buf, sizeof buf);
            if (n > 0) {
                buffered_.append(buf, static_cast<size_t>(n));
                continue;
            }
        }
        int st = 0;
        // WUNTRACED reports a child that stopped itself at its test point.
        const pid_t w = ::waitpid(pid_, &st, WNOHANG | WUNTRACED);
        if (w == pid_ && WIFSTOPPED(st)) {
            stopped_ = true;
            return "stopped";
        }
        if (w == pid_) {
            pid_ = -1;
            return "";
        }
    }
    return "";
}

void DriverChild::kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
}

int reply_code(const std::string& reply) {
    // "1284 7" gives 1284; a reply with no leading number, such as "stopped", gives 0.
    return std::atoi(reply.c_str());
}

std::string reply_handle(const std::string& reply) {
    const size_t sp = reply.find(' ');
    // "0 7" gives "7"; a reply without a space gives "".
    return sp == std::string::npos ? "" : reply.substr(sp + 1);
}

ScriptedPeer::ScriptedPeer() {
    std::string err;
    // Port 0 lets the system pick a free port, which url() reads back. On failure server_ stays
    // null and url() is empty.
    server_ = plat::rfc2217::Server::start("127.0.0.1", 0, *this, &err);
    if (server_) server_->set_modem(true, false);
}

ScriptedPeer::~ScriptedPeer() {
    if (server_) server_->stop();
}

std::string ScriptedPeer::url() const {
    return server_ ? "rfc2217://127.0.0.1:" + std::to_string(server_->port()) : "";
}

void ScriptedLine::push(std::vector<uint8_t> frame) {
    std::lock_guard<std::mutex> lk(mu_);
    script_.push_back(std::move(frame));
}

void ScriptedLine::push_silence(int n) {
    std::lock_guard<std::mutex> lk(mu_);
    // Each empty entry is a poll that gets no answer.
    for (int i = 0; i < n; ++i) script_.emplace_back();
}

void ScriptedLine::lose_acknowledgements(int n) {
    std::lock_guard<std::mutex> lk(mu_);
    lose_acks_ += n;
}

int ScriptedLine::polls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return polls_;
}

int ScriptedLine::polls(uint8_t unit) const {
    std::lock_guard<std::mutex> lk(mu_);
    // Units outside 0–2 are not counted and give 0.
    return unit < 3 ? unit_polls_[unit] : 0;
}

void ScriptedLine::complete_data_frames(bool on) {
    std::lock_guard<std::mutex> lk(mu_);
    complete_data_ = on;
}

std::vector<std::vector<uint8_t>> ScriptedLine::data_frames() const {
    std::lock_guard<std::mutex> lk(mu_);
    return data_frames_;
}

int ScriptedLine::link_resets() const {
    std::lock_guard<std::mutex> lk(mu_);
    return link_resets_;
}

std::vector<uint8_t> ScriptedLine::status_frame(uint8_t unit, const std::vector<uint8_t>& data,
                                                uint8_t control) {
    // The length field counts unit, control, data and the two CRC bytes; the whole frame is 5 +
    // len bytes. Empty data gives len 4 and a 9-byte frame, the size answer() treats as a control
    // frame.
    const size_t len = data.size() + 4;
    std::vector<uint8_t> f(7 + data.size());
    f[0] = 0x1B;
    f[1] = 0x5B;
    f[2] = 0x63;
    f[3] = static_cast<uint8_t>(len);
    f[4] = static_cast<uint8_t>(len >> 8);
    f[5] = unit;
    f[6] = control;
    for (size_t i = 0; i < data.size(); ++i) f[7 + i] = data[i];
    const uint16_t crc = x25(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(crc));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

void ScriptedPeer::on_data(std::span<const uint8_t> bytes) {
    const std::vector<uint8_t> reply = answer(bytes);
    if (!reply.empty()) server_->send_data(reply);
}

void ScriptedLine::line_break() {
    std::lock_guard<std::mutex> lk(mu_);
    // Any partial frame received so far is dropped; counters and script stay.
    in_.clear();
}

std::vector<uint8_t> ScriptedLine::answer(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> reply;
    {
        std::lock_guard<std::mutex> lk(mu_);
        in_.insert(in_.end(), bytes.begin(), bytes.end());
        // Frames are cut by their length field; data frames are kept and not answered.
        for (;;) {
            if (in_.size() < 5) break;
            // 5 header bytes plus the little-endian length field: 04 00 gives 9, a poll or control
            // frame.
            const size_t total = 5u + (in_[3] | (in_[4] << 8));
            if (in_.size() < total) break;
            // Every frame of any other size counts as data.
            if (total != 9) {
                const uint8_t unit = in_[5], tag = in_[6] & 0x20;
                data_frames_.emplace_back(in_.begin(), in_.begin() + static_cast<long>(total));
                in_.erase(in_.begin(), in_.begin() + static_cast<long>(total));
                if (complete_data_) {
                    // Both are pushed to the front, so the acknowledgement carrying the frame's
                    // 0x20 sequence bit comes first, then the zero status (8 bytes for unit 2, 5
                    // otherwise).
                    script_.push_front(
                        status_frame(unit, std::vector<uint8_t>(unit == 2 ? 8 : 5, 0)));
                    script_.push_front(status_frame(unit, {}, static_cast<uint8_t>(0xC0 | tag)));
                }
                continue;
            }
            // The low two control bits 01 mark a poll. Unit 0 with control 0xCC is a link reset,
            // which ends any pending acknowledgement.
            const bool poll = (in_[6] & 0x03) == 0x01;
            const bool link_reset = in_[5] == 0 && in_[6] == 0xCC;
            const uint8_t unit = in_[5];
            in_.erase(in_.begin(), in_.begin() + 9);
            if (link_reset) {
                ++link_resets_;
                acknowledging_ = false;
            }
            if (!poll) continue;
            ++polls_;
            if (unit < 3) ++unit_polls_[unit];
            // When one chunk of bytes holds several polls, only the last poll's answer is
            // returned.
            reply.clear();
            if (acknowledging_) {
                if (lose_acks_ > 0) {
                    --lose_acks_;
                    // acknowledging_ stays set, so the driver's repeat of this poll is the
                    // acknowledging one too.
                    continue;
                }
                reply = status_frame(unit, {}, 0xC0);
                acknowledging_ = false;
            } else if (!script_.empty()) {
                reply = std::move(script_.front());
                script_.pop_front();
                // Only an answer longer than 9 bytes makes the next poll an acknowledging one. An
                // empty entry (silence) sends nothing, and a bare acknowledgement does not count.
                acknowledging_ = reply.size() > 9;
            } else {
                // With the script empty, every poll gets a plain acknowledgement.
                reply = status_frame(unit, {}, 0xC0);
            }
        }
    }
    return reply;
}

}  // namespace prt::test
