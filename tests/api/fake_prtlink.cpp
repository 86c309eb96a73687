// A stand-in for libprtlink.so (same SONAME) for the forwarding tests: each of the fifteen
// operations records its name, its arguments and the calling thread's nice value during
// the call, and returns the code the test chose.
#include "tests/api/fake_prtlink.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "prtlink.h"

namespace {

// The record of the most recent call only; each operation overwrites it, so a test must read it
// through fake_last_call before making the next call.
FakeCall g_last;
// The code every operation returns until fake_set_result changes it; 0 until a test sets one.
uint16_t g_result = 0;

// Stores the address the caller passed, not what it points at, so a test can check that a pointer
// argument arrived unchanged; a null pointer records as 0.
uint64_t word(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// The whole record is zeroed first, so argument slots at and beyond argc, and name bytes past the
// copied name, never keep values from an earlier call. Copying at most sizeof name - 1 bytes
// leaves the last byte zero from the memset, so the name stays terminated even when cut short.
// argc must not exceed 7, the size of args.
uint16_t record(const char* name, int argc, const uint64_t* args) {
    std::memset(&g_last, 0, sizeof g_last);
    std::strncpy(g_last.name, name, sizeof g_last.name - 1);
    g_last.argc = argc;
    for (int i = 0; i < argc; ++i) g_last.args[i] = args[i];
    // Read here, inside the call, so the record shows whatever nice value the forwarding library
    // set around it. The thread id, not the process id, makes this the calling thread's value.
    g_last.nice_during = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    return g_result;
}

}  // namespace

extern "C" {

// Always the same static record; its contents change with the next operation called.
PRTLINK_API const FakeCall* fake_last_call() {
    return &g_last;
}
// Applies to every following operation, not only the next one.
PRTLINK_API void fake_set_result(uint16_t code) {
    g_result = code;
}

// The time-out goes through uint32_t before widening, so -1 records as 0xFFFFFFFF rather than as a
// sign-extended 64-bit value; this matches the test's u32(-1).
PRTLINK_API uint16_t PrtOpenDeviceX(uint32_t* handle, uint32_t printer_id, int32_t time_out_ms) {
    const uint64_t a[] = {word(handle), printer_id, static_cast<uint32_t>(time_out_ms)};
    return record(__func__, 3, a);
}
PRTLINK_API uint16_t PrtOpenDeviceParmsX(uint32_t* handle, uint32_t printer_id, int32_t time_out_ms,
                                         uint32_t com_port, uint32_t baud_rate, uint32_t stop_bits,
                                         uint32_t code_page) {
    // Seven arguments, filling every slot of args.
    const uint64_t a[] = {word(handle), printer_id, static_cast<uint32_t>(time_out_ms),
                          com_port,     baud_rate,  stop_bits,
                          code_page};
    return record(__func__, 7, a);
}
PRTLINK_API uint16_t PrtCloseDeviceX(uint32_t handle) {
    const uint64_t a[] = {handle};
    return record(__func__, 1, a);
}
PRTLINK_API uint16_t PrtSetCTSLineX(uint32_t mode) {
    const uint64_t a[] = {mode};
    return record(__func__, 1, a);
}
PRTLINK_API uint16_t PrtBeginTransX(uint32_t handle, uint32_t mode) {
    const uint64_t a[] = {handle, mode};
    return record(__func__, 2, a);
}
PRTLINK_API uint16_t PrtEndTransX(uint32_t handle) {
    const uint64_t a[] = {handle};
    return record(__func__, 1, a);
}
PRTLINK_API uint16_t PrtResetDriverX(uint32_t handle) {
    const uint64_t a[] = {handle};
    return record(__func__, 1, a);
}
PRTLINK_API uint16_t PrtDeviceStatusX(uint32_t handle, uint32_t component, uint32_t time_out_ms,
                                      uint16_t* rec, uint16_t* length) {
    // Here the time-out is unsigned and is widened as it stands.
    const uint64_t a[] = {handle, component, time_out_ms, word(rec), word(length)};
    return record(__func__, 5, a);
}
PRTLINK_API uint16_t PrtWriteDeviceX(uint32_t handle, uint32_t component, const uint8_t* data,
                                     uint16_t* length) {
    const uint64_t a[] = {handle, component, word(data), word(length)};
    return record(__func__, 4, a);
}
PRTLINK_API uint16_t PrtReadDeviceX(uint32_t handle, uint32_t component, uint8_t* buffer,
                                    uint16_t* length) {
    const uint64_t a[] = {handle, component, word(buffer), word(length)};
    return record(__func__, 4, a);
}
PRTLINK_API uint16_t PrtReqMicrDeviceX(uint32_t handle, uint32_t option, uint8_t* buffer,
                                       uint16_t* length) {
    const uint64_t a[] = {handle, option, word(buffer), word(length)};
    return record(__func__, 4, a);
}
PRTLINK_API uint16_t PrtGetEnvVarsX(uint32_t handle, uint32_t component, uint16_t* output,
                                    uint32_t variable) {
    const uint64_t a[] = {handle, component, word(output), variable};
    return record(__func__, 4, a);
}
PRTLINK_API uint16_t PrtSetEnvVarsX(uint32_t handle, const uint16_t* value, uint32_t variable) {
    const uint64_t a[] = {handle, word(value), variable};
    return record(__func__, 3, a);
}
PRTLINK_API uint16_t PrtGetCPX(uint32_t handle, uint16_t* code_page_and_state) {
    const uint64_t a[] = {handle, word(code_page_and_state)};
    return record(__func__, 2, a);
}
PRTLINK_API uint16_t PrtSetCPX(uint32_t handle, uint32_t code_page, uint32_t cp_mode) {
    const uint64_t a[] = {handle, code_page, cp_mode};
    return record(__func__, 3, a);
}

}  // extern "C"
