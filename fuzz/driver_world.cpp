#include "fuzz/driver_world.h"

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fuzz/scratch_dir.h"
#include "platform/clock.h"
#include "platform/names.h"
#include "platform/port.h"
#include "platform/shared_block.h"
#include "prtlink.h"
#include "prtlink/state/shared.h"

namespace prt::fuzz {

namespace {

DriverWorld* g_world = nullptr;

void clean_up() {
    if (g_world == nullptr) return;
    if (g_world->handle != plat::kInvalidHandle) PrtCloseDeviceX(g_world->handle);
    prtlink::Process_Detach();
}

}  // namespace

void fail(const char* target, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", target, what.c_str());
    std::abort();
}

DriverWorld& open_driver_world(const char* name, plat::rfc2217::Device& device) {
    g_world = new DriverWorld;
    // The driver's trace section and lock files are written and locked many times a run.
    const std::string dir = make_scratch_dir(name);
    g_world->dir = dir;
    g_world->config_dir = dir + "/cfg";
    std::filesystem::create_directories(dir + "/run");
    std::filesystem::create_directories(g_world->config_dir);
    ::setenv("PRT_NAMESPACE", (std::string(name) + std::to_string(::getpid())).c_str(), 1);
    ::setenv("PRT_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    ::setenv("PRT_STATE_DIR", (dir + "/state").c_str(), 1);
    ::setenv("PRT_CONFIG_DIR", g_world->config_dir.c_str(), 1);
    // Data files (code pages, fonts) are looked for along PATH after the configuration
    // directory, where this world keeps its own: an empty PATH, since reading the system's
    // program directories (or the configuration directory once more) at every power-on
    // restore would cost more than the rest of a run.
    ::setenv("PATH", "", 1);
    // Polls, breaks and time-outs take no time; their order stays.
    plat::set_instant_time(true);
    g_world->line = &MemLine::install(device);
    g_world->line->set_modem(true, false);  // a printer switched on

    std::ofstream(g_world->config_dir + "/registry.reg")
        << "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS]\r\n\"CTS_Line\"=dword:00000002\r\n\r\n"
           "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1]\r\n"
           "\"ComPort\"=dword:00000001\r\n\"BaudRate\"=dword:00002580\r\n"
           "\"StopBits\"=dword:00000002\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]\r\n\"COM1\"=\"mem://printer\"\r\n";
    // The driver traces into the section when it exists at the open.
    plat::section_close(plat::section_create("WPLOG1", 65536));
    if (!prtlink::Process_Attach()) fail(name, "Process_Attach");
    std::atexit(clean_up);
    // Printer 1's settings as the registry has them, given to the open (and the CTS line
    // mode before it): the driver then takes them, and the code page 0, from its shared
    // block for the rest of the process instead of reading and parsing the registry file
    // at every transaction start.
    if (PrtSetCTSLineX(2) != 0) fail(name, "PrtSetCTSLineX");
    const uint16_t r = PrtOpenDeviceParmsX(&g_world->handle, 1, 0, 1, 9600, 2, 0);
    if (r != 0) fail(name, "PrtOpenDeviceParmsX gave " + std::to_string(r));
    return *g_world;
}

}  // namespace prt::fuzz
