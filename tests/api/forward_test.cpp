// libprtapi.so loaded against a stand-in driver with the same SONAME: each of the fifteen
// exports reaches the driver operation of its name with the suffix X, with every argument
// as given (the upper halves of 16-bit arguments included) and its result unchanged; write,
// read and MICR read, and only they, run at nice -20 where the thread may, and every call
// leaves the thread's nice value as it found it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>

// The driver's header first, then the library's: both define the codes.
#include "prtapi.h"
#include "prtlink.h"
#include "tests/api/fake_prtlink.h"
#include "tests/api/nice.h"

// Defined in header_check.c, which is compiled as C; the extern "C" declarations let these calls
// link to those C names.
extern "C" unsigned prtapi_c_code(void);
extern "C" unsigned prtapi_c_invalid_handle(void);
extern "C" unsigned prtapi_c_result_size(void);

namespace {

using prt::test::my_nice;

// Turns a recorded 64-bit slot back into a typed pointer; it is the inverse of addr.
template <typename T>
T* ptr(uint64_t v) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(v));
}
// Keeps the low 32 bits. For example, u32(-1) gives 0xFFFFFFFF, and the invokers cast that to
// int32_t to get -1 back.
uint32_t u32(uint64_t v) {
    return static_cast<uint32_t>(v);
}
template <typename T>
uint64_t addr(T* p) {
    return reinterpret_cast<uintptr_t>(p);
}

using Invoke = uint16_t (*)(void* fn, const uint64_t* a);

// One export under test. api is the name looked up in the library, and driver is the name the fake
// must record. raised marks the calls expected to run at nice -20. args are both what is passed
// and what must arrive, and invoke casts the symbol to the export's declared type and unpacks args
// into it.
struct Case {
    const char* api;
    const char* driver;
    bool raised;
    int argc;
    uint64_t args[7];
    Invoke invoke;
};

