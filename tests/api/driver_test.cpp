// libprtapi.so over the real driver and the emulated printer: the fifteen exports and no
// other symbol, results equal to the driver's own, and a write that runs at the raised
// priority while the printer takes its data and at the caller's priority afterwards.
//
// The library is loaded once the test's driver environment is set, as the driver attaches
// to its shared state when it is loaded. The driver in the library has its own clock, at
// real time.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "prtapi.h"
#include "prtlink.h"
#include "tests/api/nice.h"
#include "tests/support/driver_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char* const kExports[] = {
    "PrtOpenDevice", "PrtOpenDeviceParms", "PrtCloseDevice",  "PrtSetCTSLine",  "PrtBeginTrans",
    "PrtEndTrans",   "PrtResetDriver",     "PrtDeviceStatus", "PrtWriteDevice", "PrtReadDevice",
    "PrtGetEnvVars", "PrtSetEnvVars",      "PrtGetCP",        "PrtSetCP",       "PrtReqMicrDevice",
};

// The names of the functions and objects a shared library defines for others: its dynamic
// symbol table, read from the file.
std::set<std::string> defined_dynamic_symbols(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> out;
    if (f.size() < sizeof(Elf64_Ehdr)) return out;
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(f.data());
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(f.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_DYNSYM) continue;
        const char* names = f.data() + sh[sh[i].sh_link].sh_offset;
        const auto* sym = reinterpret_cast<const Elf64_Sym*>(f.data() + sh[i].sh_offset);
        for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k) {
            const int bind = ELF64_ST_BIND(sym[k].st_info);
            const int type = ELF64_ST_TYPE(sym[k].st_info);
            if (sym[k].st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            if (type != STT_FUNC && type != STT_OBJECT) continue;
            const std::string name = names + sym[k].st_name;
            if (name == "_init" || name == "_fini") continue;
            out.insert(name);
        }
    }
    return out;
}

template <typename F>
F sym(void* lib, const char* name) {
    return reinterpret_cast<F>(dlsym(lib, name));
}

// The two libraries' entries, as the loader bound them.
struct Entries {
    decltype(&PrtOpenDevice) open;
    decltype(&PrtOpenDeviceX) open_x;
    decltype(&PrtCloseDevice) close;
    decltype(&PrtCloseDeviceX) close_x;
    decltype(&PrtBeginTrans) begin;
    decltype(&PrtEndTrans) end;
    decltype(&PrtEndTransX) end_x;
    decltype(&PrtWriteDevice) write;
    decltype(&PrtReadDevice) read;
    decltype(&PrtReadDeviceX) read_x;
    decltype(&PrtReqMicrDevice) micr;
    decltype(&PrtReqMicrDeviceX) micr_x;
    decltype(&PrtDeviceStatus) status;
    decltype(&PrtDeviceStatusX) status_x;
    decltype(&PrtGetEnvVars) get_env;
    decltype(&PrtGetEnvVarsX) get_env_x;
    decltype(&PrtResetDriver) reset;
    decltype(&PrtResetDriverX) reset_x;
};

class ApiDriverTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        env_ = new prt::test::DriverEnv;
        api_ = dlopen(PRTAPI_PATH, RTLD_NOW);
        ASSERT_NE(api_, nullptr) << dlerror();
        driver_ = dlopen("libprtlink.so.1", RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(driver_, nullptr) << dlerror();
        Entries& e = entries_;
        e.open = sym<decltype(e.open)>(api_, "PrtOpenDevice");
        e.open_x = sym<decltype(e.open_x)>(driver_, "PrtOpenDeviceX");
        e.close = sym<decltype(e.close)>(api_, "PrtCloseDevice");
        e.close_x = sym<decltype(e.close_x)>(driver_, "PrtCloseDeviceX");
        e.begin = sym<decltype(e.begin)>(api_, "PrtBeginTrans");
        e.end = sym<decltype(e.end)>(api_, "PrtEndTrans");
        e.end_x = sym<decltype(e.end_x)>(driver_, "PrtEndTransX");
        e.write = sym<decltype(e.write)>(api_, "PrtWriteDevice");
        e.read = sym<decltype(e.read)>(api_, "PrtReadDevice");
        e.read_x = sym<decltype(e.read_x)>(driver_, "PrtReadDeviceX");
        e.micr = sym<decltype(e.micr)>(api_, "PrtReqMicrDevice");
        e.micr_x = sym<decltype(e.micr_x)>(driver_, "PrtReqMicrDeviceX");
        e.status = sym<decltype(e.status)>(api_, "PrtDeviceStatus");
        e.status_x = sym<decltype(e.status_x)>(driver_, "PrtDeviceStatusX");
        e.get_env = sym<decltype(e.get_env)>(api_, "PrtGetEnvVars");
        e.get_env_x = sym<decltype(e.get_env_x)>(driver_, "PrtGetEnvVarsX");
        e.reset = sym<decltype(e.reset)>(api_, "PrtResetDriver");
        e.reset_x = sym<decltype(e.reset_x)>(driver_, "PrtResetDriverX");
    }
    static void TearDownTestSuite() {
        if (driver_ != nullptr) dlclose(driver_);
        if (api_ != nullptr) dlclose(api_);
        delete env_;
    }
    void TearDown() override {
        if (h_ != PRT_INVALID_HANDLE_VALUE) entries_.close(h_);
        if (emu_) emu_->stop();
    }
    // The printer on a loopback port, printer 1 open through the library and in a
    // transaction.
    void start(prt::emu::Config cfg = {}) {
        emu_ = std::make_unique<prt::emu::Emulator>(cfg);
        ASSERT_TRUE(emu_->start("127.0.0.1", 0)) << emu_->error();
        env_->configure_printer(1, emu_->url(), 2);
        ASSERT_EQ(entries_.open(&h_, 1, 0), 0);
        ASSERT_EQ(entries_.begin(h_, 0), PRT_POR_WITHOUT_STATUS);
    }

    static prt::test::DriverEnv* env_;
    static void* api_;
    static void* driver_;
    static Entries entries_;
    std::unique_ptr<prt::emu::Emulator> emu_;
    uint32_t h_ = PRT_INVALID_HANDLE_VALUE;
};

prt::test::DriverEnv* ApiDriverTest::env_ = nullptr;
void* ApiDriverTest::api_ = nullptr;
void* ApiDriverTest::driver_ = nullptr;
Entries ApiDriverTest::entries_{};

TEST_F(ApiDriverTest, ExportsTheFifteenOperationsAndNothingElse) {
    for (const char* name : kExports) EXPECT_NE(dlsym(api_, name), nullptr) << name;
    const std::set<std::string> expected(std::begin(kExports), std::end(kExports));
    EXPECT_EQ(defined_dynamic_symbols(PRTAPI_PATH), expected);
    // Bound to the driver's operations, not to copies of its code.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(entries_.read_x), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("libprtlink.so"), std::string::npos);
}

