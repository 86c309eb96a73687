// The document command: a print stream through the document library, with its questions
// answered by prtctl's own prompt handler.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "kvr8260.h"
#include "platform/charset.h"
#include "prtapi.h"
#include "prtsvc.h"
#include "tools/prtctl/commands.h"
#include "tools/prtctl/monitor_watch.h"

namespace prt::ctl {

namespace {

// The reason the document library noted for the document's end, as JSON.
nlohmann::json end_json(const prtsvc_document_end& end) {
    static const char* const kKinds[] = {"none", "call-failed", "printer-event", "user", "stream",
                                         "other"};
    const bool known = end.kind >= 0 && end.kind < static_cast<int>(std::size(kKinds));
    nlohmann::json j = {{"reason", known ? kKinds[end.kind] : "other"}, {"page", end.page}};
    if (end.call[0] != '\0') j["call"] = end.call;
    if (end.event[0] != '\0') j["event"] = end.event;
    if (end.kind == PRTSVC_END_CALL_FAILED || end.kind == PRTSVC_END_PRINTER_EVENT)
        j["code"] = code_json(end.code);
    if (end.has_record != 0) j["status"] = record_json(1, end.record);
    return j;
}

}  // namespace

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The document library feeds its window in blocks of this size.
constexpr size_t kBlock = 16384;

const char* buttons_text(int buttons) {
    switch (buttons) {
        case KVR8260_BUTTONS_OK_CANCEL:
            return "OK/Cancel";
        case KVR8260_BUTTONS_YES_NO:
            return "Yes/No";
        default:
            return "OK";
    }
}

const char* answer_text(int answer) {
    switch (answer) {
        case KVR8260_ANSWER_CANCEL:
            return "Cancel";
        case KVR8260_ANSWER_YES:
            return "Yes";
        case KVR8260_ANSWER_NO:
            return "No";
        default:
            return "OK";
    }
}

// The library writes its line breaks as LF CR and CR LF; one line of output keeps them as
// " / ".
std::string one_line(const std::string& text) {
    std::string out;
    bool brk = false;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            brk = true;
            continue;
        }
        if (brk && !out.empty()) out += " / ";
        brk = false;
        out += c;
    }
    return out;
}

struct PromptState {
    Answer answer = Answer::Unset;
    bool interactive = false;
    bool json_output = false;
    uint32_t paper_wait_ms = 0;
    json prompts = json::array();
    json errors = json::array();
    bool ended = false;  // an answer ended the document
    std::string paper_text;
    Clock::time_point paper_since;
};

// Asks on the terminal; end of input gives the answer that stops.
int ask_terminal(const char* caption, const char* text, int buttons, int stop) {
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) return stop;
    FILE* tty = ::fdopen(fd, "r+");
    if (tty == nullptr) {
        ::close(fd);
        return stop;
    }
    int answer = stop;
    for (;;) {
        std::fprintf(tty, "\n[%s]\n%s\n", caption, one_line(text).c_str());
        if (buttons == KVR8260_BUTTONS_YES_NO) {
            std::fprintf(tty, "Yes or No? [y/n] ");
        } else if (buttons == KVR8260_BUTTONS_OK_CANCEL) {
            std::fprintf(tty, "OK or Cancel? [o/c] ");
        } else {
            std::fprintf(tty, "Press Enter for OK. ");
        }
        std::fflush(tty);
        char line[64];
        if (std::fgets(line, sizeof line, tty) == nullptr) break;
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
        if (buttons == KVR8260_BUTTONS_OK) {
            answer = KVR8260_ANSWER_OK;
            break;
        }
        if (buttons == KVR8260_BUTTONS_YES_NO && (c == 'y' || c == 'n')) {
            answer = c == 'y' ? KVR8260_ANSWER_YES : KVR8260_ANSWER_NO;
            break;
        }
        if (buttons == KVR8260_BUTTONS_OK_CANCEL && (c == 'o' || c == 'c')) {
            answer = c == 'o' ? KVR8260_ANSWER_OK : KVR8260_ANSWER_CANCEL;
            break;
        }
    }
    std::fclose(tty);
    return answer;
}

