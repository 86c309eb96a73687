// prtsim: the emulated printer as a program. Serves one host over RFC 2217 and takes
// commands on standard input until SIGTERM arrives or a pipe on standard input closes.
#include <getopt.h>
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
#include <memory>
#include <string>
#include <vector>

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

// What the command line asks for.
struct Options {
    prt::emu::Config cfg;
    prt::plat::rfc2217::ServerOptions server;
    bool pty = false;
    std::string host;  // --listen
    uint16_t port = 0;
    std::string http;  // --http as given; empty: no panel
    std::string http_host = "127.0.0.1";
    uint16_t http_port = 0;
    std::string print_log_path, frame_log_path, stripe, micr, pages_dir;
    bool have_micr = false;
};

enum OptionId : int {
    kHelp = 'h',
    kListen = 256,
    kPty,
    kHttp,
    kModel,
    kLevel,
    kFeatures,
    kRems,
    kRemsLevel,
    kRemsFeatures,
    kPorError,
    kRemsPorError,
    kHandshake,
    kLongOn,
    kWireTiming,
    kBuffer,
    kRate,
    kDelay,
    kClerk,
    kStripe,
    kMicr,
    kPages,
    kPrintLog,
    kFrameLog,
    kIdleTakeover,
};

// Each option, and for those with a value what the value is ("--NAME needs ...").
struct OptionSpec {
    const char* name;
    OptionId id;
    const char* needs;  // nullptr: no value
};
constexpr OptionSpec kOptions[] = {
    {"help", kHelp, nullptr},
    {"listen", kListen, "HOST:PORT"},
    {"pty", kPty, nullptr},
    {"http", kHttp, "[ADDR:]PORT"},
    {"model", kModel, "a hex byte"},
    {"level", kLevel, "a hex byte"},
    {"features", kFeatures, "a hex byte"},
    {"rems", kRems, "on or off"},
    {"rems-level", kRemsLevel, "a hex byte"},
    {"rems-features", kRemsFeatures, "a hex byte"},
    {"por-error", kPorError, nullptr},
    {"rems-por-error", kRemsPorError, nullptr},
    {"handshake", kHandshake, "a mode"},
    {"long-on", kLongOn, nullptr},
    {"wire-timing", kWireTiming, nullptr},
    {"buffer", kBuffer, "a number"},
    {"rate", kRate, "a number"},
    {"delay", kDelay, "a number"},
    {"clerk", kClerk, "a number"},
    {"stripe", kStripe, "text"},
    {"micr", kMicr, "text"},
    {"pages", kPages, "a directory"},
    {"print-log", kPrintLog, "a file"},
    {"frame-log", kFrameLog, "a file"},
    {"idle-takeover", kIdleTakeover, "a number of seconds"},
};

const OptionSpec* spec_of(int id) {
    for (const OptionSpec& o : kOptions) {
        if (o.id == id) return &o;
    }
    return nullptr;
}

int needs_error(const OptionSpec& o) {
    return usage_error(std::string("--") + o.name + " needs " + o.needs);
}

// HOST:PORT of --listen; false when either part is missing or the port is out of range.
bool parse_listen(const std::string& listen, std::string* host, uint16_t* port) {
    const size_t colon = listen.rfind(':');
    uint32_t n = 0;
    if (colon == std::string::npos || !parse_uint(listen.c_str() + colon + 1, &n) || n > 65535)
        return false;
    *host = listen.substr(0, colon);
    *port = static_cast<uint16_t>(n);
    return true;
}

// [ADDR:]PORT of --http, ADDR in brackets for IPv6; loopback unless an address is given.
bool parse_http(const std::string& http, std::string* host, uint16_t* port) {
    const size_t c = http.rfind(':');
    if (c != std::string::npos) *host = http.substr(0, c);
    if (host->size() > 2 && host->front() == '[' && host->back() == ']')
        *host = host->substr(1, host->size() - 2);
    uint32_t n = 0;
    if (host->empty() || !parse_uint(http.c_str() + (c == std::string::npos ? 0 : c + 1), &n) ||
        n > 65535)
        return false;
    *port = static_cast<uint16_t>(n);
    return true;
}

