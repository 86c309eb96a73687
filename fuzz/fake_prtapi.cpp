/*
 * Fakes the printer API for fuzz targets: each call checks the single fake handle and the open and
 * transaction flags, draws its completion code and any output words or bytes from a byte script,
 * and appends its name, argument bytes and code to g_fake.calls. begin must run before each input
 * to reset the cursor, the record list and both flags. Once the script is exhausted next yields
 * zero, so code() answers success.
 */
#include "fuzz/fake_prtapi.h"

#include <algorithm>

#include "prtapi.h"

namespace prt::fuzz {

FakeDriver g_fake;

// Codes after which the fake holds no open handle and no transaction; any other code, including
// warnings and unknown values, counts as a start.
bool fatal(uint16_t code) {
    switch (code) {
        case 1281: case 1282: case 1283: case 1284: case 1285: case 1286: case 1289:
        case 1292: case 1293: case 1294: case 1298:
            return true;
        default:
            return false;
    }
}

namespace {

// The answers a call may get, picked by one script byte: success most often, then every
// class of completion code the callers tell apart, and values without a meaning.
constexpr uint16_t kCodes[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    1288, 1290, 1287, 1295,
    1297, 1300, 1299, 1291, 476,  2,    1286, 1294, 1284, 1292, 1282, 1281, 1293, 1296, 1298, 999,
};

// Only one handle value is ever valid, and only while the fake is open.
bool valid(uint32_t handle) { return g_fake.open && handle == kFakeHandle; }

uint16_t record(const char* what, std::vector<uint8_t> bytes, uint16_t code) {
    g_fake.calls.push_back({what, std::move(bytes), code});
    return code;
}

// Little-endian, four bytes per value: u32s({0x0102}) gives 02 01 00 00.
std::vector<uint8_t> u32s(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    return out;
}

// Data delivered by a read: a length byte, then that many bytes, at most `size`.
uint16_t deliver(uint8_t* buffer, uint16_t* length) {
    // The first script byte is the length, capped at the caller's buffer size: with *length 3 and
    // script 05 aa bb cc, n is 3, the buffer gets aa bb cc and *length becomes 3.
    const uint16_t size = *length;
    uint16_t n = std::min<uint16_t>(g_fake.next(), size);
    for (uint16_t i = 0; i < n; ++i) buffer[i] = g_fake.next();
    *length = n;
    return n;
}

}  // namespace

// Keeps only the pointer, so the script must outlive the run.
void FakeDriver::begin(const uint8_t* script, size_t size) {
    script_ = script;
    size_ = size;
    pos_ = 0;
    calls.clear();
    open = false;
    in_trans = false;
}

uint8_t FakeDriver::next() { return pos_ < size_ ? script_[pos_++] : 0; }

// Since twelve of the 32 entries are zero, any byte below 12 (mod 32) means success.
uint16_t FakeDriver::code() { return kCodes[next() % 32]; }

// Low byte first: script 34 12 gives 0x1234.
uint16_t FakeDriver::word_or(uint16_t fallback) {
    if (used_up()) return fallback;
    const uint16_t lo = next();
    return static_cast<uint16_t>(lo | (next() << 8));
}

uint16_t FakeDriver::word() { return word_or(0); }

}  // namespace prt::fuzz

using prt::fuzz::g_fake;
using prt::fuzz::kFakeHandle;

