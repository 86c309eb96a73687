// The completion codes' public header: the same answers from C and C++, every code named
// and described, the version consistent, and the document library and the trace viewer
// showing the texts of that one table.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "kvr8260.h"
#include "kvr8260/internal.h"
#include "prtapi.h"
#include "prtcodes.h"
#include "prtlink.h"
#include "tools/trace_format.h"

extern "C" {
const char* codes_c_name(unsigned code);
const char* codes_c_message(unsigned code);
const char* codes_c_text(unsigned code);
long codes_c_version(void);
const char* codes_c_version_string(void);
}

namespace {

#define CODES_TEST_ENTRY(name, text) {name, #name, text},
struct Entry {
    unsigned code;
    const char* name;
    const char* text;
};
constexpr Entry kEntries[] = {PRT_COMPLETION_CODES(CODES_TEST_ENTRY)};
#undef CODES_TEST_ENTRY

TEST(CodesHeader, CAndCppAgreeOnEveryValue) {
    // Every code, and values around and between them that are none.
    std::set<unsigned> values = {1, 3, 475, 477, 1280, 1296, 1301, 65535};
    for (const Entry& e : kEntries) values.insert(e.code);
    for (const unsigned v : values) {
        SCOPED_TRACE(v);
        EXPECT_EQ(prt_code_name(v) == nullptr, codes_c_name(v) == nullptr);
        if (prt_code_name(v) != nullptr) {
            EXPECT_STREQ(prt_code_name(v), codes_c_name(v));
        }
        EXPECT_STREQ(prt_code_message(v), codes_c_message(v));
        EXPECT_EQ(prt_code_text(v) == nullptr, codes_c_text(v) == nullptr);
    }
}

TEST(CodesHeader, EveryCodeHasItsNameAndText) {
    std::set<unsigned> seen;
    unsigned last = 0;
    for (const Entry& e : kEntries) {
        SCOPED_TRACE(e.name);
        EXPECT_TRUE(seen.insert(e.code).second) << "listed twice";
        EXPECT_TRUE(e.code == 0 || e.code > last) << "not in ascending order";
        last = e.code;
        EXPECT_STREQ(prt_code_name(e.code), e.name);
        ASSERT_NE(prt_code_text(e.code), nullptr);
        EXPECT_GT(std::string(prt_code_text(e.code)).size(), 5u);
        EXPECT_STREQ(prt_code_message(e.code), prt_code_text(e.code));
    }
    EXPECT_EQ(seen.size(), 22u);
    // Values inside the range that the driver never returns (1296 is internal).
    for (const unsigned v : {1u, 1296u, 1301u}) {
        EXPECT_EQ(prt_code_name(v), nullptr) << v;
        EXPECT_EQ(prt_code_text(v), nullptr) << v;
        EXPECT_STREQ(prt_code_message(v), "Unknown error") << v;
    }
}

TEST(CodesHeader, VersionMacrosAgreeWithTheBuild) {
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d", PRTSTACK_VERSION_MAJOR, PRTSTACK_VERSION_MINOR,
                  PRTSTACK_VERSION_PATCH);
    EXPECT_STREQ(text, PRTSTACK_VERSION_STRING);
    EXPECT_STREQ(text, PRT_PROJECT_VERSION);
    EXPECT_EQ(PRTSTACK_VERSION, PRTSTACK_VERSION_MAJOR * 10000 + PRTSTACK_VERSION_MINOR * 100 +
                                    PRTSTACK_VERSION_PATCH);
    EXPECT_EQ(codes_c_version(), PRTSTACK_VERSION);
    EXPECT_STREQ(codes_c_version_string(), PRTSTACK_VERSION_STRING);
    static_assert(PRTSTACK_VERSION >= 10000, "a version number usable in #if");
}

// The document library's messages and the trace viewer's texts are the header's: the one
// with a line break keeps it in the library's box and is one line in the viewer.
TEST(CodesHeader, LibraryAndViewerShowTheHeadersTexts) {
    for (const Entry& e : kEntries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(kvr::CodeMessage(static_cast<uint16_t>(e.code)), e.text);
        std::string one_line;
        for (const char* c = e.text; *c; ++c) {
            if (*c != '\r') one_line += *c == '\n' ? ' ' : *c;
        }
        EXPECT_EQ(prt::trace::completion_text(static_cast<uint16_t>(e.code)), one_line);
    }
    EXPECT_EQ(kvr::CodeMessage(PRT_CP_NOT_SUPPORTED),
              "Specified code-page ID is not defined\r\nor not supported on the printer");
    EXPECT_EQ(kvr::CodeMessage(1296), "Unknown error");
    EXPECT_EQ(prt::trace::completion_text(1296), "");
}

// A C++ program names its document with a u"" literal or a std::u16string; a null name
// still goes to the library's own function. (Compiled, not called: a call would start a
// document.)
TEST(CodesHeader, DocumentNamesFromCppLiterals) {
    void* (*const by_literal)() = [] { return KVR8260StartDoc(u"Passbook 0421"); };
    void* (*const by_string)(const std::u16string&) = [](const std::u16string& s) {
        return KVR8260StartDoc(s.c_str());
    };
    void* (*const by_null)() = [] { return KVR8260StartDoc(nullptr); };
    void* (*const by_words)(const uint16_t*) = &KVR8260StartDoc;
    EXPECT_NE(by_literal, nullptr);
    EXPECT_NE(by_string, nullptr);
    EXPECT_NE(by_null, nullptr);
    EXPECT_NE(by_words, nullptr);
}

}  // namespace
