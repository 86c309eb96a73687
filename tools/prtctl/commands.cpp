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

#include "platform/names.h"
#include "platform/registry.h"
#include "platform/state_objects.h"
#include "prtapi.h"

namespace prt::ctl {

namespace {

using nlohmann::json;

// Codes after which PrtBeginTrans leaves no transaction to end.
bool begin_failed(uint16_t code) {
    return code == PRT_INVALID_HANDLE || code == PRT_INVALID_PARAMETERS ||
           code == PRT_ACCESS_DENIED || code == PRT_COMM_ERROR || code == PRT_INTERNAL_ERROR;
}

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

[[noreturn]] void fail(const std::string& what, uint16_t code) {
    const int status = exit_for(code);
    throw Failure{status, what, code, hint_for(status)};
}

std::string printer_key(uint32_t printer) {
    return "HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_" + std::to_string(printer);
}

std::string registry_file() {
    return prt::plat::config_dir() + "/registry.reg";
}

// "COM2 (rfc2217://127.0.0.1:4001)", or empty when the printer names no port.
std::string port_of(const prt::plat::Registry& reg, uint32_t printer) {
    const auto v = reg.value(printer_key(printer), "ComPort");
    if (!v || v->type != prt::plat::RegType::Dword || v->dword == 0) return {};
    return "COM" + std::to_string(v->dword) + " (" + prt::plat::com_device(v->dword) + ")";
}

// One open printer, with its transaction when begun. Every driver call goes through
// call(), which records it in the output; the destructor ends the transaction and closes.
class Session {
  public:
    Session(const Options& o, json& out) : o_(o), out_(out) {
        if (!out_.contains("steps")) out_["steps"] = json::array();
    }
    ~Session() {
        if (in_trans_) call("PrtEndTrans", PrtEndTrans(handle_), false);
        if (open_) call("PrtCloseDevice", PrtCloseDevice(handle_), false);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // `own`: the command's own call, always shown; the others are shown when they fail
    // (or with --verbose).
    uint16_t call(const char* name, uint16_t code, bool own = true) {
        json step = code_json(code);
        step["call"] = name;
        step["own"] = own;
        out_["steps"].push_back(step);
        return code;
    }

    void open() {
        check_configured(o_.printer);
        const uint16_t code =
            call("PrtOpenDevice", PrtOpenDevice(&handle_, o_.printer, o_.timeout_ms), false);
        if (code == PRT_OK) {
            open_ = true;
            return;
        }
        std::string what = "the printer could not be opened";
        std::string hint;
        if (code == PRT_ALREADY_OPEN) {
            const std::string port = port_of(prt::plat::Registry::load(), o_.printer);
            what += ": its port" + (port.empty() ? "" : " " + port) +
                    " is in use by another process or cannot be opened";
            hint = "--timeout MS waits for a busy port; the ports are set in " + registry_file();
        } else if (code == PRT_INVALID_PRINTER_ID) {
            what += ": the driver does not know this printer ID";
        }
        if (code == PRT_INTERNAL_ERROR || code == PRT_ALREADY_OPEN) {
            // The driver refuses a state directory or object that someone else could have
            // put there; it says so in its own process, this tells it again here.
            const std::string refused = prt::plat::diagnose_state();
            if (!refused.empty()) {
                what = "the printer could not be opened: the driver's state was refused: " +
                       refused;
                hint = "only root and the printing group (dialout) may make anything in the "
                       "state directory; remove what is wrong (see 'A real printer' in the "
                       "README)";
            }
        }
        throw Failure{kExitOpen, what, code, hint};
    }

    // Starts the transaction. A power-on reset reported here (1299, 1288) leaves the
    // transaction held; it is shown and the command goes on.
    void begin() {
        const uint16_t code = call("PrtBeginTrans", PrtBeginTrans(handle_, 0), false);
        if (begin_failed(code)) fail("the transaction could not start", code);
        in_trans_ = true;
    }

    uint32_t handle() const { return handle_; }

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
    if (code != PRT_OK) fail("reading the code page failed", code);
    out["code_page"] = {{"page", cp[0]}, {"mode", cp[1]}};
}

void cmd_status(Session& s, json& out) {
    out["units"] = json::array();
    int status = kExitOk;
    uint16_t worst = PRT_OK;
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
            if (status == kExitOk) {
                status = exit_for(code);
                worst = code;
            }
        }
        out["units"].push_back(u);
    }
    if (status != kExitOk) fail("the device status could not be read", worst);
}

void write_data(Session& s, json& out, uint32_t component, const std::string& data) {
    // The length word carries at most 65535 bytes a call: longer print data goes in
    // several writes of the one transaction.
    size_t at = 0;
    uint16_t detail = 0;
    const char* name = component == 1 ? "PrtWriteDevice(print unit)" : "PrtWriteDevice(REMS unit)";
    do {
        const size_t n = std::min<size_t>(data.size() - at, 65535);
        uint16_t length = static_cast<uint16_t>(n);
        const uint16_t code = s.call(
            name, PrtWriteDevice(s.handle(), component,
                                 reinterpret_cast<const uint8_t*>(data.data() + at), &length));
        detail = length;
        out["detail_word"] = detail;
        if (code != PRT_OK) {
            out["bytes_sent"] = at;
            s.explain(code, component);
            fail("the write did not complete", code);
        }
        at += n;
    } while (at < data.size());
    out["bytes_sent"] = at;
}

void cmd_print(Session& s, json& out, const std::string& data) {
    write_data(s, out, 1, data);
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
        fail(micr ? "the MICR read failed" : "the stripe read failed", code);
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
            fail("the code page was not selected", code);
        }
    }
    uint16_t cp[2] = {};
    const uint16_t code = s.call("PrtGetCP", PrtGetCP(s.handle(), cp), args.empty());
    if (code != PRT_OK) fail("reading the code page failed", code);
    out["code_page"] = {{"page", cp[0]}, {"mode", cp[1]}};
}

