// prtsim: the emulated printer as a program. Serves one host over RFC 2217 and takes
// commands on standard input until SIGTERM arrives or a pipe on standard input closes.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emulator/emulator.h"
#include "emulator/http_panel.h"
#include "emulator/page_png.h"
#include "emulator/pty_line.h"
#include "platform/rfc2217_server.h"

namespace {

const char kUsage[] =
    "Usage: prtsim --listen HOST:PORT [options]\n"
    "       prtsim --pty [options]\n"
    "\n"
    "An emulated serial document printer (print unit, optional REMS unit with stripe and\n"
    "MICR reader) on an RFC 2217 network serial port. Connect with rfc2217://HOST:PORT.\n"
    "The first line printed is 'listening on HOST:PORT' (port 0 picks a free port). It\n"
    "serves one host at a time until SIGTERM or SIGINT arrives, or standard input, when\n"
    "a pipe, FIFO or file, ends. Commands are read from standard input (a terminal only\n"
    "while prtsim is in its foreground); started in the background with no input\n"
    "(prtsim --listen 127.0.0.1:4001 &) it serves until it is stopped.\n"
    "\n"
    "Options (bytes in hexadecimal, with or without 0x):\n"
    "  --listen HOST:PORT     address to listen on (required without --pty), e.g. 127.0.0.1:0\n"
    "  --pty                  serve a pseudo-terminal instead of --listen: the first line\n"
    "                         printed is 'pty PATH', the device for the host to open. A pty\n"
    "                         carries data only: the printer takes RTS as held on (use CTS\n"
    "                         mode 2), its CTS and DSR and any break go nowhere\n"
    "  --model HEX            model code in the POR status: 19 1A 1B 1C 40 D0 (default 1C)\n"
    "  --level HEX            print-unit level byte (default 30; 40..4F: block transfer)\n"
    "  --features HEX         print-unit features byte (default 00)\n"
    "  --rems on|off          REMS unit fitted (default on; on model D0 'off' sets the\n"
    "                         no-REMS bit of the POR status)\n"
    "  --rems-level HEX       REMS level byte (default 30)\n"
    "  --rems-features HEX    REMS features byte (default 00)\n"
    "  --por-error            report the print-unit POR with its error bit\n"
    "  --rems-por-error       report the REMS POR with its error bit\n"
    "  --handshake MODE       auto (by the level byte), byte, block or none (default auto);\n"
    "                         a host that holds RTS on always gets the answer at once\n"
    "  --long-on              start as a printer long switched on (no POR statuses queued)\n"
    "  --wire-timing          the host's frames and the answers take their time on the line\n"
    "                         at the host's baud rate and stop bits\n"
    "  --buffer N             print buffer in bytes (default 4096)\n"
    "  --rate BPS             print rate in bytes per second (default 0: instant)\n"
    "  --delay MS             extra delay before each answer (default 0)\n"
    "  --clerk MS             a clerk hands sheets: whenever the printer has no sheet (at\n"
    "                         start, after 'remove', after an ejection) one is inserted MS\n"
    "                         milliseconds later (status d0 08); a form feed printed on a\n"
    "                         sheet ejects it, and the write that held the form feed\n"
    "                         completes with d0 40 (no document) in its status.\n"
    "                         Default: no clerk\n"
    "  --stripe TEXT          stripe contents returned by a stripe read\n"
    "  --micr TEXT            MICR line returned by a MICR read\n"
    "  --pages DIR            write a picture of each page as it ends (form feed, sheet\n"
    "                         removed or ejected, page full) to DIR/page-001.png,\n"
    "                         page-002.png, ... (8.5 x 11 inch at 100 dpi: 850 x 1100\n"
    "                         pixels), and the last page when prtsim ends if anything is on\n"
    "                         it. Pictures are written apart from the link, which never\n"
    "                         waits for them (see Memory below); all queued are written\n"
    "                         before prtsim ends. DIR is made if missing; prtsim refuses\n"
    "                         to start when it cannot be made or is not a writable\n"
    "                         directory. The first picture that fails says why on standard\n"
    "                         error. The 'pages' command lists them\n"
    "  --print-log FILE       append the bytes taken by the print unit to FILE\n"
    "  --frame-log FILE       write every frame in and out (time, direction, decoded, hex)\n"
    "  --http [ADDR:]PORT     serve the front panel, a page for a browser, on ADDR:PORT\n"
    "                         (ADDR 127.0.0.1 when left out; port 0 picks a free one); the\n"
    "                         line after the first says 'panel on http://ADDR:PORT/'. The\n"
    "                         page shows the pages as they fill, the sheet, cover, power,\n"
    "                         units, code page, counters and the frames decoded, and has the\n"
    "                         clerk's controls, which run the commands below; standard input\n"
    "                         works as well. Anyone who reaches the address can drive the\n"
    "                         printer: give another address than loopback only on a network\n"
    "                         of your own\n"
    "  --idle-takeover SECONDS\n"
    "                         a new connection replaces a host that has sent nothing for\n"
    "                         SECONDS (decimals allowed); default 0: while a host is\n"
    "                         connected, other connections are refused\n"
    "  --help                 this text\n"
    "\n";

// What a long run keeps in memory, from the printer's own bounds.
std::string memory_help() {
    char b[1024];
    std::snprintf(
        b, sizeof b,
        "Memory, for a long run: prtsim keeps the last %zu pages of the page model, the last\n"
        "%zu MiB of page text ('page'), of frame records ('frames') the last %zu MiB and of\n"
        "print data ('printlog') the last %zu MiB, and the last %zu REMS commands, code-page\n"
        "events and picture names; --frame-log and --print-log files get everything. At most\n"
        "%zu pages wait for their pictures: while that many wait, the printer reports no room\n"
        "for print data and the host waits, as for a slow printer (answers are never held\n"
        "back); a page that ends while %zu wait, from a host that sends without room, gets no\n"
        "picture, which the frame log notes (the first time also standard error).\n\n",
        prt::emu::kKeptPages, prt::emu::kKeptText >> 20, prt::emu::kKeptFrameBytes >> 20,
        prt::emu::kKeptPrintBytes >> 20, prt::emu::kKeptEvents, prt::emu::kPicturesWaitingFull,
        prt::emu::kMaxPicturesWaiting);
    return b;
}

bool parse_hex_byte(const char* s, uint8_t* out) {
    if (std::strncmp(s, "0x", 2) == 0 || std::strncmp(s, "0X", 2) == 0) s += 2;
    char* end = nullptr;
    const unsigned long v = std::strtoul(s, &end, 16);
    if (!*s || *end || v > 0xFF) return false;
    *out = static_cast<uint8_t>(v);
    return true;
}

bool parse_uint(const char* s, uint32_t* out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(s, &end, 10);
    if (!*s || *end || v > 0xFFFFFFFFul) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Seconds as a decimal number (0.5, 30) to milliseconds; false for anything else.
bool parse_seconds(const char* s, std::chrono::milliseconds* out) {
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    if (!*s || *end || !std::isfinite(v) || v < 0 || v > 86400.0 * 365) return false;
    *out = std::chrono::milliseconds(static_cast<long long>(std::llround(v * 1000.0)));
    return true;
}

int usage_error(const std::string& what) {
    std::fprintf(stderr, "prtsim: %s (try --help)\n", what.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    prt::emu::Config cfg;
    prt::plat::rfc2217::ServerOptions server_options;
    std::string listen, http, print_log_path, frame_log_path, stripe, micr, pages_dir;
    bool have_micr = false;
    bool pty = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char** v) {
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        const char* v = nullptr;
        uint32_t n = 0;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs(memory_help().c_str(), stdout);
            std::fputs(prt::emu::command_help(), stdout);
            return 0;
        } else if (a == "--pty") {
            pty = true;
        } else if (a == "--listen") {
            if (!value(&v)) return usage_error("--listen needs HOST:PORT");
            listen = v;
        } else if (a == "--http") {
            if (!value(&v) || !*v) return usage_error("--http needs [ADDR:]PORT");
            http = v;
        } else if (a == "--model" || a == "--level" || a == "--features" || a == "--rems-level" ||
                   a == "--rems-features") {
            uint8_t b = 0;
            if (!value(&v) || !parse_hex_byte(v, &b)) return usage_error(a + " needs a hex byte");
            if (a == "--model") cfg.model = b;
            if (a == "--level") cfg.level = b;
            if (a == "--features") cfg.features = b;
            if (a == "--rems-level") cfg.rems_level = b;
            if (a == "--rems-features") cfg.rems_features = b;
        } else if (a == "--rems") {
            if (!value(&v) || (std::strcmp(v, "on") && std::strcmp(v, "off")))
                return usage_error("--rems needs on or off");
            cfg.rems = std::strcmp(v, "on") == 0;
        } else if (a == "--por-error") {
            cfg.por_error = true;
        } else if (a == "--rems-por-error") {
            cfg.rems_por_error = true;
        } else if (a == "--handshake") {
            if (!value(&v)) return usage_error("--handshake needs a mode");
            const std::string m = v;
            if (m == "auto") {
                cfg.handshake = prt::emu::Handshake::Auto;
            } else if (m == "byte") {
                cfg.handshake = prt::emu::Handshake::BytePaced;
            } else if (m == "block") {
                cfg.handshake = prt::emu::Handshake::Block;
            } else if (m == "none") {
                cfg.handshake = prt::emu::Handshake::None;
            } else {
                return usage_error("unknown handshake " + m);
            }
        } else if (a == "--long-on") {
            cfg.long_on = true;
        } else if (a == "--wire-timing") {
            cfg.wire_timing = true;
        } else if (a == "--buffer" || a == "--rate" || a == "--delay" || a == "--clerk") {
            if (!value(&v) || !parse_uint(v, &n)) return usage_error(a + " needs a number");
            if (a == "--clerk") cfg.clerk_ms = n;
            if (a == "--buffer") cfg.buffer_size = n;
            if (a == "--rate") cfg.print_rate = n;
            if (a == "--delay") cfg.reply_delay_ms = n;
        } else if (a == "--stripe") {
            if (!value(&v)) return usage_error("--stripe needs text");
            stripe = v;
        } else if (a == "--micr") {
            if (!value(&v)) return usage_error("--micr needs text");
            micr = v;
            have_micr = true;
        } else if (a == "--pages") {
            if (!value(&v) || !*v) return usage_error("--pages needs a directory");
            pages_dir = v;
        } else if (a == "--print-log") {
            if (!value(&v)) return usage_error("--print-log needs a file");
            print_log_path = v;
        } else if (a == "--idle-takeover") {
            if (!value(&v) || !parse_seconds(v, &server_options.idle_takeover))
                return usage_error("--idle-takeover needs a number of seconds");
        } else if (a == "--frame-log") {
            if (!value(&v)) return usage_error("--frame-log needs a file");
            frame_log_path = v;
        } else {
            return usage_error("unknown option " + a);
        }
    }
    const size_t colon = listen.rfind(':');
    uint32_t port = 0;
    if (pty && !listen.empty()) return usage_error("--pty and --listen exclude each other");
    if (!pty && (listen.empty() || colon == std::string::npos ||
                 !parse_uint(listen.c_str() + colon + 1, &port) || port > 65535))
        return usage_error("--listen HOST:PORT is required");
    const std::string host = listen.substr(0, colon);
    // The panel's address: loopback unless one is given.
    std::string http_host = "127.0.0.1";
    uint32_t http_port = 0;
    if (!http.empty()) {
        const size_t c = http.rfind(':');
        if (c != std::string::npos) http_host = http.substr(0, c);
        if (http_host.size() > 2 && http_host.front() == '[' && http_host.back() == ']')
            http_host = http_host.substr(1, http_host.size() - 2);
        if (http_host.empty() ||
            !parse_uint(http.c_str() + (c == std::string::npos ? 0 : c + 1), &http_port) ||
            http_port > 65535)
            return usage_error("--http needs [ADDR:]PORT");
    }

    FILE* print_log = nullptr;
    FILE* frame_log = nullptr;
    if (!print_log_path.empty() && !(print_log = std::fopen(print_log_path.c_str(), "ab"))) {
        std::perror(print_log_path.c_str());
        return 1;
    }
    if (!frame_log_path.empty() && !(frame_log = std::fopen(frame_log_path.c_str(), "w"))) {
        std::perror(frame_log_path.c_str());
        return 1;
    }
    if (print_log) {
        cfg.on_print = [print_log](std::span<const uint8_t> b) {
            std::fwrite(b.data(), 1, b.size(), print_log);
            std::fflush(print_log);
        };
    }
    if (frame_log) {
        cfg.on_frame = [frame_log](const prt::emu::FrameRecord& r) {
            std::fprintf(frame_log, "%llu %s %s", static_cast<unsigned long long>(r.ms),
                         r.out ? "<-" : "->", r.text.c_str());
            if (!r.bytes.empty()) std::fprintf(frame_log, " [%s]", prt::emu::hex(r.bytes).c_str());
            std::fputc('\n', frame_log);
            std::fflush(frame_log);
        };
    }

    // The panel takes every frame record; it is made before the printer, which calls it.
    std::unique_ptr<prt::emu::HttpPanel> panel;
    if (!http.empty()) {
        panel = std::make_unique<prt::emu::HttpPanel>(cfg);
        cfg.on_frame = [p = panel.get(), log = cfg.on_frame](const prt::emu::FrameRecord& r) {
            if (log) log(r);
            p->on_frame(r);
        };
    }

    // SIGTERM and SIGINT are taken through a descriptor, blocked before any thread starts.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);

    // One printer, on the RFC 2217 listener or on a pty.
    std::unique_ptr<prt::emu::Emulator> net;
    std::unique_ptr<prt::emu::PtyEmulator> tty;
    if (pty) {
        tty = std::make_unique<prt::emu::PtyEmulator>(cfg);
    } else {
        net = std::make_unique<prt::emu::Emulator>(cfg);
    }
    prt::emu::Printer& emu = tty ? static_cast<prt::emu::Printer&>(*tty) : *net;
    if (!stripe.empty()) emu.set_stripe(std::vector<uint8_t>(stripe.begin(), stripe.end()));
    if (have_micr) emu.add_micr_line(micr);
    if (std::string error; !pages_dir.empty() && !emu.write_pages_to(pages_dir, &error)) {
        std::fprintf(stderr, "prtsim: --pages %s\n", error.c_str());
        return 1;
    }
    if (tty ? !tty->start() : !net->start(host, static_cast<uint16_t>(port), server_options)) {
        std::fprintf(stderr, "prtsim: %s\n", (tty ? tty->error() : net->error()).c_str());
        return 1;
    }
    std::string error;
    if (panel && !panel->start(emu, http_host, static_cast<uint16_t>(http_port), &error)) {
        std::fprintf(stderr, "prtsim: --http %s\n", error.c_str());
        return 1;
    }
    if (tty) {
        std::printf("pty %s\n", tty->path().c_str());
    } else {
        std::printf("listening on %s:%u\n", host.c_str(), net->port());
    }
    if (panel) {
        const bool v6 = http_host.find(':') != std::string::npos;
        std::printf("panel on http://%s%s%s:%u/\n", v6 ? "[" : "", http_host.c_str(), v6 ? "]" : "",
                    panel->port());
    }
    std::fflush(stdout);

    // Commands come from standard input. The end of a pipe, a FIFO, a socket or a file
    // ends prtsim (a test closes it to stop the printer); the end of anything else, such as
    // the /dev/null of a job started in the background, only ends the commands, and prtsim
    // serves until SIGTERM or SIGINT. A terminal is read only while prtsim is in its
    // foreground: a background job that read it would be stopped.
    struct stat in {};
    const bool in_ok = fstat(STDIN_FILENO, &in) == 0;
    const bool eof_ends = in_ok && (S_ISFIFO(in.st_mode) || S_ISSOCK(in.st_mode) || S_ISREG(in.st_mode));
    const bool terminal = isatty(STDIN_FILENO) == 1;
    if (terminal) signal(SIGTTIN, SIG_IGN);
    bool reading = in_ok;
    std::string pending;
    for (;;) {
        const bool foreground = !terminal || tcgetpgrp(STDIN_FILENO) == getpgrp();
        pollfd fds[2] = {{sfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const nfds_t n = reading && foreground ? 2 : 1;
        // In the background, whether prtsim is in the foreground again is looked at every
        // second.
        if (poll(fds, n, terminal && !foreground ? 1000 : -1) < 0) continue;
        if (fds[0].revents & POLLIN) break;
        if (n < 2 || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EIO || errno == EAGAIN)) continue;
        if (got <= 0) {
            if (eof_ends || terminal) break;
            reading = false;
            continue;
        }
        pending.append(buf, static_cast<size_t>(got));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::string reply = panel ? panel->command(line, "stdin") : emu.command(line);
            if (!reply.empty()) std::printf("%s\n", reply.c_str());
            std::fflush(stdout);
        }
    }
    if (panel) panel->stop();
    if (tty) tty->stop();
    if (net) net->stop();
    emu.end_current_page();
    emu.flush_pages();  // every page that ended has its picture before the logs close
    prt::emu::release_render_caches();
    if (print_log) std::fclose(print_log);
    if (frame_log) std::fclose(frame_log);
    if (sfd >= 0) close(sfd);
    return 0;
}