bool parse_handshake(const std::string& m, prt::emu::Handshake* out) {
    static const struct {
        const char* name;
        prt::emu::Handshake mode;
    } kModes[] = {{"auto", prt::emu::Handshake::Auto},
                  {"byte", prt::emu::Handshake::BytePaced},
                  {"block", prt::emu::Handshake::Block},
                  {"none", prt::emu::Handshake::None}};
    for (const auto& e : kModes) {
        if (m == e.name) return *out = e.mode, true;
    }
    return false;
}

// The byte of the configuration that a hex-byte option sets; nullptr for other options.
uint8_t* byte_field(OptionId id, prt::emu::Config& c) {
    switch (id) {
        case kModel:
            return &c.model;
        case kLevel:
            return &c.level;
        case kFeatures:
            return &c.features;
        case kRemsLevel:
            return &c.rems_level;
        case kRemsFeatures:
            return &c.rems_features;
        default:
            return nullptr;
    }
}

// One option's value into `o`; false when the value is not one the option takes.
bool take_value(const OptionSpec& spec, const char* v, Options& o) {
    if (uint8_t* field = byte_field(spec.id, o.cfg)) return parse_hex_byte(v, field);
    uint32_t n = 0;
    switch (spec.id) {
        case kBuffer:
        case kRate:
        case kDelay:
        case kClerk:
            if (!parse_uint(v, &n)) return false;
            if (spec.id == kBuffer) o.cfg.buffer_size = n;
            if (spec.id == kRate) o.cfg.print_rate = n;
            if (spec.id == kDelay) o.cfg.reply_delay_ms = n;
            if (spec.id == kClerk) o.cfg.clerk_ms = n;
            return true;
        case kRems:
            if (std::strcmp(v, "on") && std::strcmp(v, "off")) return false;
            o.cfg.rems = std::strcmp(v, "on") == 0;
            return true;
        case kHttp:
            o.http = v;  // read once every option is read
            return *v;
        case kListen:
            o.host = v;  // checked with --pty once every option is read
            return true;
        case kStripe:
            o.stripe = v;
            return true;
        case kMicr:
            o.micr = v;
            o.have_micr = true;
            return true;
        case kPages:
            o.pages_dir = v;
            return *v;
        case kPrintLog:
            o.print_log_path = v;
            return true;
        case kFrameLog:
            o.frame_log_path = v;
            return true;
        case kIdleTakeover:
            return parse_seconds(v, &o.server.idle_takeover);
        default:
            return false;
    }
}

// Reads the command line into `o`. Returns -1 to go on, or the exit status: 0 after --help,
// 2 for a usage error (said on standard error).
int parse_options(int argc, char** argv, Options& o) {
    std::vector<option> longs;
    for (const OptionSpec& s : kOptions)
        longs.push_back({s.name, s.needs ? required_argument : no_argument, nullptr, s.id});
    longs.push_back({});
    std::string listen;
    bool listen_given = false;
    opterr = 0;
    // '+': options end at the first word that is not one (it is refused below); ':' tells a
    // missing value from an unknown option.
    int c;
    while ((c = getopt_long(argc, argv, "+:h", longs.data(), nullptr)) != -1) {
        if (c == '?') {
            const std::string what = optopt ? std::string("-") + static_cast<char>(optopt)
                                            : std::string(argv[optind - 1]);
            return usage_error("unknown option " + what);
        }
        const OptionSpec* spec = spec_of(c == ':' ? optopt : c);
        if (!spec) return usage_error("unknown option " + std::string(argv[optind - 1]));
        if (c == ':') return needs_error(*spec);
        switch (spec->id) {
            case kHelp:
                std::fputs(kUsage, stdout);
                std::fputs(memory_help().c_str(), stdout);
                std::fputs(prt::emu::command_help(), stdout);
                return 0;
            case kPty:
                o.pty = true;
                break;
            case kPorError:
                o.cfg.por_error = true;
                break;
            case kRemsPorError:
                o.cfg.rems_por_error = true;
                break;
            case kLongOn:
                o.cfg.long_on = true;
                break;
            case kWireTiming:
                o.cfg.wire_timing = true;
                break;
            case kHandshake:
                if (!parse_handshake(optarg, &o.cfg.handshake))
                    return usage_error("unknown handshake " + std::string(optarg));
                break;
            case kListen:
                listen = optarg;
                listen_given = !listen.empty();
                break;
            default:
                if (!take_value(*spec, optarg, o)) return needs_error(*spec);
        }
    }
    if (optind < argc) return usage_error("unknown option " + std::string(argv[optind]));
    if (o.pty && listen_given) return usage_error("--pty and --listen exclude each other");
    if (!o.pty && !parse_listen(listen, &o.host, &o.port))
        return usage_error("--listen HOST:PORT is required");
    if (!o.http.empty() && !parse_http(o.http, &o.http_host, &o.http_port))
        return usage_error("--http needs [ADDR:]PORT");
    return -1;
}