void cmd_reset(Session& s) {
    const uint16_t code = s.call("PrtResetDriver", PrtResetDriver(s.handle()));
    if (code != PRT_OK) fail("the driver reset was not done", code);
}

}  // namespace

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

void check_configured(uint32_t printer) {
    const std::string key = printer_key(printer);
    if (prt::plat::Registry::load().has_key(key)) return;
    const std::string file = registry_file();
    std::string hint;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        hint = file + " does not exist; PRT_CONFIG_DIR names the directory of the configuration";
    } else if (!S_ISREG(st.st_mode) || ::access(file.c_str(), R_OK) != 0) {
        hint = file + " cannot be read";
    } else {
        hint = "each printer needs its section in " + file + " (see prtctl(1), FILES)";
    }
    throw Failure{kExitOpen,
                  "printer " + std::to_string(printer) + " is not configured (no key " + key +
                      " in " + file + ")",
                  std::nullopt, hint};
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
    std::string data;
    if (c == "print") {
        data = read_input(o.args[0]);
        out["input"] = {{"name", o.args[0] == "-" ? "standard input" : o.args[0]},
                        {"bytes", data.size()}};
        if (data.empty())
            throw Failure{kExitLocal, "the input is empty: nothing to print", std::nullopt, {}};
    } else if (c == "stripe" && o.args[0] == "write") {
        data = o.hex ? from_hex(o.args[1]) : o.args[1];
        out["input"] = {{"bytes", data.size()}};
        if (data.empty()) throw UsageError("stripe write: DATA is empty");
    }

    Session s(o, out);
    s.open();
    if (c == "counters") return cmd_counters(s, out);
    s.begin();
    if (c == "info") return cmd_info(s, out);
    if (c == "status") return cmd_status(s, out);
    if (c == "print") return cmd_print(s, out, data);
    if (c == "stripe" && o.args[0] == "write") return write_data(s, out, 2, data);
    if (c == "stripe") return cmd_read(s, out, false, 0);
    if (c == "micr") return cmd_read(s, out, true, o.micr_option);
    if (c == "codepage") return cmd_codepage(s, out, o.args);
    if (c == "reset") return cmd_reset(s);
}

}  // namespace prt::ctl
