// Loads libprtlink.so the way an application does (linked against it), makes one call and
// exits normally: the library's load and unload hooks attach and detach the shared block.
#include <cstdio>

#include "prtlink.h"

int main() {
    const unsigned code = PrtSetCTSLineX(9);  // refused, but proves the driver is attached
    std::printf("%u\n", code);
    return code == PRT_INVALID_PARAMETERS ? 0 : 1;
}
