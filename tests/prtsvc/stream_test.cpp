// The print stream's one grammar (libprtsvc), which the document library interprets with and
// the CUPS backend cuts the stream with: each item's kind, length and completeness, and the
// reading of a bit image's count text.
#include <gtest/gtest.h>

#include <string>

#include "prtsvc.h"

namespace {

prtsvc_item item_of(const std::string& s) {
    prtsvc_item it{};
    prtsvc_next_item(reinterpret_cast<const uint8_t*>(s.data()), s.size(), &it);
    return it;
}

TEST(StreamGrammar, EachItem) {
    const struct {
        std::string stream;
        int kind;
        size_t length;
        bool complete;
    } cases[] = {
        {"A", PRTSVC_ITEM_TEXT, 1, true},
        {"\f", PRTSVC_ITEM_FORM_FEED, 1, true},
        {"\x1b@x", PRTSVC_ITEM_TRANSACTION, 2, true},
        {"\x1b" "C", PRTSVC_ITEM_PAGE_START, 2, true},
        {"\x1bO\x04", PRTSVC_ITEM_CODE_PAGE, 3, true},
        {"\x1bO", PRTSVC_ITEM_CODE_PAGE, 2, false},
        {"\x1b-\x01z", PRTSVC_ITEM_FORMAT, 3, true},
        {"\x1b" "Ez", PRTSVC_ITEM_FORMAT, 2, true},
        {"\x1bMM", PRTSVC_ITEM_END_OR_WRITE, 2, true},
        {"\x1by", PRTSVC_ITEM_DROPPED, 2, true},
        {"\x1b", PRTSVC_ITEM_DROPPED, 1, false},
        {"\x1bK3Mabcz", PRTSVC_ITEM_BIT_IMAGE, 7, true},
        {"\x1bK$10Mab", PRTSVC_ITEM_BIT_IMAGE, 8, false},  // 16 data bytes, 2 here
        {"\x1bK 12", PRTSVC_ITEM_BIT_IMAGE, 5, false},     // the count's 'M' not yet here
        {"\x1bK1xMab", PRTSVC_ITEM_BIT_IMAGE, 5, true},    // no number: ends at its 'M'
        {"\x1bK65537Mab", PRTSVC_ITEM_BIT_IMAGE, 9, true},  // 65537 % 65536 = 1 data byte
        {"", PRTSVC_ITEM_TEXT, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.stream));
        const prtsvc_item it = item_of(c.stream);
        EXPECT_EQ(it.kind, c.kind);
        EXPECT_EQ(it.length, c.length);
        EXPECT_EQ(it.complete != 0, c.complete);
    }
}

TEST(StreamGrammar, CountText) {
    const struct {
        std::string text;
        bool number;
        int32_t value;
    } cases[] = {
        {"12", true, 12},      {"  +7", true, 7},          {"$1F", true, 31},
        {"-0", true, 0},       {"-1", false, 0},           {"$80000000", false, 0},
        {"2147483647", true, 2147483647},                  {"2147483648", false, 0},
        {"", false, 0},        {"$", false, 0},            {"1 ", false, 0},
        {"0x10", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int32_t v = -5;
        EXPECT_EQ(prtsvc_parse_count(reinterpret_cast<const uint8_t*>(c.text.data()),
                                     c.text.size(), &v) != 0,
                  c.number);
        if (c.number) {
            EXPECT_EQ(v, c.value);
        }
    }
}

}  // namespace
