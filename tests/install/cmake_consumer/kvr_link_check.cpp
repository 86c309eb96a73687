// Links the document library and the application library through their imported targets
// and takes the address of an export of each, so a wrong library location or include
// directory in the CMake package fails the build.
#include <kvr8260.h>
#include <prtapi.h>

#include <cstdio>

int main() {
    void (*init)() = KVR8260Init;
    uint16_t (*close)(uint32_t) = PrtCloseDevice;
    std::printf("%d\n", init != nullptr && close != nullptr);
    return 0;
}