class ForwardTest : public ::testing::Test {
  protected:
    // RTLD_GLOBAL makes the fake's symbols available for resolving libraries loaded afterwards.
    // RTLD_NOW makes any unresolved symbol fail here, at load, rather than at the first call. A
    // failed ASSERT returns only from this function, leaving the later pointers null.
    static void SetUpTestSuite() {
        // The stand-in goes first: the loader then binds libprtapi's libprtlink.so.1 to it.
        fake_ = dlopen(FAKE_PRTLINK_PATH, RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE(fake_, nullptr) << dlerror();
        api_ = dlopen(PRTAPI_PATH, RTLD_NOW);
        ASSERT_NE(api_, nullptr) << dlerror();
        // Both hooks are looked up in the fake's handle; the library under test does not export
        // them.
        last_ = reinterpret_cast<FakeLastCallFn>(dlsym(fake_, "fake_last_call"));
        set_result_ = reinterpret_cast<FakeSetResultFn>(dlsym(fake_, "fake_set_result"));
        ASSERT_NE(last_, nullptr);
        ASSERT_NE(set_result_, nullptr);
    }

    // The fifteen exports with arguments of their own, pointers to this test's storage.
    std::vector<Case> cases() {
        // Most 32-bit arguments have nonzero upper 16 bits, for example 0x00010001, so forwarding
        // that dropped them would change the recorded value. Handles 0x11 to 0x1B tell the cases
        // apart. Pointer arguments address this fixture's members, and the fake only records them.
        return {
            {"PrtOpenDevice",
             "PrtOpenDeviceX",
             false,
             3,
             {addr(&handle_), 0x00010001u, u32(-1)},
             [](void* f, const uint64_t* a) {
                 // decltype of the export gives the function-pointer type declared in prtapi.h, so
                 // the call uses the exported signature. u32 and then int32_t turn the stored
                 // 0xFFFFFFFF back into -1.
                 return reinterpret_cast<decltype(&PrtOpenDevice)>(f)(
                     ptr<uint32_t>(a[0]), u32(a[1]), static_cast<int32_t>(u32(a[2])));
             }},
            {"PrtOpenDeviceParms",
             "PrtOpenDeviceParmsX",
             false,
             7,
             {addr(&handle_), 0x00020002u, 1500, 0x00030003u, 0x00012580u, 0x00040002u, 0x01B5u},
             [](void* f, const uint64_t* a) {
                 return reinterpret_cast<decltype(&PrtOpenDeviceParms)>(f)(
                     ptr<uint32_t>(a[0]), u32(a[1]), static_cast<int32_t>(u32(a[2])), u32(a[3]),
                     u32(a[4]), u32(a[5]), u32(a[6]));
             }},
            {"PrtCloseDevice",
             "PrtCloseDeviceX",
             false,
             1,
             {0x80000007u},
             [](void* f, const uint64_t* a) {
                 return reinterpret_cast<decltype(&PrtCloseDevice)>(f)(u32(a[0]));
             }},
            {"PrtSetCTSLine",
             "PrtSetCTSLineX",
             false,
             1,
             {0x00050002u},
             [](void* f, const uint64_t* a) {
                 return reinterpret_cast<decltype(&PrtSetCTSLine)>(f)(u32(a[0]));
             }},
            {"PrtBeginTrans",
             "PrtBeginTransX",
             false,
             2,
             {0x11u, 0x00060001u},
             [](void* f, const uint64_t* a) {
                 return reinterpret_cast<decltype(&PrtBeginTrans)>(f)(u32(a[0]), u32(a[1]));
             }},
            {"PrtEndTrans",
             "PrtEndTransX",
             false,
             1,
             {0x12u},
             [](void* f, const uint64_t* a) {
                 return reinterpret_cast<decltype(&PrtEndTrans)>(f)(u32(a[0]));
             }},
            {"PrtResetDriver",
             "PrtResetDriverX",
             false,
             1,
             {0x13u},
             [](void* f, const uint64_t* a) {
                 return reinterpret_cast<decltype(&PrtResetDriver)>(f)(u32(a[0]));
             }},
            {"PrtDeviceStatus",
             "PrtDeviceStatusX",
             false,
             5,
             {0x14u, 0x00070002u, 0xFFFFFFFFu, addr(words_), addr(&length_)},
             [](void* f, const uint64_t* a) {
                 return reinterpret_cast<decltype(&PrtDeviceStatus)>(f)(
                     u32(a[0]), u32(a[1]), u32(a[2]), ptr<uint16_t>(a[3]), ptr<uint16_t>(a[4]));
             }},
            {"PrtWriteDevice",
             "PrtWriteDeviceX",
             true,
             4,
             {0x15u, 0x00080009u, addr(bytes_), addr(&length_)},
             [](void* f, const uint64_t* a) {
                 return reinterpret_cast<decltype(&PrtWriteDevice)>(f)(
                     u32(a[0]), u32(a[1]), ptr<const uint8_t>(a[2]), ptr<uint16_t>(a[3]));
             }},
            {"PrtReadDevice",
             "PrtReadDeviceX",
             true,
             4,
             {0x16u, 0x00090002u, addr(bytes_), addr(&length_)},
             [](void* f, const uint64_t* a) {
                 return reinterpret_cast<decltype(&PrtReadDevice)>(f)(
                     u32(a[0]), u32(a[1]), ptr<uint8_t>(a[2]), ptr<uint16_t>(a[3]));
             }},
            {"PrtGetEnvVars",
             "PrtGetEnvVarsX",
             false,
             4,
             {0x17u, 0x000A0001u, addr(words_), 0x000B0030u},
             [](void* f, const uint64_t* a) {
                 return reinterpret_cast<decltype(&PrtGetEnvVars)>(f)(
                     u32(a[0]), u32(a[1]), ptr<uint16_t>(a[2]), u32(a[3]));
             }},
            {"PrtSetEnvVars",
             "PrtSetEnvVarsX",
             false,
             3,
             {0x18u, addr(words_), 0x000C0030u},
             [](void* f, const uint64_t* a) {
                 return reinterpret_cast<decltype(&PrtSetEnvVars)>(f)(
                     u32(a[0]), ptr<const uint16_t>(a[1]), u32(a[2]));
             }},
            {"PrtGetCP",
             "PrtGetCPX",
             false,
             2,
             {0x19u, addr(words_)},
             [](void* f, const uint64_t* a) {
                 return reinterpret_cast<decltype(&PrtGetCP)>(f)(u32(a[0]), ptr<uint16_t>(a[1]));
             }},
            {"PrtSetCP",
             "PrtSetCPX",
             false,
             3,
             {0x1Au, 0x000D0352u, 0x000E0002u},
             [](void* f, const uint64_t* a) {
                 return reinterpret_cast<decltype(&PrtSetCP)>(f)(u32(a[0]), u32(a[1]), u32(a[2]));
             }},
            {"PrtReqMicrDevice",
             "PrtReqMicrDeviceX",
             true,
             4,
             {0x1Bu, 0x000F0003u, addr(bytes_), addr(&length_)},
             [](void* f, const uint64_t* a) {
                 return reinterpret_cast<decltype(&PrtReqMicrDevice)>(f)(
                     u32(a[0]), u32(a[1]), ptr<uint8_t>(a[2]), ptr<uint16_t>(a[3]));
             }},
        };
    }

    // Each export once on a thread of its own that starts at nice 5, or at the tests' own
    // when they run niced beyond it (`drop`: without CAP_SYS_NICE), checking what reached
    // the driver, the result and the nice values.
    void run_all(bool drop) {
        // Without CAP_SYS_NICE a thread may only raise its nice value. Taking the larger of 5 and
        // the current value keeps set_my_nice a raise: a process already at 10 uses 10.
        const int base = std::max(5, my_nice());
        // Nice values and capabilities are per thread here, so changing them on a separate thread
        // leaves the test runner's own thread untouched. An ASSERT failing inside the lambda
        // returns from the lambda only.
        std::thread t([&] {
            // The capability is dropped before the nice value is set, which still works because
            // moving to base only raises it.
            if (drop) {
                ASSERT_TRUE(prt::test::drop_sys_nice());
            }
            ASSERT_TRUE(prt::test::set_my_nice(base));
            // Probed at base and undone by the helper. With the capability dropped and RLIMIT_NICE
            // at 0 this is false, so no call should reach -20.
            const bool may = prt::test::may_go_to_minus_20();
            SCOPED_TRACE(may ? "the thread may go to -20"
                             : "the thread may not lower its nice value");
            // Pre-incremented, so the first case expects 0x5A02 and each case expects a different
            // code; a result left over from another call would not match.
            uint16_t code = 0x5A01;
            for (const Case& c : cases()) {
                SCOPED_TRACE(c.api);
                void* fn = dlsym(api_, c.api);
                ASSERT_NE(fn, nullptr) << dlerror();
                // Set before the call, because the fake returns whatever code is current when it
                // is called.
                set_result_(++code);
                EXPECT_EQ(c.invoke(fn, c.args), code);
                // Points at the fake's static record, which now holds this export's call.
                const FakeCall& got = *last_();
                EXPECT_STREQ(got.name, c.driver);
                // ASSERT rather than EXPECT, since the loop below indexes by argc.
                ASSERT_EQ(got.argc, c.argc);
                for (int i = 0; i < c.argc; ++i)
                    EXPECT_EQ(got.args[i], c.args[i]) << "argument " << i;
                // The nice value may be -20 only for write, read and MICR read, and only when the
                // thread may lower it. Otherwise the driver must see base, so the other exports
                // must not touch the nice value.
                EXPECT_EQ(got.nice_during, c.raised && may ? -20 : base);
                // Checked after every call, raised or not, on the same thread.
                EXPECT_EQ(my_nice(), base);
            }
        });
        // The lambda holds references to locals and to this fixture, so it must finish before
        // run_all returns.
        t.join();
    }

    // Set once per suite and shared by both tests. The hooks point into the fake's handle.
    static void* fake_;
    static void* api_;
    static FakeLastCallFn last_;
    static FakeSetResultFn set_result_;
    // Storage whose addresses go into the cases' pointer arguments. The fake only records the
    // addresses and does not write through them.
    uint32_t handle_ = 0;
    uint16_t words_[4] = {};
    uint16_t length_ = 0;
    uint8_t bytes_[16] = {};
};

void* ForwardTest::fake_ = nullptr;
void* ForwardTest::api_ = nullptr;
FakeLastCallFn ForwardTest::last_ = nullptr;
FakeSetResultFn ForwardTest::set_result_ = nullptr;

TEST_F(ForwardTest, EachExportReachesItsDriverOperationUnchanged) {
    // Whether -20 is reached depends on the rights the test process already has. Either way, the
    // expectations adapt through may.
    run_all(false);
}

TEST_F(ForwardTest, WithoutTheRightToLowerTheNiceValueCallsStillForwardAndRestore) {
    // With the capability dropped, the raised calls must still forward and must leave the nice
    // value at base.
    run_all(true);
}

// The header works from C, after or before the driver's header, with the same codes.
TEST(ApiHeader, UsableFromCBesideTheDriverHeader) {
    // The value compiled as C must equal both the macro as seen from C++ and a fixed literal.
    EXPECT_EQ(prtapi_c_code(), PRT_REMS_ATTR_FAILED);
    EXPECT_EQ(prtapi_c_code(), 1300u);
    // The C function returns 1 only when PRT_INVALID_HANDLE_VALUE equals 0xFFFFFFFF, as seen from
    // C.
    EXPECT_EQ(prtapi_c_invalid_handle(), 1u);
    // In C, sizeof on the call does not evaluate it and gives the size of PrtReadDevice's declared
    // return type, which must be two bytes.
    EXPECT_EQ(prtapi_c_result_size(), sizeof(uint16_t));
}

}  // namespace
