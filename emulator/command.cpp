// The prtsim command language, shared by the program's standard input and by tests.
#include <array>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/printer.h"

namespace prt::emu {
namespace {

// The reply to help and the text of command_help. Its first part must be kept in step with
// kCommands and the handlers below when a command or a default changes, since nothing checks the
// two against each other.
const char kHelp[] =
    "Commands (one a line; numbers decimal, bytes hexadecimal):\n"
    "  help                      this list\n"
    "  power off|on|cycle        CTS down and silence / CTS up, link reset, POR statuses\n"
    "  insert | remove           document inserted (d0 08) / removed (d0 40; the page ends)\n"
    "  eod | nodoc               end of document (d0 02) / no document (d0 40)\n"
    "  key stop|cover|start1|start2|mf|mf1|mf2|mf3\n"
    "                            a key: d0 01, d0 01, d0 20, d0 10, d1 40, d2 08, d2 04, d2 02\n"
    "  status prt D0 [D1 D2 D3 D4]    queue a raw print-unit status\n"
    "  status rems Q2 [Q3 Q4 Q5 Q6]   queue a raw REMS status (data bytes 2..6)\n"
    "  error prt [D1] | error rems [Q3]   error status (default d1 02, q3 04)\n"
    "  exception prt|rems        exception status (d1 20, q3 01)\n"
    "  available prt|rems        device status available (d2 10, q2 01)\n"
    "  stripe TEXT | stripe-hex BYTES     what the next stripe read returns\n"
    "  micr TEXT                 queue a MICR line (the last one is repeated)\n"
    "  prtdata BYTES             data of the print-unit read command\n"
    "  completion hold D0 [D1 D2 D3 D4]  a held-back status (d1 bit 80 set) queued before the\n"
    "                            next write's completion; each one adds another\n"
    "  completion status D0 [D1 D2 D3 D4]  the next write completes with this status instead\n"
    "                            of 00 00 00 00 00 (an error: completion status 00 02)\n"
    "  completion detail D3 D4   detail word D3 + 256 * D4 of the next write's completion\n"
    "  completion clear          forget the completion script (each part is used once)\n"
    "  fault lose-answer [N]     no answer to the next N polls\n"
    "  fault bad-crc [N]         corrupt the CRC of the next N answers\n"
    "  fault wrong-seq [N]       the other sequence bit in the next N answers\n"
    "  fault break [N]           a break instead of the next N answers\n"
    "  fault double-status [N]   a status to the next N acknowledging polls\n"
    "  fault lose-ack [N]        lose N answers in a row, from the next one that answers\n"
    "                            the acknowledgement of a status\n"
    "  fault hold-dsr [N]        DSR stays on after the next N answers until the next frame\n"
    "  fault busy N              no buffer room in the next N answers\n"
    "  fault never-complete [N]  the next N writes or REMS commands never complete\n"
    "  fault drop-data [N]       lose the next N data frames\n"
    "  fault random SEED PERCENT random faults on PERCENT of answers and data frames\n"
    "  fault clear               no more faults\n"
    "  break                     send a break to the host now\n"
    "  rate BPS | delay MS       print rate (0 instant) / extra delay before answers\n"
    "  clerk MS                  a sheet is inserted MS ms after the printer is left without\n"
    "                            one; a form feed on a sheet ejects it (its write completes\n"
    "                            with d0 40); clerk 0: no clerk\n"
    "  stats                     counters\n"
    "  line                      what the host set: baud, data bits, parity, stop bits,\n"
    "                            DTR, RTS, commands and RTS rises, then the first events\n"
    "  page                      the printed pages as text (the last 4 MB of it)\n"
    "  pages                     the page pictures written (prtsim --pages DIR), one a line,\n"
    "                            once those still queued are written\n"
    "  printlog                  the bytes taken by the print unit, in hex\n"
    "  rems                      the REMS commands received\n"
    "  codepage                  selected code page and print mode, the page whose characters\n"
    "                            print, the pages downloaded since the last power-on reset\n"
    "  codepage events           what the code-page commands and font loads did, in order\n"
    "  fonts                     font records loaded since the last power-on reset, by unit\n"
    "  frames [N]                the last N frame records (default 20)\n"
    "\n"
    "Command data the printer understands (hexadecimal; n16: 16-bit count, low byte first):\n"
    "  1B 36 1B 49 m 1B 5B 49 08 00 00 00 00 00 00 00 pH pL\n"
    "                            long select of code page p (0: the default, 437) in the\n"
    "                            print mode of mode code m: 00 1, 02 2, 08 3, 0A 4, 0C 5, 0E 6,\n"
    "                            10 7, 12 8. 1B 49 00 1B 5B 49 .. 01 B5 selects 437, mode 1\n"
    "  1B 49 n                   short select: n bit 1 (02) print mode 2, else 1; bit 2 (04)\n"
    "                            alternate: the page's downloaded definition prints\n"
    "  1B 5B 54 n16 DEFINITION   define a code page and select it; n16 = 18 + 2 N:\n"
    "                            page (2 bytes, high first), name (12 ASCII), first code F\n"
    "                            (80..FF), count N, 02 (bytes a character), flags (04\n"
    "                            alternate, 02 sets bit 1 of the mode code), then N characters\n"
    "                            as UCS-2, high byte first, 0000 for none\n"
    "  1B 5B 46 n16 RECORD       font record of n16 = L bytes: font id, first character,\n"
    "                            level, bytes a glyph W, glyphs of W bytes; on the print unit\n"
    "                            in print data, on the REMS unit as a block of records that\n"
    "                            completes like a REMS command\n"
    "  Bytes 80..FF print through the selected page ('?' where it has no character); a page\n"
    "  neither resident nor downloaded prints as 437. Resident: 437 813 850 851 852 855 857\n"
    "  860 862 863 864 865 866 868 869 874 876 877 (876, 877: nothing above 7F). Selects,\n"
    "  definitions and font records print nothing; a power-on reset forgets definitions and\n"
    "  fonts. 1B 5B 63 n16 .. shows as [CMD n], 1B 2A m n16 .. as [IMG n].\n"
    "\n"
    "The page (positions in 1/240 inch across, 1/216 inch down; a sheet of 8.5 x 11 inch;\n"
    "10 characters an inch, 6 lines an inch at the start):\n"
    "  1B 4B n16 DATA            bit image of n16 columns at 60 dpi, one byte a column, top\n"
    "                            bit on top; 1B 4C at 120 dpi, 1B 5A at 240 dpi: [IMG n]\n"
    "  1B 45 | 1B 46             bold on / off; 1B 47 | 1B 48 double-strike on / off\n"
    "  1B 2D p | 1B 57 p         underline / double width: p 01 or 31 on, 00 or 30 off\n"
    "  1B 33 p                   line spacing p/216 inch\n"
    "  1B 51 p, 1B 55 p, 1B 5F p, 1B 3A   taken, nothing drawn\n"
    "  08 back a column, 09 next tab stop (every 8 columns), 0D back to the left edge,\n"
    "  0A next line, 0C end of the page, 0E double width to the end of the line (14 ends\n"
    "  it), 0F condensed 17.1 characters an inch (12 ends it). A page ends at 0C, when the\n"
    "  sheet is removed or ejected, or when the next line does not fit; empty pages are no\n"
    "  pages. Nothing prints past the right edge (the page text keeps it), no line wraps.\n"
    "  The last 64 pages and the last 4 MB of page text are kept.\n";

// Reads every remaining word as one byte of one or two hex digits: "1b 40" gives 1B 40, while
// "1b40" or "0x1b" fail. On failure `out` may already hold the bytes read before the bad word; a
// line with no more words succeeds and adds nothing.
bool parse_hex_bytes(std::istringstream& in, std::vector<uint8_t>& out) {
    std::string tok;
    while (in >> tok) {
        if (tok.size() > 2 || tok.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
    }
    return true;
}

// A decimal count of at most nine digits; `dflt` when the line has no more words.
bool parse_count(std::istringstream& in, uint32_t& n, uint32_t dflt) {
    std::string tok;
    if (!(in >> tok)) {
        n = dflt;
        return true;
    }
    // Nine digits at most keep the value below 10^9, inside uint32_t, so stoul never goes out of
    // range; signs and other characters fail.
    if (tok.find_first_not_of("0123456789") != std::string::npos || tok.size() > 9) return false;
    n = static_cast<uint32_t>(std::stoul(tok));
    return true;
}

// A decimal count that must be there.
bool parse_required_count(std::istringstream& in, uint32_t& n) {
    std::string tok;
    if (!(in >> tok)) return false;
    // The word is parsed from a stream of its own, so a missing word fails here instead of taking
    // parse_count's default.
    std::istringstream one(tok);
    return parse_count(one, n, 0);
}

std::string rest_of(std::istringstream& in) {
    std::string s;
    // Skips the blanks after the command word and keeps the rest as written, inner spaces
    // included; an empty rest gives an empty string.
    std::getline(in >> std::ws, s);
    return s;
}

// Drops the newline that ends the last line of a reply.
std::string chop(std::string s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// One command line being answered: its first word and the words after it.
struct Request {
    // Points at the kCommands entry's name, so it stays valid for the whole program.
    std::string_view cmd;
    // Refers to the stream created in Printer::command, already past the command word; a Request
    // must not outlive that call.
    std::istringstream& in;

    // The reply every handler gives for arguments it rejects, naming the command.
    std::string bad() const { return "error: bad arguments to '" + std::string(cmd) + "'"; }
    // Gives an empty word when the line has no more, and no handler accepts an empty word as an
    // argument.
    std::string word() {
        std::string w;
        in >> w;
        return w;
    }
};

const std::string kOk = "ok";

using Handler = std::string (*)(Printer&, Request&);

// Each handler reads its arguments from the request and answers "ok", a value or the
// request's bad() text.

std::string do_help(Printer&, Request&) {
    return kHelp;
}

std::string do_power(Printer& p, Request& r) {
    const std::string arg = r.word();
    if (arg == "off") {
        p.power_off();
    } else if (arg == "on") {
        p.power_on();
    } else if (arg == "cycle") {
        // cycle is off, then on, in that order, so the power-on effects follow a full power loss.
        p.power_off();
        p.power_on();
    } else {
        return r.bad();
    }
    return kOk;
}

std::string do_insert(Printer& p, Request&) {
    // The comma operator runs the printer call first and then returns "ok"; the same pattern
    // recurs in the handlers below.
    return p.insert_document(), kOk;
}
std::string do_remove(Printer& p, Request&) {
    return p.remove_document(), kOk;
}
std::string do_eod(Printer& p, Request&) {
    return p.end_of_document(), kOk;
}
std::string do_nodoc(Printer& p, Request&) {
    return p.no_document(), kOk;
}

struct KeyName {
    std::string_view name;
    Key key;
};
// "cover" and "stop" both map to Key::Stop; a name absent from this table, or no name at all,
// gives bad().
constexpr KeyName kKeys[] = {
    {"stop", Key::Stop},    {"cover", Key::Stop}, {"start1", Key::Start1}, {"start2", Key::Start2},
    {"mf", Key::Multiuser}, {"mf1", Key::Mf1},    {"mf2", Key::Mf2},       {"mf3", Key::Mf3}};

std::string do_key(Printer& p, Request& r) {
    const std::string arg = r.word();
    for (const KeyName& e : kKeys) {
        if (arg == e.name) return p.key(e.key), kOk;
    }
    return r.bad();
}

// The unit word (prt or rems) and up to five status bytes of the status commands.
bool parse_unit_status(Request& r, bool& prt, std::vector<uint8_t>& b) {
    const std::string unit = r.word();
    if (unit != "prt" && unit != "rems") return false;
    prt = unit == "prt";
    // More than five bytes, or a word that is not a hex byte, makes the arguments bad; zero bytes
    // pass here and each caller decides whether that is allowed.
    return parse_hex_bytes(r.in, b) && b.size() <= 5;
}

std::string do_status(Printer& p, Request& r) {
    bool prt = false;
    std::vector<uint8_t> b;
    if (!parse_unit_status(r, prt, b) || b.empty()) return r.bad();
    // Missing bytes are zero: "status prt d0 08" queues D0 08 00 00 00.
    std::array<uint8_t, 5> a{};
    std::copy(b.begin(), b.end(), a.begin());
    prt ? p.queue_print_status(a) : p.queue_rems_status(a);
    return kOk;
}

std::string do_error(Printer& p, Request& r) {
    bool prt = false;
    std::vector<uint8_t> b;
    // At most one byte, the detail; without it, prt uses 02 and rems 04.
    if (!parse_unit_status(r, prt, b) || b.size() > 1) return r.bad();
    if (prt) {
        p.print_error(b.empty() ? 0x02 : b[0]);
    } else {
        p.rems_error(b.empty() ? 0x04 : b[0]);
    }
    return kOk;
}

std::string do_exception(Printer& p, Request& r) {
    bool prt = false;
    std::vector<uint8_t> b;
    // Status bytes after the unit word pass the shared parser but are not used; only the unit
    // chooses which call is made.
    if (!parse_unit_status(r, prt, b)) return r.bad();
    prt ? p.print_exception() : p.rems_exception();
    return kOk;
}

std::string do_available(Printer& p, Request& r) {
    bool prt = false;
    std::vector<uint8_t> b;
    // As with exception, only the unit word matters here.
    if (!parse_unit_status(r, prt, b)) return r.bad();
    prt ? p.print_status_available() : p.rems_status_available();
    return kOk;
}

std::string do_stripe(Printer& p, Request& r) {
    // The text is passed as its raw bytes without conversion; an empty rest sets an empty stripe.
    const std::string s = rest_of(r.in);
    p.set_stripe(std::vector<uint8_t>(s.begin(), s.end()));
    return kOk;
}

std::string do_stripe_hex(Printer& p, Request& r) {
    std::vector<uint8_t> b;
    // Unlike stripe, this takes hex bytes, so a stripe can hold bytes that cannot be typed.
    if (!parse_hex_bytes(r.in, b)) return r.bad();
    p.set_stripe(std::move(b));
    return kOk;
}

std::string do_prtdata(Printer& p, Request& r) {
    std::vector<uint8_t> b;
    // Any number of bytes, none included, becomes the data of the print-unit read.
    if (!parse_hex_bytes(r.in, b)) return r.bad();
    p.set_print_read_data(std::move(b));
    return kOk;
}

std::string do_micr(Printer& p, Request& r) {
    return p.add_micr_line(rest_of(r.in)), kOk;
}

std::string do_completion(Printer& p, Request& r) {
    const std::string arg = r.word();
    // clear takes no bytes and is checked before any are parsed.
    if (arg == "clear") return p.clear_completion_script(), kOk;
    std::vector<uint8_t> b;
    if (!parse_hex_bytes(r.in, b)) return r.bad();
    if (arg == "detail") {
        if (b.size() != 2) return r.bad();
        // Low byte first: "completion detail 34 12" sets the detail to 0x1234.
        p.complete_with_detail(static_cast<uint16_t>(b[0] | b[1] << 8));
        return kOk;
    }
    // hold and status need one to five bytes, padded with zeros to five; hold goes to
    // hold_before_completion and status to complete_with.
    if ((arg != "hold" && arg != "status") || b.empty() || b.size() > 5) return r.bad();
    std::array<uint8_t, 5> d{};
    std::copy(b.begin(), b.end(), d.begin());
    arg == "hold" ? p.hold_before_completion(d) : p.complete_with(d);
    return kOk;
}

// The counted faults: their name, what a missing count means (0: the count is required)
// and the printer's call.
struct CountedFault {
    std::string_view name;
    uint32_t default_count;
    void (Printer::*set)(uint32_t);
};
// A missing count takes default_count, and a count of 0 is rejected afterwards, whether typed or
// defaulted. So busy, whose default is 0, always needs an explicit count of at least 1.
constexpr CountedFault kCountedFaults[] = {
    {"lose-answer", 1, &Printer::fault_lose_answer},
    {"bad-crc", 1, &Printer::fault_bad_crc},
    {"wrong-seq", 1, &Printer::fault_wrong_seq},
    {"break", 1, &Printer::fault_break_answer},
    {"double-status", 1, &Printer::fault_double_status},
    {"lose-ack", 1, &Printer::fault_lose_ack},
    {"hold-dsr", 1, &Printer::fault_hold_dsr},
    {"busy", 0, &Printer::fault_busy},
    {"never-complete", 1, &Printer::fault_never_complete},
    {"drop-data", 1, &Printer::fault_drop_data},
};

std::string do_fault(Printer& p, Request& r) {
    const std::string arg = r.word();
    if (arg == "clear") return p.clear_faults(), kOk;
    if (arg == "random") {
        uint32_t seed = 0, pct = 0;
        // Both numbers are optional here: "fault random" alone means seed 0 and 10 percent, and
        // "fault random 7" means seed 7 and 10 percent.
        if (!parse_count(r.in, seed, 0) || !parse_count(r.in, pct, 10)) return r.bad();
        p.fault_random(seed, pct);
        return kOk;
    }
    for (const CountedFault& f : kCountedFaults) {
        if (arg != f.name) continue;
        uint32_t n = 0;
        if (!parse_count(r.in, n, f.default_count) || n == 0) return r.bad();
        (p.*f.set)(n);
        return kOk;
    }
    // An unknown fault name, or none, counts as bad arguments.
    return r.bad();
}

std::string do_break(Printer& p, Request&) {
    return p.send_break(), kOk;
}

std::string do_rate(Printer& p, Request& r) {
    uint32_t n = 0;
    // rate, delay and clerk each need a count; 0 is accepted here and passed on unchanged.
    if (!parse_required_count(r.in, n)) return r.bad();
    return p.set_print_rate(n), kOk;
}
std::string do_delay(Printer& p, Request& r) {
    uint32_t n = 0;
    if (!parse_required_count(r.in, n)) return r.bad();
    return p.set_reply_delay(n), kOk;
}
std::string do_clerk(Printer& p, Request& r) {
    uint32_t n = 0;
    if (!parse_required_count(r.in, n)) return r.bad();
    return p.set_clerk(n), kOk;
}

std::string do_stats(Printer& p, Request&) {
    const Counters c = p.counters();
    std::ostringstream o;
    // polls is indexed by unit number, 1 and 2; index 0 is not shown.
    o << "polls unit1=" << c.polls[1] << " unit2=" << c.polls[2] << " link-resets=" << c.link_resets
      << " breaks-in=" << c.breaks_received << " breaks-out=" << c.breaks_sent
      << " data-taken=" << c.data_taken << " data-repeats=" << c.data_repeats
      << " data-dropped=" << c.data_dropped << " bad-frames=" << c.bad_frames
      << " answers=" << c.answers << " statuses=" << c.statuses_sent
      << " delivered=" << c.statuses_delivered << " completions=" << c.completions
      << " held-back=" << c.held_statuses << " printed=" << c.printed
      << " power=" << (p.powered() ? "on" : "off");
    // One line of space-separated name=value pairs; power comes from the printer's own state, not
    // from the counters.
    return o.str();
}

std::string do_line(Printer& p, Request&) {
    // Indexed by the host line's parity code; any code above 5 shows as "?".
    static const char* const kParity[] = {"?", "none", "odd", "even", "mark", "space"};
    const HostLine l = p.host_line();
    std::ostringstream o;
    // A stop_bits value of 3 shows as 1.5; every other value prints as its number.
    o << "baud=" << l.baud << " data=" << int{l.data_bits}
      << " parity=" << kParity[l.parity <= 5 ? l.parity : 0]
      << " stop=" << (l.stop_bits == 3 ? "1.5" : std::to_string(l.stop_bits))
      << " dtr=" << (l.dtr ? "on" : "off") << " rts=" << (l.rts ? "on" : "off")
      << " settings-changes=" << l.settings_changes << " dtr-commands=" << l.dtr_commands
      << " rts-commands=" << l.rts_commands << " rts-rises=" << l.rts_rises;
    if (l.events.empty()) return o.str();
    o << "\nevents:";
    for (const std::string& e : l.events) o << ' ' << e << ',';
    std::string out = o.str();
    // Each event is written as " name,", so the last comma is dropped: two events give "events: a,
    // b".
    out.pop_back();
    return out;
}

std::string do_page(Printer& p, Request&) {
    return p.page_text();
}

std::string do_pages(Printer& p, Request&) {
    // Writes the pictures still queued first, so the list includes them.
    p.flush_pages();
    std::string out;
    for (const std::string& f : p.pages_written()) out += f + '\n';
    // One file name per line with the final newline removed; with no files the fixed text replaces
    // an empty reply.
    return out.empty() ? "no pages written" : chop(out);
}

std::string do_printlog(Printer& p, Request&) {
    // The bytes the print unit took, as hex text.
    return hex(p.print_log());
}

std::string do_rems(Printer& p, Request&) {
    std::ostringstream o;
    char b[32];
    for (const RemsCommand& c : p.rems_commands()) {
        // Device and function are printed as uppercase hex of at least two digits each, followed
        // by the parameters in hex.
        std::snprintf(b, sizeof b, "device=%02X function=%02X", c.device, c.function);
        o << b << " params=" << hex(c.params) << '\n';
    }
    // One line per REMS command received; no commands give an empty reply.
    return chop(o.str());
}

std::string do_codepage(Printer& p, Request& r) {
    const std::string arg = r.word();
    std::ostringstream o;
    if (arg == "events") {
        for (const std::string& e : p.codepage_events()) o << e << '\n';
        return chop(o.str());
    }
    // Only "events" or no word are valid; any other word is bad arguments.
    if (!arg.empty()) return r.bad();
    const CodePageState s = p.codepage();
    o << "page=" << s.page << " mode=" << int{s.mode}
      << " alternate=" << (s.alternate ? "yes" : "no") << " prints-as=" << s.prints_as
      << (s.from_definition ? " (downloaded)" : " (resident)") << " downloaded=";
    // With no downloads the list reads "none"; otherwise the pages are joined by commas, each
    // followed by its name in parentheses when it has one.
    if (s.downloaded.empty()) o << "none";
    bool first = true;
    for (const auto& [page, name] : s.downloaded) {
        o << (first ? "" : ",") << page;
        if (!name.empty()) o << '(' << name << ')';
        first = false;
    }
    return o.str();
}

std::string do_fonts(Printer& p, Request&) {
    std::ostringstream o;
    char b[96];
    // Unit 1 first, then unit 2, each in the order the printer returns its records.
    for (uint8_t unit = 1; unit <= 2; ++unit) {
        for (const FontRecord& f : p.fonts(unit)) {
            std::snprintf(b, sizeof b,
                          "unit=%u font=%02X first=%02X level=%02X width=%u glyphs=%u length=%u",
                          f.unit, f.font, f.first, f.level, f.width, f.glyphs, f.length);
            o << b << '\n';
        }
    }
    const std::string out = o.str();
    // With no records in either unit, the fixed text replaces an empty reply.
    return out.empty() ? "no fonts" : chop(out);
}

std::string do_frames(Printer& p, Request& r) {
    uint32_t n = 0;
    if (!parse_count(r.in, n, 20)) return r.bad();
    const auto all = p.frames();
    std::ostringstream o;
    // Starts n records before the end: with 30 records and n of 20 it shows records 10 to 29; n of
    // 0 shows none, and an n beyond the count shows all of them.
    for (size_t i = all.size() > n ? all.size() - n : 0; i < all.size(); ++i) {
        const FrameRecord& f = all[i];
        // The arrow depends on the record's out flag; the raw bytes follow in hex only when the
        // record has any.
        o << f.ms << "ms " << (f.out ? "<- " : "-> ") << f.text;
        if (!f.bytes.empty()) o << " [" << hex(f.bytes) << "]";
        o << '\n';
    }
    return chop(o.str());
}

struct Command {
    std::string_view name;
    Handler run;
};

// The first word of a command line and who answers it; kHelp describes each.
constexpr Command kCommands[] = {
    {"help", do_help},
    {"power", do_power},
    {"insert", do_insert},
    {"remove", do_remove},
    {"eod", do_eod},
    {"nodoc", do_nodoc},
    {"key", do_key},
    {"status", do_status},
    {"error", do_error},
    {"exception", do_exception},
    {"available", do_available},
    {"stripe", do_stripe},
    {"stripe-hex", do_stripe_hex},
    {"prtdata", do_prtdata},
    {"micr", do_micr},
    {"completion", do_completion},
    {"fault", do_fault},
    {"break", do_break},
    {"rate", do_rate},
    {"delay", do_delay},
    {"clerk", do_clerk},
    {"stats", do_stats},
    {"line", do_line},
    {"page", do_page},
    {"pages", do_pages},
    {"printlog", do_printlog},
    {"rems", do_rems},
    {"codepage", do_codepage},
    {"fonts", do_fonts},
    {"frames", do_frames},
};

}  // namespace

// The same text the help command returns.
const char* command_help() {
    return kHelp;
}

std::string Printer::command(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    // An empty or blank line gets an empty reply rather than an error.
    if (!(in >> cmd)) return "";
    // Searches in order for an exact match of the first word, so stripe and stripe-hex are
    // separate commands and only the first matching entry answers.
    for (const Command& c : kCommands) {
        if (cmd != c.name) continue;
        // The handler reads only the arguments, since `in` is already past the command word.
        Request r{c.name, in};
        return c.run(*this, r);
    }
    // Any first word not in kCommands gets this error reply, naming the word.
    return "error: unknown command '" + cmd + "' (try help)";
}

}  // namespace prt::emu
