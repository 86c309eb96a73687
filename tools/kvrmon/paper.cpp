/*
 * Keeps one paper wait per process and decides, at each message 5 and at each delayed reply that
 * falls due, whether to answer later or to send "cancel" now. ask opens or refreshes the wait
 * keyed by pid, then settle checks the cancel flag and the time limit. An unsettled client is
 * parked with answered_later and a reply_at that the server loop watches, and due checks again
 * when that time comes. cancel marks waits and pulls their parked replies forward; end writes the
 * cancel reply, logs, tells watchers and erases the wait. The limit is recomputed each time from
 * the options and the watcher clients in the server's shared list.
 */
#include "tools/kvrmon/paper.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace prt::kvrmon {
namespace {

// A wait counts as going on while its process keeps asking: the library asks again at
// once after each reply.
constexpr std::chrono::milliseconds kAskingAgain{2000};

std::string seconds(int ms) {
    char buf[32];
    // Whole seconds drop the decimal: 2000 ms reads "2 s", 2500 ms reads "2.5 s".
    std::snprintf(buf, sizeof buf, ms % 1000 ? "%.1f s" : "%.0f s", ms / 1000.0);
    return buf;
}

}  // namespace

bool Paper::ask(Client& c, const std::string& doc, int page) {
    const auto now = Clock::now();
    auto it = waits_.find(c.pid);
    // Only a first ask or a changed page starts a wait, with a fresh since and a new notice.
    // Repeat asks for the same page keep the old since, so the limit runs from the first ask.
    if (it == waits_.end() || it->second.page != page) {
        PaperWait w;
        w.doc = doc;
        w.page = page;
        w.since = now;
        it = waits_.insert_or_assign(c.pid, w).first;
        const Limit l = limit(c.pid);
        notify(c.pid, mon::kNoticeWait, std::to_string(page),
               l.ms < 0 ? "-1" : std::to_string(l.ms) + " " + l.by);
        if (tty_out_) {
            std::string note = keys_ ? "c: cancel" : "";
            // For example, with keys on and a 300 s time-out the line ends " (c: cancel; ends in
            // 300 s)".
            if (l.ms >= 0) note += (note.empty() ? "" : "; ") + ("ends in " + seconds(l.ms));
            if (!note.empty()) note = " (" + note + ")";
            std::printf("insert a sheet for page %d of %s%s\n", page, doc.c_str(), note.c_str());
            std::fflush(stdout);
        }
    }
    PaperWait& w = it->second;
    // going_on reads this to tell whether the process is still asking.
    w.last_ask = now;
    if (settle(c.pid, w, now)) {
        end(c, w);
        return true;
    }
    c.answered_later = true;
    const Limit l = limit(c.pid);
    c.reply_at = now + std::chrono::milliseconds(o_.recheck_ms);
    // The reply comes after recheck_ms, or at the limit if that is sooner. With 500 ms and a
    // 300000 ms limit, an ask at 299800 ms is answered at since + 300000, 200 ms later.
    if (l.ms >= 0) c.reply_at = std::min(c.reply_at, w.since + std::chrono::milliseconds(l.ms));
    return false;
}

void Paper::due(Client& c) {
    const auto it = waits_.find(c.pid);
    // With no wait left, c.reply is sent as already prepared.
    if (it != waits_.end() && settle(c.pid, it->second, Clock::now())) end(c, it->second);
}

std::vector<std::string> Paper::cancel(pid_t pid, const std::string& reason) {
    std::vector<std::string> ended;
    const auto now = Clock::now();
    for (auto& [p, w] : waits_) {
        // Skips other processes when a pid is given and waits already canceled, so each is listed
        // once. Also skips waits whose process has stopped asking.
        if ((pid != 0 && p != pid) || w.cancel || !going_on(p, w, now)) continue;
        w.cancel = true;
        w.reason = reason;
        ended.push_back("page " + std::to_string(w.page) + " of " + w.doc + " (pid " +
                        std::to_string(p) + ")");
        for (Client& c : clients_) {
            // With reply_at at now, the next serve_clients pass calls due, which sees the cancel
            // flag and replies "cancel".
            if (c.answered_later && c.pid == p) c.reply_at = now;  // answer at once
        }
    }
    return ended;
}

