// The stack's one UTF-8 check (platform/charset.h), which the journal, kvrmon, prtctl and the
// CUPS backend share: the same verdict on every form, where the backend once took overlong
// forms and surrogates that the journal refused.
#include <gtest/gtest.h>

#include <string>

#include "platform/charset.h"

namespace {

TEST(Utf8, OneVerdictOnEveryForm) {
    const struct {
        std::string bytes;
        size_t length;  // of the sequence at the start; 0: none
    } cases[] = {
        {"A", 1},
        {"\xc3\xa9", 2},           // U+00E9
        {"\xe2\x82\xac", 3},       // U+20AC
        {"\xf0\x9f\x98\x80", 4},   // U+1F600
        {"\xc0\x80", 0},           // overlong NUL
        {"\xe0\x80\xaf", 0},       // overlong '/'
        {"\xed\xa0\x80", 0},       // a surrogate
        {"\xf4\x90\x80\x80", 0},   // above U+10FFFF
        {"\x80", 0},               // a stray continuation byte
        {"\xe2\x82", 0},           // cut off
        {"\xff", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(prt::plat::utf8_length(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                         c.bytes.size()),
                  c.length);
    }
}

TEST(Utf8, ToUtf16ReplacesEachBadByte) {
    EXPECT_EQ(prt::plat::utf8_to_utf16("Konto \xc3\xa9 \xf0\x9f\x98\x80", u'?'),
              u"Konto \u00e9 \U0001F600");
    EXPECT_EQ(prt::plat::utf8_to_utf16("a\xc0\x80z", u'?'), u"a??z");
    EXPECT_EQ(prt::plat::utf8_to_utf16("\xed\xa0\x80", u'\uFFFD'), u"\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(prt::plat::utf8_to_utf16("", u'?'), u"");
}

}  // namespace