int handle_prompt(const char* caption, const char* text, int buttons, int /*icon*/, void* user) {
    auto* st = static_cast<PromptState*>(user);
    const int go = buttons == KVR8260_BUTTONS_YES_NO ? KVR8260_ANSWER_YES : KVR8260_ANSWER_OK;
    const int stop = buttons == KVR8260_BUTTONS_YES_NO      ? KVR8260_ANSWER_NO
                     : buttons == KVR8260_BUTTONS_OK_CANCEL ? KVR8260_ANSWER_CANCEL
                                                            : KVR8260_ANSWER_OK;
    const std::string cap = caption;
    int answer = stop;
    std::string how;
    if (cap == "Application Error") {
        // The library reports an exception that ended an export: nothing to choose.
        // Its text is "Exception <class> in module <file> at <address>." and, on the next
        // line, the message; the message is what the user needs.
        const std::string t = text;
        const size_t nl = t.find('\n');
        st->errors.push_back(one_line(nl == std::string::npos ? t : t.substr(nl + 1)));
        how = "error report";
        answer = KVR8260_ANSWER_OK;
    } else if (buttons == KVR8260_BUTTONS_OK) {
        // A status the document cannot go on after: OK is the only button.
        how = "only answer";
        answer = KVR8260_ANSWER_OK;
    } else if (st->interactive) {
        how = "terminal";
        answer = ask_terminal(caption, text, buttons, stop);
    } else if (st->answer == Answer::Yes ||
               (st->answer == Answer::Unset && buttons == KVR8260_BUTTONS_OK_CANCEL &&
                st->paper_wait_ms > 0)) {
        // Without an answer option only a paper wait goes on, for --paper-wait.
        const bool yes = st->answer == Answer::Yes;
        how = yes ? "--yes" : "no terminal";
        answer = go;
        if (buttons == KVR8260_BUTTONS_OK_CANCEL) {
            // The paper wait asks again after every OK: wait a little before each retry
            // and give up after --paper-wait.
            const auto now = Clock::now();
            if (st->paper_text != text) {
                st->paper_text = text;
                st->paper_since = now;
            }
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - st->paper_since)
                    .count();
            if (waited >= static_cast<long long>(st->paper_wait_ms)) {
                answer = stop;
                how = how + ", no paper within --paper-wait";
            } else {
                const long long left = st->paper_wait_ms - waited;
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(250LL, left)));
            }
        }
    } else {
        how = st->answer == Answer::No ? "--no" : "no terminal: the answer that stops";
        answer = stop;
    }
    if (cap != "Application Error" && (answer == stop || buttons == KVR8260_BUTTONS_OK))
        st->ended = true;
    // Paper retries repeat one question; record it once with the last answer.
    json p = {{"caption", cap},
              {"text", one_line(text)},
              {"buttons", buttons_text(buttons)},
              {"answer", answer_text(answer)},
              {"how", how}};
    json& list = st->prompts;
    bool repeat = false;
    if (!list.empty() && list.back()["text"] == p["text"] &&
        list.back()["caption"] == p["caption"]) {
        repeat = list.back()["answer"] == p["answer"];
        const int times = list.back().value("times", 1) + 1;
        list.back() = p;
        list.back()["times"] = times;
    } else {
        list.push_back(p);
    }
    if (!st->json_output && !repeat && cap != "Application Error") {
        std::fprintf(stderr, "prtctl: [%s] %s -> %s (%s)\n", caption, one_line(text).c_str(),
                     answer_text(answer), how.c_str());
    }
    return answer;
}

std::u16string utf16(const std::string& s) {
    // UTF-8 to UTF-16; a malformed byte becomes U+FFFD.
    return prt::plat::utf8_to_utf16(s, u'\uFFFD');
}

// Whether the stream starts its transaction (ESC @) before anything that would be written
// to the printer: the driver refuses writes outside a transaction. Control bytes that carry
// no text (line ends, NUL) may come first.
bool starts_transaction(const std::string& data) {
    size_t i = 0;
    while (i < data.size() && (data[i] == '\0' || data[i] == '\r' || data[i] == '\n')) ++i;
    return data.compare(i, 2, "\x1b@") == 0;
}

}  // namespace

