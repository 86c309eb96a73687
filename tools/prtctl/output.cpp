/*
 * Renders a command's JSON result object, as indented JSON or as lines for people, chosen by
 * --json. In the human form, human prints a command's section only when the object holds that
 * command's key. It then prints shared parts when present: bytes sent, the bytes in doubt after a
 * failed write, read data and a unit status. Warnings, the error line and its hints go to standard
 * error after standard output has been flushed, so the result comes first.
 */
#include "tools/prtctl/output.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace prt::ctl {

namespace {

using nlohmann::json;

// Uppercase hex, zero-padded to at least digits places: hex(5, 4) gives '0x0005' and hex(0x1234,
// 2) gives '0x1234', since wider values are not cut.
std::string hex(unsigned v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

// "1286 PRT_COMM_ERROR (Communication error)" from a code object.
std::string code_text(const json& c) {
    // A code without a name has null there and is shown as '(no name)'; code and message are read
    // as present.
    const std::string name = c["name"].is_null() ? "(no name)" : c["name"].get<std::string>();
    return std::to_string(c["code"].get<unsigned>()) + " " + name + " (" +
           c["message"].get<std::string>() + ")";
}

// Every driver call with its code, with --verbose: diagnostics, so on standard error.
// Without it the result and, on failure, the error line say what matters once.
void steps(const Options& o, const json& out) {
    // Silent without --verbose or when the result has no steps.
    if (!o.verbose || !out.contains("steps")) return;
    for (const json& s : out["steps"]) {
        std::fprintf(stderr, "prtctl: %s: %s\n", s["call"].get<std::string>().c_str(),
                     code_text(s).c_str());
    }
}

// One line per decoded bit, in aligned columns of label, bit number, name and text.
void bits(const char* label, const json& list) {
    for (const json& b : list) {
        std::printf("    %-6s bit %2d  %-18s %s\n", label, b["bit"].get<int>(),
                    b["name"].get<std::string>().c_str(), b["text"].get<std::string>().c_str());
    }
}

void record(const json& r) {
    std::printf("  exception word %s  error word %s  detail word %s\n",
                r["exception_hex"].get<std::string>().c_str(),
                r["error_hex"].get<std::string>().c_str(),
                r["detail_hex"].get<std::string>().c_str());
    // The placeholder shows only when both lists are empty; bits prints nothing for an empty list.
    if (r["events"].empty() && r["errors"].empty()) std::printf("    no events, no errors\n");
    bits("event", r["events"]);
    bits("error", r["errors"]);
}

void unit_status(const json& u) {
    // Any unit other than 'print' is called the REMS unit.
    const std::string name = u["unit"] == "print" ? "print unit" : "REMS unit";
    // A missing state reads as empty, so such a unit is shown by its record alone. A unit with
    // neither state nor record prints nothing.
    const std::string state = u.value("state", "");
    if (state == "none") {
        std::printf("%s: no status reported\n", name.c_str());
    } else if (state == "not fitted") {
        std::printf("%s: not fitted\n", name.c_str());
    } else if (!u["record"].is_null()) {
        std::printf("%s status:\n", name.c_str());
        record(u["record"]);
    }
}

void data(const json& d) {
    std::printf("data (%u bytes): %s\n", d["length"].get<unsigned>(),
                d["text"].get<std::string>().c_str());
    // The hex line is left out for empty data.
    if (d["length"].get<unsigned>() > 0)
        std::printf("  hex: %s\n", d["hex"].get<std::string>().c_str());
}

// Each section runs only when its key is in the result. A result cut short by an error prints just
// the shared parts it holds.
void human(const Options& o, const json& out) {
    steps(o, out);
    const std::string& c = o.command;
    if (c == "info" && out.contains("code_page")) {
        const json& p = out["print_unit"];
        std::printf("printer %u\n", o.printer);
        const unsigned model = out["model"].get<unsigned>();
        // Model 0 is shown as not identified rather than as a hex code.
        if (model == 0) {
            std::printf(
                "  model          not identified (no power-on status since the link "
                "was reset)\n");
        } else if (out["model_name"].is_string()) {
            std::printf("  model          %s (%s)\n", hex(model, 2).c_str(),
                        out["model_name"].get<std::string>().c_str());
        } else {
            std::printf("  model          %s (no name known)\n", hex(model, 2).c_str());
        }
        std::printf("  print unit     level %s, features %s, power-on status word %s\n",
                    hex(p["level"], 2).c_str(), hex(p["features"], 2).c_str(),
                    hex(p["por_status"], 4).c_str());
        const json& r = out["rems"];
        if (r["present"].get<bool>()) {
            std::printf(
                "  REMS unit      level %s, features %s, power-on status word %s, attributes %s\n",
                hex(r["level"], 2).c_str(), hex(r["features"], 2).c_str(),
                hex(r["por_status"], 4).c_str(), hex(r["attributes"], 4).c_str());
        } else {
            std::printf("  REMS unit      not fitted\n");
        }
        std::printf("  code page      %u, print mode %u\n",
                    out["code_page"]["page"].get<unsigned>(),
                    out["code_page"]["mode"].get<unsigned>());
    } else if (c == "status" && out.contains("units")) {
        for (const json& u : out["units"]) unit_status(u);
    } else if (c == "counters" && out.contains("units")) {
        for (const json& u : out["units"]) {
            const json& k = u["counters"];
            std::printf(
                "%s: %u error statuses, %u error statuses with power-on reset, %u resyncs, %u link "
                "resets\n",
                u["unit"] == "print" ? "print unit" : "REMS unit",
                k["error_statuses"].get<unsigned>(), k["por_error_statuses"].get<unsigned>(),
                k["resyncs"].get<unsigned>(), k["link_resets"].get<unsigned>());
        }
    } else if (c == "codepage" && out.contains("code_page")) {
        std::printf("code page %u, print mode %u\n", out["code_page"]["page"].get<unsigned>(),
                    out["code_page"]["mode"].get<unsigned>());
    } else if (c == "document" && out.contains("document")) {
        const json& d = out["document"];
        std::printf("document '%s': %u bytes, %s\n", d["name"].get<std::string>().c_str(),
                    d["bytes"].get<unsigned>(),
                    d["completed"].get<bool>() ? "printed" : "not completed");
    }
    if (out.contains("bytes_sent")) {
        // detail_word defaults to 0 when the result lacks it.
        std::printf("%u bytes sent, detail word %s\n", out["bytes_sent"].get<unsigned>(),
                    hex(out.value("detail_word", 0u), 4).c_str());
    }
    if (out.contains("bytes_in_doubt")) {
        // A write that failed: what is known printed, and what may have printed in part,
        // so that nobody sends the whole job again without looking at the sheet.
        const unsigned total = out["bytes_total"].get<unsigned>();
        const unsigned done = out["bytes_acknowledged"].get<unsigned>();
        const unsigned from = out["bytes_in_doubt"]["from"].get<unsigned>();
        const unsigned count = out["bytes_in_doubt"]["count"].get<unsigned>();
        // Only print says 'printed'; other commands' bytes are 'written'.
        const char* done_as = c == "print" ? "printed" : "written";
        std::printf("%u of %u bytes %s and acknowledged by the printer; ", done, total, done_as);
        if (count > 0) {
            std::printf("bytes %u to %u may have %s in part; ", from + 1, from + count, done_as);
        }
        std::printf("%u bytes not sent\n", total - from - count);
    }
    if (out.contains("data")) data(out["data"]);
    if (out.contains("status")) unit_status(out["status"]);
}

}  // namespace

std::string dump_json(const json& out) {
    // Indent of 2 with non-ASCII kept. Invalid UTF-8 in a string is replaced instead of throwing,
    // so raw bytes from the printer still give output.
    return out.dump(2, ' ', false, json::error_handler_t::replace);
}

void print_result(const Options& o, const json& out) {
    if (o.json) {
        std::printf("%s\n", dump_json(out).c_str());
        // Flushed so the JSON is out before anything the caller writes next.
        std::fflush(stdout);
        return;
    }
    human(o, out);
    std::fflush(stdout);
    // After the flush, so warnings follow the result on a shared terminal.
    if (out.contains("warnings")) {
        for (const json& w : out["warnings"])
            std::fprintf(stderr, "prtctl: warning: %s\n", w.get<std::string>().c_str());
    }
    if (out.contains("error")) {
        const json& e = out["error"];
        std::string line = "prtctl: ";
        const std::string message = e["message"].get<std::string>();
        // The printer is named where it is the subject: not for the input, the command line,
        // or a message that names it already.
        if (o.command != "document" && !o.command.empty() && e["class"] != "input" &&
            e["class"] != "usage" && message.rfind("printer ", 0) != 0)
            line += "printer " + std::to_string(o.printer) + ": ";
        line += message;
        // The code that caused the failure, once. Where prtctl found the cause in words,
        // the code's name is enough: its message would tell another story (1281 says
        // "Another handle owns it" for a connection refused).
        if (e.contains("code")) {
            // A trailing period is dropped so the code can follow the message, as 'Message: code'
            // or 'Message [code name]'.
            if (line.back() == '.') line.pop_back();
            const json& c = e["code"];
            if (e.contains("cause")) {
                line += " [" + std::to_string(c["code"].get<unsigned>()) + " " +
                        (c["name"].is_null() ? "(no name)" : c["name"].get<std::string>()) + "]";
            } else {
                line += ": " + code_text(c);
            }
        }
        std::fprintf(stderr, "%s\n", line.c_str());
        if (e.contains("hint")) {
            const std::string hints = e["hint"].get<std::string>();
            // Each line of a multi-line hint gets its own prefix. A final newline adds no empty
            // line, because at moves past the end, and an empty hint prints nothing.
            for (size_t at = 0; at < hints.size();) {
                const size_t nl = std::min(hints.find('\n', at), hints.size());
                std::fprintf(stderr, "prtctl: hint: %s\n", hints.substr(at, nl - at).c_str());
                at = nl + 1;
            }
        }
    }
}

}  // namespace prt::ctl