// What runs between set-up and shut-down. The panel is declared first, so that it goes
// last: the printer calls it with every frame record.
struct Running {
    FILE* print_log = nullptr;
    FILE* frame_log = nullptr;
    int sfd = -1;  // SIGTERM and SIGINT
    std::unique_ptr<prt::emu::HttpPanel> panel;
    std::unique_ptr<prt::emu::Emulator> net;
    std::unique_ptr<prt::emu::PtyEmulator> tty;
    prt::emu::Printer* emu = nullptr;
};

// Opens the --print-log and --frame-log files and hooks them to the printer's records.
// False after saying why on standard error.
bool open_logs(Options& o, Running& r) {
    if (!o.print_log_path.empty() && !(r.print_log = std::fopen(o.print_log_path.c_str(), "ab"))) {
        std::perror(o.print_log_path.c_str());
        return false;
    }
    if (!o.frame_log_path.empty() && !(r.frame_log = std::fopen(o.frame_log_path.c_str(), "w"))) {
        std::perror(o.frame_log_path.c_str());
        return false;
    }
    if (FILE* print_log = r.print_log) {
        o.cfg.on_print = [print_log](std::span<const uint8_t> b) {
            std::fwrite(b.data(), 1, b.size(), print_log);
            std::fflush(print_log);
        };
    }
    if (FILE* frame_log = r.frame_log) {
        o.cfg.on_frame = [frame_log](const prt::emu::FrameRecord& f) {
            std::fprintf(frame_log, "%llu %s %s", static_cast<unsigned long long>(f.ms),
                         f.out ? "<-" : "->", f.text.c_str());
            if (!f.bytes.empty()) std::fprintf(frame_log, " [%s]", prt::emu::hex(f.bytes).c_str());
            std::fputc('\n', frame_log);
            std::fflush(frame_log);
        };
    }
    return true;
}

