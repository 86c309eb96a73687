/*
 * Implements the metrics command, which parses its own arguments instead of Options, probes
 * printers through the driver API and writes their health in the Prometheus text format.
 * run_metrics picks the printers (each --printer, else those of 1 to 4 whose registry key exists)
 * and calls collect, which builds one Families from each printer's slot view, the open lock's
 * state and a probe, then adds the counter slots. emit writes the text to standard output or
 * atomically as DIR/prtlink.prom. A LockWatch covers the collect: when a driver call stalls on the
 * open lock, its callback emits metrics from the shared state alone and ends the process with
 * _exit.
 */
#include "tools/prtctl/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/config_schema.h"
#include "platform/registry.h"
#include "prtapi.h"
#include "tools/prtctl/codes.h"
#include "tools/prtctl/metrics_view.h"
#include "tools/prtctl/open_lock.h"
#include "tools/prtctl/options.h"
#include "tools/prtctl/text.h"

namespace prt::ctl {

namespace {

// run_metrics prints this as soon as its loop reaches --help or -h; an argument before it that is
// not understood has already returned 2.
constexpr char kMetricsHelp[] =
    "Usage: prtctl metrics [--printer N]... [--timeout MS] [--textfile DIR]\n"
    "Writes the health of every configured printer (or of those named) in the Prometheus\n"
    "text format: whether it answers, model and level, the status flags it reports, the\n"
    "driver's link counters, completions by class and the last successful print.\n"
    "A printer that another process has open is not opened: it is reported as busy,\n"
    "with what the driver last saw of it. Nothing waits for the driver's open lock: while\n"
    "another process holds it (one stopped while it opened a printer holds it for good),\n"
    "no printer is queried and what the driver's shared state shows is reported.\n"
    "  --textfile DIR   write DIR/prtlink.prom (through a temporary file and a rename)\n"
    "                   for node_exporter's textfile collector, instead of standard output;\n"
    "                   DIR must be the directory itself, not a symbolic link\n"
    "  --timeout MS     how long the status query waits (default 500)\n"
    "Exit status 0 when the metrics were written, 1 when they could not be, 2 for a bad\n"
    "command line; a printer that does not answer is a metric, not a failure.\n";

// How long a query may wait inside the driver for its open lock.
constexpr uint32_t kMetricsLockWaitMs = 500;

// Samples of one metric family; families are written whole, in the order first used.
struct Families {
    // HELP and TYPE are taken from the family's first add; samples stay in the order they were
    // added.
    struct Family {
        std::string help, type;
        std::vector<std::string> samples;
    };
    // Names in first-use order, since by_name, a std::map, would give them sorted.
    std::vector<std::string> order;
    std::map<std::string, Family> by_name;

