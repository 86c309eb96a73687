// The driver environment of a document-library test program: libprtlink.so attaches to
// its machine-wide state when it is loaded, before main and before any static object of
// the program, under the names in the environment at that moment. So the program starts
// itself again with a namespace, runtime, state and configuration directory of its own, from
// a pre-initialisation function (which runs before any library's initialisation, so that
// nothing of the driver's default state directory is touched), and removes them at exit.
// Included by one test source of each program.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/preinit_env.h"

namespace {

namespace fs = std::filesystem;

// Plain C library calls only: nothing of the C library's environment is set up yet.
void own_environment_preinit(int, char** argv, char** envp) {
    if (prt::test::env_value(envp, "KVR_TEST_DIR=") != nullptr) return;
    static char dir[] = "/tmp/kvrtest.XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    static char vars[6][128];
    std::snprintf(vars[0], sizeof vars[0], "PRT_RUNTIME_DIR=%s/run", dir);
    std::snprintf(vars[1], sizeof vars[1], "PRT_CONFIG_DIR=%s/cfg", dir);
    std::snprintf(vars[2], sizeof vars[2], "PRT_STATE_DIR=%s/state", dir);
    std::snprintf(vars[3], sizeof vars[3], "PRT_NAMESPACE=k%d", static_cast<int>(::getpid()));
    std::snprintf(vars[4], sizeof vars[4], "KVR_TEST_DIR=%s", dir);
    ::mkdir(std::strchr(vars[0], '=') + 1, 0755);
    ::mkdir(std::strchr(vars[1], '=') + 1, 0755);
    char* add[] = {vars[0], vars[1], vars[2], vars[3], vars[4]};
    prt::test::exec_self_with(argv, envp, add, 5);
}

__attribute__((section(".preinit_array"), used)) void (*const g_own_environment_entry)(
    int, char**, char**) = own_environment_preinit;

[[maybe_unused]] const bool g_own_environment = std::getenv("KVR_TEST_DIR") != nullptr;

// Removes the directories, the driver's state directory among them.
struct EnvironmentCleanup {
    ~EnvironmentCleanup() {
        std::error_code ec;
        if (const char* d = std::getenv("KVR_TEST_DIR")) fs::remove_all(d, ec);
    }
} g_cleanup;

[[maybe_unused]] std::string config_dir() { return std::getenv("PRT_CONFIG_DIR"); }

[[maybe_unused]] void configure_printer(const std::string& url) {
    std::ofstream(config_dir() + "/registry.reg")
        << "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS]\r\n\"CTS_Line\"=dword:00000002\r\n\r\n"
           "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1]\r\n"
           "\"ComPort\"=dword:00000001\r\n\"BaudRate\"=dword:00002580\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]\r\n\"COM1\"=\""
        << url << "\"\r\n";
}

}  // namespace
