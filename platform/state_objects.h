// The objects of the driver's state directory (the shared state, the lock files, the port
// locks, the trace sections) and what is refused.
//
// Every object is a regular file created 0660 in the directory's group, whatever the
// umask, so that every user allowed to print meets the same objects. An object is used
// only when it is a regular file (no symbolic link, no other kind), has one name, belongs
// to the directory's group or to the caller, and is not writable by others. Anything else
// is refused: the call fails and the refusal is noted here, in words that name the object
// and what is wrong with it, for the driver's trace and for the tools' messages.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/names.h"

namespace prt::plat {

// What is wrong with a refused directory or object. The values go into trace records.
enum class Fault : uint8_t {
    kNone = 0,
    kSymlink = 1,           // a symbolic link
    kWrongKind = 2,         // not a directory, or not a regular file
    kForeignOwner = 3,      // belongs to another user (and, for an object, another group)
    kWritableByOthers = 4,  // others may write it
    kHardLinked = 5,        // the file has other names as well
    kNoAccess = 6,          // the caller may not open it
    kHeld = 7,              // its lock is held for too long
    kOtherLayout = 8,       // the shared state of another build of the driver
    kSystem = 9,            // a system call failed
    kMissing = 10,          // the machine's state directory does not exist
};

struct Refusal {
    Fault fault = Fault::kNone;
    std::string object;  // the path
    std::string reason;  // "is a symbolic link"
    // "<object> <reason>", e.g. "/run/prtlink/WPLOG1 is writable by others (mode 0666)";
    // empty when nothing was refused.
    std::string message() const;
};

// Notes a refusal; the last one noted in the process is kept (any thread).
void note_refusal(Fault fault, const std::string& object, const std::string& reason);
Refusal last_refusal();
// How many refusals this process has noted: compared before and after a call, it tells
// whether the call refused anything.
uint32_t refusal_count();

// While one lives, refusals of the thread that made it are not noted: for a look at an
// object that is replaced when it is refused, so that nothing was refused after all.
class QuietRefusals {
public:
    QuietRefusals();
    ~QuietRefusals();
    QuietRefusals(const QuietRefusals&) = delete;
    QuietRefusals& operator=(const QuietRefusals&) = delete;
};

enum class Create {
    kNo,         // only an existing object
    kIfMissing,  // the existing object, else a new one
    kAfresh,     // a new object: whatever has the name is removed first (not a directory)
};

// Opens object `n` (named as object_name(n)) of the state directory for reading and
// writing, close-on-exec, above the standard streams. An object of the caller's own (or any,
// for root) that has drifted from 0660 in the directory's group is put right. Returns the
// descriptor, or -1 with errno set and, where the object or the directory was refused,
// the refusal noted. `created` tells whether this call made it.
int open_state_object(std::string_view n, Create how, bool* created = nullptr);

// The check that open_state_object makes, on a descriptor opened as `path` in `dir`.
bool check_state_object(int fd, const std::string& path, const StateDir& dir);

// Without making or changing anything: what is wrong with the state directory or with the
// objects of the driver's shared state in this namespace, and with the object `also` (a
// port's lock, port_lock_object) where given; empty when nothing is. For a tool whose
// driver call failed inside a library that noted the refusal in its own copy.
std::string diagnose_state(const std::string& also = {});

// Words for messages: "user nobody (65534)", "group dialout (20)", "2770".
std::string user_text(uid_t uid);
std::string group_text(gid_t gid);
std::string mode_text(mode_t mode);
// The id of group `name`; false when there is no such group.
bool group_id(const char* name, gid_t* gid);

// Takes flock `op` (LOCK_SH or LOCK_EX) on `fd`, waiting at most `ms` milliseconds
// (unscaled; kInfinite: no limit). False when the time ran out (errno EWOULDBLOCK) or the
// lock failed.
bool flock_within(int fd, int op, uint32_t ms);

}  // namespace prt::plat