// Opens the logs and hooks them, the panel and the signals up, starts the printer and says
// where it is. Returns -1 to go on, or the exit status after saying why on standard error.
int set_up(Options& o, Running& r) {
    if (!open_logs(o, r)) return 1;

    // The panel takes every frame record; it is made before the printer, which calls it.
    if (!o.http.empty()) {
        r.panel = std::make_unique<prt::emu::HttpPanel>(o.cfg);
        o.cfg.on_frame = [p = r.panel.get(), log = o.cfg.on_frame](const prt::emu::FrameRecord& f) {
            if (log) log(f);
            p->on_frame(f);
        };
    }

    // SIGTERM and SIGINT are taken through a descriptor, blocked before any thread starts.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    signal(SIGPIPE, SIG_IGN);
    r.sfd = signalfd(-1, &sigs, SFD_CLOEXEC);

    // One printer, on the RFC 2217 listener or on a pty.
    if (o.pty) {
        r.tty = std::make_unique<prt::emu::PtyEmulator>(o.cfg);
        r.emu = r.tty.get();
    } else {
        r.net = std::make_unique<prt::emu::Emulator>(o.cfg);
        r.emu = r.net.get();
    }
    prt::emu::Printer& emu = *r.emu;
    if (!o.stripe.empty()) emu.set_stripe(std::vector<uint8_t>(o.stripe.begin(), o.stripe.end()));
    if (o.have_micr) emu.add_micr_line(o.micr);
    if (std::string error; !o.pages_dir.empty() && !emu.write_pages_to(o.pages_dir, &error)) {
        std::fprintf(stderr, "prtsim: --pages %s\n", error.c_str());
        return 1;
    }
    if (r.tty ? !r.tty->start() : !r.net->start(o.host, o.port, o.server)) {
        std::fprintf(stderr, "prtsim: %s\n", (r.tty ? r.tty->error() : r.net->error()).c_str());
        return 1;
    }
    std::string error;
    if (r.panel && !r.panel->start(emu, o.http_host, o.http_port, &error)) {
        std::fprintf(stderr, "prtsim: --http %s\n", error.c_str());
        return 1;
    }
    if (r.tty) {
        std::printf("pty %s\n", r.tty->path().c_str());
    } else {
        std::printf("listening on %s:%u\n", o.host.c_str(), r.net->port());
    }
    if (r.panel) {
        const bool v6 = o.http_host.find(':') != std::string::npos;
        std::printf("panel on http://%s%s%s:%u/\n", v6 ? "[" : "", o.http_host.c_str(),
                    v6 ? "]" : "", r.panel->port());
    }
    std::fflush(stdout);
    return -1;
}

// Answers commands from standard input until a signal or the end of the input ends prtsim.
// The end of a pipe, a FIFO, a socket or a file ends prtsim (a test closes it to stop the
// printer); the end of anything else, such as the /dev/null of a job started in the
// background, only ends the commands, and prtsim serves until SIGTERM or SIGINT. A terminal
// is read only while prtsim is in its foreground: a background job that read it would be
// stopped.
void serve(Running& r) {
    struct stat in {};
    const bool in_ok = fstat(STDIN_FILENO, &in) == 0;
    const bool eof_ends =
        in_ok && (S_ISFIFO(in.st_mode) || S_ISSOCK(in.st_mode) || S_ISREG(in.st_mode));
    const bool terminal = isatty(STDIN_FILENO) == 1;
    if (terminal) signal(SIGTTIN, SIG_IGN);
    bool reading = in_ok;
    std::string pending;
    for (;;) {
        const bool foreground = !terminal || tcgetpgrp(STDIN_FILENO) == getpgrp();
        pollfd fds[2] = {{r.sfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const nfds_t n = reading && foreground ? 2 : 1;
        // In the background, whether prtsim is in the foreground again is looked at every
        // second.
        if (poll(fds, n, terminal && !foreground ? 1000 : -1) < 0) continue;
        if (fds[0].revents & POLLIN) return;
        if (n < 2 || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EIO || errno == EAGAIN)) continue;
        if (got <= 0) {
            if (eof_ends || terminal) return;
            reading = false;
            continue;
        }
        pending.append(buf, static_cast<size_t>(got));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::string reply =
                r.panel ? r.panel->command(line, "stdin") : r.emu->command(line);
            if (!reply.empty()) std::printf("%s\n", reply.c_str());
            std::fflush(stdout);
        }
    }
}

// Stops serving, then writes the last page's picture and closes the logs.
void shut_down(Running& r) {
    if (r.panel) r.panel->stop();
    if (r.tty) r.tty->stop();
    if (r.net) r.net->stop();
    r.emu->end_current_page();
    r.emu->flush_pages();  // every page that ended has its picture before the logs close
    prt::emu::release_render_caches();
    if (r.print_log) std::fclose(r.print_log);
    if (r.frame_log) std::fclose(r.frame_log);
    if (r.sfd >= 0) close(r.sfd);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int status = parse_options(argc, argv, options); status >= 0) return status;
    Running running;
    if (const int status = set_up(options, running); status >= 0) return status;
    serve(running);
    shut_down(running);
    return 0;
}
