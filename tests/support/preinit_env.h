// Test programs that load libprtlink.so: the library attaches to the driver's state when it
// is loaded, before main and before any static object of the program, under the names in
// the environment at that moment. A pre-initialisation function of the program runs before
// any library's initialisation; these helpers let one start the program again with the
// names it needs. Only plain C library calls that need no initialised C library (getenv and
// setenv do not work yet: the environment is the `envp` argument).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace prt::test {

// The value of `name` (given with its '=') in `envp`, or null.
inline const char* env_value(char** envp, const char* name_eq) {
    const size_t n = std::strlen(name_eq);
    for (char** e = envp; *e != nullptr; ++e) {
        if (std::strncmp(*e, name_eq, n) == 0) return *e + n;
    }
    return nullptr;
}

// Starts the program again with `envp` and the entries "NAME=value" of `add` (which take the
// place of those of the same names). Does not return.
[[noreturn]] inline void exec_self_with(char** argv, char** envp, char* const* add, size_t n_add) {
    static char* env[8192];
    size_t n = 0;
    for (char** e = envp; *e != nullptr && n + n_add + 1 < sizeof env / sizeof env[0]; ++e) {
        bool replaced = false;
        for (size_t i = 0; i < n_add; ++i) {
            const size_t len = std::strchr(add[i], '=') - add[i] + 1;
            replaced = replaced || std::strncmp(*e, add[i], len) == 0;
        }
        if (!replaced) env[n++] = *e;
    }
    for (size_t i = 0; i < n_add; ++i) env[n++] = add[i];
    env[n] = nullptr;
    ::execve("/proc/self/exe", argv, env);
    std::abort();
}

}  // namespace prt::test
