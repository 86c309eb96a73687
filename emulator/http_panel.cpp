/*
 * Serves a browser page that shows a Printer's state. Frame records arrive through on_frame() into
 * a queue. A sampler thread wakes on frames or commands, or every kSampleEvery, and reads the
 * printer without the panel lock. It turns frames into log lines and timeline events, follows the
 * sheet and the paper wait, rebuilds a status JSON, and raises a version number when anything
 * changed. Each /events stream keeps a Cursor and sends only what is newer than it, /state sends a
 * full snapshot, and /command passes a line to Printer::command() and notes its effect. stop()
 * wakes both waits and joins both threads.
 */
#include "emulator/http_panel.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "emulator/frame.h"
#include "emulator/panel_assets.h"

namespace prt::emu {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The host polls for the printer's status this many times, with no print data between, while
// no sheet is in, before the page says that it waits for paper (a host that only looks at
// the status once, on its way to the end, is not waiting).
constexpr int kPaperWaitPolls = 3;
// The sampler samples at least this often even when nothing wakes it.
constexpr auto kSampleEvery = std::chrono::milliseconds(250);
// After each sample the sampler pauses this long and ignores wakes, so frames that arrive
// meanwhile are taken in one batch.
constexpr auto kBatchFor = std::chrono::milliseconds(40);
// An open stream gets a comment line at least this often, so that a closed page is noticed.
constexpr auto kKeepAlive = std::chrono::seconds(10);

// Two upper-case hex digits, e.g. 0x1C gives "1C"; four chars hold the two digits and the
// terminator.
std::string hex_byte(uint8_t b) {
    char s[4];
    std::snprintf(s, sizeof s, "%02X", b);
    return s;
}

// Appends the name of each set bit in table order, comma-separated, also after text already in
// `out`; e.g. 0x48 with the print unit's first table gives "no document, document inserted".
void add_bits(std::string& out, uint8_t byte, const std::pair<uint8_t, const char*>* names,
              size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!(byte & names[i].first)) continue;
        if (!out.empty()) out += ", ";
        out += names[i].second;
    }
}

// Each char becomes [x, y, width, code point, flags], with flags 1 bold, 2 underline, 4 double
// width and 8 condensed, so bold condensed is 9. `from` lets a stream send only chars it has not
// sent.
json page_chars(const Page& p, size_t from) {
    json a = json::array();
    for (size_t i = from; i < p.chars.size(); ++i) {
        const PrintedChar& c = p.chars[i];
        const int flags = (c.bold ? 1 : 0) | (c.underline ? 2 : 0) | (c.double_width ? 4 : 0) |
                          (c.condensed ? 8 : 0);
        a.push_back({c.x, c.y, c.width, static_cast<uint32_t>(c.c), flags});
    }
    return a;
}

// Dots are flattened as [x0, y0, x1, y1, ...].
json page_dots(const Page& p, size_t from) {
    json a = json::array();
    for (size_t i = from; i < p.dots.size(); ++i) {
        a.push_back(p.dots[i].x);
        a.push_back(p.dots[i].y);
    }
    return a;
}

json whole_page(uint64_t number, const Page& p) {
    return {{"n", number},
            {"w", p.width},
            {"h", p.height},
            {"chars", page_chars(p, 0)},
            {"dots", page_dots(p, 0)}};
}

}  // namespace

// The shared state, guarded by mu. cfg, printer, t0, server, the threads, bound_port and running
// are only set by the constructor, start() and stop().
struct HttpPanel::Impl {
    explicit Impl(const Config& c) : cfg(c) {}

