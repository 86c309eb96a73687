// The driver environment of a document-library test program: libprtlink.so attaches to
// its machine-wide state when it is loaded, before any test runs, under the names in the
// environment at that moment. So the program starts itself again at once with a namespace,
// runtime and configuration directory of its own, and removes them at exit. Included by one
// test source of each program.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const bool g_own_environment = [] {
    if (std::getenv("KVR_TEST_DIR") != nullptr) return true;
    char tmpl[] = "/tmp/kvrtest.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    fs::create_directories(dir + "/run");
    fs::create_directories(dir + "/cfg");
    ::setenv("KVR_TEST_DIR", dir.c_str(), 1);
    // Appended to a string of its own: g++ 12 at -O3 warns falsely (-Wrestrict) on "k" + string.
    std::string ns(1, 'k');
    ns += std::to_string(::getpid());
    ::setenv("PRT_NAMESPACE", ns.c_str(), 1);
    ::setenv("PRT_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    ::setenv("PRT_CONFIG_DIR", (dir + "/cfg").c_str(), 1);
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    std::abort();
}();

// Removes the directories and the driver's shared objects of this process's namespace.
struct EnvironmentCleanup {
    ~EnvironmentCleanup() {
        std::error_code ec;
        if (const char* d = std::getenv("KVR_TEST_DIR")) fs::remove_all(d, ec);
        const std::string prefix = std::string(std::getenv("PRT_NAMESPACE")) + ".";
        for (const auto& e : fs::directory_iterator("/dev/shm", ec)) {
            if (e.path().filename().string().rfind(prefix, 0) == 0) fs::remove(e.path(), ec);
        }
    }
} g_cleanup;

std::string config_dir() { return std::getenv("PRT_CONFIG_DIR"); }

void configure_printer(const std::string& url) {
    std::ofstream(config_dir() + "/registry.reg")
        << "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS]\r\n\"CTS_Line\"=dword:00000002\r\n\r\n"
           "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1]\r\n"
           "\"ComPort\"=dword:00000001\r\n\"BaudRate\"=dword:00002580\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]\r\n\"COM1\"=\""
        << url << "\"\r\n";
}

}  // namespace
