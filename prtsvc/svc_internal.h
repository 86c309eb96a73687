// What the parts of libprtsvc share among themselves (not exported).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "prtsvc.h"

namespace prt::svc {

// The kernel's lock table (/proc/locks); false when it cannot be read.
bool read_table(std::string* out);
// The pids that hold (or wait for) a flock on `dev`/`ino` in a table of that format.
std::vector<int32_t> flock_pids(const std::string& table, uint64_t dev, uint64_t ino, bool waiters);
// The holders of a flock on the file open at `fd`.
std::vector<prtsvc_holder> flock_holders(int fd);
prtsvc_holder process(int32_t pid);
bool stopped(const prtsvc_holder& h);
// "process 4711 (prtctl), which is stopped (state T)"
std::string holder_text(const prtsvc_holder& h);
// The open lock, as prtsvc_open_lock.
void open_lock(uint32_t wait_ms, prtsvc_lock_view* v);

}  // namespace prt::svc
