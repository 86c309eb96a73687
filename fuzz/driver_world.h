// The driver of one fuzz target's process, set up once: its own namespace and directories
// (in /dev/shm where there is one), a registry with printer 1 on the in-memory port, the
// instant clock, the trace section, and printer 1 opened with its settings as parameters.
// Used by the targets that run the link against a printer in the process
// (fuzz_driver_answer, fuzz_codepage).
#pragma once

#include <cstdint>
#include <string>

#include "fuzz/mem_port.h"
#include "platform/rfc2217_server.h"

namespace prt::fuzz {

struct DriverWorld {
    std::string dir;         // removed at exit
    std::string config_dir;  // PRT_CONFIG_DIR: the registry, and data files a target adds
    MemLine* line = nullptr;
    uint32_t handle = 0xFFFFFFFFu;
};

// Sets the world up with `device` behind the port, CTS on, and opens printer 1 (which
// exchanges no frames). Aborts with a message on failure.
DriverWorld& open_driver_world(const char* name, plat::rfc2217::Device& device);

[[noreturn]] void fail(const char* target, const std::string& what);

}  // namespace prt::fuzz
