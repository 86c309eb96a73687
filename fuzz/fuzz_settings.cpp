// The settings file "KVR73x5.INI" as the document library reads it at every document start
// (ReadSettings): sections and keys in any case and with blanks around them, numbers in
// every notation, comments, malformed lines, CR LF or LF line ends, repeated sections and
// keys.
//
// Input: operations that each add one line: a section header, a key with a value, a
// comment, a blank or malformed line. The target knows what each line means and what the
// library must make of the file: the first section of a name counts, and in it the first
// key of a name; a value is a number when all of it is one (decimal within 32 bits, or
// the 32-bit pattern after 0x, 0X or $); anything else gives the default (256 for Length,
// on for the switches). The settings read must be those.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "fuzz/scratch_dir.h"
#include "kvr8260/internal.h"

namespace {

constexpr const char* kSections[] = {"Buffer", "Messages", "Other"};
constexpr const char* kKeys[] = {"Length", "UseBuffer", "ShowMessages", "ShowExceptionMessages",
                                 "Len"};
// Which section each key belongs to (the last key belongs nowhere).
constexpr int kKeySection[] = {0, 0, 1, 1, -1};

std::string g_path;

struct In {
    const uint8_t* p;
    const uint8_t* end;
    bool more() const { return p < end; }
    uint8_t byte() { return more() ? *p++ : 0; }
    uint32_t u32() { return byte() | byte() << 8 | byte() << 16 | static_cast<uint32_t>(byte()) << 24; }
};

// The name with its letters' case changed by `mask`.
std::string cased(const char* name, uint8_t mask) {
    std::string s(name);
    for (size_t i = 0; i < s.size(); ++i) {
        if (mask & (1u << (i % 8))) s[i] = static_cast<char>(s[i] ^ 0x20);
    }
    return s;
}

std::string blanks(uint8_t b) {
    static const char* kBlanks[] = {"", "", " ", "\t", "  ", " \t"};
    return kBlanks[b % 6];
}

// A value text and the number it must read as, if any.
std::pair<std::string, std::optional<int32_t>> value(In& in) {
    const uint8_t form = in.byte();
    const auto v = static_cast<int32_t>(in.u32() >> (form >> 5));  // small numbers too
    const auto bits = static_cast<uint32_t>(v);
    char buf[32];
    switch (form % 12) {
        case 0: return {std::to_string(v), v};
        case 1: return {v >= 0 ? "+" + std::to_string(v) : std::to_string(v), v};
        case 2: std::snprintf(buf, sizeof buf, "0x%X", bits); return {buf, v};
        case 3: std::snprintf(buf, sizeof buf, "0X%x", bits); return {buf, v};
        case 4: std::snprintf(buf, sizeof buf, "$%08X", bits); return {buf, v};
        case 5: return {std::to_string(static_cast<int64_t>(v) + (int64_t{1} << 32)), std::nullopt};
        case 6: return {std::to_string(v) + "x", std::nullopt};
        case 7: return {"", std::nullopt};
        case 8: return {"0x", std::nullopt};
        case 9: return {"$", std::nullopt};
        case 10: std::snprintf(buf, sizeof buf, "0x1%08X", bits); return {buf, std::nullopt};
        default: return {"abc", std::nullopt};
    }
}

struct Expected {
    std::optional<int32_t> values[4];  // by key; nullopt: the default
    bool found[4] = {};                // the key was met in its section (first match counts)
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = prt::fuzz::make_scratch_dir("fuzz-settings");
    ::setenv("PRT_CONFIG_DIR", dir.c_str(), 1);
    g_path = dir + "/KVR73x5.INI";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    In in{data, data + size};
    const char* eol = (in.byte() & 1) ? "\r\n" : "\n";
    std::string file;
    Expected want;
    int section = -1;             // the section the lines are in: 0 Buffer, 1 Messages, 2 other
    bool seen_section[3] = {};    // a section of that name has begun before
    bool counts = false;          // the current section is the first of its name
    while (in.more() && file.size() < 8192) {
        const uint8_t op = in.byte();
        std::string line;
        switch (op % 6) {
            case 0: {  // a section header
                const int s = in.byte() % 3;
                line = blanks(in.byte()) + "[" + blanks(in.byte()) + cased(kSections[s], in.byte()) +
                       blanks(in.byte()) + "]" + blanks(in.byte());
                section = s;
                counts = !seen_section[s];
                seen_section[s] = true;
                break;
            }
            case 1:
            case 2: {  // a key and its value
                const int k = in.byte() % 5;
                auto [text, number] = value(in);
                line = blanks(in.byte()) + cased(kKeys[k], in.byte()) + blanks(in.byte()) + "=" +
                       blanks(in.byte()) + text + blanks(in.byte());
                if (k < 4 && counts && section == kKeySection[k] && !want.found[k]) {
                    want.found[k] = true;
                    want.values[k] = number;
                }
                break;
            }
            case 3:  // a comment, which may look like anything
                line = blanks(in.byte()) + ";" + "[Buffer] Length=1";
                break;
            case 4:  // a line that is neither a section nor a key
                line = (in.byte() & 1) ? "[Buffer" : "Length 12";
                break;
            default:  // a blank line
                line = blanks(in.byte());
                break;
        }
        file += line + eol;
    }
    std::ofstream(g_path, std::ios::binary | std::ios::trunc) << file;

    kvr::TKVR8260Data ctx;
    ctx.OutLimit = -7;  // overwritten
    kvr::ReadSettings(&ctx);
    const int32_t length = want.values[0].value_or(256);
    const bool use_buffer = want.values[1].value_or(1) != 0;
    const bool show = want.values[2].value_or(1) != 0;
    const bool show_exc = want.values[3].value_or(1) != 0;
    if (ctx.OutLimit != length || kvr::g_switches.UseBuffer != use_buffer ||
        kvr::g_switches.ShowMessages != show || kvr::g_switches.ShowExceptionMessages != show_exc) {
        std::fprintf(stderr,
                     "fuzz_settings: read Length %d UseBuffer %d ShowMessages %d "
                     "ShowExceptionMessages %d, want %d %d %d %d, from:\n%s\n",
                     ctx.OutLimit, kvr::g_switches.UseBuffer, kvr::g_switches.ShowMessages,
                     kvr::g_switches.ShowExceptionMessages, length, use_buffer, show, show_exc,
                     file.c_str());
        std::abort();
    }
    return 0;
}
