// prttrace: creates the driver's trace sections and shows what the driver logged in them.
// The decoding lives in trace_format; this file deals with arguments, the sections' files
// and the terminal.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/names.h"
#include "platform/shared_block.h"
#include "tools/status_text.h"
#include "platform/state_objects.h"
#include "tools/trace_format.h"

namespace {

using prt::trace::Follower;
using prt::trace::kSectionSize;
using prt::trace::PrinterRecord;
using prt::trace::Record;

constexpr char kUsage[] = R"(Usage: prttrace [show] [-f|--follow] [PRINTER...]
       prttrace create [PRINTER...]
       prttrace -h|--help

Shows the trace log that the prtlink driver keeps for each printer.

Commands:
  show     Print the records of each printer's log, oldest first, one per line
           (the default command).
  create   Create the trace sections, or empty the ones that exist. The driver
           starts logging for a printer at the first open that finds its section,
           so create the sections before the printers are opened.

Options:
  -f, --follow   After the records so far, print new ones as they arrive, until
                 interrupted (Ctrl-C).
  -h, --help     Print this help.

PRINTER is 1 to 4; without any, all four. Times are UTC. Each line shows the
time, the printer, the tag the driver wrote, the kind of record and its content:
an event's code (with its meaning when it is a completion code), a value (with
its name when it is a system error number), or eight data bytes in hex.

A section that is truncated while it is shown is reported ("shrank"); with
--follow, prttrace then waits for the section to be created again.

The sections are the files WPLOG1 to WPLOG4 of the driver's state directory
($PRT_STATE_DIR, /run/prtlink by default), named <ns>.WPLOGn when PRT_NAMESPACE=<ns>
is set (as the driver's processes must be). Every user of the group that owns the
directory (dialout) can create and read them. A section that someone else could
have planted (a symbolic link, writable by others, of a foreign owner) is not read;
create replaces it.

Exit status: 0 when at least one printer's log was shown (show) or every section
was created (create); 1 otherwise; 2 for a usage error.
)";

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

std::string section_name(int printer) { return "WPLOG" + std::to_string(printer); }

// The section's file, for messages.
std::string section_path(int printer) {
    const std::string path = prt::plat::state_path(section_name(printer));
    return path.empty() ? prt::plat::object_name(section_name(printer)) : path;
}

// Why the last platform call failed: the refusal it noted since `before`, else the
// system's error text.
std::string failure_text(uint32_t before, int err) {
    if (prt::plat::refusal_count() != before) return prt::plat::last_refusal().message();
    return std::strerror(err);
}

struct Options {
    bool create = false;
    bool follow = false;
    std::vector<int> printers;
};

int usage_error(const std::string& what) {
    std::fprintf(stderr, "prttrace: %s\n", what.c_str());
    std::fprintf(stderr, "Try 'prttrace --help'.\n");
    return 2;
}

