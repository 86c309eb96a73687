// prtctl: a command-line tool over the printer driver's application API (prtapi) and the
// document library (KVR8260). See prtctl(1).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "tools/prtctl/codes.h"
#include "tools/prtctl/commands.h"
#include "tools/prtctl/journal_entry.h"
#include "tools/prtctl/metrics.h"
#include "tools/prtctl/open_lock.h"
#include "tools/prtctl/options.h"
#include "tools/prtctl/output.h"

using namespace prt::ctl;

namespace {

bool wants_json(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") break;
        if (a == "--json" || a == "-j") return true;
    }
    return false;
}

void set_error(nlohmann::json& out, int status, const std::string& message) {
    out["ok"] = false;
    out["exit_status"] = status;
    out["error"] = {{"class", std::string(exit_name(status))}, {"message", message}};
}

// Everything written to standard output must have reached it: a full disk or a closed
// file is a failure of the run (kExitLocal), unless the command had failed already.
int finish(int status) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int e = errno;
        std::fprintf(stderr, "prtctl: cannot write the output: %s\n",
                     e != 0 ? std::strerror(e) : "write error");
        if (status == kExitOk) status = kExitLocal;
    }
    return status;
}

int run(int argc, char** argv) {
    const bool json_wanted = wants_json(argc, argv);
    if (is_metrics_command(argc, argv) && !json_wanted) return finish(run_metrics(argc, argv));
    Options o;
    try {
        // The metrics are the Prometheus text format; a script that asked for JSON gets its
        // refusal as JSON.
        if (json_wanted && is_metrics_command(argc, argv))
            throw UsageError("metrics: --json does not apply; the metrics are written in the "
                             "Prometheus text format");
        o = parse_options(argc, argv);
    } catch (const UsageError& e) {
        if (json_wanted) {
            // The command line was not understood: what it names is not known.
            nlohmann::json out = {
                {"command", nullptr}, {"printer", nullptr}, {"steps", nlohmann::json::array()}};
            set_error(out, kExitUsage, e.what());
            std::printf("%s\n", dump_json(out).c_str());
        } else {
            std::fprintf(stderr, "prtctl: %s\nTry 'prtctl --help'.\n", e.what());
        }
        return finish(kExitUsage);
    }
    if (o.help) {
        std::fputs((o.command.empty() ? tool_help() : command_help(o.command)).c_str(), stdout);
        return finish(kExitOk);
    }

    nlohmann::json out = {
        {"command", o.command}, {"printer", o.printer}, {"steps", nlohmann::json::array()}};
    int status = kExitOk;
    // A driver call that waits for the open lock behind a holder that does not let go
    // (a look-up, a close, an open whose check came just before the holder): prtctl says
    // who holds it and ends, as the check before the open would have. With --timeout -1
    // the caller asked to wait without a limit.
    std::optional<LockWatch> watch;
    if (o.timeout_ms >= 0) {
        const uint32_t bound =
            kOpenLockWaitMs + static_cast<uint32_t>(std::min<int32_t>(o.timeout_ms, 0x3FFFFFFF));
        watch.emplace(bound, [&o, bound](const OpenLockState& s) {
            nlohmann::json lost = {
                {"command", o.command}, {"printer", o.printer}, {"steps", nlohmann::json::array()}};
            const Failure f = lock_failure(
                s, std::nullopt,
                "a driver call waited " + std::to_string(bound / 1000) + " s for the driver's "
                "open lock, and prtctl gave up");
            set_error(lost, f.exit_status, f.what);
            lost["error"]["cause"] = {{"kind", f.cause->kind}, {"text", f.cause->text}};
            lost["error"]["hint"] = f.hint;
            print_result(o, lost);
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(f.exit_status);
        });
    }
    try {
        run_command(o, out);
        out["ok"] = true;
        out["exit_status"] = kExitOk;
    } catch (const Failure& f) {
        status = f.exit_status;
        set_error(out, status, f.what);
        if (f.code) out["error"]["code"] = code_json(*f.code);
        if (f.cause) out["error"]["cause"] = {{"kind", f.cause->kind}, {"text", f.cause->text}};
        if (!f.hint.empty()) out["error"]["hint"] = f.hint;
        journal_failure(o, out, f);
    } catch (const UsageError& e) {
        status = kExitUsage;
        set_error(out, status, e.what());
    } catch (const std::exception& e) {
        status = kExitInternal;
        set_error(out, status, std::string("internal error: ") + e.what());
    }
    if (watch) watch->finish();
    print_result(o, out);
    return finish(status);
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing may end the process as an uncaught exception (an abort, without output).
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "prtctl: internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "prtctl: internal error\n");
    }
    return kExitInternal;
}
