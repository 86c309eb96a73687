// The emulated printer's front panel in a browser: prtsim --http serves a page that shows the
// printer live (pages as they fill, sheet, cover, power, units, code page, the link's frames
// decoded, counters) and carries the clerk's controls, which run the same commands as
// prtsim's standard input.
//
// Use, in this order (the frame hook must be in the Config before the printer is made):
//
//     prt::emu::HttpPanel panel(cfg);
//     cfg.on_frame = [&](const FrameRecord& r) { panel.on_frame(r); ... };
//     prt::emu::Emulator emu(cfg);
//     panel.start(emu, "127.0.0.1", 0, &error);   // then panel.port()
//     ... reply = panel.command(line, "stdin") ...
//     panel.stop();                                 // before the printer goes
//
// The page: GET / (with /panel.css and /panel.js, compiled into prtsim), GET /events (a
// Server-Sent Events stream: the first message is the whole state kept so far, each next one
// what changed), GET /state (the same whole state once, as JSON), POST /command (one command
// line as the body; the reply as text) and POST /panel (settings of the page alone: the
// cover closed, the kind of sheet). A POST must carry the header X-Prtsim-Panel, which a
// page of another site cannot send without asking first.
//
// Threads: on_frame runs on the printer's threads with the printer's lock held; it takes
// only the panel's own lock. A thread of the panel samples the printer after each change
// (and every 250 ms), the HTTP server's threads serve the page. command() may be called
// from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "emulator/printer.h"

namespace prt::emu {

// How long the panel keeps what it shows: the last kPanelFrames frame records and the last
// kPanelEvents events of its timeline (pages are those the printer keeps, kKeptPages).
constexpr size_t kPanelFrames = 2000;
constexpr size_t kPanelEvents = 500;

class HttpPanel {
  public:
    // `config`: the printer's identification and units, as shown on the page.
    explicit HttpPanel(const Config& config);
    ~HttpPanel();
    HttpPanel(const HttpPanel&) = delete;
    HttpPanel& operator=(const HttpPanel&) = delete;

    // A frame record, as Config::on_frame hands it.
    void on_frame(const FrameRecord& r);

    // Serves the page of `printer` on host:port (port 0 picks a free one). False, with the
    // reason in `error`, when the address cannot be bound or the panel already runs.
    bool start(Printer& printer, const std::string& host, uint16_t port, std::string* error);
    // Stops serving; open pages lose their stream. Also done by the destructor.
    void stop();
    uint16_t port() const;

    // One command of the prtsim language (Printer::command), noted on the page's timeline
    // with who gave it ("page", "stdin"); the reply as Printer::command gives it.
    std::string command(const std::string& line, const std::string& who);

    // Words for the status bits of an answer frame (the printer's side of the link); empty
    // for an acknowledgement or anything that is not a status answer.
    static std::string status_words(const std::vector<uint8_t>& answer);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace prt::emu