// Returns -1 to go on, else the exit status.
int parse_args(int argc, char** argv, Options& opt) {
    static const option kLong[] = {
        {"follow", no_argument, nullptr, 'f'}, {"help", no_argument, nullptr, 'h'}, {}};
    bool have_command = false;
    bool want[5] = {};
    // The command (show or create, the first of them) and the printers.
    const auto operand = [&](const std::string& a) {
        if (!have_command && (a == "show" || a == "create")) {
            have_command = true;
            opt.create = a == "create";
        } else if (a.size() == 1 && a[0] >= '1' && a[0] <= '4') {
            want[a[0] - '0'] = true;
        } else {
            return false;
        }
        return true;
    };
    const auto unexpected = [](const std::string& a) {
        return usage_error("unexpected argument '" + a + "' (printers are 1 to 4)");
    };
    opterr = 0;
    int c;
    // '-': operands come back in order (as 1) wherever they stand, whatever POSIXLY_CORRECT
    // says.
    while ((c = getopt_long(argc, argv, "-fh", kLong, nullptr)) != -1) {
        if (c == 1) {
            if (!operand(optarg)) return unexpected(optarg);
        } else if (c == 'h') {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (c == 'f') {
            opt.follow = true;
        } else {
            // A value given to --follow or --help (named as written), or an unknown option.
            const bool valued = optopt == 'f' || optopt == 'h';
            return unexpected(optopt != 0 && !valued
                                  ? "-" + std::string(1, static_cast<char>(optopt))
                                  : std::string(argv[optind - 1]));
        }
    }
    // After "--".
    for (int i = optind; i < argc; ++i) {
        if (!operand(argv[i])) return unexpected(argv[i]);
    }
    if (opt.create && opt.follow) {
        std::fprintf(stderr, "prttrace: --follow goes with show, not create\n");
        return 2;
    }
    for (int p = 1; p <= 4; ++p) {
        if (want[p]) opt.printers.push_back(p);
    }
    if (opt.printers.empty()) opt.printers = {1, 2, 3, 4};
    return -1;
}

int run_create(const Options& opt) {
    int failed = 0;
    for (int p : opt.printers) {
        const uint32_t before = prt::plat::refusal_count();
        std::string replaced;
        const int fd = prt::plat::section_create(section_name(p), kSectionSize, &replaced);
        if (!replaced.empty()) {
            std::fprintf(stderr, "prttrace: printer %d: %s: removed, and a new section made\n", p,
                         replaced.c_str());
        }
        if (fd < 0) {
            const int err = errno;
            std::fprintf(stderr, "prttrace: printer %d: cannot create the trace section: %s\n", p,
                         failure_text(before, err).c_str());
            ++failed;
            continue;
        }
        prt::plat::section_close(fd);
        std::printf("printer %d: trace section %s ready (%zu bytes, empty)\n", p,
                    section_path(p).c_str(), kSectionSize);
    }
    return failed == 0 ? 0 : 1;
}

// One printer's section as this process sees it. The section is read through its
// descriptor, never through a mapping: when someone truncates it, a read comes back short,
// where touching a mapping past the new end would kill us with SIGBUS.
struct Section {
    int printer = 0;
    int fd = -1;
    Follower follower;
    std::string last_warning;
};

enum class Open { Ok, Missing, Short, Refused };

// Opens the section; `size` gets its size when it is shorter than a trace section,
// `refusal` what is wrong with it when it was refused.
Open try_open(Section& s, off_t* size, std::string* refusal) {
    const uint32_t before = prt::plat::refusal_count();
    const int fd = prt::plat::section_open(section_name(s.printer));
    if (fd < 0) {
        if (prt::plat::refusal_count() == before) return Open::Missing;
        *refusal = prt::plat::last_refusal().message();
        return Open::Refused;
    }
    const size_t have = prt::plat::section_size(fd);
    if (have < kSectionSize) {
        *size = static_cast<off_t>(have);
        prt::plat::section_close(fd);
        return Open::Short;
    }
    s.fd = fd;
    return Open::Ok;
}

void close_section(Section& s) {
    prt::plat::section_close(s.fd);
    s.fd = -1;
}

void report_unusable(const Section& s, Open why, off_t size, const std::string& refusal,
                     bool follow) {
    const char* next = follow ? "; waiting for it" : "; 'prttrace create' makes one";
    if (why == Open::Refused) {
        std::fprintf(stderr, "prttrace: printer %d: %s: not read%s\n", s.printer, refusal.c_str(),
                     follow ? "; waiting for a sound one" : "; 'prttrace create' replaces it");
    } else if (why == Open::Short) {
        std::fprintf(stderr, "prttrace: printer %d: trace section %s is %lld bytes, not %zu%s\n",
                     s.printer, section_path(s.printer).c_str(), static_cast<long long>(size),
                     kSectionSize, next);
    } else {
        std::fprintf(stderr, "prttrace: printer %d has no trace section (%s)%s\n", s.printer,
                     section_path(s.printer).c_str(), next);
    }
}

// A copy taken in one go, so that decoding never races the driver's writes byte by byte.
// False when the section has shrunk below its size; `size` then gets what is left.
bool snapshot(const Section& s, std::vector<uint8_t>& copy, off_t* size) {
    copy.resize(kSectionSize);
    if (prt::plat::section_read(s.fd, copy.data(), kSectionSize, 0)) return true;
    *size = static_cast<off_t>(prt::plat::section_size(s.fd));
    return false;
}

void report_shrunk(const Section& s, off_t size, bool follow) {
    std::fprintf(stderr, "prttrace: printer %d: trace section %s shrank to %lld bytes%s\n",
                 s.printer, section_path(s.printer).c_str(), static_cast<long long>(size),
                 follow ? "; waiting for it to be created again" : "");
}

void report_warning(Section& s, const std::string& warning) {
    if (warning.empty() || warning == s.last_warning) return;
    s.last_warning = warning;
    std::fprintf(stderr, "prttrace: printer %d: %s\n", s.printer, warning.c_str());
}

// Each printer's model code as its last power-on status in the log gave it: a few status
// bits mean something else on the models 0x19 and 0x40.
uint8_t g_models[5] = {};

void print_records(const std::vector<PrinterRecord>& records, bool& header_done) {
    if (records.empty()) return;
    if (!header_done) {
        std::printf("%s\n", prt::trace::header_line().c_str());
        header_done = true;
    }
    for (const PrinterRecord& pr : records) {
        uint8_t& model = g_models[pr.printer >= 1 && pr.printer <= 4 ? pr.printer : 0];
        if (prt::trace::status_unit(pr.record) == 1) {
            if (const uint8_t m = prt::trace::por_model(pr.record.data)) model = m;
        }
        std::printf("%s\n", prt::trace::format_line(pr.record, pr.printer, model).c_str());
    }
}

std::vector<PrinterRecord> tagged(int printer, std::vector<Record> records) {
    std::vector<PrinterRecord> out;
    out.reserve(records.size());
    for (Record& r : records) out.push_back(PrinterRecord{printer, std::move(r)});
    return out;
}

int run_show(const Options& opt) {
    std::vector<Section> sections(opt.printers.size());
    int shown = 0;
    for (size_t i = 0; i < sections.size(); ++i) {
        sections[i].printer = opt.printers[i];
        off_t size = 0;
        std::string refusal;
        const Open how = try_open(sections[i], &size, &refusal);
        if (how == Open::Ok) {
            ++shown;
        } else {
            report_unusable(sections[i], how, size, refusal, opt.follow);
        }
    }

    bool header_done = false;
    std::vector<uint8_t> copy;
    if (!opt.follow) {
        std::vector<std::vector<PrinterRecord>> lists;
        for (Section& s : sections) {
            if (s.fd < 0) continue;
            off_t size = 0;
            if (!snapshot(s, copy, &size)) {
                report_shrunk(s, size, false);
                --shown;
                continue;
            }
            std::string warning;
            std::vector<Record> records = prt::trace::read_section(copy, &warning);
            report_warning(s, warning);
            if (records.empty())
                std::fprintf(stderr, "prttrace: printer %d: no records\n", s.printer);
            lists.push_back(tagged(s.printer, std::move(records)));
        }
        print_records(prt::trace::merge_by_time(lists), header_done);
    } else {
        struct sigaction sa {};
        sa.sa_handler = on_signal;  // no SA_RESTART: the sleep below ends at once
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);

        for (unsigned tick = 0; !g_stop; ++tick) {
            std::vector<std::vector<PrinterRecord>> lists;
            for (Section& s : sections) {
                // A printer whose section is missing (or too short) is looked for again about
                // once a second.
                if (s.fd < 0) {
                    off_t size = 0;
                    std::string refusal;
                    if (tick % 10 != 0 || try_open(s, &size, &refusal) != Open::Ok) continue;
                    ++shown;
                    std::fprintf(stderr, "prttrace: printer %d: trace section found\n", s.printer);
                }
                off_t size = 0;
                if (!snapshot(s, copy, &size)) {
                    // Truncated under us: say so once, then wait for a section of the right
                    // size, read from its start.
                    report_shrunk(s, size, true);
                    close_section(s);
                    s.follower = Follower{};
                    s.last_warning.clear();
                    continue;
                }
                std::string warning;
                Follower::Change change = Follower::Change::None;
                std::vector<Record> records = s.follower.poll(copy, &change, &warning);
                report_warning(s, warning);
                if (change != Follower::Change::None) {
                    print_records(lists.empty() ? std::vector<PrinterRecord>{}
                                                : prt::trace::merge_by_time(lists),
                                  header_done);
                    lists.clear();
                    std::printf("-- printer %d: %s --\n", s.printer,
                                change == Follower::Change::Lost
                                    ? "records were lost: more than a ring's worth (2047) "
                                      "arrived since the last look"
                                    : "the log was reset");
                }
                lists.push_back(tagged(s.printer, std::move(records)));
            }
            print_records(prt::trace::merge_by_time(lists), header_done);
            std::fflush(stdout);
            const timespec pause{0, 100 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }

    for (Section& s : sections) close_section(s);
    std::fflush(stdout);
    return shown > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    const int status = parse_args(argc, argv, opt);
    if (status >= 0) return status;
    return opt.create ? run_create(opt) : run_show(opt);
}