void run_document(const Options& o, json& out) {
    const std::string& path = o.args[0];
    const std::string data = read_input(path);
    const std::string name = path == "-" ? "standard input" : path;
    out["input"] = {{"name", name}, {"bytes", data.size()}};
    if (data.empty())
        throw Failure{kExitLocal, "the input is empty: nothing to print", std::nullopt, {}};

    PromptState st;
    st.answer = o.answer;
    st.interactive = o.answer == Answer::Unset && ::isatty(STDIN_FILENO) == 1;
    st.json_output = o.json;
    st.paper_wait_ms = o.paper_wait();
    json doc = {{"name", name},
                {"bytes", data.size()},
                {"answers", o.answer == Answer::Yes  ? "yes"
                            : o.answer == Answer::No ? "no"
                            : st.interactive         ? "terminal"
                                                     : "stop (no terminal)"}};

    // A monitor serves the paper waits instead of prtctl's prompt handler: they end there
    // as here (--no: no wait at all; --yes, or no terminal: --paper-wait). Only someone
    // at a terminal leaves the wait to the monitor, where the clerk may end it.
    const int bound = st.interactive
                          ? -1
                          : static_cast<int>(std::min<uint32_t>(o.paper_wait(), 0x7FFFFFFF));
    MonitorWatch monitor(bound, o.answer == Answer::No ? "--no" : "--paper-wait", o.json);

    KVR8260SetPromptHandler(&handle_prompt, &st);
    KVR8260Init();
    const std::u16string wname = utf16(name);
    // The library opens printer 1 with time-out 0, whose wait for the driver's open lock
    // has no limit.
    await_open_lock(0, o.json);
    monitor.before_start();
    void* ctx = KVR8260StartDoc(wname.c_str());
    monitor.after_start();
    bool accepted = ctx != nullptr;
    doc["started"] = accepted;
    if (ctx != nullptr) {
        for (size_t at = 0; accepted && at < data.size(); at += kBlock) {
            const size_t n = std::min(kBlock, data.size() - at);
            accepted = KVR8260Print(ctx, reinterpret_cast<const uint8_t*>(data.data() + at),
                                    static_cast<int32_t>(n)) == -1;
        }
        KVR8260EndDoc(ctx);
    }
    KVR8260SetPromptHandler(nullptr, nullptr);
    doc["monitor"] = monitor.finish();

    const bool ok = accepted && !st.ended && st.errors.empty();
    doc["completed"] = ok;
    doc["prompts"] = st.prompts;
    doc["errors"] = st.errors;
    out["document"] = doc;
    if (!ok) {
        std::string what =
            !doc["started"] ? "the document could not start" : "the document was ended";
        // Why the library ended it, as it noted it for this thread (no message is read).
        std::optional<uint16_t> code;
        prtsvc_document_end end{};
        if (prtsvc_last_document_end(&end) != PRTSVC_END_NONE) {
            doc["end"] = end_json(end);
            if (end.kind == PRTSVC_END_CALL_FAILED || end.kind == PRTSVC_END_PRINTER_EVENT)
                code = end.code;
        }
        if (!st.errors.empty()) {
            what += ": " + st.errors.back().get<std::string>();
        } else if (st.ended) {
            what += " at a question (see the answers above)";
        }
        if (code) doc["code"] = code_json(*code);
        out["document"] = doc;
        if (!doc["started"] && code == PRT_ALREADY_OPEN) {
            // The library could not open printer 1 (it always prints there): why, in words.
            Failure f = open_failure(port_config(1), *code, 0);
            f.what = "the document could not start: printer 1: " + f.what;
            f.exit_status = kExitDocument;
            throw f;
        }
        std::string hint;
        if (!starts_transaction(data))
            hint =
                "the stream does not begin with ESC @: a print stream starts its transaction "
                "with ESC @; see prtctl(1)";
        throw Failure{kExitDocument, what, code, hint};
    }
}

}  // namespace prt::ctl
