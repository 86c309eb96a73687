/*
 * Checks Registry::parse, the reader of registry export text: a header line, [key] sections and
 * "name"=value lines of dword, string and hex forms, looked up with has_key and value by names
 * that compare case-insensitively. Registry::load and com_device read the file under
 * PRT_CONFIG_DIR, and the fixture points that at a fresh temporary directory for each test. The
 * program replaces the global operator new and delete to count live heap bytes, so the robustness
 * tests can bound the parser's peak memory as well as its time. Other tests parse every prefix of
 * a file and random tails after valid lines, checking that what came before a cut or garbage
 * survives.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

// Every operator new of this program is counted, so that a test can see the peak of live
// heap bytes while the parser runs.
namespace {
// g_live counts the bytes currently allocated through the replaced operators; g_peak is the
// highest g_live seen since a test last reset it.
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

// Example: new of 40 bytes takes 56 from malloc, stores 40 in the first word and returns base +
// 16. Offsetting by 16 rather than by sizeof(size_t) keeps the returned pointer as aligned as the
// block malloc gave.
void* counted_alloc(size_t n) {
    // The size sits in front of the block so that delete can subtract it.
    void* p = std::malloc(n + 16);
    if (p == nullptr) throw std::bad_alloc();
    *static_cast<size_t*>(p) = n;
    // fetch_add returns the old count, so adding n gives this allocation's own view of the live
    // total.
    const size_t live = g_live.fetch_add(n) + n;
    size_t peak = g_peak.load();
    // compare_exchange_weak reloads peak when it fails, so the loop ends either when the store
    // succeeds or when another thread has already raised the peak to at least live.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(p) + 16;
}

// Deleting null must do nothing; otherwise the size is read from 16 bytes before the pointer,
// where counted_alloc stored it.
void counted_free(void* p) noexcept {
    if (p == nullptr) return;
    void* base = static_cast<char*>(p) - 16;
    g_live.fetch_sub(*static_cast<size_t*>(base));
    std::free(base);
}
}  // namespace

// The replacements must be seen by the C++ library too, whatever the build's default
// visibility: clang declares no sized delete of its own (it does not size deallocations by
// default), so that one would otherwise stay hidden in this program and the library's sized
// deletes would go past it, to the sanitizer's run time, which never handed out those blocks.
#pragma GCC visibility push(default)
void* operator new(size_t n) {
    return counted_alloc(n);
}
void* operator new[](size_t n) {
    return counted_alloc(n);
}
void operator delete(void* p) noexcept {
    counted_free(p);
}
void operator delete[](void* p) noexcept {
    counted_free(p);
}
// The size argument is ignored because the header already holds the size the allocation counted,
// so sized and unsized deletes subtract the same amount.
void operator delete(void* p, size_t) noexcept {
    counted_free(p);
}
void operator delete[](void* p, size_t) noexcept {
    counted_free(p);
}
#pragma GCC visibility pop

namespace prt::plat {
namespace {

constexpr const char* kKey = "HKEY_TEST\\Key";
// Header, blank line and the kKey section, all with CRLF endings; each value case is appended
// after it.
const std::string kHead = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_TEST\\Key]\r\n";

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------
// Value forms, one line each under one key.

struct ValueCase {
    const char* line;
    const char* name;  // looked up under kKey
    bool present;
    RegType type;
    uint32_t hex_kind;
    uint32_t dword;
    std::string text;
    Bytes bytes;
};

// dword takes 1 to 8 hex digits without a prefix or sign. hex(2) bytes are read as UTF-16LE up to
// the zero unit: an odd last byte is dropped ("41,00,42" gives "A"), and an unpaired surrogate
// becomes the replacement character. hex(4) gives Other, not Dword, and the type letters of hex(A)
// are case-insensitive. A deletion ("=-") makes no value.
const ValueCase kValueCases[] = {
    // dword: 1 to 8 hex digits, nothing after but blanks or a comment.
    {R"("v"=dword:00000001)", "v", true, RegType::Dword, 4, 1, "", {}},
    {R"("v"=dword:FFFFffff)", "v", true, RegType::Dword, 4, 0xFFFFFFFF, "", {}},
    {R"("v"=dword:4b00)", "v", true, RegType::Dword, 4, 0x4B00, "", {}},
    {R"("v"=dword:00000002   ; two)", "v", true, RegType::Dword, 4, 2, "", {}},
    {R"("v" = dword:00000003)", "v", true, RegType::Dword, 4, 3, "", {}},
    {R"("v"=dword:000000001)", "v", false, {}, 0, 0, "", {}},
    {R"("v"=dword:)", "v", false, {}, 0, 0, "", {}},
    {R"("v"=dword:12g4)", "v", false, {}, 0, 0, "", {}},
    {R"("v"=dword:-1)", "v", false, {}, 0, 0, "", {}},
    {R"("v"=dword:00000001 x)", "v", false, {}, 0, 0, "", {}},
    {R"("v"=dword:0x10)", "v", false, {}, 0, 0, "", {}},
    // Strings with the two escapes the editor writes.
    {R"("v"="text")", "v", true, RegType::String, 1, 0, "text", {}},
    {R"("v"="say \"hi\" C:\\dir\\")", "v", true, RegType::String, 1, 0, R"(say "hi" C:\dir\)", {}},
    {R"("v"="")", "v", true, RegType::String, 1, 0, "", {}},
    {R"("v"="a;b" ; comment)", "v", true, RegType::String, 1, 0, "a;b", {}},
    {R"(@="default")", "", true, RegType::String, 1, 0, "default", {}},
    {R"("v"="open)", "v", false, {}, 0, 0, "", {}},
    {R"("v"="bad\escape")", "v", false, {}, 0, 0, "", {}},
    {R"("v"="text" trailing)", "v", false, {}, 0, 0, "", {}},
    {R"("v"="ends in backslash\")", "v", false, {}, 0, 0, "", {}},
    // hex lists and their kinds.
    {R"("v"=hex:01,ab,FF)", "v", true, RegType::Binary, 3, 0, "", {0x01, 0xAB, 0xFF}},
    {R"("v"=hex:)", "v", true, RegType::Binary, 3, 0, "", {}},
    {R"("v"=hex: 1, 2 )", "v", true, RegType::Binary, 3, 0, "", {0x01, 0x02}},
    {R"("v"=hex(3):7f)", "v", true, RegType::Binary, 3, 0, "", {0x7F}},
    {R"("v"=hex(2):41,00,42,00,00,00)",
     "v",
     true,
     RegType::ExpandString,
     2,
     0,
     "AB",
     {0x41, 0, 0x42, 0, 0, 0}},
    {R"("v"=hex(2):25,00,e9,00,3d,d8,00,de,00,00)",
     "v",
     true,
     RegType::ExpandString,
     2,
     0,
     "%\xC3\xA9\xF0\x9F\x98\x80",
     {0x25, 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
    {R"("v"=hex(2):00,d8,41,00)",
     "v",
     true,
     RegType::ExpandString,
     2,
     0,
     "\xEF\xBF\xBD"
     "A",
     {0x00, 0xD8, 0x41, 0x00}},
    {R"("v"=hex(2):41,00,42)", "v", true, RegType::ExpandString, 2, 0, "A", {0x41, 0, 0x42}},
    {R"("v"=hex(7):41,00,00,00,00,00)",
     "v",
     true,
     RegType::MultiString,
     7,
     0,
     "",
     {0x41, 0, 0, 0, 0, 0}},
    {R"("v"=hex(b):01,00,00,00,00,00,00,00)",
     "v",
     true,
     RegType::Qword,
     11,
     0,
     "",
     {1, 0, 0, 0, 0, 0, 0, 0}},
    {R"("v"=hex(4):01,00,00,00)", "v", true, RegType::Other, 4, 0, "", {1, 0, 0, 0}},
    {R"("v"=hex(0):)", "v", true, RegType::Other, 0, 0, "", {}},
    {R"("v"=HEX(A):05)", "v", true, RegType::Other, 10, 0, "", {5}},
    {R"("v"=hex:01,,02)", "v", false, {}, 0, 0, "", {}},
    {R"("v"=hex:01,02,)", "v", false, {}, 0, 0, "", {}},
    {R"("v"=hex:100)", "v", false, {}, 0, 0, "", {}},
    {R"("v"=hex:zz)", "v", false, {}, 0, 0, "", {}},
    {R"("v"=hex(q):01)", "v", false, {}, 0, 0, "", {}},
    {R"("v"=hex(2:41)", "v", false, {}, 0, 0, "", {}},
    {R"("v"=hex():41)", "v", false, {}, 0, 0, "", {}},
    {R"("v"=hex(123456789):00)", "v", false, {}, 0, 0, "", {}},
    {R"("v"=hexa:00)", "v", false, {}, 0, 0, "", {}},
    // Deletions and other malformed lines.
    {R"("v"=-)", "v", false, {}, 0, 0, "", {}},
    {R"("v"=)", "v", false, {}, 0, 0, "", {}},
    {R"("v"=qword:01)", "v", false, {}, 0, 0, "", {}},
    {R"(v=dword:00000001)", "v", false, {}, 0, 0, "", {}},
    {R"("v"dword:00000001)", "v", false, {}, 0, 0, "", {}},
    {R"("v=dword:00000001)", "v", false, {}, 0, 0, "", {}},
};

TEST(RegistryValue, EachFormAndEachMalformedForm) {
    for (const ValueCase& c : kValueCases) {
        SCOPED_TRACE(c.line);
        // A valid "after" line follows each case, so a malformed line that swallowed the next line
        // would show up on the "after" check.
        const Registry reg = Registry::parse(kHead + c.line + "\r\n\"after\"=dword:00000007\r\n");
        const auto v = reg.value(kKey, c.name);
        ASSERT_EQ(v.has_value(), c.present);
        // A skipped line never takes the next one down with it.
        const auto after = reg.value(kKey, "after");
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->dword, 7u);
        if (!c.present) continue;
        EXPECT_EQ(v->type, c.type);
        EXPECT_EQ(v->hex_kind, c.hex_kind);
        EXPECT_EQ(v->dword, c.dword);
        EXPECT_EQ(v->text, c.text);
        EXPECT_EQ(v->bytes, c.bytes);
    }
}

// ---------------------------------------------------------------------------------------
// Whole files.

const char kPlatformExample[] = R"(Windows Registry Editor Version 5.00

[HKEY_CLASSES_ROOT\QTX_SBCS_FINANCE_PRINTERS]
"CTS_Line"=dword:00000001

[HKEY_CLASSES_ROOT\QTX_SBCS_FINANCE_PRINTERS\PRINTER_1]
"ComPort"=dword:00000003
"BaudRate"=dword:00004b00

[HKEY_LOCAL_MACHINE\SOFTWARE\prtlink\Ports]
"COM3"="/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"
"COM4"="rfc2217://10.1.2.3:4001"
)";

constexpr const char* kPrinters = "HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS";
constexpr const char* kPrinter1 = "HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1";
constexpr const char* kPorts = "HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports";

uint32_t dword_of(const Registry& reg, const char* key, const char* name) {
    const auto v = reg.value(key, name);
    // 0xDEADBEEF is a sentinel for missing or of another type, a value no expectation here uses.
    if (!v || v->type != RegType::Dword) return 0xDEADBEEF;
    return v->dword;
}

std::string text_of(const Registry& reg, const char* key, const char* name) {
    const auto v = reg.value(key, name);
    return (v && v->type == RegType::String) ? v->text : "<none>";
}

// BaudRate 4b00 is 19200 in decimal. ComPort must not leak from PRINTER_1 into its parent key.
void expect_platform_example(const Registry& reg) {
    EXPECT_TRUE(reg.has_key(kPrinters));
    EXPECT_TRUE(reg.has_key(kPrinter1));
    EXPECT_FALSE(reg.has_key("HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_2"));
    EXPECT_EQ(dword_of(reg, kPrinters, "CTS_Line"), 1u);
    EXPECT_EQ(dword_of(reg, kPrinter1, "ComPort"), 3u);
    EXPECT_EQ(dword_of(reg, kPrinter1, "BaudRate"), 19200u);
    EXPECT_FALSE(reg.value(kPrinter1, "StopBits").has_value());
    EXPECT_FALSE(reg.value(kPrinters, "ComPort").has_value());  // values stay with their key
    EXPECT_EQ(text_of(reg, kPorts, "COM3"), "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0");
    EXPECT_EQ(text_of(reg, kPorts, "COM4"), "rfc2217://10.1.2.3:4001");
}

// Inserts a CR before every LF; input that already has CRLF would gain a second CR, so it is given
// LF text only.
std::string crlf(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// UTF-8 (ASCII and two-byte sequences suffice here) to UTF-16LE with its byte-order mark.
std::string utf16le(std::string_view s) {
    std::string out = "\xFF\xFE";
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = static_cast<uint8_t>(s[i]);
        if ((cp & 0xE0) == 0xC0 && i + 1 < s.size()) {
            cp = ((cp & 0x1F) << 6) | (static_cast<uint8_t>(s[++i]) & 0x3F);
        }
        out += static_cast<char>(cp & 0xFF);
        out += static_cast<char>(cp >> 8);
    }
    return out;
}

TEST(RegistryFile, PlatformExampleInEveryEncodingAndLineEnding) {
    const std::string lf = kPlatformExample;
    // The REGEDIT4 variant swaps only the first line, and the last shows that blank or blank-only
    // lines may come before the header.
    const std::pair<const char*, std::string> files[] = {
        {"utf-8, LF", lf},
        {"utf-8, CRLF", crlf(lf)},
        {"utf-8 BOM, CRLF", "\xEF\xBB\xBF" + crlf(lf)},
        {"utf-16le BOM, CRLF", utf16le(crlf(lf))},
        {"utf-16le BOM, LF", utf16le(lf)},
        {"REGEDIT4", "REGEDIT4\n" + lf.substr(lf.find('\n') + 1)},
        {"blank lines before header", "\n  \r\n" + lf},
    };
    for (const auto& [label, file] : files) {
        SCOPED_TRACE(label);
        expect_platform_example(Registry::parse(file));
    }
}

TEST(RegistryFile, Utf16TextKeepsNonAscii) {
    const Registry reg = Registry::parse(
        utf16le("Windows Registry Editor Version 5.00\r\n[HKEY_TEST\\Cl\xC3\xA9]\r\n"
                "\"N\xC3\xA4me\"=\"caf\xC3\xA9\"\r\n"));
    EXPECT_TRUE(reg.has_key("HKEY_TEST\\Cl\xC3\xA9"));
    EXPECT_EQ(text_of(reg, "HKEY_TEST\\Cl\xC3\xA9", "N\xC3\xA4me"), "caf\xC3\xA9");
}

// None of these counts as a header: another name or version, a commented header, an empty file,
// UTF-16 text without a header, or a valid UTF-16 file with its byte-order mark cut off. Each
// gives a registry with no keys.
TEST(RegistryFile, WithoutHeaderIsEmpty) {
    const std::string body = "[HKEY_TEST\\Key]\n\"v\"=dword:00000001\n";
    for (const std::string& file :
         {body, "REGEDIT5\n" + body, "Windows Registry Editor Version 4.00\n" + body,
          "; REGEDIT4\n" + body, std::string(""), utf16le(body),
          // UTF-16 without its byte-order mark is not recognised.
          utf16le("REGEDIT4\n" + body).substr(2)}) {
        const Registry reg = Registry::parse(file);
        EXPECT_FALSE(reg.has_key(kKey));
        EXPECT_FALSE(reg.value(kKey, "v").has_value());
    }
}

TEST(RegistryFile, ContinuationsJoinHexLists) {
    // A trailing backslash joins the next line, whose leading blanks and tab are skipped, with
    // CRLF or LF endings. The hex(2) list is joined before it is decoded to "/dev"; a list whose
    // continuation runs into the end of input makes no value.
    const Registry reg = Registry::parse(kHead +
                                         "\"bin\"=hex:01,02,\\\r\n"
                                         "  03,04,\\\r\n"
                                         "\t05\r\n"
                                         "\"exp\"=hex(2):2f,00,64,00,\\\n"
                                         "  65,00,76,00,00,00\n"
                                         "\"cut\"=hex:0a,\\\n");  // continued into the end
    const auto bin = reg.value(kKey, "bin");
    ASSERT_TRUE(bin.has_value());
    EXPECT_EQ(bin->bytes, (Bytes{1, 2, 3, 4, 5}));
    const auto exp = reg.value(kKey, "exp");
    ASSERT_TRUE(exp.has_value());
    EXPECT_EQ(exp->text, "/dev");
    EXPECT_FALSE(reg.value(kKey, "cut").has_value());
}

TEST(RegistryFile, CommentsAreSkippedAndDoNotContinue) {
    // A comment never continues onto the next line, even when it ends in a backslash, so "a" is
    // read; a commented-out value line is skipped.
    const Registry reg = Registry::parse(kHead +
                                         "; a comment\n"
                                         "   ; an indented comment ending in a backslash \\\n"
                                         "\"a\"=dword:00000001\n"
                                         ";\"b\"=dword:00000002\n");
    EXPECT_EQ(dword_of(reg, kKey, "a"), 1u);
    EXPECT_FALSE(reg.value(kKey, "b").has_value());
}

TEST(RegistryFile, NamesCompareCaseInsensitively) {
    // The section name is lower-case and ends in a backslash, yet lookups in other case and with
    // or without the trailing backslash all find it.
    const Registry reg = Registry::parse(
        "REGEDIT4\n[hkey_classes_root\\Qtx_Sbcs_Finance_Printers\\printer_1\\]\n"
        "\"comport\"=dword:00000004\n");
    EXPECT_TRUE(reg.has_key(kPrinter1));
    EXPECT_TRUE(reg.has_key("HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1\\"));
    EXPECT_EQ(dword_of(reg, kPrinter1, "ComPort"), 4u);
    EXPECT_EQ(dword_of(reg, kPrinter1, "COMPORT"), 4u);
}

// Each prefix of the section name that ends at a backslash exists as a key. A partial component
// such as "HKEY_", another branch, or the empty name does not.
TEST(RegistryFile, ParentKeysExist) {
    const Registry reg = Registry::parse("REGEDIT4\n[HKEY_A\\B\\C\\D]\n");
    for (const char* key :
         {"HKEY_A", "HKEY_A\\B", "HKEY_A\\B\\C", "HKEY_A\\B\\C\\", "HKEY_A\\B\\C\\D"}) {
        EXPECT_TRUE(reg.has_key(key)) << key;
    }
    for (const char* key : {"HKEY_A\\B\\C\\D\\E", "HKEY_A\\C", "", "HKEY_", "B"}) {
        EXPECT_FALSE(reg.has_key(key)) << key;
    }
}

TEST(RegistryFile, BadSectionLinesDropTheirValues) {
    // After a bad section line, its values are dropped up to the next good section. That covers a
    // missing bracket, a deletion, an empty name and text after the bracket, so lost4 is not added
    // to Key even though the bracket names it. A garbage line is skipped, and a comment after the
    // bracket is allowed.
    const Registry reg = Registry::parse(kHead +
                                         "\"kept\"=dword:00000001\n"
                                         "[HKEY_TEST\\Broken\n"
                                         "\"lost1\"=dword:00000002\n"
                                         "[-HKEY_TEST\\Deleted]\n"
                                         "\"lost2\"=dword:00000003\n"
                                         "[]\n"
                                         "\"lost3\"=dword:00000004\n"
                                         "[HKEY_TEST\\Key] junk\n"
                                         "\"lost4\"=dword:00000005\n"
                                         "garbage line\n"
                                         "[HKEY_TEST\\Other] ; fine\n"
                                         "\"other\"=dword:00000006\n");
    EXPECT_EQ(dword_of(reg, kKey, "kept"), 1u);
    for (const char* name : {"lost1", "lost2", "lost3", "lost4"}) {
        EXPECT_FALSE(reg.value(kKey, name).has_value()) << name;
    }
    EXPECT_FALSE(reg.has_key("HKEY_TEST\\Broken"));
    EXPECT_FALSE(reg.has_key("HKEY_TEST\\Deleted"));
    EXPECT_FALSE(reg.has_key("-HKEY_TEST\\Deleted"));
    EXPECT_EQ(dword_of(reg, "HKEY_TEST\\Other", "other"), 6u);
}

TEST(RegistryFile, ValuesBeforeAnyKeyAreDropped) {
    // Values with no section before them belong to no key, not even the empty name.
    const Registry reg = Registry::parse("REGEDIT4\n\"v\"=dword:00000001\n@=\"x\"\n");
    EXPECT_FALSE(reg.value("", "v").has_value());
    EXPECT_FALSE(reg.value("", "").has_value());
}

TEST(RegistryFile, LaterDefinitionWinsAndSectionsMerge) {
    // The second Key section merges with the first whatever its case: "V" replaces v, w stays, and
    // Other keeps its own v.
    const Registry reg = Registry::parse(kHead +
                                         "\"v\"=dword:00000001\n"
                                         "\"w\"=\"first\"\n"
                                         "[HKEY_TEST\\Other]\n"
                                         "\"v\"=dword:00000009\n"
                                         "[hkey_test\\key]\n"
                                         "\"V\"=dword:00000002\n");
    EXPECT_EQ(dword_of(reg, kKey, "v"), 2u);
    EXPECT_EQ(text_of(reg, kKey, "w"), "first");
    EXPECT_EQ(dword_of(reg, "HKEY_TEST\\Other", "v"), 9u);
}

// A wrong type is told apart from a missing value.
TEST(RegistryFile, WrongTypeIsNotMissing) {
    // The quoted "3" stays a String; ComPort is found, not missing, and callers must check the
    // type.
    const Registry reg = Registry::parse(kHead + "\"ComPort\"=\"3\"\n");
    const auto v = reg.value(kKey, "ComPort");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->type, RegType::String);
    EXPECT_FALSE(reg.value(kKey, "BaudRate").has_value());
}

// ---------------------------------------------------------------------------------------
// load() and com_device() read $PRT_CONFIG_DIR/registry.reg.

class RegistryDir : public ::testing::Test {
  protected:
    // mkdtemp rewrites the XXXXXX of the writable array in place; the 1 makes setenv replace any
    // PRT_CONFIG_DIR already set.
    void SetUp() override {
        char tmpl[] = "/tmp/prt-registry-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::setenv("PRT_CONFIG_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("PRT_CONFIG_DIR");
        std::filesystem::remove_all(dir_);
    }
    void write(const std::string& text) {
        // Binary mode writes the text's bytes unchanged, CRs and byte-order marks included.
        std::ofstream(dir_ + "/registry.reg", std::ios::binary) << text;
    }
    std::string dir_;
};

TEST_F(RegistryDir, MissingFileIsEmpty) {
    const Registry reg = Registry::load();
    EXPECT_FALSE(reg.has_key(kPrinters));
    // Without a file, COMn maps to /dev/ttyS with n - 1: COM1 is ttyS0.
    EXPECT_EQ(com_device(1), "/dev/ttyS0");
    EXPECT_EQ(com_device(4), "/dev/ttyS3");
}

TEST_F(RegistryDir, UnreadableFileIsEmpty) {
    // A directory where the file should be: opening succeeds, reading fails.
    std::filesystem::create_directory(dir_ + "/registry.reg");
    EXPECT_FALSE(Registry::load().has_key(kPrinters));
    EXPECT_EQ(com_device(3), "/dev/ttyS2");
}

// A FIFO in the file's place would block a plain open for ever (the driver holds its
// open lock while it reads the registry), and a file far beyond any export of these keys
// would take the lock for seconds: both read as missing.
TEST_F(RegistryDir, AFifoOrAnOversizedFileIsEmpty) {
    // Once the FIFO is removed, the same file grows past kMaxFileBytes by appended CRs only, so
    // its size alone makes it read as missing; rewriting the plain example then loads normally.
    ASSERT_EQ(::mkfifo((dir_ + "/registry.reg").c_str(), 0600), 0);
    EXPECT_FALSE(Registry::load().has_key(kPrinters)) << "and it returned";
    std::filesystem::remove(dir_ + "/registry.reg");
    std::string big = kPlatformExample;
    big.append(Registry::kMaxFileBytes, '\r');
    write(big);
    EXPECT_FALSE(Registry::load().has_key(kPrinters));
    write(kPlatformExample);
    expect_platform_example(Registry::load());
}

TEST_F(RegistryDir, LoadReadsTheFileAgainEachTime) {
    // The second load must see the new text, so nothing read earlier is kept between loads.
    write(kPlatformExample);
    expect_platform_example(Registry::load());
    write("REGEDIT4\n[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS]\n\"CTS_Line\"=dword:2\n");
    const Registry reg = Registry::load();
    EXPECT_EQ(dword_of(reg, kPrinters, "CTS_Line"), 2u);
    EXPECT_FALSE(reg.has_key(kPrinter1));
}

TEST_F(RegistryDir, ComDevice) {
    // These lines land in the Ports section, the last section of the example. Number 0 gives an
    // empty string, and 256 still maps to ttyS255 by the same n - 1 rule.
    write(std::string(kPlatformExample) +
          "\"com5\"=\"/dev/ttyUSB0\"\n"  // names compare case-insensitively
          "\"COM6\"=dword:00000001\n"    // wrong type: the default device
          "\"COM7\"=\"\"\n");            // empty: the default device
    EXPECT_EQ(com_device(3), "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0");
    EXPECT_EQ(com_device(4), "rfc2217://10.1.2.3:4001");
    EXPECT_EQ(com_device(5), "/dev/ttyUSB0");
    EXPECT_EQ(com_device(6), "/dev/ttyS5");
    EXPECT_EQ(com_device(7), "/dev/ttyS6");
    EXPECT_EQ(com_device(1), "/dev/ttyS0");
    EXPECT_EQ(com_device(256), "/dev/ttyS255");
    EXPECT_EQ(com_device(0), "");
}

// ---------------------------------------------------------------------------------------
// Robustness: no input may crash the parser or make it read past its input (ASan builds
// check the latter). Cuts and garbage never disturb what came before them.

TEST(RegistryRobustness, EveryPrefixKeepsTheLinesBeforeTheCut) {
    // The example is followed by a continued hex list and a hex(2) value. Each cut length of both
    // its UTF-8 and UTF-16 forms is parsed.
    const std::string full =
        crlf(kPlatformExample) + "\"bin\"=hex:01,02,\\\r\n  03\r\n\"exp\"=hex(2):41,00,00,00\r\n";
    for (const std::string& file : {full, utf16le(full)}) {
        for (size_t cut = 0; cut <= file.size(); ++cut) {
            const Registry reg = Registry::parse(std::string_view(file).substr(0, cut));
            const bool utf16 = file[0] == '\xFF';
            // Converts a byte cut to a count of text characters: drop the 2-byte mark and halve,
            // since the text is ASCII. A UTF-16 cut of 11 bytes holds (11 - 2) / 2 = 4 characters.
            const size_t text_cut = utf16 ? (cut >= 2 ? (cut - 2) / 2 : 0) : cut;
            // Every value whose line and the line break after it lie before the cut.
            auto line_done = [&](std::string_view line) {
                const size_t at = full.find(line);
                // A value must be there once its line and the following CRLF (2 characters) lie
                // wholly before the cut.
                return at + line.size() + 2 <= text_cut;
            };
            if (line_done("\"ComPort\"=dword:00000003")) {
                EXPECT_EQ(dword_of(reg, kPrinter1, "ComPort"), 3u) << cut;
            }
            if (line_done("\"COM4\"=\"rfc2217://10.1.2.3:4001\"")) {
                EXPECT_EQ(text_of(reg, kPorts, "COM4"), "rfc2217://10.1.2.3:4001") << cut;
            }
            // A value cut short is either missing or a shorter reading, never garbage.
            const auto baud = reg.value(kPrinter1, "BaudRate");
            if (baud) {
                // The readings are the values of each longer prefix of 00004b00: cuts after
                // "0000", "00004", "00004b", "00004b0" and the whole.
                const uint32_t readings[] = {0, 0x4, 0x4B, 0x4B0, 0x4B00};
                EXPECT_NE(std::find(std::begin(readings), std::end(readings), baud->dword),
                          std::end(readings))
                    << cut;
            }
            // bin sits under Ports because the appended lines follow the example's last section.
            // Its full list is 01, 02, 03, so a cut gives at most three bytes, each equal to its
            // position.
            const auto bin = reg.value(kPorts, "bin");
            if (bin) {
                ASSERT_LE(bin->bytes.size(), 3u);
                // The last item may be cut after its first digit ("0" of "03").
                for (size_t i = 0; i < bin->bytes.size(); ++i) {
                    const bool last = i + 1 == bin->bytes.size();
                    EXPECT_TRUE(bin->bytes[i] == i + 1 || (last && bin->bytes[i] == 0)) << cut;
                }
            }
        }
    }
}

// The driver reads the file at every open, so no file may cost more than a few times its
// size in memory, or more than linear time. Each shape below made an earlier reader
// quadratic: the peak of live heap bytes during parse() must stay within a fixed multiple
// of the file's size, and parsing must end well within a generous time bound.
TEST(RegistryRobustness, HostileShapesCostLinearMemoryAndTime) {
    struct Shape {
        const char* name;
        std::string file;
        std::string key;         // must exist afterwards
        std::string value_name;  // must be found under `key`
    };
    // Appends one level per two bytes until the name reaches 20000 bytes, about 10000 levels.
    std::string deep = "[HKEY_A";
    while (deep.size() < 20000) deep += "\\a";
    deep += "]\n\"v\"=dword:00000001\n";

    const std::string long_key = "HKEY_B\\" + std::string(4000, 'k');
    std::string many_values = "[" + long_key + "]\n";
    for (int i = 0; i < 10000; ++i) many_values += "\"v" + std::to_string(i) + "\"=dword:1\n";

    std::string levels = "HKEY_D";
    for (int i = 0; i < 1000; ++i) levels += "\\a";
    std::string many_sections;
    for (int i = 0; i < 60; ++i) many_sections += "[" + levels + "]\n";

    // Blanks before a value that is continued over many short lines.
    std::string continued = "[HKEY_C]\n" + std::string(200000, ' ') + "\"bin\"=hex:01,\\\n";
    for (int i = 0; i < 50000; ++i) continued += "02,\\\n";
    continued += "03\n";

    const Shape shapes[] = {
        {"a key with 10000 levels", "REGEDIT4\n" + deep, deep.substr(1, deep.find(']') - 1), "v"},
        {"10000 values under a 4000-byte key", "REGEDIT4\n" + many_values, long_key, "v9999"},
        {"a 1000-level key named 60 times", "REGEDIT4\n" + many_sections + "\"w\"=dword:2\n",
         levels, "w"},
        {"a value continued over 50000 lines after 200000 blanks", "REGEDIT4\n" + continued,
         "HKEY_C", "bin"},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        // The peak is reset to the current live count, so peak - base measures only what parse and
        // the lookups add.
        const size_t base = g_live.load();
        g_peak.store(base);
        const auto start = std::chrono::steady_clock::now();
        {
            const Registry reg = Registry::parse(s.file);
            EXPECT_TRUE(reg.has_key(s.key));
            // The prefix ends at the first backslash at or after index 9: "HKEY_A\a\a" for the
            // deep keys, and the whole key for the 4000-byte key or HKEY_C.
            EXPECT_TRUE(reg.has_key(s.key.substr(0, s.key.find('\\', 9))));  // a parent
            EXPECT_TRUE(reg.value(s.key, s.value_name).has_value());
        }
        const auto took = std::chrono::steady_clock::now() - start;
        const size_t peak = g_peak.load() - base;
        // The bound is 32 bytes per byte of file plus 64 KiB of slack.
        EXPECT_LT(peak, 32 * s.file.size() + (1u << 16))
            << "peak " << peak << " bytes for a file of " << s.file.size();
        EXPECT_LT(took, std::chrono::seconds(2));
    }
    // The last value's bytes came through all its continuation lines.
    const Registry reg = Registry::parse("REGEDIT4\n" + continued);
    const auto bin = reg.value("HKEY_C", "bin");
    ASSERT_TRUE(bin.has_value());
    // One byte from the first line, one from each of the 50000 continuation lines and one from the
    // last: 50002.
    EXPECT_EQ(bin->bytes.size(), 50002u);
}

TEST(RegistryRobustness, RandomInputAfterValidLines) {
    // A fixed seed makes every run see the same tails.
    std::mt19937 rng(20261211);
    const std::string alphabet =
        "[]\"\\=@;:,()-\r\n\t hexdword(2)(7)(b)0123456789abcdefHKEY_\xFF\xFE";
    const std::string planted = kHead + "\"planted_value_name\"=dword:0000abcd\r\n";
    for (int round = 0; round < 3000; ++round) {
        std::string tail(rng() % 300, '\0');
        for (char& c : tail) {
            // One byte in four is arbitrary; the rest come from an alphabet weighted toward the
            // format's own syntax.
            c = (rng() % 4 == 0) ? static_cast<char>(rng() & 0xFF)
                                 : alphabet[rng() % alphabet.size()];
        }
        const bool utf16 = round % 3 == 0;
        // In every third round the planted lines are UTF-16, while the tail is appended as raw
        // bytes, often of odd length.
        const std::string file = utf16 ? utf16le(planted) + tail : planted + tail;
        const Registry reg = Registry::parse(file);
        EXPECT_EQ(dword_of(reg, kKey, "planted_value_name"), 0xABCDu) << round;
        // Garbage alone, with and without a byte-order mark, must not crash either.
        const Registry junk = Registry::parse(tail);
        EXPECT_FALSE(junk.value(kKey, "planted_value_name").has_value());
        (void)Registry::parse("\xFF\xFE" + tail).has_key(kKey);
    }
}

}  // namespace
}  // namespace prt::plat
