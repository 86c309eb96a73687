// The registry reader on any file: never a crash, a read past the input or a blow-up, and
// what it finds holds together (a key found has its parents; a value found has its key).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace {

constexpr std::string_view kKeys[] = {
    "HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS",
    "HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1",
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports",
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\KVR8260\\Settings",
    "HKEY_A",
    "HKEY_A\\B",
    "",
};
constexpr std::string_view kNames[] = {"CTS_Line", "ComPort", "BaudRate", "StopBits",
                                       "CodePage", "COM1",    "AutoExec", "Timeout",
                                       "",         "v",       "a"};

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using prt::plat::Registry;
    using prt::plat::RegType;
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    const Registry reg = Registry::parse(file);
    for (std::string_view key : kKeys) {
        const bool has = reg.has_key(key);
        // A key implies every parent; a value implies its key.
        if (has) {
            for (size_t p = key.rfind('\\'); p != std::string_view::npos && p > 0;
                 p = key.rfind('\\', p - 1)) {
                check(reg.has_key(key.substr(0, p)));
            }
        }
        for (std::string_view name : kNames) {
            const auto v = reg.value(key, name);
            if (!v) continue;
            check(has);
            if (v->type == RegType::Dword) check(v->hex_kind == 4 && v->bytes.empty());
            if (v->type == RegType::String) check(v->hex_kind == 1);
        }
    }
    return 0;
}
