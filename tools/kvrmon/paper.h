// The paper-wait policy: how long kvrmon lets a page wait for a sheet, and who may end the
// wait early (the printing program's bound, the clerk's key, kvrmon --cancel).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "tools/kvrmon/clock.h"
#include "tools/kvrmon/log.h"
#include "tools/kvrmon/options.h"
#include "tools/monitor_control.h"

namespace prt::kvrmon {

constexpr size_t kMessageSize = mon::kMessageSize;

// A connection to kvrmon's socket.
struct Client {
    int fd = -1;
    Clock::time_point since;
    bool answered_later = false;  // a message 5 waiting for its reply
    Clock::time_point reply_at;
    uint8_t reply[kMessageSize] = {};
    pid_t pid = 0;         // the sender, for a message 5 and a watcher
    bool watcher = false;  // a printing program that set its bound (kMsgWatch)
    int bound_ms = -1;     // the watcher's bound; -1 none
    std::string bound_by;  // where the watcher has its bound from ("--paper-wait")
};

// A paper wait of one process: one page, from its first message 5 until the sheet comes
// (the process asks no more) or the wait is ended.
struct PaperWait {
    std::string doc;
    int page = 0;
    Clock::time_point since;     // the first message 5 for this page
    Clock::time_point last_ask;  // the latest
    bool cancel = false;         // ended from outside (key, --cancel): reply "cancel" next
    std::string reason;
};

// The paper waits going on and the programs watching them (tools/monitor_control.h). Waits
// are told apart by the process that sends them. Single-threaded: the server loop's.
class Paper {
  public:
    // `clients` are the server's connections, the watchers among them; `tty_out`: standard
    // output is a terminal, where the clerk reads which page waits.
    Paper(const Options& o, Log& log, std::list<Client>& clients, bool tty_out)
        : o_(o), log_(log), clients_(clients), tty_out_(tty_out) {}

    // Whether the clerk's keys are on (said with each new wait).
    void set_keys(bool keys) { keys_ = keys; }
    void forget(pid_t pid) { waits_.erase(pid); }

    // A message 5 from `c` for `page` of `doc`: a new wait when the page changed. Replies
    // "cancel" at once (true) when the wait is over, else prepares "1" for later (false).
    bool ask(Client& c, const std::string& doc, int page);

    // The delayed reply of `c` is due: "cancel" instead of "1" when the wait ended meanwhile.
    void due(Client& c);

    // Ends the waits going on (of `pid` only, when not 0); what was ended, one line each.
    std::vector<std::string> cancel(pid_t pid, const std::string& reason);

    // `c` watches the paper waits of its process, with its bound (-1 none) and where the
    // bound comes from.
    void watch(Client& c, int bound_ms, const std::string& by);

  private:
    struct Limit {
        int ms = -1;  // -1: none
        std::string by;
    };

    Limit limit(pid_t pid) const;
    bool going_on(pid_t pid, const PaperWait& w, Clock::time_point now) const;
    bool settle(pid_t pid, PaperWait& w, Clock::time_point now);
    void end(Client& c, PaperWait& w);
    void notify(pid_t pid, uint8_t code, const std::string& text, const std::string& after = {});

    const Options& o_;
    Log& log_;
    std::list<Client>& clients_;
    bool tty_out_;
    bool keys_ = false;
    std::map<pid_t, PaperWait> waits_;
};

}  // namespace prt::kvrmon
