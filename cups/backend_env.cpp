#include "cups/backend_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "cups/caller.h"
#include "platform/names.h"
#include "platform/registry.h"
#include "platform/config_schema.h"

namespace prt::cups {

namespace {

using prt::plat::config::kPortsKey;
using prt::plat::config::kPrintersKey;

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + '"';
}

// One value line, for the types the driver reads: a number or a string. A value of
// another type is left out: the driver takes a value of a wrong type as missing anyway.
std::string value_line(const std::string& name, const plat::RegValue& v) {
    if (v.type == plat::RegType::Dword) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x", v.dword);
        return quoted(name) + "=dword:" + hex + "\r\n";
    }
    if (v.type == plat::RegType::String) return quoted(name) + "=" + quoted(v.text) + "\r\n";
    return {};
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    return static_cast<bool>(f);
}

}  // namespace

std::string printer_key(int n) {
    return plat::config::printer_key(static_cast<uint32_t>(n));
}

std::string job_registry(int n) {
    const plat::Registry reg = plat::Registry::load();
    const std::string key = printer_key(n);
    if (!reg.has_key(key)) return {};

    std::string out = "Windows Registry Editor Version 5.00\r\n\r\n";
    out += "[" + std::string(kPrintersKey) + "]\r\n";
    if (const auto cts = reg.value(kPrintersKey, "CTS_Line")) out += value_line("CTS_Line", *cts);
    out += "\r\n[" + printer_key(1) + "]\r\n";
    // Without a ComPort value printer n is on COMn; as printer 1 it has to say so.
    const auto port = reg.value(key, plat::config::kComPort);
    if (port) {
        out += value_line(plat::config::kComPort, *port);
    } else {
        plat::RegValue v;
        v.type = plat::RegType::Dword;
        v.dword = static_cast<uint32_t>(n);
        out += value_line(plat::config::kComPort, v);
    }
    for (const char* name :
         {plat::config::kBaudRate, plat::config::kStopBits, plat::config::kCodePage}) {
        if (const auto v = reg.value(key, name)) out += value_line(name, *v);
    }
    out += "\r\n[" + std::string(kPortsKey) + "]\r\n";
    for (int com = 1; com <= 256; ++com) {
        const std::string name = plat::config::port_value(static_cast<uint32_t>(com));
        if (const auto v = reg.value(kPortsKey, name)) out += value_line(name, *v);
    }
    return out;
}

std::string job_settings() {
    return "[Buffer]\r\nLength=256\r\nUseBuffer=1\r\n\r\n"
           "[Messages]\r\nShowMessages=1\r\nShowExceptionMessages=1\r\n";
}

std::string prepare_job_environment(int n, const std::string& parent, std::string* error) {
    const std::string site = plat::config_dir();
    const std::string registry = job_registry(n);
    if (registry.empty()) {
        *error = "printer " + std::to_string(n) + " is not configured in " + site + "/registry.reg";
        return {};
    }
    const std::string pattern = parent + "/prtlink-cups-XXXXXX";
    std::vector<char> templ(pattern.begin(), pattern.end());
    templ.push_back('\0');
    if (::mkdtemp(templ.data()) == nullptr) {
        *error = "cannot make a directory in " + parent + ": " + std::strerror(errno);
        return {};
    }
    const std::string dir = templ.data();
    // Gone with the backend, even one that is killed.
    remove_when_gone(dir);
    if (!write_file(dir + "/registry.reg", registry) ||
        !write_file(dir + "/KVR73x5.INI", job_settings())) {
        *error = "cannot write the job's configuration in " + dir;
        return dir;
    }
    ::setenv("PRT_CONFIG_DIR", dir.c_str(), 1);
    const std::string run = dir + "/run";
    ::mkdir(run.c_str(), 0700);
    ::setenv("PRT_RUNTIME_DIR", run.c_str(), 1);
    if (n != 1) {
        const std::string ns = plat::name_space();
        const std::string own = (ns.empty() ? "" : ns + "-") + "cups-printer" + std::to_string(n);
        ::setenv("PRT_NAMESPACE", own.c_str(), 1);
    }
    // The code-page and font files kept in the site's directory are found from there. A
    // directory that cannot be entered is no failure: the driver then takes the files of the
    // installation's data directory, and the job runs from /.
    if (::chdir(site.c_str()) != 0) {
        [[maybe_unused]] const int from_root = ::chdir("/");
    }
    return dir;
}

}  // namespace prt::cups
