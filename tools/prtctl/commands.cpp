#include "tools/prtctl/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/install_dir.h"
#include "platform/names.h"
#include "platform/port.h"
#include "platform/registry.h"
#include "platform/state_objects.h"
#include "prtapi.h"
#include "prtsvc.h"
#include "tools/prtctl/open_lock.h"
#include "tools/prtctl/text.h"
#include "tools/trace_format.h"

namespace prt::ctl {

namespace {

using nlohmann::json;

// Print data goes to the printer in writes of at most this many bytes. Each write ends
// with the printer's completion, so after a failure the bytes of the writes before it are
// known to be printed, and at most this many are in doubt.
constexpr size_t kPrintChunk = 4096;

std::string hint_for(int exit_status) {
    switch (exit_status) {
        case kExitComm:
            return "is the printer switched on and connected?";
        case kExitDevice:
            // The driver forgets the status when prtctl ends, and the next run meets the
            // printer afresh: a later 'prtctl status' does not show it.
            return "the printer reported a status (decoded above when it could be fetched); "
                   "see to the printer (paper, cover, keys) and run the command again";
        default:
            return {};
    }
}

// "model 0x1C (7325-3)".
std::string model_text(uint16_t model) {
    const std::string_view name = prt::trace::model_name(static_cast<uint8_t>(model));
    return "model " + hex2(model) + (name.empty() ? "" : " (" + std::string(name) + ")");
}

// One open printer, with its transaction when begun. Every driver call goes through
// call(), which records it in the output; the destructor ends the transaction and closes.
class Session {
  public:
    Session(const Options& o, json& out) : o_(o), out_(out), port_(port_config(o.printer)) {
        if (!out_.contains("steps")) out_["steps"] = json::array();
    }
    ~Session() {
        if (in_trans_) call("PrtEndTrans", PrtEndTrans(handle_), false);
        if (open_) call("PrtCloseDevice", PrtCloseDevice(handle_), false);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // `own`: the command's own call; the others are the way there. Every call is in the
    // JSON; in text, only with --verbose.
    uint16_t call(const char* name, uint16_t code, bool own = true) {
        json step = code_json(code);
        step["call"] = name;
        step["own"] = own;
        out_["steps"].push_back(step);
        return code;
    }

    // A failed call: its class, and for a failure of the line the cause where it can be
    // seen on the port.
    // `first_hint` goes before the hint of the failure's class.
    [[noreturn]] void fail(const std::string& what, uint16_t code,
                           const std::string& first_hint = {}) {
        int status = exit_for(code);
        std::optional<Cause> cause;
        if (open_ && (code == PRT_COMM_ERROR || code == PRT_INTERNAL_ERROR ||
                      code == PRT_NO_POR_STATUS || code == PRT_REMS_ATTR_FAILED)) {
            cause = diagnose_line(handle_, port_.device);
        }
        if (cause) status = kExitComm;
        // A printer that does not answer on the port the defaults chose is most likely not
        // there: say that no configuration named it.
        const std::string defaults = status == kExitComm ? port_.defaults_hint() : "";
        const auto hints = [&](const std::string& h) {
            std::string all = first_hint;
            for (const std::string* x : {&h, &defaults})
                if (!x->empty()) all += (all.empty() ? "" : "\n") + *x;
            return all;
        };
        if (cause)
            throw Failure{status, what + ": " + cause->text, code, hints(cause->hint), cause};
        if (code == PRT_CP_FILE_NOT_FOUND)
            throw Failure{status, what, code, hints(data_files_hint())};
        throw Failure{status, what, code, hints(hint_for(status))};
    }

    // Where the driver looks for its code-page and font files (prtlink(5)).
    static std::string data_files_hint() {
        std::string places =
            "the program's directory, the current directory, " + prt::plat::config_dir();
        const std::string installed = prt::plat::install_data_dir();
        if (!installed.empty()) places += ", " + installed;
        return "the driver looks for its code-page definition (FIOPRT.DCP, 8260.DCP or "
               "7395S.DCP, by the printer's model) and its font files in " +
               places +
               ", /usr/local/share/prtlink, /usr/share/prtlink and each directory of PATH; a "
               "file that others may write, or that belongs to neither you nor root, is passed "
               "over (prtlink(5))";
    }

    void open() {
        await_open_lock(o_.timeout_ms, o_.json);
        const uint16_t code =
            call("PrtOpenDevice", PrtOpenDevice(&handle_, o_.printer, o_.timeout_ms), false);
        if (code == PRT_OK) {
            open_ = true;
            return;
        }
        throw open_failure(port_, code, o_.timeout_ms);
    }

    // Starts the transaction. What the printer reports here leaves the transaction held
    // and the command goes on: its reset (1299, 1288), a status waiting or pending (1287,
    // 1290, 1295), which `status` then fetches. The configured code page not selected (2,
    // 476, 1297) is a warning, or a failure for a command that prints text (`prints`).
    // Anything else means the start failed, even where the driver keeps the transaction
    // (1293, 1300): the command would work on a printer it does not know.
    void begin(bool prints) {
        const uint16_t code = call("PrtBeginTrans", PrtBeginTrans(handle_, 0), false);
        in_trans_ = code != PRT_INVALID_HANDLE && code != PRT_INVALID_PARAMETERS &&
                    code != PRT_ACCESS_DENIED && code != PRT_COMM_ERROR &&
                    code != PRT_INTERNAL_ERROR;
        switch (code) {
            case PRT_OK:
            case PRT_POR_WITHOUT_STATUS:
            case PRT_DEVICE_ERROR:
            case PRT_DEVICE_EXCEPTION:
            case PRT_STATUS_AVAILABLE:
            case PRT_STATUS_PENDING:
                return;
            case PRT_CP_FILE_NOT_FOUND:
            case PRT_CP_NOT_SUPPORTED:
            case PRT_CP_TRANSMIT_FAILED: {
                const std::string what =
                    "the configured code page was not selected at the transaction's start";
                if (prints) fail(what + ", so the text would print in another", code);
                warn(what + ": " + describe(code));
                return;
            }
            case PRT_REMS_ATTR_FAILED:
                fail(
                    "the transaction could not start: the REMS unit's attributes could not "
                    "be sent",
                    code);
            default:
                fail("the transaction could not start", code);
        }
    }

    void warn(const std::string& text) { out_["warnings"].push_back(text); }

    uint32_t handle() const { return handle_; }
    const PortConfig& port() const { return port_; }

    uint16_t env(uint32_t component, uint32_t variable, uint16_t* words) {
        char name[48];
        std::snprintf(name, sizeof name, "PrtGetEnvVars(unit %u, variable %u)", component,
                      variable);
        const uint16_t code = call(name, PrtGetEnvVars(handle_, component, words, variable), false);
        if (code != PRT_OK) fail(std::string("reading ") + name + " failed", code);
        return words[0];
    }

    uint32_t status_timeout() const {
        return o_.timeout_ms < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(o_.timeout_ms);
    }

    // The device status record of a unit: {"unit", "component", "result", "record"};
    // "record" is null when none was delivered.
    json status(uint32_t component, bool own) {
        uint16_t record[3] = {};
        uint16_t length = 6;
        const uint16_t code =
            call(component == 1 ? "PrtDeviceStatus(print unit)" : "PrtDeviceStatus(REMS unit)",
                 PrtDeviceStatus(handle_, component, status_timeout(), record, &length), own);
        json u = {{"unit", component == 1 ? "print" : "rems"},
                  {"component", component},
                  {"result", code_json(code)},
                  {"record", nullptr}};
        if (code == PRT_OK && length == 6)
            u["record"] = record_json(static_cast<int>(component), record);
        return u;
    }

    // After a data call that reported a status, the record that explains it.
    void explain(uint16_t code, uint32_t component) {
        if (code == PRT_DEVICE_ERROR || code == PRT_DEVICE_EXCEPTION ||
            code == PRT_STATUS_AVAILABLE || code == PRT_STATUS_PENDING) {
            out_["status"] = status(component, false);
        }
    }

  private:
    const Options& o_;
    json& out_;
    PortConfig port_;
    uint32_t handle_ = PRT_INVALID_HANDLE_VALUE;
    bool open_ = false;
    bool in_trans_ = false;
};

bool has_rems(uint16_t model, uint16_t por_status) {
    return model == 0x1C || model == 0x40 || (model == 0xD0 && (por_status & 0x100) == 0);
}

void cmd_info(Session& s, json& out) {
    uint16_t w[4] = {};
    const uint16_t model = s.env(1, 3, w);
    const uint16_t por = s.env(1, 1, w);
    out["model"] = model;
    const std::string_view name = prt::trace::model_name(static_cast<uint8_t>(model));
    out["model_name"] = name.empty() ? json(nullptr) : json(std::string(name));
    out["print_unit"] = {
        {"level", s.env(1, 2, w)}, {"features", s.env(1, 4, w)}, {"por_status", por}};
    const bool rems_fitted = has_rems(model, por);
    json rems = {{"present", rems_fitted}};
    if (rems_fitted) {
        rems["level"] = s.env(2, 2, w);
        rems["features"] = s.env(2, 4, w);
        rems["por_status"] = s.env(2, 1, w);
        rems["attributes"] = s.env(2, 48, w);
    }
    out["rems"] = rems;
    uint16_t cp[2] = {};
    const uint16_t code = s.call("PrtGetCP", PrtGetCP(s.handle(), cp), false);
    if (code != PRT_OK) s.fail("reading the code page failed", code);
    out["code_page"] = {{"page", cp[0]}, {"mode", cp[1]}};
}

void cmd_status(Session& s, json& out) {
    out["units"] = json::array();
    std::optional<uint16_t> failed;
    for (uint32_t component : {1u, 2u}) {
        json u = s.status(component, true);
        const uint16_t code = u["result"]["code"];
        if (code == PRT_OK) {
            u["state"] = "status";
        } else if (code == PRT_STATUS_TIMEOUT) {
            u["state"] = "none";  // nothing to report within the time-out
        } else if (component == 2 && code == PRT_UNSUPPORTED_COMPONENT) {
            u["state"] = "not fitted";
        } else {
            u["state"] = "failed";
            if (!failed) failed = code;
        }
        out["units"].push_back(u);
    }
    if (failed) s.fail("the device status could not be read", *failed);
}

// Print data in writes of at most kPrintChunk bytes (the length word carries at most 65535
// a call). A failed write leaves the bytes before it printed and its own in doubt: the
// printer may have printed part of them before the failure.
void write_data(Session& s, json& out, uint32_t component, const std::string& data) {
    size_t at = 0;
    const char* name = component == 1 ? "PrtWriteDevice(print unit)" : "PrtWriteDevice(REMS unit)";
    do {
        const size_t n = std::min(data.size() - at, component == 1 ? kPrintChunk : size_t{65535});
        uint16_t length = static_cast<uint16_t>(n);
        const uint16_t code = s.call(
            name, PrtWriteDevice(s.handle(), component,
                                 reinterpret_cast<const uint8_t*>(data.data() + at), &length));
        out["detail_word"] = length;
        if (code != PRT_OK) {
            out["bytes_total"] = data.size();
            out["bytes_acknowledged"] = at;
            // A call the driver refused (parameters, size, no transaction) or held back for
            // a status not yet fetched (1295) sent nothing of its bytes.
            const bool unsent = exit_for(code) == kExitRefused || code == PRT_STATUS_PENDING;
            out["bytes_in_doubt"] = {{"from", at}, {"count", unsent ? 0 : n}};
            s.explain(code, component);
            if (unsent) s.fail("the write was not sent", code);
            s.fail("the write did not complete", code,
                   std::string(component == 1 ? "look at the sheet" : "read the stripe") +
                       " before sending the data again: bytes " + std::to_string(at + 1) + " to " +
                       std::to_string(at + n) + " may be on it in part");
        }
        at += n;
    } while (at < data.size());
    out["bytes_sent"] = at;
}

// The character set of print --text's input: --encoding, else the locale's (UTF-8 for
// UTF-8 text where the locale's is ASCII, said with --verbose).
std::string text_charset(const Options& o, const std::string& text, bool say = true) {
    if (!o.encoding.empty()) return o.encoding;
    std::string note;
    const std::string charset = input_charset(text, locale_charset(), &note);
    if (say && o.verbose && !note.empty()) std::fprintf(stderr, "prtctl: %s\n", note.c_str());
    return charset;
}

// print --text: the text converted to the code page in force (the configured one), or to
// the one given, which is selected first. `converted` holds the text in the page given, converted
// before the printer was addressed.
void print_text(Session& s, const Options& o, json& out, const std::string& text,
                const std::string& converted) {
    // Said once: where the page was given, when the text was converted before.
    const std::string charset = text_charset(o, text, o.code_page < 0);
    unsigned page = 0;
    if (o.code_page >= 0) {
        page = static_cast<unsigned>(o.code_page);
        const uint16_t code = s.call("PrtSetCP", PrtSetCP(s.handle(), page, 1));
        if (code != PRT_OK) {
            s.explain(code, 1);
            s.fail("code page " + std::to_string(page) + " was not selected", code);
        }
    } else {
        uint16_t cp[2] = {};
        const uint16_t code = s.call("PrtGetCP", PrtGetCP(s.handle(), cp), false);
        if (code != PRT_OK) s.fail("reading the code page failed", code);
        page = cp[0] != 0 ? cp[0] : 437;  // 0: the printer's own, 437
    }
    const std::string bytes = o.code_page >= 0 ? converted : to_code_page(text, charset, page);
    out["text"] = {{"encoding", charset}, {"code_page", page}, {"bytes", bytes.size()}};
    write_data(s, out, 1, bytes);
}

std::string from_hex(const std::string& text) {
    std::string out;
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw UsageError("stripe write --hex: '" + text + "' is not hexadecimal");
        digits += c;
    }
    if (digits.size() % 2 != 0) throw UsageError("stripe write --hex: odd number of digits");
    for (size_t i = 0; i < digits.size(); i += 2)
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

void cmd_read(Session& s, json& out, bool micr, uint32_t option) {
    uint8_t buf[1024];
    uint16_t length = sizeof buf;
    const uint16_t code =
        micr ? s.call("PrtReqMicrDevice", PrtReqMicrDevice(s.handle(), option, buf, &length))
             : s.call("PrtReadDevice(REMS unit)", PrtReadDevice(s.handle(), 2, buf, &length));
    // A stripe read that reports a status still delivers its data.
    if (code == PRT_OK || (!micr && code == PRT_STATUS_AVAILABLE))
        out["data"] = data_json(buf, length);
    if (code != PRT_OK) {
        s.explain(code, 2);
        s.fail(micr ? "the MICR read failed" : "the stripe read failed", code);
    }
}

void cmd_counters(Session& s, json& out) {
    out["units"] = json::array();
    for (uint32_t component : {1u, 2u}) {
        uint16_t c[4] = {};
        s.env(component, 0, c);
        out["units"].push_back({{"unit", component == 1 ? "print" : "rems"},
                                {"component", component},
                                {"counters",
                                 {{"error_statuses", c[0]},
                                  {"por_error_statuses", c[1]},
                                  {"resyncs", c[2]},
                                  {"link_resets", c[3]}}}});
    }
}

void cmd_codepage(Session& s, json& out, const std::vector<std::string>& args) {
    if (!args.empty()) {
        const auto page = static_cast<uint32_t>(*parse_number(args[0], 0, 65535));
        const auto mode =
            args.size() > 1 ? static_cast<uint32_t>(*parse_number(args[1], 0, 65535)) : 1u;
        out["requested"] = {{"page", page}, {"mode", mode}};
        const uint16_t code = s.call("PrtSetCP", PrtSetCP(s.handle(), page, mode));
        if (code != PRT_OK) {
            s.explain(code, 1);
            s.fail("the code page was not selected", code);
        }
    }
    uint16_t cp[2] = {};
    const uint16_t code = s.call("PrtGetCP", PrtGetCP(s.handle(), cp), args.empty());
    if (code != PRT_OK) s.fail("reading the code page failed", code);
    out["code_page"] = {{"page", cp[0]}, {"mode", cp[1]}};
}

// The driver resets the link only for a printer that asked for it, and answers 1294
// ("another process owns it") to everything else: say which condition failed.
void cmd_reset(Session& s) {
    const uint16_t code = s.call("PrtResetDriver", PrtResetDriver(s.handle()));
    if (code == PRT_OK) return;
    if (code != PRT_ACCESS_DENIED) s.fail("the driver reset was not done", code);
    uint16_t w[4] = {};
    const uint16_t model = PrtGetEnvVars(s.handle(), 1, w, 3) == PRT_OK ? w[0] : 0;
    const uint16_t features = PrtGetEnvVars(s.handle(), 1, w, 4) == PRT_OK ? w[0] : 0;
    std::string why;
    if (model != 0xD0) {
        why =
            "it resets only a printer of model 0xD0 (7395) that asked for a reset, and this "
            "is " +
            (model == 0 ? std::string("a printer not identified yet") : model_text(model));
    } else if ((features & 0x40) == 0) {
        why = "this printer does not offer the reset (feature bit 0x40 is clear: features " +
              hex2(features) + ")";
    } else {
        why = "the printer has not asked for a reset (its last status did not carry bit 0x10)";
    }
    Cause cause{"not-asked", why, "", false};
    throw Failure{kExitRefused, "the driver did not reset the link: " + why, code,
                  "nothing is wrong: a reset is only for a printer that asks for one", cause};
}

}  // namespace

Failure lock_failure(const OpenLockState& s, std::optional<uint16_t> code,
                     const std::string& what) {
    const std::string text = open_lock_text(s);
    const std::string hint = open_lock_hint(s);
    return Failure{kExitOpen, what + ": " + text, code, hint,
                   Cause{"lock-held", text, hint, false}};
}

void await_open_lock(int32_t timeout_ms, bool quiet) {
    // A positive time-out bounds the driver's own wait for the lock.
    if (timeout_ms > 0) return;
    if (timeout_ms < 0) {
        const OpenLockState s = wait_open_lock(0);
        if (!s.free && !quiet)
            std::fprintf(stderr, "prtctl: waiting without a limit (--timeout -1): %s\n",
                         open_lock_text(s).c_str());
        return;
    }
    const OpenLockState s = wait_open_lock(kOpenLockWaitMs);
    if (!s.free) throw lock_failure(s, std::nullopt);
}

Failure open_failure(const PortConfig& port, uint16_t code, int32_t timeout_ms) {
    if (code == PRT_INTERNAL_ERROR || code == PRT_ALREADY_OPEN) {
        // The driver refuses a state directory or object that someone else could have put
        // there; it says so in its own process, the diagnosis tells it again here.
        prtsvc_diagnosis d{};
        if (prtsvc_diagnose_open(port.printer, code, 0, &d) == PRTSVC_CAUSE_STATE_REFUSED) {
            return Failure{kExitOpen, std::string("the printer could not be opened: ") + d.text,
                           code, d.hint};
        }
    }
    if (code == PRT_ALREADY_OPEN) {
        // The driver's wait for its open lock ran out: the port was not even tried.
        const OpenLockState s = wait_open_lock(0);
        if (!s.free) return lock_failure(s, code);
    }
    std::string hint = port.defaults_hint();
    if (code != PRT_ALREADY_OPEN) {
        const std::string what = code == PRT_INVALID_PRINTER_ID
                                     ? "the driver does not know this printer ID"
                                     : "the printer could not be opened";
        if (!hint.empty()) hint += "\n";
        hint += hint_for(exit_for(code));
        return Failure{kExitOpen, what, code, hint};
    }
    // The driver waited what --timeout allows; the look at the port takes at most as long,
    // and at least long enough for a network connect.
    const uint32_t limit =
        timeout_ms < 0 ? 10000u
                       : std::clamp<uint32_t>(static_cast<uint32_t>(timeout_ms), 3000u, 10000u);
    Cause cause = diagnose_open(port.device, limit);
    std::string cause_hint = cause.hint;
    if (!cause_hint.empty()) hint = hint.empty() ? cause_hint : cause_hint + "\n" + hint;
    if (cause.kind != "free" && cause.kind != "busy" && port.configured)
        hint += (hint.empty() ? "" : "\n") + std::string("the port of printer ") +
                std::to_string(port.printer) + " is set in " + port.registry;
    return Failure{kExitOpen, "cannot open its port " + port.name() + ": " + cause.text, code, hint,
                   cause};
}

std::string read_input(const std::string& path) {
    const bool stdin_input = path == "-";
    const std::string name = stdin_input ? "standard input" : "'" + path + "'";
    const auto cannot = [&](int e) {
        return Failure{
            kExitLocal, "cannot read " + name + ": " + std::strerror(e), std::nullopt, {}};
    };
    const auto too_large = [&] {
        return Failure{kExitLocal,
                       name + " is larger than " + std::to_string(kMaxInputBytes >> 20) +
                           " MiB, the most prtctl takes: nothing was sent",
                       std::nullopt,
                       {}};
    };
    const int fd = stdin_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw cannot(errno);
    struct FdCloser {
        int fd;
        bool own;
        ~FdCloser() {
            if (own) ::close(fd);
        }
    } closer{fd, !stdin_input};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw cannot(errno);
    if (S_ISDIR(st.st_mode)) throw cannot(EISDIR);
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxInputBytes)
        throw too_large();
    // A stream without a size is read until it passes the limit.
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw cannot(errno);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > kMaxInputBytes) throw too_large();
    }
    return data;
}

