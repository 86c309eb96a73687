/*
 * Turns one received library message into its effect and the reply left in the client's buffer.
 * Start and end of document reset or close the current document in Documents, message 5 counts
 * pages and hands the wait to Paper, and the watch and cancel codes go to Paper directly. Byte 0
 * of each reply echoes the request's code unless cancel overwrites it.
 */
#include "tools/kvrmon/messages.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace prt::kvrmon {
namespace {

using journal::Event;

// Writes the length byte and the text with no terminator; the texts given here are all one byte.
void set_text(uint8_t* reply, const char* text) {
    const size_t n = std::strlen(text);
    reply[1] = static_cast<uint8_t>(n);
    std::memcpy(reply + 2, text, n);
}

// A journal entry about the current document. The document library prints on printer 1.
journal::Entry entry(Event event, const std::string& text, const Documents& docs) {
    journal::Entry e;
    e.event = event;
    e.message = text;
    e.printer = 1;
    e.document = docs.raw;
    return e;
}

// A message 5 that names no page starts the next one when it comes more than the page
// gap after the last reply to one.
bool paper_wait(Client& c, const uint8_t* msg, size_t n, size_t len, Documents& docs,
                const Options& o, Log& log, Paper& paper) {
    // Example: after a start of document, paper_asked is false, so the first wait is page 1; a
    // repeat within the gap keeps page 1, one after it makes page 2, and a given page 7 that
    // differs from the current one sets 7.
    const auto now = Clock::now();
    const int given = page_behind(msg, n, len);
    if (given > 0 ? !docs.paper_asked || given != docs.page
                  : !docs.paper_asked ||
                        now - docs.last_paper_reply > std::chrono::milliseconds(o.page_gap_ms)) {
        docs.page = given > 0 ? given : docs.page + 1;
    }
    docs.paper_asked = true;
    auto e = entry(Event::PaperWait,
                   "paper wait in " + docs.name + ", page " + std::to_string(docs.page), docs);
    e.unit = 1;
    e.page = docs.page;
    log.event(e);
    set_text(c.reply, "1");
    return paper.ask(c, docs.name, docs.page);
}

// kvrmon --cancel [PID]: the reply's byte 0 is the number of waits ended, its text which.
void cancel(Client& c, const uint8_t* msg, size_t len, Log& log, Paper& paper) {
    // An empty text leaves pid 0 for Paper::cancel; a text that is no integer gives -1, which ends
    // nothing but still gets a reply.
    int pid = 0;
    const std::string text(reinterpret_cast<const char*>(msg + 2), len);
    if (!text.empty() && !parse_int(text.c_str(), pid)) pid = -1;
    std::vector<std::string> ended;
    if (pid >= 0) {
        ended =
            paper.cancel(pid, "canceled by kvrmon --cancel (pid " + std::to_string(c.pid) + ")");
    }
    std::string said = ended.empty() ? "no paper wait to end" : "ended the paper wait for";
    for (size_t i = 0; i < ended.size(); ++i) said += (i ? "; " : " ") + ended[i];
    log.line(said);
    // Both bytes are capped at 255, so the text fits after the two header bytes.
    c.reply[0] = static_cast<uint8_t>(std::min<size_t>(ended.size(), 255));
    c.reply[1] = static_cast<uint8_t>(std::min<size_t>(said.size(), 255));
    std::memcpy(c.reply + 2, said.data(), c.reply[1]);
}

}  // namespace

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE and MSG_DONTWAIT keeps the send from
// blocking; the result is not checked.
void send_reply(Client& c) {
    (void)::send(c.fd, c.reply, kMessageSize, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Reads a page number as digits right after the text, ended by a zero byte inside the message:
// text followed by "12\0" gives 12. No digits, or digits cut off by the message end or by the
// limit, give 0.
int page_behind(const uint8_t* msg, size_t n, size_t len) {
    int page = 0;
    size_t i = 2 + len;
    for (; i < n && msg[i] >= '0' && msg[i] <= '9' && page < 100000000; ++i) {
        page = page * 10 + (msg[i] - '0');
    }
    return i > 2 + len && i < n && msg[i] == 0 ? page : 0;
}

bool handle(Client& c, const uint8_t* msg, size_t n, Documents& docs, const Options& o, Log& log,
            Paper& paper) {
    // An empty message reads as code 0, and a length byte beyond the received bytes is cut down to
    // them, so no read passes n.
    const uint8_t code = n > 0 ? msg[0] : 0;
    const size_t len = n > 1 ? std::min<size_t>(msg[1], n - 2) : 0;
    c.reply[0] = code;
    // A peer whose pid cannot be learned is recorded as 0.
    c.pid = mon::peer_pid(c.fd).value_or(0);
    switch (code) {
        case 1:
            docs.name = quoted(msg + 2, len);
            docs.raw = std::string(reinterpret_cast<const char*>(msg + 2), len);
            // Page 0 and paper_asked false make the next paper wait page 1.
            docs.page = 0;
            docs.paper_asked = false;
            paper.forget(c.pid);
            log.event(entry(Event::DocumentStart, "start of document " + docs.name, docs));
            set_text(c.reply, "1");
            return true;
        case 2:
            paper.forget(c.pid);
            log.event(entry(Event::DocumentEnd, "end of document " + docs.name, docs));
            set_text(c.reply, "1");
            return true;
        case 5:
            return paper_wait(c, msg, n, len, docs, o, log, paper);
        case 6:
            log.event(entry(Event::PrinterEvent, "event in " + docs.name, docs));
            set_text(c.reply, "1");
            return true;
        case mon::kMsgWatch: {
            int bound = -1;
            const std::string text(reinterpret_cast<const char*>(msg + 2), len);
            // An empty, "-1" or unparsable bound gives -1; this case sends its own reply and
            // returns false.
            if (!text.empty() && text != "-1" && !parse_int(text.c_str(), bound)) bound = -1;
            paper.watch(c, bound, quoted_free(mon::text_after(msg, n)));
            set_text(c.reply, "1");
            send_reply(c);
            return false;
        }
        case mon::kMsgCancel:
            cancel(c, msg, len, log, paper);
            return true;
        default:
            log.event(entry(
                Event::Other,
                "message " + std::to_string(code) + " " + quoted(msg + 2, len) + " in " + docs.name,
                docs));
            set_text(c.reply, "0");
            return true;
    }
}

}  // namespace prt::kvrmon