void Paper::watch(Client& c, int bound_ms, const std::string& by) {
    c.watcher = true;
    c.bound_ms = bound_ms;
    c.bound_by = by;
}

// The earlier of kvrmon's own time-out and the bound of the process's watcher.
Paper::Limit Paper::limit(pid_t pid) const {
    Limit l;
    // The default 300 s becomes 300000 ms; 0 leaves kvrmon with no limit of its own.
    if (o_.paper_timeout_s > 0) l = {o_.paper_timeout_s * 1000, "kvrmon --paper-timeout"};
    for (const Client& c : clients_) {
        // The smallest bound wins: a 300 s time-out and a watcher bound of 60000 ms give 60000 ms.
        // A bound of 0 ends the wait at its first ask.
        if (c.watcher && c.pid == pid && c.bound_ms >= 0 && (l.ms < 0 || c.bound_ms < l.ms)) {
            l = {c.bound_ms, "the printing program's " +
                                 (c.bound_by.empty() ? std::string("bound") : c.bound_by)};
        }
    }
    return l;
}

bool Paper::going_on(pid_t pid, const PaperWait& w, Clock::time_point now) const {
    // Either asked within the last 2 s, or still holding a parked reply.
    if (now - w.last_ask < kAskingAgain) return true;
    for (const Client& c : clients_) {
        if (c.answered_later && c.pid == pid) return true;
    }
    return false;
}

// Whether the wait is over: ended from outside, or past its limit (the reason is set).
bool Paper::settle(pid_t pid, PaperWait& w, Clock::time_point now) {
    if (w.cancel) return true;
    const Limit l = limit(pid);
    if (l.ms < 0 || now - w.since < std::chrono::milliseconds(l.ms)) return false;
    w.reason = "no sheet for page " + std::to_string(w.page) +
               (l.ms == 0 ? ", and no wait for one" : " within " + seconds(l.ms)) + " (" + l.by +
               ")";
    return true;
}

// Replies "cancel" with the reason, and tells the log, the terminal and the watcher.
void Paper::end(Client& c, PaperWait& w) {
    // The reply's first byte, already prepared, is reused as the code.
    prtmon_encode(c.reply, c.reply[0], PRTMON_REPLY_CANCEL, std::strlen(PRTMON_REPLY_CANCEL),
                  w.reason.data(), w.reason.size(), 1);
    c.answered_later = false;
    log_.line("paper wait in " + w.doc + ", page " + std::to_string(w.page) +
              " ended: " + w.reason);
    if (tty_out_) {
        std::printf("no sheet for page %d of %s: %s\n", w.page, w.doc.c_str(), w.reason.c_str());
        std::fflush(stdout);
    }
    notify(c.pid, mon::kNoticeEnded, w.reason);
    // Erased last because w refers into waits_ and is used up to here.
    waits_.erase(c.pid);
}

// A notice to the watchers of `pid`, never waiting for one that does not read.
void Paper::notify(pid_t pid, uint8_t code, const std::string& text, const std::string& after) {
    for (Client& c : clients_) {
        if (!c.watcher || c.pid != pid) continue;
        uint8_t msg[kMessageSize];
        // MSG_DONTWAIT drops the notice rather than blocking the loop on a full socket, and
        // MSG_NOSIGNAL avoids SIGPIPE from a closed watcher.
        prtmon_encode(msg, code, text.data(), text.size(), after.data(), after.size(), 1);
        (void)::send(c.fd, msg, kMessageSize, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

}  // namespace prt::kvrmon
