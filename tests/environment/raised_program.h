// What the environment tests' raised programs run as: the caller's user and the group a
// setgid program raises, and a namespace no other test uses.
#pragma once

#include <sys/types.h>

#include "platform/sanitizer.h"

namespace envtest {

// A sanitizer build of a setgid program cannot run: LeakSanitizer cannot stop its threads
// (and it takes no options from its environment). The release build checks those cases.
constexpr bool kSanitizerBuild = PRT_ASAN_BUILD;

constexpr uid_t kCaller = 65534;
constexpr gid_t kRaisedGroup = 4712;  // the group the setgid program runs with
constexpr int kNoNamespace = 99;

}  // namespace envtest