    // One log line. The two host flags are set only for incoming, non-empty frames and feed the
    // poll count behind the paper wait.
    struct FrameLine {
        uint64_t ms = 0;
        bool out = false;
        std::string text, hex, words;
        bool host_poll_unit1 = false, host_data = false;
    };
    struct Event {
        uint64_t ms = 0;
        std::string kind;  // "paper", "sheet", "page", "host", "command", "power", "fault"
        std::string text;
    };
    // What a stream has been sent so far.
    struct Cursor {
        bool started = false;
        // The model version this stream last saw; a stream waits until the model's version
        // differs.
        uint64_t version = 0;
        uint64_t frames = 0;  // frame lines sent, counted since the panel started
        uint64_t events = 0;
        uint64_t pages = 0;  // pages ended that were sent
        uint64_t current_n = 0;
        size_t current_chars = 0, current_dots = 0;
    };

    const Config cfg;
    Printer* printer = nullptr;
    const Clock::time_point t0 = Clock::now();

    mutable std::mutex mu;
    std::condition_variable sample_cv;  // wakes the sampler: frames came, a command ran
    std::condition_variable model_cv;   // wakes the streams: the model changed
    bool stopping = false;
    bool wake = false;
    // Filled by on_frame() under mu and swapped out whole by sample().
    std::vector<FrameRecord> incoming;  // frame records not yet taken by the sampler

    // The model the page shows, written by the sampler and by command().
    uint64_t version = 0;
    // Bounded to the last kPanelFrames lines. frames_total counts every line ever added, so the
    // first line still held has the index frames_total - frames.size(); events work the same way.
    std::deque<FrameLine> frames;
    uint64_t frames_total = 0;
    std::deque<Event> events;
    uint64_t events_total = 0;
    // Replaced whole whenever the printer's count of ended pages moves.
    std::vector<std::pair<uint64_t, Page>> ended;  // the pages the printer keeps, by number
    uint64_t pages_ended = 0;
    Page current;
    json status = json::object();
    // The status as text, compared on each sample so that an identical status does not count as a
    // change.
    std::string status_dump;
    // The page's own settings and what the commands said.
    std::string sheet_kind = "single sheet";
    bool cover_open = false;
    bool line_cut = false;
    std::vector<std::string> micr_lines;
    // The sampler's view.
    bool connected = false;
    bool doc_in = false;
    Clock::time_point out_since = Clock::now();
    int polls_while_out = 0;
    bool paper_wait = false;
    Clock::time_point paper_since;
    // Starting at the largest value makes the first sample differ from the printer's count and
    // fetch the current page; completions_seen does the same for the REMS commands.
    uint64_t printed_seen = ~uint64_t{0};
    uint64_t completions_seen = ~uint64_t{0};
    std::string last_rems;

    httplib::Server server;
    std::thread listener, sampler;
    int bound_port = 0;
    bool running = false;

    // Milliseconds since the panel was made; the times in lines and events use this scale.
    uint64_t ms_now() const {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    }

    void event_locked(std::string kind, std::string text) {
        // The caller holds mu; only the newest kPanelEvents events are kept.
        events.push_back({ms_now(), std::move(kind), std::move(text)});
        ++events_total;
        while (events.size() > kPanelEvents) events.pop_front();
    }