    // Later adds to a known name keep the first help and type. E.g. name prtlink_printer_busy,
    // labels printer="2", value 0 gives the line prtlink_printer_busy{printer="2"} 0; empty labels
    // drop the braces.
    void add(const std::string& name, const char* type, const char* help,
             const std::string& labels, const std::string& value) {
        auto [it, fresh] = by_name.try_emplace(name);
        if (fresh) {
            order.push_back(name);
            it->second.help = help;
            it->second.type = type;
        }
        it->second.samples.push_back(name + (labels.empty() ? "" : "{" + labels + "}") + " " +
                                     value);
    }
    // HELP and TYPE once per family, then all its samples together, even when they were added
    // between other families' samples: the text format wants a family's lines in one block.
    std::string text() const {
        std::string t;
        for (const std::string& name : order) {
            const Family& f = by_name.at(name);
            t += "# HELP " + name + " " + f.help + "\n# TYPE " + name + " " + f.type + "\n";
            for (const std::string& s : f.samples) t += s + "\n";
        }
        return t;
    }
};

std::string num(uint64_t v) { return std::to_string(v); }

// What one probe of a printer found.
struct Probe {
    // Set for a port held elsewhere (PRT_ALREADY_OPEN, or PRT_ACCESS_DENIED at the transaction
    // start) or when the slot view shows another user.
    bool busy = false;
    bool not_queried = false;  // the driver's open lock was held: not opened
    // True when the transaction start returned anything but the four codes taken as no answer;
    // status and identification may still be missing.
    bool answered = false;
    bool have_ident = false;
    uint16_t model = 0, level = 0;
    bool have_status = false;
    uint16_t status[3] = {};
    uint16_t code = 0;  // the code that decided (0 when it answered)
};

// Opens the printer, starts a transaction (the poll that tells whether it answers),
// fetches the print unit's status and identification, and ends.
Probe probe(uint32_t printer, uint32_t status_timeout_ms) {
    Probe p;
    uint32_t h = 0;
    // Time-out 0, whose wait for the open lock has no limit: collect calls probe only after
    // wait_open_lock found the lock free.
    uint16_t r = PrtOpenDevice(&h, printer, 0);
    if (r == PRT_ALREADY_OPEN) {  // the port is held by a process outside the driver's view
        p.busy = true;
        p.code = r;
        return p;
    }
    if (r != PRT_OK) {
        p.code = r;
        return p;
    }
    // PRT_ACCESS_DENIED counts as busy, not down; any code other than the four below, success or
    // not, counts as an answer.
    r = PrtBeginTrans(h, 0);
    if (r == PRT_ACCESS_DENIED) {
        p.busy = true;
    } else if (r != PRT_COMM_ERROR && r != PRT_INTERNAL_ERROR && r != PRT_INVALID_HANDLE &&
               r != PRT_INVALID_PARAMETERS) {
        p.answered = true;
        // A start after a power-on reset hands out the reset's record first; the printer's
        // own status (paper, cover) comes with the poll after it.
        for (int i = 0; i < 2; ++i) {
            uint16_t rec[3] = {};
            // The record's length, sizeof rec: three 16-bit words.
            uint16_t len = 6;
            if (PrtDeviceStatus(h, 1, status_timeout_ms, rec, &len) != PRT_OK) break;
            p.have_status = true;
            std::memcpy(p.status, rec, sizeof rec);
            if ((rec[0] & 0x0080) == 0) break;
        }
        uint16_t w[4] = {};
        // The level is asked for only after the model came back, and have_ident needs both.
        if (PrtGetEnvVars(h, 1, w, 3) == PRT_OK) {
            p.model = w[0];
            if (PrtGetEnvVars(h, 1, w, 2) == PRT_OK) {
                p.level = w[0];
                p.have_ident = true;
            }
        }
        // The transaction is ended only on the answered path; after a successful open the device
        // is closed on every path, a denied or failed start included.
        PrtEndTrans(h);
    }
    // 0 after an answer, else the start's code, which for a busy printer is PRT_ACCESS_DENIED.
    p.code = p.answered ? 0 : r;
    PrtCloseDevice(h);
    return p;
}

void add_status(Families& f, const std::string& pl, const uint16_t status[3]) {
    const char* help =
        "Flags of the last status the print unit reported (a printer reports a condition once)";
    // One sample of value 1 per set flag: word 0 through exception_bits as kind event, word 1
    // through error_bits as kind error; word 2 is not used. A status with no flag set adds no
    // sample.
    for (const Bit& b : exception_bits(1, status[0]))
        f.add("prtlink_printer_status_flag", "gauge", help,
              pl + ",unit=\"print\",kind=\"event\",flag=\"" + b.name + "\"", "1");
    for (const Bit& b : error_bits(1, status[1]))
        f.add("prtlink_printer_status_flag", "gauge", help,
              pl + ",unit=\"print\",kind=\"error\",flag=\"" + b.name + "\"", "1");
}

// Eight link samples, each of the four kinds for both units from c.unit[u][k], then the reset and
// print times and one completion sample for each of the PRTSVC_COMPLETION_CLASSES classes.
void add_counters(Families& f, const std::string& pl, const CounterSlot& c) {
    static const char* const kUnits[2] = {"print", "rems"};
    struct Kind {
        const char* name;
        const char* help;
    };
    static const Kind kKinds[4] = {
        {"prtlink_link_error_statuses_total", "Error statuses without power-on reset"},
        {"prtlink_link_por_error_statuses_total", "Error statuses with power-on reset"},
        {"prtlink_link_resyncs_total", "Line resynchronisations"},
        {"prtlink_link_resets_total", "Resynchronisations with link reset"}};
    for (int k = 0; k < 4; ++k)
        for (int u = 0; u < 2; ++u)
            f.add(kKinds[k].name, "counter", kKinds[k].help,
                  pl + ",unit=\"" + kUnits[u] + "\"", num(c.unit[u][k]));
    f.add("prtlink_power_on_resets_total", "counter",
          "Power-on resets of the print unit seen since the machine started", pl,
          num(c.por_count));
    f.add("prtlink_last_power_on_reset_timestamp_seconds", "gauge",
          "When the last power-on reset was seen (0: none since the machine started)", pl,
          std::to_string(c.last_por_time));
    for (int k = 0; k < PRTSVC_COMPLETION_CLASSES; ++k)
        f.add("prtlink_completions_total", "counter",
              "Completions of driver operations that talk to the printer, by class",
              pl + ",class=\"" + prtsvc_completion_class_name(k) + "\"", num(c.completions[k]));
    f.add("prtlink_last_print_success_timestamp_seconds", "gauge",
          "When a print write last completed successfully (0: none since the machine started)",
          pl, std::to_string(c.last_print_time));
}

// The metrics of `printers`. With `held`, the open lock is held as it says: nothing is
// queried.
std::string collect(const std::vector<uint32_t>& printers, uint32_t status_timeout_ms,
                    const OpenLockState* held = nullptr) {
    Families f;
    OpenLockState lock;
    bool lock_checked = false;
    // The state the LockWatch callback passes counts as already looked at; when it shows the lock
    // held, the check in the loop never runs and no printer is probed.
    if (held != nullptr) {
        lock = *held;
        lock_checked = true;
    }
    for (uint32_t n : printers) {
        const std::string pl = "printer=\"" + std::to_string(n) + "\"";
        const SlotView view = slot_view(n);
        Probe p;
        // The lock is looked at before each query: an open or a look-up would wait for it
        // without a limit.
        if (!lock_checked || lock.free) {
            lock = wait_open_lock(0);
            lock_checked = true;
        }
        // A printer the slot view shows in use by another process is never probed, even with the
        // lock free.
        if (view.other_user) {
            p.busy = true;
        } else if (!lock.free) {
            p.not_queried = true;
        } else {
            p = probe(n, status_timeout_ms);
        }
        f.add("prtlink_printer_busy", "gauge",
              "1 when another process has the printer open: it was not queried", pl,
              p.busy ? "1" : "0");
        // Busy and unqueried printers get no up or last_code sample; their info sample comes from
        // the slot view, only when its model is non-zero.
        if (p.busy || p.not_queried) {
            // What the driver saw last, without disturbing the process that uses it.
            p.have_ident = view.model != 0;
            p.model = view.model;
            p.level = view.level;
        } else {
            f.add("prtlink_printer_up", "gauge", "1 when the printer answered the query", pl,
                  p.answered ? "1" : "0");
            f.add("prtlink_printer_last_code", "gauge",
                  "Completion code that ended the query (0 when the printer answered)", pl,
                  num(p.code));
        }
        if (p.have_ident)
            f.add("prtlink_printer_info", "gauge", "Model and level of the print unit (always 1)",
                  pl + ",model=\"" + hex2(p.model) + "\",level=\"" + hex2(p.level) + "\"", "1");
    }
    // With an empty printer list and no held state the lock is never looked at, and these gauges
    // are left out.
    if (lock_checked) {
        bool stopped = false;
        // True when any holder is stopped.
        for (const LockHolder& h : lock.holders) stopped = stopped || h.stopped();
        f.add("prtlink_open_lock_held", "gauge",
              "1 when another process held the driver's open lock: no printer was queried", "",
              lock.free ? "0" : "1");
        f.add("prtlink_open_lock_holder_stopped", "gauge",
              "1 when the process holding the driver's open lock is stopped: every open, "
              "look-up and close of the driver waits until it goes on or ends",
              "", stopped ? "1" : "0");
        if (!lock.free)
            std::fprintf(stderr, "prtctl: metrics: %s\n", open_lock_text(lock).c_str());
    }
    // Counters last: the probes above count too.
    for (uint32_t n : printers) {
        const std::string pl = "printer=\"" + std::to_string(n) + "\"";
        const CounterSlot c = counter_slot(n);
        // A last status time of 0 means no status was recorded: no flags. The three words are
        // packed low first: 0x0000000300020001 gives words 1, 2 and 3.
        if (c.last_status_time != 0) {
            const uint16_t rec[3] = {static_cast<uint16_t>(c.last_status),
                                     static_cast<uint16_t>(c.last_status >> 16),
                                     static_cast<uint16_t>(c.last_status >> 32)};
            add_status(f, pl, rec);
            f.add("prtlink_printer_last_status_timestamp_seconds", "gauge",
                  "When the print unit last reported a status", pl,
                  std::to_string(c.last_status_time));
        }
        add_counters(f, pl, c);
    }
    return f.text();
}

// Writes `text` as DIR/prtlink.prom: a temporary file in DIR, synced, renamed over it, so
// that the collector never reads half a file. DIR is opened once, without following a
// symbolic link, and both files are made and renamed in that directory (a link planted
// as DIR, or swapped in later, leads nowhere else).
bool write_textfile(const std::string& dir, const std::string& text, std::string* error) {
    const std::string final_path = dir + "/prtlink.prom";
    // O_NOFOLLOW refuses DIR when its last component is a symbolic link; errno is saved first
    // because lstat may change it, and lstat only picks the message.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        const int e = errno;
        struct stat st {};
        *error = "cannot use " + dir + ": " +
                 (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)
                      ? std::string("it is a symbolic link; give the directory itself")
                      : std::strerror(e));
        return false;
    }
    std::string tmp;
    int fd = -1;
    // Up to 100 random names from six bytes of getentropy; only a name that exists already
    // (EEXIST) is tried again, and any other error or a failed getentropy stops at once.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        unsigned char r[6] = {};
        if (::getentropy(r, sizeof r) != 0) break;
        char name[32];
        std::snprintf(name, sizeof name, ".prtlink.prom.%02x%02x%02x%02x%02x%02x", r[0], r[1],
                      r[2], r[3], r[4], r[5]);
        tmp = name;
        fd = ::openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    // errno comes from the last openat, or from getentropy when it failed.
    if (fd < 0) {
        *error = "cannot create a file in " + dir + ": " + std::strerror(errno);
        ::close(dfd);
        return false;
    }
    // Sets 0644 whatever the umask took from the mode given to openat.
    bool ok = ::fchmod(fd, 0644) == 0;
    size_t done = 0;
    // Writes until every byte is out, retrying on EINTR; a write of 0 bytes or another error ends
    // the loop with ok false.
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // fsync before the rename, so the name never points at a file whose data is not on disk.
    ok = ok && ::fsync(fd) == 0;
    // Keeps the errno of a failed write or fsync before close can overwrite it.
    const int e = errno;
    ok = ::close(fd) == 0 && ok;
    // The rename replaces any old prtlink.prom in one step. On failure the temporary file is
    // removed, and the message uses the rename's errno, otherwise e.
    if (ok && ::renameat(dfd, tmp.c_str(), dfd, "prtlink.prom") == 0) {
        ::close(dfd);
        return true;
    }
    *error = "cannot write " + final_path + ": " + std::strerror(ok ? errno : e);
    ::unlinkat(dfd, tmp.c_str(), 0);
    ::close(dfd);
    return false;
}

