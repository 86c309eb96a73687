/*
 * Runs a Printer behind an RFC 2217 server. The Printer writes through a ServerLine, which
 * forwards data, modem lines and breaks to the attached server and drops them while none is
 * attached. start() makes the server and attaches it, and stop() detaches it before stopping it.
 */
#include "emulator/emulator.h"

namespace prt::emu {

namespace detail {

// Holding mu_ here means attach(nullptr) cannot return while a send still uses the old server.
void ServerLine::send(std::span<const uint8_t> bytes) {
    std::lock_guard lk(mu_);
    if (server_) server_->send_data(bytes);
}

void ServerLine::set_modem(bool cts, bool dsr) {
    std::lock_guard lk(mu_);
    if (server_) server_->set_modem(cts, dsr);
}

void ServerLine::send_break() {
    std::lock_guard lk(mu_);
    if (server_) server_->send_break();
}

void ServerLine::attach(plat::rfc2217::Server* server) {
    std::lock_guard lk(mu_);
    server_ = server;
}

}  // namespace detail

// server_line lives in a base listed before Printer, so it is built before Printer keeps a
// reference to it.
Emulator::Emulator(Config config) : Printer(std::move(config), server_line) {}

Emulator::~Emulator() {
    stop();
}

bool Emulator::start(const std::string& host, uint16_t port,
                     const plat::rfc2217::ServerOptions& options) {
    std::lock_guard lk(mu_);
    if (server_) {
        error_ = "already running";
        return false;
    }
    std::string err;
    server_ = plat::rfc2217::Server::start(host, port, *this, options, &err);
    if (!server_) {
        error_ = err.empty() ? "cannot listen on " + host + ":" + std::to_string(port) : err;
        return false;
    }
    host_ = host;
    error_.clear();
    server_line.attach(server_.get());
    // The server keeps the modem state for each new client: CTS tells the power.
    announce_power();
    return true;
}

void Emulator::stop() {
    // The server is moved out under the lock and stopped outside it, so port(), url() and
    // connected() do not block during the stop. A second call finds nothing and returns.
    std::unique_ptr<plat::rfc2217::Server> s;
    {
        std::lock_guard lk(mu_);
        s = std::move(server_);
    }
    if (!s) return;
    // Detaching first makes later printer output drop instead of reaching a stopping server.
    server_line.attach(nullptr);
    s->stop();
}

uint16_t Emulator::port() const {
    std::lock_guard lk(mu_);
    return server_ ? server_->port() : 0;
}

std::string Emulator::url() const {
    std::lock_guard lk(mu_);
    return server_ ? "rfc2217://" + host_ + ":" + std::to_string(server_->port()) : "";
}

bool Emulator::connected() const {
    std::lock_guard lk(mu_);
    return server_ && server_->connected();
}

std::string Emulator::error() const {
    std::lock_guard lk(mu_);
    return error_;
}

}  // namespace prt::emu