    // A sheet went in: that answers a paper wait. Said by the command or the clerk's record
    // that put it in, and by the sampler, which may not see a sheet that was in only briefly.
    void sheet_went_in_locked() {
        // Any sheet restarts the poll count, but an event is logged only when a wait was open.
        polls_while_out = 0;
        if (!paper_wait) return;
        paper_wait = false;
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - paper_since);
        char b[96];
        // E.g. a wait of 2345 ms reads "after 2.3 s".
        std::snprintf(b, sizeof b, "paper wait answered: a sheet went in after %.1f s",
                      waited.count() / 1000.0);
        event_locked("paper", b);
    }

    void changed_locked() {
        // Streams compare this version with their cursor's, so every change to what they send must
        // pass through here.
        ++version;
        model_cv.notify_all();
    }

    // Frame records to lines of the log and events of the timeline.
    void take_frames_locked(std::vector<FrameRecord>& recs) {
        // Frames are classified by the prefix of their text.
        for (FrameRecord& r : recs) {
            FrameLine l;
            l.ms = r.ms;
            l.out = r.out;
            l.text = std::move(r.text);
            l.hex = hex(r.bytes);
            if (r.out) l.words = HttpPanel::status_words(r.bytes);
            // Only the host's frames are checked for the poll and data prefixes.
            if (!l.out && !r.bytes.empty()) {
                l.host_poll_unit1 = l.text.rfind("poll unit=1", 0) == 0;
                l.host_data = l.text.rfind("data-", 0) == 0;
            }
            if (l.text == "connect") {
                connected = true;
                event_locked("host", "the host opened the line");
            } else if (l.text == "disconnect") {
                connected = false;
                if (paper_wait) {
                    paper_wait = false;
                    event_locked("paper", "the paper wait ended without a sheet");
                }
                event_locked("host", "the host closed the line: the end");
            } else if (l.text.rfind("page ended: page-", 0) == 0) {
                // "page ended: page-007.png": the number counts the pages since the start.
                const unsigned long n = std::strtoul(l.text.c_str() + 17, nullptr, 10);
                event_locked("page", "page " + std::to_string(n) + " ended");
            } else if (l.text == "sheet ejected by a form feed" ||
                       l.text == "clerk: sheet inserted") {
                event_locked("sheet", l.text);
                if (l.text == "clerk: sheet inserted") sheet_went_in_locked();
            } else if (l.text.find("(fault)") != std::string::npos) {
                event_locked("fault", l.text);
            }
            // Print data from the host resets the count, and each unit-1 poll while no sheet is in
            // adds one. doc_in is the sampler's last view, so a poll can count against a sheet
            // that went in after the last sample.
            if (l.host_data) polls_while_out = 0;
            if (l.host_poll_unit1 && !doc_in) ++polls_while_out;
            frames.push_back(std::move(l));
            ++frames_total;
            while (frames.size() > kPanelFrames) frames.pop_front();
        }
    }

    json counters_json(const Counters& c) const {
        // polls[1] is counted for the print unit and polls[2] for the REMS unit.
        return {{"polls print unit", c.polls[1]}, {"polls REMS unit", c.polls[2]},
                {"link resets", c.link_resets},   {"breaks in", c.breaks_received},
                {"breaks out", c.breaks_sent},    {"data frames taken", c.data_taken},
                {"data repeats", c.data_repeats}, {"data dropped", c.data_dropped},
                {"bad frames", c.bad_frames},     {"answers", c.answers},
                {"statuses", c.statuses_sent},    {"statuses delivered", c.statuses_delivered},
                {"completions", c.completions},   {"held-back statuses", c.held_statuses},
                {"bytes printed", c.printed}};
    }

    // Reads the printer (without the panel's lock: its hooks take that lock under the
    // printer's) and brings the model up to date.
    void sample() {
        // Works in three steps: take the queued frames under mu, read the printer with mu
        // released, then apply everything under mu.
        std::vector<FrameRecord> recs;
        {
            std::lock_guard lk(mu);
            recs.swap(incoming);
        }
        Printer& p = *printer;
        const Counters c = p.counters();
        const bool powered = p.powered();
        const bool in = p.document_in();
        const bool ejecting = p.eject_due();
        const CodePageState cp = p.codepage();
        const HostLine hl = p.host_line();
        const std::vector<uint8_t> stripe = p.stripe();
        const uint64_t ended_now = p.pages_ended();
        uint64_t ended_before = 0, printed_before = 0;
        std::string rems_last;
        {
            std::lock_guard lk(mu);
            ended_before = pages_ended;
            printed_before = printed_seen;
            rems_last = last_rems;
        }
        // Only the sampler changes these, so they cannot move while it reads the printer.
        std::vector<Page> kept;
        std::optional<Page> cur;
        // Pages are copied only when the count of ended pages moved, and the current page only
        // when that count or the printed bytes moved, so idle samples copy no page.
        if (ended_now != ended_before) kept = p.pages();
        if (ended_now != ended_before || c.printed != printed_before) cur = p.current_page();
        // Only the newest REMS command is named, e.g. device 3 with function 4 gives "MICR read",
        // and a function above 4 gives "?".
        if (c.completions != completions_seen) {
            const auto rc = p.rems_commands();
            if (!rc.empty()) {
                static const char* const kFunctions[] = {"?", "?", "attributes", "write", "read"};
                const RemsCommand& r = rc.back();
                rems_last = std::string(r.device == 3 ? "MICR " : "stripe ") +
                            (r.function <= 4 ? kFunctions[r.function] : "?");
            }
        }

        std::lock_guard lk(mu);
        const size_t before = frames_total;
        take_frames_locked(recs);
        bool changed = frames_total != before;
        completions_seen = c.completions;
        last_rems = rems_last;
        if (!kept.empty()) {
            ended.clear();
            // The printer keeps its newest pages, so they are numbered back from the count; e.g. 7
            // ended with 3 kept gives pages 5, 6 and 7.
            const uint64_t first = ended_now - kept.size() + 1;
            for (size_t i = 0; i < kept.size(); ++i)
                ended.emplace_back(first + i, std::move(kept[i]));
            pages_ended = ended_now;
            changed = true;
        }
        if (cur) {
            current = std::move(*cur);
            printed_seen = c.printed;
            changed = true;
        }
        // The sheet and the paper wait.
        const auto now = Clock::now();
        // Any change of the sheet restarts the poll count, and a sheet going in answers an open
        // paper wait.
        if (in != doc_in) {
            doc_in = in;
            polls_while_out = 0;
            if (in) sheet_went_in_locked();
            if (!in) out_since = now;
        }
        // E.g. after a sheet goes out, three unit-1 polls from the host with no print data between
        // open the wait, provided the host is connected and the printer powered; it is logged once
        // until a sheet or a disconnect ends it.
        if (!doc_in && connected && powered && !paper_wait && polls_while_out >= kPaperWaitPolls) {
            paper_wait = true;
            paper_since = now;
            event_locked("paper", "paper wait: the host asks for a sheet for page " +
                                      std::to_string(pages_ended + 1));
        }

        // The status is rebuilt whole on each sample and counts as changed only when its text
        // differs from the last one.
        json s;
        s["power"] = powered;
        s["connected"] = connected;
        s["sheet"] = ejecting ? "being ejected" : in ? "in" : "out";
        s["sheet_kind"] = sheet_kind;
        s["paper_wait"] = paper_wait;
        s["cover"] = cover_open ? "open" : "closed";
        s["line"] = line_cut ? "cut" : "whole";
        s["units"] = {{"print",
                       {{"model", hex_byte(cfg.model)},
                        {"level", hex_byte(cfg.level)},
                        {"features", hex_byte(cfg.features)},
                        {"buffer", cfg.buffer_size}}},
                      {"rems",
                       {{"fitted", cfg.rems},
                        {"level", hex_byte(cfg.rems_level)},
                        {"features", hex_byte(cfg.rems_features)},
                        {"stripe", std::string(stripe.begin(), stripe.end())},
                        {"last_command", last_rems}}},
                      {"micr", {{"lines", micr_lines}}}};
        json downloaded = json::array();
        for (const auto& [page, name] : cp.downloaded) downloaded.push_back({page, name});
        s["codepage"] = {{"page", cp.page},
                         {"mode", cp.mode},
                         {"alternate", cp.alternate},
                         {"prints_as", cp.prints_as},
                         {"downloaded_definition", cp.from_definition},
                         {"downloaded", downloaded}};
        s["host_line"] = {{"baud", hl.baud},
                          {"data_bits", hl.data_bits},
                          {"stop_bits", hl.stop_bits},
                          {"dtr", hl.dtr},
                          {"rts", hl.rts}};
        s["counters"] = counters_json(c);
        s["pages_ended"] = pages_ended;
        std::string dump = s.dump();
        if (dump != status_dump) {
            status = std::move(s);
            status_dump = std::move(dump);
            changed = true;
        }
        if (changed) changed_locked();
    }

    void sampler_loop() {
        // wake is cleared before sampling, so a frame or command that arrives while sample() runs
        // sets it again and causes another pass after the batch pause.
        std::unique_lock lk(mu);
        while (!stopping) {
            sample_cv.wait_for(lk, kSampleEvery, [&] { return stopping || wake; });
            if (stopping) break;
            wake = false;
            lk.unlock();
            // mu is released because sample() reads the printer, whose hooks take mu under the
            // printer's lock.
            sample();
            lk.lock();
            // A busy link changes the printer with every frame: a page takes what came in a
            // short while at once, so that neither the printer nor the page does the work
            // for each.
            sample_cv.wait_for(lk, kBatchFor, [&] { return stopping; });
        }
    }

    // What a stream has not been sent yet, as one JSON message; `c` moves on.
    json delta_locked(Cursor& c) const {
        // The full status goes with every message. A zeroed cursor receives everything still held,
        // which is how /state gives a full snapshot.
        json m;
        m["status"] = status;
        const uint64_t first_frame = frames_total - frames.size();
        json fl = json::array();
        // Frames dropped from the deque before this stream saw them are skipped: e.g. with 50
        // frames in all, 20 held and a cursor at 25, the first held is 30 and frames 30 to 49 are
        // sent.
        for (uint64_t i = std::max(c.frames, first_frame); i < frames_total; ++i) {
            const FrameLine& l = frames[i - first_frame];
            fl.push_back({l.ms, l.out, l.text, l.words, l.hex});
        }
        m["frames"] = std::move(fl);
        c.frames = frames_total;
        const uint64_t first_event = events_total - events.size();
        json ev = json::array();
        for (uint64_t i = std::max(c.events, first_event); i < events_total; ++i) {
            const Event& e = events[i - first_event];
            ev.push_back({e.ms, e.kind, e.text});
        }
        m["events"] = std::move(ev);
        c.events = events_total;
        json pages = json::array();
        for (const auto& [n, page] : ended) {
            // Kept pages numbered above the cursor go whole, once each.
            if (n > c.pages) pages.push_back(whole_page(n, page));
        }
        m["pages"] = std::move(pages);
        c.pages = pages_ended;
        const uint64_t cur_n = pages_ended + 1;
        // A new page number, or a page with fewer chars or dots than already sent, restarts the
        // current page from zero; from_chars and from_dots then tell the page where the sent items
        // belong.
        if (cur_n != c.current_n || current.chars.size() < c.current_chars ||
            current.dots.size() < c.current_dots) {
            c.current_n = cur_n;
            c.current_chars = c.current_dots = 0;
        }
        m["current"] = {{"n", cur_n},
                        {"w", current.width},
                        {"h", current.height},
                        {"from_chars", c.current_chars},
                        {"chars", page_chars(current, c.current_chars)},
                        {"from_dots", c.current_dots},
                        {"dots", page_dots(current, c.current_dots)}};
        c.current_chars = current.chars.size();
        c.current_dots = current.dots.size();
        c.version = version;
        c.started = true;
        return m;
    }

    // Notes what a command does to what the page shows beside the printer.
    void note_command_locked(const std::string& line, const std::string& who,
                             const std::string& reply) {
        // Only the first two words are read as command and argument; the rest of the stream holds
        // further arguments.
        std::istringstream in(line);
        std::string cmd, arg;
        in >> cmd >> arg;
        // A reply that does not begin with "error" counts as success, and only successful commands
        // change the panel's own flags.
        const bool ok = reply.rfind("error", 0) != 0;
        if (ok && cmd == "key" && arg == "cover") cover_open = true;
        if (ok && cmd == "fault" && arg == "lose-answer") {
            uint64_t n = 0;
            in >> n;
            // Only a count of at least 1000000 marks the line as cut, and only "fault clear" marks
            // it whole again.
            if (n >= 1000000) line_cut = true;
        }
        if (ok && cmd == "fault" && arg == "clear") line_cut = false;
        if (ok && cmd == "micr") {
            std::string rest;
            std::getline(in >> std::ws, rest);
            micr_lines.push_back(arg + (rest.empty() ? "" : " " + rest));
            // Only the newest 16 MICR lines are kept.
            if (micr_lines.size() > 16) micr_lines.erase(micr_lines.begin());
        }
        // Questions that only read are left off the timeline.
        static const char* const kReads[] = {"help",     "stats", "line",     "page",  "pages",
                                             "printlog", "rems",  "codepage", "fonts", "frames"};
        for (const char* r : kReads) {
            if (cmd == r) return;
        }
        event_locked("command", who + ": " + line + (ok ? "" : " (" + reply + ")"));
        // A successful "insert" answers an open paper wait at once, before the sampler sees the
        // sheet.
        if (ok && cmd == "insert") sheet_went_in_locked();
    }

    // On loopback, a request must name a loopback host: a page of another site that has its
    // name point at 127.0.0.1 (DNS rebinding) names its own.
    static bool loopback_host(const std::string& h) {
        in_addr a{};
        if (inet_pton(AF_INET, h.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
        return h == "localhost" || h == "::1" || h == "[::1]";
    }
    void serve_routes(const std::string& host) {
        // The Host check is installed only when the panel itself listens on a loopback host.
        if (loopback_host(host)) {
            server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
                // The host without its port: "[::1]:8260", "localhost:8260".
                std::string name = req.get_header_value("Host");
                if (!name.empty() && name[0] == '[') {
                    name = name.substr(0, name.find(']') + 1);
                } else {
                    name = name.substr(0, name.find(':'));
                }
                if (loopback_host(name)) return httplib::Server::HandlerResponse::Unhandled;
                res.status = 403;
                res.set_content("this page answers only to a loopback address\n", "text/plain");
                return httplib::Server::HandlerResponse::Handled;
            });
        }
        // The handler keeps only a pointer to the asset text, so the text must outlive the server.
        auto asset = [](const char* type, const std::string_view* text) {
            return [type, text](const httplib::Request&, httplib::Response& res) {
                res.set_header("Cache-Control", "no-cache");
                res.set_content(text->data(), text->size(), type);
            };
        };
        server.Get("/", asset("text/html; charset=utf-8", &kPanelHtml));
        server.Get("/panel.css", asset("text/css; charset=utf-8", &kPanelCss));
        server.Get("/panel.js", asset("text/javascript; charset=utf-8", &kPanelJs));
        server.Get("/state", [this](const httplib::Request&, httplib::Response& res) {
            // A fresh cursor makes /state return everything the model holds, and no stream's
            // cursor moves.
            Cursor c;
            std::lock_guard lk(mu);
            res.set_content(delta_locked(c).dump(), "application/json");
        });
        server.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
            // The cursor is shared so that each call of the content provider, for as long as the
            // stream lasts, continues from the same point.
            auto cursor = std::make_shared<Cursor>();
            res.set_header("Cache-Control", "no-cache");
            res.set_chunked_content_provider(
                "text/event-stream", [this, cursor](size_t, httplib::DataSink& sink) {
                    std::string msg;
                    {
                        std::unique_lock lk(mu);
                        // A cursor that has not started sends at once. After that, a stream waits
                        // up to kKeepAlive for a new version and sends an SSE comment line if none
                        // comes.
                        const bool news = model_cv.wait_for(lk, kKeepAlive, [&] {
                            return stopping || !cursor->started || version != cursor->version;
                        });
                        if (stopping) return false;
                        msg = news ? "data: " + delta_locked(*cursor).dump() + "\n\n" : ": \n\n";
                    }
                    // A failed write returns false, which ends the stream.
                    return sink.write(msg.data(), msg.size());
                });
        });
        auto allowed = [](const httplib::Request& req, httplib::Response& res) {
            // A command without this header gets 403; a plain cross-site form post cannot add a
            // custom header without a CORS preflight.
            if (req.has_header("X-Prtsim-Panel")) return true;
            res.status = 403;
            res.set_content("a command needs the header X-Prtsim-Panel\n", "text/plain");
            return false;
        };
        server.Post("/command",
                    [this, allowed](const httplib::Request& req, httplib::Response& res) {
                        if (!allowed(req, res)) return;
                        std::string line = req.body;
                        // Trailing CR and LF are stripped, so "stats\r\n" runs as "stats"; a
                        // newline left inside gives 400.
                        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                            line.pop_back();
                        if (line.find('\n') != std::string::npos) {
                            res.status = 400;
                            res.set_content("one command a request\n", "text/plain");
                            return;
                        }
                        res.set_content(run(line, "page"), "text/plain; charset=utf-8");
                    });
        server.Post("/panel", [this, allowed](const httplib::Request& req, httplib::Response& res) {
            if (!allowed(req, res)) return;
            std::lock_guard lk(mu);
            // The cover can only be closed here, and only while the panel shows it open.
            if (req.has_param("cover") && req.get_param_value("cover") == "closed" && cover_open) {
                cover_open = false;
                event_locked("command",
                             "page: cover closed (the printer reports only the opening)");
            }
            if (req.has_param("sheet")) {
                const std::string k = req.get_param_value("sheet");
                // Any other sheet kind is ignored.
                if (k == "passbook" || k == "single sheet") sheet_kind = k;
            }
            // The sampler is woken so the status shows the new cover or sheet kind.
            wake = true;
            sample_cv.notify_all();
            res.set_content("ok", "text/plain");
        });
    }

    std::string run(const std::string& line, const std::string& who) {
        // The command runs without mu, keeping the lock order of the printer's lock before the
        // panel's; the model is updated only afterwards.
        const std::string reply = printer->command(line);
        std::lock_guard lk(mu);
        note_command_locked(line, who, reply);
        changed_locked();
        // The version is bumped for the new event, and the sampler is woken to read what the
        // command did to the printer.
        wake = true;
        sample_cv.notify_all();
        return reply;
    }
};

