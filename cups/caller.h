// How the CUPS backend starts: who may run it, the rights it keeps and the environment it
// builds for itself and the library.
//
// The scheduler runs a backend of mode 0700 as root. The backend takes from its environment
// only the few values the scheduler documents for backends that it needs, clears the rest,
// and gives up root for the user lp with the group dialout as its only extra group, before
// it reads the configuration or anything of the job. Run by anyone but root it does nothing.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace prt::cups {

// What the backend keeps of the environment it was started with.
struct Inherited {
    std::string device_uri;  // DEVICE_URI: the queue's printer, prtlink:/N
    std::string tmpdir;      // TMPDIR: the scheduler's directory for temporary files
    // The values of the extra names asked for (`keep` of take_environment), in that order;
    // empty for a name that was not set.
    std::vector<std::string> kept;
};

// Copies DEVICE_URI, TMPDIR (only an absolute path) and the variables named in `keep`, then
// clears the whole environment.
Inherited take_environment(const std::vector<std::string>& keep = {});

// Why this process may not run a job or a discovery: empty when it was started by root
// (real and effective user 0) from a file without a set-user or set-group mode, else a
// sentence for the scheduler's log or the caller.
std::string refusal_of_caller();

// The user and the group the backend runs as.
inline constexpr const char* kBackendUser = "lp";
inline constexpr const char* kBackendGroup = "dialout";

// Gives up root for good: the supplementary groups become `group` alone, the real, effective
// and saved group that of `user`, then the three user ids `user`'s. Checks each step and
// that root cannot be had back. False, with `error` set, when any of it fails: the caller
// must then end without doing anything else.
bool drop_to_user(const char* user, const char* group, std::string* error);

// The environment of the process after the drop, for the library: a fixed PATH and nothing
// else. The caller adds the driver's variables it sets itself.
void set_base_environment();

// Removes the job's directory `dir` when this process ends, however it ends (killed
// included): a child process, outside the backend's process group, waits for the end of a
// pipe that only this process holds, and then removes the directory if it is still the one
// made for the job. Call before the library starts any thread. False when the child cannot
// be started (the directory is then removed only by a normal end).
bool remove_when_gone(const std::string& dir);

// Removes directory `dir` and what is in it without following symbolic links.
void remove_tree(const std::string& dir);

}  // namespace prt::cups