extern "C" {

uint16_t PrtOpenDevice(uint32_t* handle, uint32_t printer_id, int32_t time_out_ms) {
    // One printer, opened once at a time; a status code comes with an open handle.
    const uint16_t c = g_fake.open ? uint16_t{PRT_ALREADY_OPEN} : g_fake.code();
    // A non-fatal code such as 1288 still opens, so the caller gets a handle together with a
    // nonzero code.
    const bool opened = !g_fake.open && !prt::fuzz::fatal(c);
    if (handle != nullptr) *handle = opened ? kFakeHandle : PRT_INVALID_HANDLE_VALUE;
    if (opened) g_fake.open = true;
    return prt::fuzz::record("PrtOpenDevice",
                             prt::fuzz::u32s({printer_id, static_cast<uint32_t>(time_out_ms)}), c);
}

// The extra line parameters are dropped and do not appear in the record.
uint16_t PrtOpenDeviceParms(uint32_t* handle, uint32_t printer_id, int32_t time_out_ms, uint32_t,
                            uint32_t, uint32_t, uint32_t) {
    return PrtOpenDevice(handle, printer_id, time_out_ms);
}

uint16_t PrtCloseDevice(uint32_t handle) {
    const bool ok = prt::fuzz::valid(handle);
    // Closing also ends any transaction; an invalid handle draws nothing from the script.
    if (ok) g_fake.open = g_fake.in_trans = false;
    return prt::fuzz::record("PrtCloseDevice", {}, ok ? 0 : PRT_INVALID_HANDLE);
}

uint16_t PrtSetCTSLine(uint32_t mode) {
    return prt::fuzz::record("PrtSetCTSLine", prt::fuzz::u32s({mode}), g_fake.code());
}

uint16_t PrtBeginTrans(uint32_t handle, uint32_t mode) {
    uint16_t c = PRT_ACCESS_DENIED;
    if (prt::fuzz::valid(handle)) {
        c = g_fake.code();
        // A start that failed on the line or inside the driver holds nothing.
        g_fake.in_trans = !prt::fuzz::fatal(c);
    }
    return prt::fuzz::record("PrtBeginTrans", prt::fuzz::u32s({mode}), c);
}

uint16_t PrtEndTrans(uint32_t handle) {
    const bool ok = prt::fuzz::valid(handle) && g_fake.in_trans;
    // Cleared even when the call fails.
    g_fake.in_trans = false;
    return prt::fuzz::record("PrtEndTrans", {}, ok ? 0 : PRT_ACCESS_DENIED);
}

uint16_t PrtResetDriver(uint32_t handle) {
    const uint16_t c = prt::fuzz::valid(handle) ? g_fake.code() : PRT_ACCESS_DENIED;
    return prt::fuzz::record("PrtResetDriver", {}, c);
}

uint16_t PrtDeviceStatus(uint32_t handle, uint32_t component, uint32_t time_out_ms,
                         uint16_t* rec, uint16_t* length) {
    uint16_t c = PRT_ACCESS_DENIED;
    if (prt::fuzz::valid(handle) && g_fake.in_trans) {
        c = g_fake.code();
        // Status words are filled only for success or PRT_STATUS_AVAILABLE and when the caller's
        // record holds at least six.
        if ((c == 0 || c == PRT_STATUS_AVAILABLE) && rec != nullptr && length != nullptr &&
            *length >= 6) {
            rec[0] = g_fake.word_or(0x0008);  // used up: a sheet is in, nothing else
            // With paper_always the sheet bit stays set whatever the script supplies.
            if (g_fake.paper_always) rec[0] |= 0x0008;
            rec[1] = g_fake.word();
            rec[2] = g_fake.word();
        }
    }
    return prt::fuzz::record("PrtDeviceStatus", prt::fuzz::u32s({component, time_out_ms}), c);
}

uint16_t PrtWriteDevice(uint32_t handle, uint32_t component, const uint8_t* data,
                        uint16_t* length) {
    std::vector<uint8_t> bytes;
    if (data != nullptr && length != nullptr) bytes.assign(data, data + *length);
    uint16_t c = PRT_ACCESS_DENIED;
    if (prt::fuzz::valid(handle) && g_fake.in_trans) {
        c = g_fake.code();
        // Overwrites the caller's length with a script word for any drawn code, failures included.
        if (length != nullptr) *length = g_fake.word();  // the unit's detail word
    }
    // The record starts with the component's low byte, then the data as written.
    bytes.insert(bytes.begin(), static_cast<uint8_t>(component));
    return prt::fuzz::record("PrtWriteDevice", std::move(bytes), c);
}

uint16_t PrtReadDevice(uint32_t handle, uint32_t component, uint8_t* buffer, uint16_t* length) {
    uint16_t c = PRT_ACCESS_DENIED;
    if (prt::fuzz::valid(handle) && g_fake.in_trans && buffer != nullptr && length != nullptr) {
        c = g_fake.code();
        if (c == 0 || c == PRT_STATUS_AVAILABLE) prt::fuzz::deliver(buffer, length);
    }
    return prt::fuzz::record("PrtReadDevice", prt::fuzz::u32s({component}), c);
}

uint16_t PrtReqMicrDevice(uint32_t handle, uint32_t option, uint8_t* buffer, uint16_t* length) {
    uint16_t c = PRT_ACCESS_DENIED;
    if (prt::fuzz::valid(handle) && g_fake.in_trans && buffer != nullptr && length != nullptr) {
        c = g_fake.code();
        // Unlike PrtReadDevice, PRT_STATUS_AVAILABLE delivers nothing here.
        if (c == 0) prt::fuzz::deliver(buffer, length);
    }
    return prt::fuzz::record("PrtReqMicrDevice", prt::fuzz::u32s({option}), c);
}

uint16_t PrtGetEnvVars(uint32_t handle, uint32_t component, uint16_t* output, uint32_t variable) {
    uint16_t c = PRT_ACCESS_DENIED;
    if (prt::fuzz::valid(handle)) {
        c = g_fake.code();
        // Outside a transaction this still draws a code and a word.
        if (c == 0 && output != nullptr) *output = g_fake.word();
    }
    return prt::fuzz::record("PrtGetEnvVars", prt::fuzz::u32s({component, variable}), c);
}

uint16_t PrtSetEnvVars(uint32_t handle, const uint16_t* value, uint32_t variable) {
    const uint16_t c = prt::fuzz::valid(handle) && value != nullptr ? g_fake.code()
                                                                     : PRT_ACCESS_DENIED;
    return prt::fuzz::record("PrtSetEnvVars", prt::fuzz::u32s({variable}), c);
}

uint16_t PrtGetCP(uint32_t handle, uint16_t* code_page_and_state) {
    uint16_t c = PRT_ACCESS_DENIED;
    if (prt::fuzz::valid(handle) && code_page_and_state != nullptr) {
        // Needs no transaction and always succeeds on a valid handle, filling two words.
        c = 0;
        code_page_and_state[0] = g_fake.word();
        code_page_and_state[1] = g_fake.word();
    }
    return prt::fuzz::record("PrtGetCP", {}, c);
}

uint16_t PrtSetCP(uint32_t handle, uint32_t code_page, uint32_t cp_mode) {
    const uint16_t c =
        prt::fuzz::valid(handle) && g_fake.in_trans ? g_fake.code() : PRT_ACCESS_DENIED;
    return prt::fuzz::record("PrtSetCP", prt::fuzz::u32s({code_page, cp_mode}), c);
}

}  // extern "C"