HttpPanel::HttpPanel(const Config& config) : impl_(std::make_unique<Impl>(config)) {}

HttpPanel::~HttpPanel() {
    stop();
}

void HttpPanel::on_frame(const FrameRecord& r) {
    // The record is copied into the queue and the sampler is woken; it is processed only on the
    // sampler's thread.
    std::lock_guard lk(impl_->mu);
    impl_->incoming.push_back(r);
    impl_->wake = true;
    impl_->sample_cv.notify_all();
}

bool HttpPanel::start(Printer& printer, const std::string& host, uint16_t port,
                      std::string* error) {
    Impl& m = *impl_;
    if (m.running) {
        if (error) *error = "the panel already runs";
        return false;
    }
    // The printer must outlive the panel, because the sampler and the /command route use it until
    // stop().
    m.printer = &printer;
    m.serve_routes(host);
    // Keep-alive connections end soon, so that stopping does not wait for idle ones.
    m.server.set_keep_alive_timeout(1);
    // For port 0, bind_to_any_port() returns the chosen port or a negative value; for a fixed
    // port, failure is stored as -1.
    m.bound_port = port == 0 ? m.server.bind_to_any_port(host)
                             : (m.server.bind_to_port(host, port) ? port : -1);
    if (m.bound_port <= 0) {
        if (error) *error = "cannot listen on " + host + ":" + std::to_string(port);
        return false;
    }
    // One sample before the threads start means the first request already sees the printer's
    // status.
    m.sample();
    m.running = true;
    m.sampler = std::thread([&m] { m.sampler_loop(); });
    m.listener = std::thread([&m] { m.server.listen_after_bind(); });
    // The server's stop() closes the listening socket only once the server runs; before
    // that it leaves the listener in accept() for good, and stop() waits for it.
    for (int i = 0; i < 5000 && !m.server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void HttpPanel::stop() {
    Impl& m = *impl_;
    if (!m.running) return;
    {
        std::lock_guard lk(m.mu);
        // stopping is set under mu so that no wait can check it and then miss the notify.
        m.stopping = true;
    }
    m.sample_cv.notify_all();
    m.model_cv.notify_all();
    // The server stops before the joins, so the listener returns from listen_after_bind(), and
    // streams woken above return false on stopping.
    m.server.stop();
    if (m.listener.joinable()) m.listener.join();
    if (m.sampler.joinable()) m.sampler.join();
    m.running = false;
}

uint16_t HttpPanel::port() const {
    // Returns 0 before a successful start() and after a failed bind.
    return static_cast<uint16_t>(impl_->bound_port > 0 ? impl_->bound_port : 0);
}

std::string HttpPanel::command(const std::string& line, const std::string& who) {
    // printer is set only by start(), so a command before it gets this error reply.
    if (!impl_->printer) return "error: the panel does not run";
    return impl_->run(line, who);
}

std::string HttpPanel::status_words(const std::vector<uint8_t>& a) {
    // An answer: lead-in (3), length (2), unit, control, data, CRC (2).
    if (a.size() <= 9) return "";
    const uint8_t unit = a[5];
    const std::vector<uint8_t> d(a.begin() + 7, a.end() - 2);
    std::string w;
    if (unit == 1 && d.size() >= 5) {
        static const std::pair<uint8_t, const char*> kD0[] = {{0x80, "power-on reset"},
                                                              {0x40, "no document"},
                                                              {0x20, "Start 1 key"},
                                                              {0x10, "Start 2 key"},
                                                              {0x08, "document inserted"},
                                                              {0x02, "end of document"},
                                                              {0x01, "Stop key or cover opened"}};
        static const std::pair<uint8_t, const char*> kD1[] = {
            {0x80, "held back"}, {0x40, "multiuser key"}, {0x20, "exception"}};
        static const std::pair<uint8_t, const char*> kD2[] = {
            {0x10, "status available"}, {0x08, "MF1 key"}, {0x04, "MF2 key"}, {0x02, "MF3 key"}};
        add_bits(w, d[0], kD0, std::size(kD0));
        add_bits(w, d[1], kD1, std::size(kD1));
        // The low five bits of d[1] are shown as an error code, e.g. 0x23 gives "exception, error
        // 03".
        if (d[1] & 0x1F)
            w += (w.empty() ? "" : ", ") + std::string("error ") + hex_byte(d[1] & 0x1F);
        // With power-on reset set, d[2] to d[4] are shown as model, features and level. Otherwise
        // d[3] and d[4] are one little-endian detail number, e.g. 0x10 and 0x01 give 272.
        if (d[0] & 0x80) {
            w += ", model " + hex_byte(d[2]) + " features " + hex_byte(d[3]) + " level " +
                 hex_byte(d[4]);
        } else {
            add_bits(w, d[2], kD2, std::size(kD2));
            if (d[3] || d[4])
                w += (w.empty() ? "" : ", ") + std::string("detail ") +
                     std::to_string(d[3] | d[4] << 8);
        }
        return w.empty() ? "print unit: clean" : "print unit: " + w;
    }
    if (unit == 2 && d.size() >= 7) {
        static const std::pair<uint8_t, const char*> kQ2[] = {{0x80, "power-on reset"},
                                                              {0x01, "status available"}};
        static const std::pair<uint8_t, const char*> kQ3[] = {{0x01, "exception"}};
        add_bits(w, d[2], kQ2, std::size(kQ2));
        add_bits(w, d[3], kQ3, std::size(kQ3));
        // Error bits 0x1C are taken from d[3]. Any of the bits 0x17 in d[4] prints the whole byte.
        if (d[3] & 0x1C)
            w += (w.empty() ? "" : ", ") + std::string("error ") + hex_byte(d[3] & 0x1C);
        if (d[4] & 0x17) w += (w.empty() ? "" : ", ") + std::string("error ") + hex_byte(d[4]);
        return w.empty() ? "REMS unit: clean" : "REMS unit: " + w;
    }
    // Other units, and answers too short for their unit, give no words.
    return "";
}

}  // namespace prt::emu
