// The completion codes' public header: the same answers from C and C++, every code with
// its documented name and message, the version consistent, and the document library and
// the trace viewer showing those texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <set>
#include <string>

#include "kvr8260.h"
#include "kvr8260/internal.h"
#include "prtapi.h"
#include "prtcodes.h"
#include "prtlink.h"
#include "tests/support/known_codes.h"
#include "tools/trace_format.h"

extern "C" {
const char* codes_c_name(unsigned code);
const char* codes_c_message(unsigned code);
const char* codes_c_text(unsigned code);
long codes_c_version(void);
const char* codes_c_version_string(void);
}

namespace {

using prt::test::kKnownCodes;
using prt::test::kNotCodes;

TEST(CodesHeader, CAndCppAgreeOnEveryValue) {
    std::set<unsigned> values(std::begin(kNotCodes), std::end(kNotCodes));
    for (const auto& k : kKnownCodes) values.insert(k.code);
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

// The header's lookups and its list give each code its documented name and message, and
// nothing to a value that is no code.
TEST(CodesHeader, EveryCodeHasItsNameAndMessage) {
    for (const auto& k : kKnownCodes) {
        SCOPED_TRACE(k.name);
        EXPECT_STREQ(prt_code_name(k.code), k.name);
        EXPECT_STREQ(prt_code_text(k.code), k.message);
        EXPECT_STREQ(prt_code_message(k.code), k.message);
    }
    for (const unsigned v : kNotCodes) {
        SCOPED_TRACE(v);
        EXPECT_EQ(prt_code_name(v), nullptr);
        EXPECT_EQ(prt_code_text(v), nullptr);
        EXPECT_STREQ(prt_code_message(v), "Unknown error");
    }
#define CODES_TEST_ENTRY(name, text) {name, #name, text},
    const prt::test::KnownCode listed[] = {PRT_COMPLETION_CODES(CODES_TEST_ENTRY)};
#undef CODES_TEST_ENTRY
    ASSERT_EQ(std::size(listed), std::size(kKnownCodes));
    for (size_t i = 0; i < std::size(listed); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(listed[i].code, kKnownCodes[i].code);
        EXPECT_STREQ(listed[i].name, kKnownCodes[i].name);
        EXPECT_STREQ(listed[i].message, kKnownCodes[i].message);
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

// The document library's messages and the trace viewer's texts: the one with a line break
// keeps it in the library's box and is one line in the viewer.
TEST(CodesHeader, LibraryAndViewerShowTheDocumentedTexts) {
    for (const auto& k : kKnownCodes) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(kvr::CodeMessage(static_cast<uint16_t>(k.code)), k.message);
        std::string one_line;
        for (const char* c = k.message; *c; ++c) {
            if (*c != '\r') one_line += *c == '\n' ? ' ' : *c;
        }
        EXPECT_EQ(prt::trace::completion_text(static_cast<uint16_t>(k.code)), one_line);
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