json data_json(const uint8_t* data, size_t n) {
    std::string hex, text;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", data[i]);
        hex += b;
        text += data[i] >= 0x20 && data[i] < 0x7F ? static_cast<char>(data[i]) : '.';
    }
    return {{"length", n}, {"hex", hex}, {"text", text}};
}

void run_command(const Options& o, json& out) {
    const std::string& c = o.command;
    if (c == "document") return run_document(o, out);

    // Input is read and checked before the printer is touched.
    std::string data, converted;
    if (c == "print") {
        data = read_input(o.args[0]);
        out["input"] = {{"name", o.args[0] == "-" ? "standard input" : o.args[0]},
                        {"bytes", data.size()}};
        if (data.empty())
            throw Failure{kExitLocal, "the input is empty: nothing to print", std::nullopt, {}};
        // Text for a code page given is converted before the printer is addressed: a
        // character the page lacks sends nothing and starts no transaction.
        if (o.text && o.code_page >= 0) {
            converted = to_code_page(data, text_charset(o, data), static_cast<unsigned>(o.code_page));
        }
    } else if (c == "stripe" && o.args[0] == "write") {
        data = o.hex ? from_hex(o.args[1]) : o.args[1];
        out["input"] = {{"bytes", data.size()}};
        if (data.empty()) throw UsageError("stripe write: DATA is empty");
    }

    Session s(o, out);
    s.open();
    if (c == "counters") return cmd_counters(s, out);
    s.begin(c == "print");
    if (c == "info") return cmd_info(s, out);
    if (c == "status") return cmd_status(s, out);
    if (c == "print" && o.text) return print_text(s, o, out, data, converted);
    if (c == "print") return write_data(s, out, 1, data);
    if (c == "stripe" && o.args[0] == "write") return write_data(s, out, 2, data);
    if (c == "stripe") return cmd_read(s, out, false, 0);
    if (c == "micr") return cmd_read(s, out, true, o.micr_option);
    if (c == "codepage") return cmd_codepage(s, out, o.args);
    if (c == "reset") return cmd_reset(s);
}

}  // namespace prt::ctl
