// The monitor protocol's one encoder (prtmon.h), used by the document library, the tools'
// messages and kvrmon: text cut to 255 bytes, the bytes behind it to the end or, for a
// reader that stops at a zero byte, to one before it.
#include <gtest/gtest.h>

#include <string>

#include "prtmon.h"

namespace {

TEST(MonitorMessage, EncoderLayout) {
    uint8_t msg[PRTMON_MESSAGE_SIZE];
    std::memset(msg, 0xAA, sizeof msg);
    prtmon_encode(msg, PRTMON_PAPER, "0", 1, "12", 2, 0);
    EXPECT_EQ(msg[0], PRTMON_PAPER);
    EXPECT_EQ(msg[1], 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(msg + 2), 3), "012");
    for (size_t i = 5; i < sizeof msg; ++i) ASSERT_EQ(msg[i], 0) << i;  // zero to the end

    const std::string long_text(300, 'x'), text(250, 'x'), after(10, 'y');
    prtmon_encode(msg, PRTMON_DOC_START, long_text.data(), long_text.size(), after.data(),
                  after.size(), 0);
    EXPECT_EQ(msg[1], 255);  // cut to 255: the message is full, nothing fits behind it
    EXPECT_EQ(msg[PRTMON_MESSAGE_SIZE - 1], 'x');

    // Behind 250 bytes of text: five bytes to the end, or four and a zero.
    prtmon_encode(msg, PRTMON_EVENT, text.data(), text.size(), after.data(), after.size(), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(msg + 252), 5), "yyyyy");
    prtmon_encode(msg, PRTMON_EVENT, text.data(), text.size(), after.data(), after.size(), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(msg + 252), 4), "yyyy");
    EXPECT_EQ(msg[PRTMON_MESSAGE_SIZE - 1], 0);  // kept zero for a reader up to a zero byte

    const std::string reason(300, 'r');
    prtmon_encode(msg, PRTMON_PAPER, PRTMON_REPLY_CANCEL, 6, reason.data(), reason.size(), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(msg + 2), 6), "cancel");
    EXPECT_EQ(msg[PRTMON_MESSAGE_SIZE - 2], 'r');
    EXPECT_EQ(msg[PRTMON_MESSAGE_SIZE - 1], 0);
}

}  // namespace
