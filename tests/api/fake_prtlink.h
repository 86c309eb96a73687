// What the stand-in driver (fake_prtlink.cpp) recorded of the last call it got.
#pragma once

#include <cstdint>

struct FakeCall {
    char name[32];  // the driver operation, e.g. "PrtWriteDeviceX"
    int argc;
    uint64_t args[7];  // 32-bit arguments as passed; pointers as addresses
    int nice_during;   // the calling thread's nice value inside the call
};

extern "C" {
using FakeLastCallFn = const FakeCall* (*)();
using FakeSetResultFn = void (*)(uint16_t);
}