// The same requests through the library and straight to the driver give the same codes and
// the same data.
TEST_F(ApiDriverTest, ResultsAreTheDriversResults) {
    const Entries& e = entries_;
    uint32_t h = 0;
    EXPECT_EQ(e.open(&h, 5, 0), e.open_x(&h, 5, 0));
    EXPECT_EQ(e.open(&h, 5, 0), PRT_INVALID_PRINTER_ID);
    ASSERT_NO_FATAL_FAILURE(start());
    uint32_t h2 = 0;
    EXPECT_EQ(e.open(&h2, 1, 0), PRT_ALREADY_OPEN);
    EXPECT_EQ(e.open_x(&h2, 1, 0), PRT_ALREADY_OPEN);

    const Bytes text{'P', 'A', 'Y', ' ', '1', '0', '0', '\n'};
    uint16_t len = static_cast<uint16_t>(text.size());
    EXPECT_EQ(e.write(h_, 1, text.data(), &len), 0);
    EXPECT_EQ(emu_->print_log(), text);

    const Bytes stripe{'9', '8', '7', '6', '5', '4', '3', '2', '1', '0'};
    emu_->set_stripe(stripe);
    for (uint16_t size : {uint16_t{32}, uint16_t{4}, uint16_t{0}}) {
        SCOPED_TRACE(size);
        Bytes a(32, 0), b(32, 0);
        uint16_t la = size, lb = size;
        const uint16_t ra = e.read(h_, 2, a.data(), &la);
        const uint16_t rb = e.read_x(h_, 2, b.data(), &lb);
        EXPECT_EQ(ra, rb);
        EXPECT_EQ(la, lb);
        EXPECT_EQ(a, b);
        EXPECT_EQ(la, std::min<size_t>(size, stripe.size()));
    }
    for (uint32_t option : {1u, 4u}) {
        SCOPED_TRACE(option);
        emu_->add_micr_line("<0012>");
        emu_->add_micr_line("<0012>");
        Bytes a(16, 0), b(16, 0);
        uint16_t la = 16, lb = 16;
        const uint16_t ra = e.micr(h_, option, a.data(), &la);
        EXPECT_EQ(ra, e.micr_x(h_, option, b.data(), &lb));
        EXPECT_EQ(la, lb);
        EXPECT_EQ(a, b);
        EXPECT_EQ(ra, option <= 3 ? 0 : PRT_INVALID_PARAMETERS);
    }
    uint16_t model = 0, model_x = 1;
    EXPECT_EQ(e.get_env(h_, 1, &model, 3), e.get_env_x(h_, 1, &model_x, 3));
    EXPECT_EQ(model, model_x);
    EXPECT_EQ(model, 0x1C);
    uint16_t rec[3] = {};
    uint16_t l5 = 5;
    EXPECT_EQ(e.status(h_, 1, 0, rec, &l5), PRT_BUFFER_TOO_SMALL);
    EXPECT_EQ(e.status_x(h_, 1, 0, rec, &l5), PRT_BUFFER_TOO_SMALL);
    EXPECT_EQ(e.reset(h_), PRT_ACCESS_DENIED);
    EXPECT_EQ(e.reset_x(h_), PRT_ACCESS_DENIED);

    EXPECT_EQ(e.end(h_), 0);
    EXPECT_EQ(e.end(h_), e.end_x(h_));
    EXPECT_EQ(e.close(h_), 0);
    EXPECT_EQ(e.close(h_), e.close_x(h_));
    EXPECT_EQ(e.close(h_), PRT_INVALID_HANDLE);
    h_ = PRT_INVALID_HANDLE_VALUE;
}

// The printer takes the write's data while the driver is inside the call: the writing
// thread's nice value seen then is -20 where the thread may lower it, else unchanged; after
// the call it is what it was, and the write succeeds either way.
TEST_F(ApiDriverTest, WriteRunsAtRaisedPriorityAndRestoresIt) {
    std::atomic<pid_t> writer{0};
    std::atomic<int> seen{1000};
    prt::emu::Config cfg;
    cfg.on_print = [&](std::span<const uint8_t>) {
        if (writer.load() != 0) seen = prt::test::nice_of(writer.load());
    };
    ASSERT_NO_FATAL_FAILURE(start(cfg));
    // A nice value the writer can take without privilege, also when the tests run niced.
    const int base = std::max(3, prt::test::my_nice());
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "without CAP_SYS_NICE" : "as the process is");
        std::thread t([&] {
            if (drop) {
                ASSERT_TRUE(prt::test::drop_sys_nice());
            }
            ASSERT_TRUE(prt::test::set_my_nice(base));
            const bool may = prt::test::may_go_to_minus_20();
            seen = 1000;
            writer = gettid();
            const Bytes text(40, 'x');
            uint16_t len = static_cast<uint16_t>(text.size());
            EXPECT_EQ(entries_.write(h_, 1, text.data(), &len), 0);
            writer = 0;
            EXPECT_EQ(seen.load(), may ? -20 : base);
            EXPECT_EQ(prt::test::my_nice(), base);
        });
        t.join();
    }
    EXPECT_EQ(emu_->print_log().size(), 80u);
}

}  // namespace
