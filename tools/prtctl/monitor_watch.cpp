#include "tools/prtctl/monitor_watch.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/registry.h"
#include "tools/monitor_control.h"

namespace prt::ctl {

using nlohmann::json;

namespace {
// The document library's settings key (its AutoExec and Timeout values).
constexpr const char* kKvrSettingsKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\KVR8260\\Settings";
}  // namespace

MonitorWatch::MonitorWatch(int bound_ms, std::string bound_text, bool quiet)
    : bound_ms_(bound_ms), bound_text_(std::move(bound_text)), quiet_(quiet) {}

MonitorWatch::~MonitorWatch() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
}

void MonitorWatch::say(const std::string& line) {
    if (!quiet_) std::fprintf(stderr, "prtctl: %s\n", line.c_str());
}

void MonitorWatch::before_start() {
    running_before_ = prt::mon::monitor_running();
    if (running_before_) return;
    // The document library starts the monitor named by AutoExec and waits until it is
    // ready, without a limit unless the registry sets Timeout: say so before it waits.
    const auto reg = prt::plat::Registry::load();
    const auto cmd = reg.value(kKvrSettingsKey, "AutoExec");
    if (!cmd || cmd->text.empty()) return;
    const auto limit = reg.value(kKvrSettingsKey, "Timeout");
    const bool bounded =
        limit && limit->type == prt::plat::RegType::Dword && limit->dword != 0xFFFFFFFFu;
    say("no monitor runs: the document library starts it from AutoExec (" + cmd->text +
        ") and waits until it is ready, " +
        (bounded ? "for up to " + std::to_string(limit->dword) + " ms (Timeout)"
                 : std::string("without a limit (the registry sets no Timeout)")));
}

void MonitorWatch::after_start() {
    if (!prt::mon::monitor_running()) return;
    record_ = {{"running", true},
               {"pid", nullptr},
               {"started_by_library", !running_before_},
               {"takes_bound", false},
               {"paper_waits", json::array()}};
    fd_ = prt::mon::connect_monitor();
    std::string& who = who_;
    if (fd_ >= 0) {
        if (const auto pid = prt::mon::peer_pid(fd_)) {
            record_["pid"] = *pid;
            who += " (pid " + std::to_string(*pid) + ")";
        }
        uint8_t reply[prt::mon::kMessageSize];
        const bool accepted =
            prt::mon::send_message(fd_, prt::mon::kMsgWatch, std::to_string(bound_ms_),
                                   bound_text_ + std::string(1, '\0')) &&
            prt::mon::read_message(fd_, reply, 5000) > 2 && reply[1] == 1 && reply[2] == '1';
        record_["takes_bound"] = accepted;
        if (accepted) {
            reader_ = std::thread([this] { read_notices(); });
        } else if (bound_ms_ >= 0) {
            say("warning: " + who + " serves the paper waits and does not take prtctl's bound: " +
                bound_text_ + " cannot end them");
        }
    }
    if (!running_before_) {
        // The library started it from AutoExec, detached: it outlives prtctl and serves the
        // next documents, so that they need not start it again.
        record_["stays_running"] = true;
        const json pid = record_["pid"];
        say("the document library started " + who +
            " from AutoExec; it keeps running to serve the next documents" +
            (pid.is_number() ? " (end it with: kill " + std::to_string(pid.get<int>()) + ")" : ""));
    }
}

void MonitorWatch::read_notices() {
    for (;;) {
        uint8_t msg[prt::mon::kMessageSize];
        const int n = prt::mon::read_message(fd_, msg, -1);
        if (n <= 0) return;
        const std::string text = prt::mon::message_text(msg, static_cast<size_t>(n));
        std::lock_guard lk(mu_);
        json& waits = record_["paper_waits"];
        if (msg[0] == prt::mon::kNoticeWait) {
            char* end = nullptr;
            const long page = std::strtol(text.c_str(), &end, 10);
            waits.push_back(
                {{"page", end != text.c_str() ? json(page) : json(text)}, {"ended", nullptr}});
            // The limit in force, which may be the monitor's own: "MS BY", or "-1".
            const std::string limit = prt::mon::text_after(msg, static_cast<size_t>(n));
            const long ms = std::strtol(limit.c_str(), &end, 10);
            const size_t blank = limit.find(' ');
            std::string how;
            if (ms == 0 && end != limit.c_str()) {
                how = "; " + bound_text_ + " ends it at once";
            } else if (ms > 0) {
                char s[32];
                std::snprintf(s, sizeof s, "%.1f", ms / 1000.0);
                how = "; it ends after " + std::string(s) + " s without one" +
                      (blank != std::string::npos ? " (" + limit.substr(blank + 1) + ")" : "");
            }
            // Without a bound of prtctl's own, someone at the monitor may end the wait.
            if (bound_ms_ < 0) {
                how +=
                    "; insert a sheet, or end the wait on the monitor (c on its terminal, or "
                    "'kvrmon --cancel')";
            }
            say("waiting for a sheet in printer 1 for page " + text + ": " + who_ +
                " serves the wait" + how);
        } else if (msg[0] == prt::mon::kNoticeEnded) {
            // The document ends with it, and its error says why.
            if (!waits.empty()) waits.back()["ended"] = text;
        }
    }
}

json MonitorWatch::finish() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::lock_guard lk(mu_);
    return record_;
}

}  // namespace prt::ctl
