// The messages on kvrmon's socket: the document library's (1 start, 2 end, 5 paper wait,
// 6 event) and the tools' (tools/monitor_control.h), each read whole into one reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/kvrmon/clock.h"
#include "tools/kvrmon/log.h"
#include "tools/kvrmon/options.h"
#include "tools/kvrmon/paper.h"

namespace prt::kvrmon {

// Document state across messages. The socket carries no document identity: messages 2, 5
// and 6 belong to the most recent document start.
struct Documents {
    std::string name = "(no document)";
    std::optional<std::string> raw;  // the name as sent, for the journal
    int page = 0;
    bool paper_asked = false;
    Clock::time_point last_paper_reply;
};

// Handles one message `msg` of `n` bytes from `c`, its reply in c.reply; false when the
// reply is to wait (a paper wait) or there is none (a watcher, whose connection stays).
bool handle(Client& c, const uint8_t* msg, size_t n, Documents& docs, const Options& o, Log& log,
            Paper& paper);

// Sends c.reply, never waiting for a client that does not read.
void send_reply(Client& c);

// The page number behind the text of a message 5 (digits, then a zero byte), or 0.
int page_behind(const uint8_t* msg, size_t n, size_t len);

}  // namespace prt::kvrmon
