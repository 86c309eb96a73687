// prtctl: a command-line tool over the printer driver's application API (prtapi) and the
// document library (KVR8260). See prtctl(1).
#include <cstdio>
#include <string>

#include "tools/prtctl/codes.h"
#include "tools/prtctl/commands.h"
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

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parse_options(argc, argv);
    } catch (const UsageError& e) {
        if (wants_json(argc, argv)) {
            nlohmann::json out;
            set_error(out, kExitUsage, e.what());
            std::printf("%s\n", out.dump(2).c_str());
        } else {
            std::fprintf(stderr, "prtctl: %s\nTry 'prtctl --help'.\n", e.what());
        }
        return kExitUsage;
    }
    if (o.help) {
        std::fputs((o.command.empty() ? tool_help() : command_help(o.command)).c_str(), stdout);
        return kExitOk;
    }

    nlohmann::json out = {{"command", o.command}, {"printer", o.printer}};
    int status = kExitOk;
    try {
        run_command(o, out);
        out["ok"] = true;
        out["exit_status"] = kExitOk;
    } catch (const Failure& f) {
        status = f.exit_status;
        set_error(out, status, f.what);
        if (f.code) out["error"]["code"] = code_json(*f.code);
        if (!f.hint.empty()) out["error"]["hint"] = f.hint;
    } catch (const UsageError& e) {
        status = kExitUsage;
        set_error(out, status, e.what());
    }
    print_result(o, out);
    return status;
}
