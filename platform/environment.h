// The libraries' one way into the process environment.
//
// The libraries may be loaded by a program that runs with more rights than its caller
// (setuid, setgid, or with file capabilities). Such a program's environment is the
// caller's, and must not choose the state directory, the configuration, the data files or
// a program to run. Every variable is therefore read through secure_getenv: in a process
// that the kernel started in secure mode (AT_SECURE) every variable reads as unset and the
// defaults apply.
#pragma once

namespace prt::plat {

// The variable's value, or null when it is unset or the process runs in secure mode.
const char* env_value(const char* name);

// True when the process was started in secure mode: its environment came from a caller
// with fewer rights, and nothing of it is to be trusted (programs started from here
// included).
bool secure_process();

}  // namespace prt::plat
