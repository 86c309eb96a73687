// The prtsim command language, shared by the program's standard input and by tests.
#include <cstdio>
#include <sstream>

#include "emulator/printer.h"

namespace prt::emu {
namespace {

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

bool parse_hex_bytes(std::istringstream& in, std::vector<uint8_t>& out) {
    std::string tok;
    while (in >> tok) {
        if (tok.size() > 2 || tok.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
    }
    return true;
}

bool parse_count(std::istringstream& in, uint32_t& n, uint32_t dflt) {
    std::string tok;
    if (!(in >> tok)) {
        n = dflt;
        return true;
    }
    if (tok.find_first_not_of("0123456789") != std::string::npos || tok.size() > 9) return false;
    n = static_cast<uint32_t>(std::stoul(tok));
    return true;
}

std::string rest_of(std::istringstream& in) {
    std::string s;
    std::getline(in >> std::ws, s);
    return s;
}

}  // namespace

const char* command_help() {
    return kHelp;
}

std::string Printer::command(const std::string& line) {
    std::istringstream in(line);
    std::string cmd, arg;
    if (!(in >> cmd)) return "";
    const std::string bad = "error: bad arguments to '" + cmd + "'";

    if (cmd == "help") return kHelp;
    if (cmd == "power") {
        in >> arg;
        if (arg == "off") {
            power_off();
        } else if (arg == "on") {
            power_on();
        } else if (arg == "cycle") {
            power_off();
            power_on();
        } else {
            return bad;
        }
        return "ok";
    }
    if (cmd == "insert") return insert_document(), "ok";
    if (cmd == "remove") return remove_document(), "ok";
    if (cmd == "eod") return end_of_document(), "ok";
    if (cmd == "nodoc") return no_document(), "ok";
    if (cmd == "key") {
        in >> arg;
        static const struct {
            const char* name;
            Key k;
        } kKeys[] = {{"stop", Key::Stop},     {"cover", Key::Stop},   {"start1", Key::Start1},
                     {"start2", Key::Start2}, {"mf", Key::Multiuser}, {"mf1", Key::Mf1},
                     {"mf2", Key::Mf2},       {"mf3", Key::Mf3}};
        for (const auto& e : kKeys) {
            if (arg == e.name) return key(e.k), "ok";
        }
        return bad;
    }
    if (cmd == "status" || cmd == "error" || cmd == "exception" || cmd == "available") {
        in >> arg;
        std::vector<uint8_t> b;
        if ((arg != "prt" && arg != "rems") || !parse_hex_bytes(in, b) || b.size() > 5) return bad;
        const bool prt = arg == "prt";
        if (cmd == "status") {
            if (b.empty()) return bad;
            std::array<uint8_t, 5> a{};
            std::copy(b.begin(), b.end(), a.begin());
            prt ? queue_print_status(a) : queue_rems_status(a);
        } else if (cmd == "error") {
            if (b.size() > 1) return bad;
            if (prt) {
                print_error(b.empty() ? 0x02 : b[0]);
            } else {
                rems_error(b.empty() ? 0x04 : b[0]);
            }
        } else if (cmd == "exception") {
            prt ? print_exception() : rems_exception();
        } else {
            prt ? print_status_available() : rems_status_available();
        }
        return "ok";
    }
    if (cmd == "stripe") {
        const std::string s = rest_of(in);
        set_stripe(std::vector<uint8_t>(s.begin(), s.end()));
        return "ok";
    }
    if (cmd == "stripe-hex" || cmd == "prtdata") {
        std::vector<uint8_t> b;
        if (!parse_hex_bytes(in, b)) return bad;
        cmd == "prtdata" ? set_print_read_data(std::move(b)) : set_stripe(std::move(b));
        return "ok";
    }
    if (cmd == "micr") return add_micr_line(rest_of(in)), "ok";
    if (cmd == "completion") {
        in >> arg;
        if (arg == "clear") return clear_completion_script(), "ok";
        std::vector<uint8_t> b;
        if (!parse_hex_bytes(in, b)) return bad;
        if (arg == "detail") {
            if (b.size() != 2) return bad;
            complete_with_detail(static_cast<uint16_t>(b[0] | b[1] << 8));
            return "ok";
        }
        if ((arg != "hold" && arg != "status") || b.empty() || b.size() > 5) return bad;
        std::array<uint8_t, 5> d{};
        std::copy(b.begin(), b.end(), d.begin());
        arg == "hold" ? hold_before_completion(d) : complete_with(d);
        return "ok";
    }
    if (cmd == "fault") {
        in >> arg;
        uint32_t n = 0;
        if (arg == "clear") return clear_faults(), "ok";
        if (arg == "random") {
            uint32_t seed = 0, pct = 0;
            if (!parse_count(in, seed, 0) || !parse_count(in, pct, 10)) return bad;
            fault_random(seed, pct);
            return "ok";
        }
        if (!parse_count(in, n, arg == "busy" ? 0 : 1) || n == 0) return bad;
        if (arg == "lose-answer") {
            fault_lose_answer(n);
        } else if (arg == "bad-crc") {
            fault_bad_crc(n);
        } else if (arg == "wrong-seq") {
            fault_wrong_seq(n);
        } else if (arg == "break") {
            fault_break_answer(n);
        } else if (arg == "double-status") {
            fault_double_status(n);
        } else if (arg == "lose-ack") {
            fault_lose_ack(n);
        } else if (arg == "hold-dsr") {
            fault_hold_dsr(n);
        } else if (arg == "busy") {
            fault_busy(n);
        } else if (arg == "never-complete") {
            fault_never_complete(n);
        } else if (arg == "drop-data") {
            fault_drop_data(n);
        } else {
            return bad;
        }
        return "ok";
    }
    if (cmd == "break") return send_break(), "ok";
    if (cmd == "rate" || cmd == "delay" || cmd == "clerk") {
        uint32_t n = 0;
        std::string tok;
        if (!(in >> tok) || tok.find_first_not_of("0123456789") != std::string::npos ||
            tok.size() > 9)
            return bad;
        n = static_cast<uint32_t>(std::stoul(tok));
        if (cmd == "clerk") {
            set_clerk(n);
        } else {
            cmd == "rate" ? set_print_rate(n) : set_reply_delay(n);
        }
        return "ok";
    }
    if (cmd == "stats") {
        const Counters c = counters();
        std::ostringstream o;
        o << "polls unit1=" << c.polls[1] << " unit2=" << c.polls[2]
          << " link-resets=" << c.link_resets << " breaks-in=" << c.breaks_received
          << " breaks-out=" << c.breaks_sent << " data-taken=" << c.data_taken
          << " data-repeats=" << c.data_repeats << " data-dropped=" << c.data_dropped
          << " bad-frames=" << c.bad_frames << " answers=" << c.answers
          << " statuses=" << c.statuses_sent << " delivered=" << c.statuses_delivered
          << " completions=" << c.completions << " held-back=" << c.held_statuses
          << " printed=" << c.printed << " power=" << (powered() ? "on" : "off");
        return o.str();
    }
    if (cmd == "line") {
        static const char* const kParity[] = {"?", "none", "odd", "even", "mark", "space"};
        const HostLine l = host_line();
        std::ostringstream o;
        o << "baud=" << l.baud << " data=" << int{l.data_bits}
          << " parity=" << kParity[l.parity <= 5 ? l.parity : 0]
          << " stop=" << (l.stop_bits == 3 ? "1.5" : std::to_string(l.stop_bits))
          << " dtr=" << (l.dtr ? "on" : "off") << " rts=" << (l.rts ? "on" : "off")
          << " settings-changes=" << l.settings_changes << " dtr-commands=" << l.dtr_commands
          << " rts-commands=" << l.rts_commands << " rts-rises=" << l.rts_rises;
        if (!l.events.empty()) {
            o << "\nevents:";
            for (const std::string& e : l.events) o << ' ' << e << ',';
            std::string out = o.str();
            out.pop_back();
            return out;
        }
        return o.str();
    }
    if (cmd == "page") return page_text();
    if (cmd == "pages") {
        flush_pages();
        std::string out;
        for (const std::string& f : pages_written()) out += f + '\n';
        if (out.empty()) return "no pages written";
        out.pop_back();
        return out;
    }
    if (cmd == "printlog") return hex(print_log());
    if (cmd == "rems") {
        std::ostringstream o;
        char b[32];
        for (const RemsCommand& r : rems_commands()) {
            std::snprintf(b, sizeof b, "device=%02X function=%02X", r.device, r.function);
            o << b << " params=" << hex(r.params) << '\n';
        }
        std::string s = o.str();
        if (!s.empty()) s.pop_back();
        return s;
    }
    if (cmd == "codepage") {
        in >> arg;
        std::ostringstream o;
        if (arg == "events") {
            for (const std::string& e : codepage_events()) o << e << '\n';
        } else if (arg.empty()) {
            const CodePageState s = codepage();
            o << "page=" << s.page << " mode=" << int{s.mode}
              << " alternate=" << (s.alternate ? "yes" : "no") << " prints-as=" << s.prints_as
              << (s.from_definition ? " (downloaded)" : " (resident)") << " downloaded=";
            if (s.downloaded.empty()) o << "none";
            bool first = true;
            for (const auto& [page, name] : s.downloaded) {
                o << (first ? "" : ",") << page;
                if (!name.empty()) o << '(' << name << ')';
                first = false;
            }
            o << '\n';
        } else {
            return bad;
        }
        std::string out = o.str();
        if (!out.empty()) out.pop_back();
        return out;
    }
    if (cmd == "fonts") {
        std::ostringstream o;
        char b[96];
        for (uint8_t unit = 1; unit <= 2; ++unit) {
            for (const FontRecord& r : fonts(unit)) {
                std::snprintf(
                    b, sizeof b,
                    "unit=%u font=%02X first=%02X level=%02X width=%u glyphs=%u length=%u", r.unit,
                    r.font, r.first, r.level, r.width, r.glyphs, r.length);
                o << b << '\n';
            }
        }
        std::string out = o.str();
        if (out.empty()) return "no fonts";
        out.pop_back();
        return out;
    }
    if (cmd == "frames") {
        uint32_t n = 0;
        if (!parse_count(in, n, 20)) return bad;
        const auto all = frames();
        std::ostringstream o;
        const size_t from = all.size() > n ? all.size() - n : 0;
        for (size_t i = from; i < all.size(); ++i) {
            const FrameRecord& r = all[i];
            o << r.ms << "ms " << (r.out ? "<- " : "-> ") << r.text;
            if (!r.bytes.empty()) o << " [" << hex(r.bytes) << "]";
            if (i + 1 < all.size()) o << '\n';
        }
        return o.str();
    }
    return "error: unknown command '" + cmd + "' (try help)";
}

}  // namespace prt::emu
