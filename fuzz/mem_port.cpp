#include "fuzz/mem_port.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/port_backend.h"

namespace prt::fuzz {

namespace {
// The receive queue's bound, as a port's input buffer: more is dropped and flagged.
constexpr size_t kRxBound = 1u << 16;
// The line that every backend acts on and that install() returns; two opens share its queue, modem
// bits and error flags.
MemLine g_line;
}  // namespace

// One open of the port. The descriptor (of /dev/null) only gives the handle its number.
class MemPortBackend final : public plat::PortBackend {
  public:
    explicit MemPortBackend(int fd) : fd_(fd) {}
    ~MemPortBackend() override { close(); }

    int fd() const override { return fd_; }
    bool configure(const plat::LineSettings&) override { return alive(); }
    bool purge() override {
        if (!alive()) return false;
        g_line.rx_.clear();
        g_line.rx_pos_ = 0;
        ++g_line.purges_;
        if (g_line.device_ != nullptr) g_line.device_->on_purge(1);
        return true;
    }
    bool write(const uint8_t* data, uint32_t count, uint32_t* written) override {
        if (!alive()) return false;
        *written = count;
        if (g_line.device_ != nullptr && count > 0) {
            g_line.device_->on_data(std::span<const uint8_t>(data, count));
        }
        return true;
    }
    bool read(uint8_t* data, uint32_t count, uint32_t* got) override {
        if (!alive()) return false;
        // A read never waits: it takes at most `count` unread bytes, maybe none, and returns true
        // with a short count.
        const size_t n = std::min<size_t>(count, g_line.rx_.size() - g_line.rx_pos_);
        if (n > 0) std::memcpy(data, g_line.rx_.data() + g_line.rx_pos_, n);
        g_line.rx_pos_ += n;
        // The queue is emptied once fully read, so it never grows past its unread bytes; e.g. 10
        // queued, reads of 4 then 100 give 4 then 6, then rx_ is empty.
        if (g_line.rx_pos_ == g_line.rx_.size()) {
            g_line.rx_.clear();
            g_line.rx_pos_ = 0;
        }
        *got = static_cast<uint32_t>(n);
        return true;
    }
    bool set_rts(bool on) override {
        if (!alive()) return false;
        g_line.rts_ = on;
        if (g_line.device_ != nullptr) g_line.device_->on_rts(on);
        return true;
    }
    bool set_dtr(bool on) override {
        if (!alive()) return false;
        if (g_line.device_ != nullptr) g_line.device_->on_dtr(on);
        return true;
    }
    bool set_break(bool on) override {
        if (!alive()) return false;
        if (g_line.device_ != nullptr) g_line.device_->on_break(on);
        return true;
    }
    bool modem_status(uint32_t* bits) override {
        if (!alive()) return false;
        *bits = g_line.modem_;
        return true;
    }
    bool take_errors(uint32_t* flags) override {
        if (!alive()) return false;
        *flags = g_line.errors_;
        // Flags are cleared as they are taken, so each error is reported once.
        g_line.errors_ = 0;
        return true;
    }
    // Nothing clears this, so every later call except close() fails.
    void interrupt() override { interrupted_ = true; }
    bool close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return true;
    }

  private:
    bool alive() const {
        // Fails the way a closed descriptor would, with errno EBADF.
        if (interrupted_ || fd_ < 0) {
            errno = EBADF;
            return false;
        }
        return true;
    }
    int fd_;
    bool interrupted_ = false;
};

namespace {
std::unique_ptr<plat::PortBackend> open_mem_port(const std::string&) {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<MemPortBackend>(fd);
}
}  // namespace

MemLine& MemLine::install(plat::rfc2217::Device& device) {
    g_line.device_ = &device;
    plat::install_port_backend("mem://", &open_mem_port);
    return g_line;
}

void MemLine::send_data(std::span<const uint8_t> bytes) {
    // Room left under the bound; e.g. 65000 bytes unread and 1000 sent keeps 536, drops the rest
    // and sets the overrun flag.
    const size_t room = kRxBound - std::min(kRxBound, rx_.size() - rx_pos_);
    if (bytes.size() > room) errors_ |= plat::kErrRxOver;
    rx_.insert(rx_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(room, bytes.size())));
}

void MemLine::set_modem(bool cts, bool dsr) {
    modem_ = (cts ? plat::kModemCts : 0) | (dsr ? plat::kModemDsr : 0);
}

void MemLine::send_break() {
    // A break reaches the host as its error flag; the bytes before it were received.
    errors_ |= plat::kErrBreak;
}

void MemLine::clear() {
    rx_.clear();
    rx_pos_ = 0;
    errors_ = 0;
}

}  // namespace prt::fuzz