// Writes the metrics to standard output, or as the textfile in `textfile`; the exit status.
int emit(const std::string& text, const std::string& textfile) {
    // A failed write to standard output is not seen here; main's finish checks it after
    // run_metrics returns.
    if (textfile.empty()) {
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    std::string error;
    if (!write_textfile(textfile, text, &error)) {
        std::fprintf(stderr, "prtctl: metrics: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

bool configured(const prt::plat::Registry& reg, uint32_t n) {
    return reg.has_key(prt::plat::config::printer_key(n));
}

}  // namespace

// The first word not starting with '-' decides, skipping the value after each metrics option: "-p
// 2 metrics" and "--json metrics" give true; an empty argument, or no plain word at all, gives
// false.
bool is_metrics_command(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--printer" || a == "-p" || a == "--timeout" || a == "-t" || a == "--textfile") {
            ++i;
            continue;
        }
        if (a.empty() || a[0] != '-') return a == "metrics";
    }
    return false;
}

// Every argument must be metrics, --help, or one of the valued options with its value, else status
// 2: --printer takes 1 to 4, --timeout 0 to 0x7FFFFFFF ms. A printer named twice is probed and
// reported twice.
int run_metrics(int argc, char** argv) {
    std::vector<uint32_t> printers;
    std::string textfile;
    uint32_t timeout_ms = 500;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "metrics") continue;
        if (a == "--help" || a == "-h") {
            std::fputs(kMetricsHelp, stdout);
            return 0;
        }
        const bool valued = a == "--printer" || a == "-p" || a == "--timeout" || a == "-t" ||
                            a == "--textfile";
        if (!valued || i + 1 >= argc) {
            std::fprintf(stderr, "prtctl: metrics: %s '%s'\nTry 'prtctl metrics --help'.\n",
                         valued ? "a value is missing after" : "unknown argument", a.c_str());
            return 2;
        }
        const std::string v = argv[++i];
        if (a == "--textfile") {
            textfile = v;
            continue;
        }
        const auto n = a == "--timeout" || a == "-t" ? parse_number(v, 0, 0x7FFFFFFF)
                                                     : parse_number(v, 1, 4);
        if (!n) {
            std::fprintf(stderr, "prtctl: metrics: bad value '%s' for %s\n", v.c_str(), a.c_str());
            return 2;
        }
        if (a == "--timeout" || a == "-t") timeout_ms = static_cast<uint32_t>(*n);
        else printers.push_back(static_cast<uint32_t>(*n));
    }
    // With no printer configured the list stays empty: collect writes nothing, not even the lock
    // gauges, and the status is 0.
    if (printers.empty()) {
        const auto reg = prt::plat::Registry::load();
        for (uint32_t n = 1; n <= 4; ++n)
            if (configured(reg, n)) printers.push_back(n);
    }
    // A query that waits inside the driver for the open lock (its holder came after the
    // look at the lock) ends with the metrics of the shared state after this long.
    LockWatch watch(kMetricsLockWaitMs, [&](const OpenLockState& held) {
        // Runs when a driver call inside the first collect waits past kMetricsLockWaitMs: collect
        // starts again with the held state, so no printer is queried, and _exit ends the process
        // with emit's status, skipping destructors and main's finish.
        const int status = emit(collect(printers, timeout_ms, &held), textfile);
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    });
    // A collect with no state passed looks at the lock itself before probing.
    const std::string text = collect(printers, timeout_ms);
    watch.finish();
    return emit(text, textfile);
}

}  // namespace prt::ctl
