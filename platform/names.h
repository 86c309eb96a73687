// Machine-wide names and directories: the namespace, the driver's state directory, one
// user's runtime directory, the configuration directory.
//
// The state directory is shared by every user who may print (the group that owns it); the
// runtime directory belongs to one user. Both are checked at every use: a directory that
// someone else could have planted or may write into is refused, never used, and the
// refusal is noted (state_objects.h, last_refusal) for traces and messages.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace prt::plat {

// PRT_NAMESPACE, empty by default.
std::string name_space();

// The file name of machine-wide name `n` in its directory: "n", or "<ns>.n" in a namespace.
std::string object_name(std::string_view n);

// The driver's state directory, as found by state_dir().
struct StateDir {
    std::string path;
    gid_t gid = 0;        // the directory's group: every object in it belongs to it
    bool shared = false;  // false when the runtime directory serves instead
};

// PRT_STATE_DIR, else /run/prtlink. It must be a directory (no symbolic link) owned by root
// or by the caller, not writable by others, and open to the caller. A missing one is made
// (mode 2770, in the group dialout where the caller may give it that group): /run/prtlink
// only by root, a directory named in PRT_STATE_DIR by anyone who can. A missing
// /run/prtlink that the caller may not make is refused with how to make it; only for a
// directory named in PRT_STATE_DIR that does not exist and cannot be made does the runtime
// directory serve instead, the state then private to the caller. False, with the refusal
// noted, when nothing can be used. With `make` false nothing is made: a missing directory
// is a failure (not noted).
bool state_dir(StateDir* out, bool make = true);

// "<state dir>/n" or "<state dir>/<ns>.n"; empty when the directory is refused.
std::string state_path(std::string_view n);

// PRT_RUNTIME_DIR, else $XDG_RUNTIME_DIR/prtlink, else /tmp/prtlink-<uid>; created 0700
// when missing. It must be a directory (no symbolic link) owned by the caller and writable
// by nobody else. Empty, with the refusal noted, when it is not; empty as well when it is
// missing and `make` is false.
std::string runtime_dir(bool make = true);

// The runtime file of machine-wide name `n`: "<runtime dir>/n" or "<runtime dir>/<ns>.n";
// empty when the runtime directory is refused.
std::string runtime_path(std::string_view n);

// PRT_CONFIG_DIR, else /etc/prtlink.
std::string config_dir();

}  // namespace prt::plat
