// The directory of one fuzz target's process for the files its runs write and read
// (settings, registry, data files, the driver's state): in /dev/shm where the machine has
// it, so that a file written at every run costs no disk. Removed at exit.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace prt::fuzz {

// Makes "<base>/prt-<name>.XXXXXX"; aborts when it cannot.
inline std::string make_scratch_dir(const std::string& name) {
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string dir = std::string(base) + "/prt-" + name + ".XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    static std::string made;
    made = dir;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    return dir;
}

}  // namespace prt::fuzz
