// kvrmon's handling of the messages that reach its socket: any bytes in any order, as a
// buggy or hostile client may send them, through the handler the program itself runs
// (prt_kvrmon).
//
// Input: a byte of options (recheck and page-gap times, whether standard output is a
// terminal), then messages, each a length byte (0 to 255, and 255 takes one more byte, so
// up to the 257 bytes of a message and beyond) and its bytes.
//
// Checks, beyond "no crash":
// - Every reply of the document library's messages has the layout: the message's code, a
//   text length of 1, and "1" for the codes kvrmon knows (1, 2, 5, 6), "0" for others;
//   only message 5 is answered later, after the recheck time, unless its paper wait was
//   ended (kvrmon --cancel's message 70 came before): then at once, with "cancel". A
//   watch (64) gets no reply here (it is sent on the watcher's connection); a cancel gets
//   the number of waits it ended and its text.
// - Every line kvrmon writes is text a terminal and the log show as it is: valid UTF-8
//   without control characters; the text of a message is logged in quotes in a form that
//   gives back its exact bytes.
// - A message 5 that names its page (digits and a zero byte behind the text) sets that
//   page.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "tools/kvrmon/log.h"
#include "tools/kvrmon/messages.h"
#include "tools/kvrmon/paper.h"

namespace {

using namespace prt::kvrmon;

[[noreturn]] void fail(const std::string& what, const std::string& line) {
    std::fprintf(stderr, "fuzz_kvrmon: %s: [%s]\n", what.c_str(), line.c_str());
    std::abort();
}

// Valid UTF-8 without C0 or C1 controls or DEL.
bool printable(const std::string& s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    for (size_t i = 0; i < s.size();) {
        if (p[i] < 0x80) {
            if (p[i] < 0x20 || p[i] == 0x7F) return false;
            ++i;
            continue;
        }
        const size_t len = printable_utf8(p + i, s.size() - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// The bytes a quoted text stands for; false when it is not one.
bool unquote(const std::string& q, std::string* out) {
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
    out->clear();
    for (size_t i = 1; i + 1 < q.size(); ++i) {
        if (q[i] == '"') return false;
        if (q[i] != '\\') {
            *out += q[i];
            continue;
        }
        if (i + 4 >= q.size() || q[i + 1] != 'x') return false;
        *out += static_cast<char>(std::stoi(q.substr(i + 2, 2), nullptr, 16));
        i += 3;
    }
    return true;
}

char* g_out = nullptr;
size_t g_out_size = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // kvrmon logs to the syslog when its standard output is /dev/null: never here. Its
    // lines are taken from the stream instead.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full >= 0) ::dup2(full, 1);
    stdout = ::open_memstream(&g_out, &g_out_size);
    return stdout == nullptr ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Options o;
    o.recheck_ms = (data[0] & 3) * 250;
    o.page_gap_ms = (data[0] >> 2 & 3) * 1000;
    const bool tty = (data[0] & 0x10) != 0;
    Log log(o);
    std::list<Client> clients;
    Paper paper(o, log, clients, tty);
    Documents docs;
    bool canceled = false;  // a message 70 came: a later paper wait may end at once
    for (size_t at = 1; at < size;) {
        size_t n = data[at++];
        if (n == 255 && at < size) n += data[at++];
        n = std::min(n, size - at);
        const uint8_t* msg = data + at;
        at += n;
        if (n == 0) continue;  // a socket read of nothing is the client's end, no message

        std::fflush(stdout);
        const size_t before = g_out_size;
        Client c;
        const auto now = Clock::now();
        const bool at_once = handle(c, msg, n, docs, o, log, paper);
        std::fflush(stdout);
        const std::string written(g_out + before, g_out_size - before);

        const uint8_t code = msg[0];
        if (code == prt::mon::kMsgWatch) {
            if (at_once || !written.empty()) fail("a watch answered or logged", written);
            continue;
        }
        if (code == prt::mon::kMsgCancel) {
            canceled = true;
            if (!at_once || c.reply[1] == 0) fail("a cancel without its answer", written);
            continue;
        }
        if (code == 5 && at_once) {
            const std::string said(reinterpret_cast<const char*>(c.reply) + 2, c.reply[1]);
            if (!canceled || said.rfind(prt::mon::kReplyCancel, 0) != 0) {
                fail("message 5 answered at once without a cancel", said);
            }
            continue;
        }
        const bool known = code == 1 || code == 2 || code == 5 || code == 6;
        const std::string reply(reinterpret_cast<const char*>(c.reply), 3);
        if (c.reply[0] != code || c.reply[1] != 1 || c.reply[2] != (known ? '1' : '0')) {
            fail("reply " + std::to_string(c.reply[1]) + " to message " + std::to_string(code),
                 reply);
        }
        if (at_once == (code == 5) || c.answered_later != (code == 5)) {
            fail("message " + std::to_string(code) + " answered at the wrong time", "");
        }
        if (code == 5 && c.reply_at < now + std::chrono::milliseconds(o.recheck_ms)) {
            fail("message 5 answered before the recheck time", "");
        }

        // Whole lines, each printable; the last is the log line of this message.
        if (written.empty() || written.back() != '\n') fail("no whole line written", written);
        std::string last;
        for (size_t b = 0; b < written.size();) {
            const size_t e = written.find('\n', b);
            last = written.substr(b, e - b);
            if (!printable(last)) fail("a line that is no printable text", last);
            b = e + 1;
        }
        const size_t len = n > 1 ? std::min<size_t>(msg[1], n - 2) : 0;
        const std::string text(reinterpret_cast<const char*>(msg) + 2 * (n > 1), len);
        if (code == 1) {
            const size_t q = last.find(" start of document \"");
            std::string back;
            if (q == std::string::npos || !unquote(last.substr(q + 19), &back) || back != text) {
                fail("the document name is not logged as it was", last);
            }
        }
        if (code == 5) {
            const int given = page_behind(msg, n, len);
            if (given > 0 && docs.page != given) fail("message 5 names another page", last);
            if (docs.page <= 0) fail("a paper wait without a page", last);
        }
    }
    // What was written is no longer needed.
    std::fflush(stdout);
    if (g_out_size > (1u << 20)) {
        std::fclose(stdout);
        std::free(g_out);
        g_out = nullptr;
        g_out_size = 0;
        stdout = ::open_memstream(&g_out, &g_out_size);
    }
    return 0;
}
